// Plays back what a file says the radios hear: one "measurements" document,
// read afresh on every call, so that rewriting it changes what is heard.
// Internal to the library.
#pragma once

#include <optional>
#include <string>

#include "RadioBackend.h"

namespace kivoradio {

class ReplayBackend : public RadioBackend {
 public:
  explicit ReplayBackend(std::string path) : m_path(std::move(path)) {}

  // Replayed data has no age: maxAgeSeconds is not looked at.
  bool cellMeasurements(KivoMeasurements& cells, unsigned int maxAgeSeconds) override;
  // Reads the file now and delivers its access points after
  // KIVO_RADIO_SCAN_DELAY_MS milliseconds (default 100).
  void startScan(ScanSlot::Id id) override;

 private:
  std::optional<KivoMeasurements> load() const;

  std::string m_path;
};

}  // namespace kivoradio
