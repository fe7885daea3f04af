// Sources of radio data behind the RadioMeasurements API, one per way the
// radios can be reached. Internal to the library.
#pragma once

#include <memory>
#include <string>

#include "KivoData.h"

namespace kivoradio {

class RadioBackend {
 public:
  virtual ~RadioBackend() = default;

  // Cell elements heard, the serving GSM or WCDMA cell first; false when no
  // serving cell is heard (cells is then untouched).
  virtual bool cellMeasurements(KivoMeasurements& cells) = 0;

  // The access points of one scan; throws RadioMeasurementsError when the
  // scan cannot be made.
  virtual KivoMeasurements wlanScan() = 0;
};

// The backend that the environment asks for now.
std::unique_ptr<RadioBackend> chooseBackend();

// Appends one line to the trace file, when there is one.
void trace(const std::string& line);

}  // namespace kivoradio
