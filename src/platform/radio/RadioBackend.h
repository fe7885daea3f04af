// Sources of radio data behind the RadioMeasurements API, one per way the
// radios can be reached. Backends live as long as the process: they keep
// what they learn between calls. Internal to the library.
#pragma once

#include <string>

#include "KivoData.h"
#include "ScanSlot.h"

namespace kivoradio {

class RadioBackend {
 public:
  virtual ~RadioBackend() = default;

  // Cell elements heard, the serving GSM or WCDMA cell first; false when no
  // serving cell is known, or what is known is older than maxAgeSeconds
  // (0: any age). cells is untouched on false. Never waits for a radio.
  virtual bool cellMeasurements(KivoMeasurements& cells, unsigned int maxAgeSeconds) = 0;

  // Starts scan id: its access points go to ScanSlot::deliver on the
  // library's thread. Throws RadioMeasurementsError when no scan can be
  // started.
  virtual void startScan(ScanSlot::Id id) = 0;
};

// The backend that the environment asks for now: the replay file named by
// KIVO_RADIO_REPLAY, otherwise the radio services on the system bus.
RadioBackend& currentBackend();

// Appends one line to the trace file, when there is one.
void trace(const std::string& line);

}  // namespace kivoradio
