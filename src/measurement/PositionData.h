// PositionData: the daemon's one store of radio data between requests. It
// keeps the last accepted WLAN scan with the time it was accepted, fetches
// cell data from the radio measurement library on demand (or hands out fixed
// fake measurements for testing), says whether usable measurements exist for
// a technology mask, and remembers the newest position per technology mask
// (the last known positions), which survive a restart in an encrypted file.
//
// The daemon uses one instance, created on first use by instance() and never
// destroyed. WLAN scan results arrive on the radio library's own thread, so
// the scan results and the last known positions are guarded by a mutex;
// everything else is called from the main loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "KivoData.h"

class PositionData {
 public:
  // Seconds since the epoch. Called from the scan thread too, so it must be
  // safe to call from any thread.
  using Clock = std::function<std::int64_t()>;
  // The key of the last-known-positions file.
  using KeyFunction = std::function<std::string()>;

  // The key function of the process-wide store; takes effect when
  // instance() creates it, so it is set before first use. Without it the
  // store uses Cipher::fileKey.
  static void setKeyFunction(KeyFunction key);

  // The process-wide store, created on first use (which loads the saved last
  // known positions) and never destroyed.
  static PositionData& instance();
  // The process-wide store if instance() has created it, else null: what
  // shutdown uses to save the last known positions without creating a store
  // that has nothing to save.
  static PositionData* instanceIfCreated();

  // A store of its own, for tests and tools; the daemon uses instance().
  // Loads the saved last known positions with the key from key (Cipher's
  // file key when empty). The cipher key's std::out_of_range propagates.
  explicit PositionData(Clock clock = systemClock, KeyFunction key = {});
  // Does not save the last known positions: the owner of the store decides
  // when the file is written (see saveLastKnownPositionsFromFile()).
  ~PositionData();
  PositionData(const PositionData&) = delete;
  PositionData& operator=(const PositionData&) = delete;

  // Applies one setting of the request front's map. True for every key,
  // known or not, except "lps/lkp", which is true when it added at least one
  // position.
  bool setConfigurationValue(const std::string& key, const std::string& value);

  // Offers the results of a finished WLAN scan; may be called from any
  // thread. Unexpired stored results are replaced only by a scan that heard
  // more access points.
  void setWlanData(KivoMeasurements results);
  // Copies the stored scan results into out, expired or not; false when no
  // scan has been stored yet.
  bool wlanData(KivoMeasurements& out) const;
  // Appends the measurements for techMask to out: the stored WLAN results
  // for bit 0x01 and the serving cell for any of 0x3E. True when anything
  // was delivered.
  bool getMeasurements(std::uint32_t techMask, KivoMeasurements& out) const;
  // True when unexpired WLAN results exist (for bit 0x01) or cell data can be
  // fetched (for 0x3E).
  bool hasValidMeasurements(std::uint32_t techMask) const;
  // With the WLAN bit: whether the WLAN results are valid; without it:
  // hasValidMeasurements. False for 0.
  bool areAllMeasurementsValid(std::uint32_t techMask) const;

  // Stores position under its technology mask unless it has no coordinates
  // or a position at least as new is stored there.
  void setLastKnownPosition(const KivoPosition& position);
  // The newest stored position whose mask shares a bit with techMask;
  // freshness is not judged. False when there is none.
  bool lastKnownPosition(std::uint32_t techMask, KivoPosition& out) const;
  // Replaces out with copies of every stored position, ascending by mask.
  void lastKnownPositions(std::vector<KivoPosition>& out) const;
  // Whether position is young enough to answer a current-position request.
  bool isLastKnownPositionValid(const KivoPosition& position) const;

  // Loads the saved positions from the file; a missing or unreadable file
  // means none.
  void readLastKnownPositionsFromFile();
  // Writes every stored position to the file, replacing it atomically and
  // creating its directory when needed. False, with the old file left as it
  // was, when the positions cannot be encrypted or the file not written.
  bool saveLastKnownPositionsFromFile() const;

  // The file of the saved positions, under the root prefix.
  static std::string lastKnownPositionsFile();
  static std::int64_t systemClock();

 private:
  // Holds the mutex for a scope and traces taking and releasing it.
  class Locked;

  // Offers every "<pos>...</pos>" piece of text to setLastKnownPosition;
  // true when at least one piece could be read. caller prefixes the traces.
  bool addLastKnownPositions(const std::string& text, const char* caller);
  bool wlanResultsValidLocked(std::int64_t now) const;

  KivoMeasurements m_wlanResults;
  // When m_wlanResults were accepted; 0 = never.
  std::int64_t m_wlanResultsTime = 0;
  std::map<std::uint32_t, KivoPosition> m_lastKnownPositions;
  mutable std::mutex m_mutex;
  // Read on the scan thread while the main loop may apply a new setting.
  std::atomic<std::int32_t> m_wlanScanExpireTime{0};
  std::int32_t m_lastKnownPositionExpireTime = 0;
  bool m_fakeResults = false;
  std::uint32_t m_cellDchAge = 0;
  Clock m_clock;
  KeyFunction m_key;
};
