// The one scan whose results the daemon waits for. A scan is identified by
// the number it gets when it starts; results of any other scan, and results
// arriving after a cancel, are dropped. Internal to the library.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "RadioMeasurements.h"

namespace kivoradio {

class ScanSlot {
 public:
  using Id = std::uint64_t;

  static ScanSlot& instance();

  // Makes callback(context, ...) the receiver of the scan that starts now,
  // replacing any scan still waiting, and returns its id.
  Id begin(RadioMeasurements::WlanScanCallback callback, void* context);

  // Hands results to the receiver of scan id, if it still waits for them.
  // The receiver runs on the calling thread, unlocked: it may start or
  // cancel a scan itself.
  void deliver(Id id, KivoMeasurements results);

  // Drops the waiting receiver: once this returns, no receiver starts for
  // the scans begun before. One already running is not waited for, so this
  // may be called from anywhere, the receiver included.
  void cancel();

 private:
  struct Receiver {
    RadioMeasurements::WlanScanCallback callback;
    void* context;
    Id id;
  };

  ScanSlot();
  // Held across fork(), so that a child never finds it locked by a thread
  // that did not come along.
  static void lockForFork();
  static void unlockAfterFork();

  std::mutex m_mutex;
  std::optional<Receiver> m_receiver;
  Id m_lastId = 0;
};

}  // namespace kivoradio
