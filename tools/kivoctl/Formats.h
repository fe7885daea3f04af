// How kivoctl prints what kivod answers: positions, measurements and
// settings, readably for a person or as JSON for a program (positions also
// as a GeoJSON Feature). Every text ends in a line break.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "KivoData.h"
#include "KivodConnection.h"

namespace kivoctl {

enum class OutputFormat { kText, kJson, kGeoJson };

// The technologies of a mask in words ("WLAN", "cell", ...), lowest bit
// first; bits without a name as hexadecimal numbers.
std::vector<std::string> technologyWords(std::uint32_t mask);

// now: seconds since the epoch, for the age of a fix or a measurement.
std::string formatPosition(const KivoPosition& position, OutputFormat format, std::int64_t now);
std::string formatMeasurements(const KivoMeasurements& measurements, OutputFormat format,
                               std::int64_t now);
std::string formatSettings(const Settings& settings, OutputFormat format);

}  // namespace kivoctl
