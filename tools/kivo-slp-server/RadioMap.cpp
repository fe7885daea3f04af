/*
 * Loads a CSV radio map into two hash tables: access points keyed by canonical MAC text, and cells
 * keyed by canonical cell key. load reads the file line by line, skips blank and '#' lines, and
 * requires the exact header before any data row. It then splits each row with fields, parses its
 * numbers with number and hands it to add, which checks the ranges, canonicalises the key and
 * refuses duplicates. The first bad line ends the load, with the file name and line number in
 * error. findWlan and findCell return a pointer into the matching table, or null when the key is
 * absent.
 */
#include "RadioMap.h"

#include <KivoData.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <vector>

namespace kivoslp {
namespace {

// Strips spaces, tabs and carriage returns from both ends, so CRLF files and padded fields compare
// equal; an all-blank text gives an empty view.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// Splits on every comma with no quoting: "a,,b" gives three fields with an empty middle one, and a
// line without a comma gives one field. The views point into line, so the caller's text must
// outlive the result.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  while (true) {
    const auto comma = line.find(',');
    out.push_back(trimmed(line.substr(0, comma)));
    if (comma == std::string_view::npos) return out;
    line.remove_prefix(comma + 1);
  }
}

// Only a whole-text parse counts: "1.5x" is refused because end stops short, and NaN or infinity
// text that from_chars accepts is refused by isfinite.
std::optional<double> number(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

std::string RadioMap::canonicalCellKey(std::string_view key) {
  // GSM and WCDMA as the handset's cache writes them; TD-SCDMA keys are
  // accepted so a map can carry them, though requests never name one.
  if (key.empty() || (key[0] != 'g' && key[0] != 'w' && key[0] != 't')) return {};
  // The output keeps the kind letter and then writes each field as plain decimal, so leading zeros
  // vanish.
  std::string out(1, key[0]);
  key.remove_prefix(1);
  for (int field = 0; field < 4; ++field) {
    const auto colon = key.find(':');
    // Fields 0 to 2 must end in a colon and field 3 must not. "g1:2:3" finds no colon at field 2,
    // and "g1:2:3:4:5" finds one at field 3; both give an empty key.
    if ((field < 3) == (colon == std::string_view::npos)) return {};
    const std::string_view text = key.substr(0, colon);
    // The last field is a 32-bit cell id for WCDMA and TD-SCDMA; the rest fit 16 bits.
    const std::uint64_t limit = (field == 3 && out[0] != 'g') ? 0xFFFFFFFFu : 0xFFFFu;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // An unsigned from_chars refuses a '-' sign. "w244:5:1234:70000" passes because its last field
    // may reach 0xFFFFFFFF, while "g244:5:1234:70000" is refused as over 0xFFFF.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > limit) {
      return {};
    }
    if (field > 0) out += ':';
    out += std::to_string(value);
    if (colon != std::string_view::npos) key.remove_prefix(colon + 1);
  }
  return out;
}

bool RadioMap::add(std::string_view kind, std::string_view key, const MapPosition& position,
                   std::string& error) {
  // The checks are written as negated ranges so that a NaN coordinate fails them, since every
  // comparison with NaN is false.
  if (!(position.latitude >= -90 && position.latitude <= 90) ||
      !(position.longitude >= -180 && position.longitude <= 180)) {
    error = "coordinates out of range";
    return false;
  }
  // In the same form, a zero, negative or NaN radius is refused.
  if (!(position.accuracy > 0)) {
    error = "accuracy must be above 0";
    return false;
  }
  std::string canonical;
  std::unordered_map<std::string, MapPosition>* table = nullptr;
  if (kind == "wlan") {
    // A MAC text that does not parse leaves canonical empty, which the check below reports as
    // malformed.
    const auto mac = KivoWlanMacAddress::fromString(key);
    if (mac) canonical = mac->toString();
    table = &m_wlan;
  } else if (kind == "cell") {
    canonical = canonicalCellKey(key);
    table = &m_cells;
  } else {
    error = "kind must be wlan or cell, not '" + std::string(kind) + "'";
    return false;
  }
  if (canonical.empty()) {
    error = "malformed " + std::string(kind) + " key '" + std::string(key) + "'";
    return false;
  }
  // emplace keeps the first row and reports the second. Because keys are canonical, "g244:05:1:2"
  // and "g244:5:1:2" collide here.
  if (!table->emplace(canonical, position).second) {
    // Two rows for one node means one of them is wrong; say so now.
    error = "duplicate " + std::string(kind) + " key '" + canonical + "'";
    return false;
  }
  return true;
}

std::optional<RadioMap> RadioMap::load(const std::string& path, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = path + ": cannot read the radio map";
    return std::nullopt;
  }
  RadioMap map;
  std::string line;
  bool header = false;
  // lineNumber counts every physical line, skipped ones included, so error messages point at the
  // file's real line.
  for (int lineNumber = 1; std::getline(in, line); ++lineNumber) {
    const std::string_view text = trimmed(line);
    if (text.empty() || text.front() == '#') continue;
    const auto where = path + ":" + std::to_string(lineNumber) + ": ";
    const auto cells = fields(text);
    // The header must be the first line that is neither blank nor a comment, with its trimmed
    // names in exactly this order.
    if (!header) {
      if (cells != std::vector<std::string_view>{"kind", "key", "lat", "lon", "acc"}) {
        error = where + "the first line must be kind,key,lat,lon,acc";
        return std::nullopt;
      }
      header = true;
      continue;
    }
    if (cells.size() != 5) {
      error = where + "expected 5 fields, found " + std::to_string(cells.size());
      return std::nullopt;
    }
    const auto lat = number(cells[2]);
    const auto lon = number(cells[3]);
    const auto acc = number(cells[4]);
    if (!lat || !lon || !acc) {
      error = where + "lat, lon and acc must be numbers";
      return std::nullopt;
    }
    std::string reason;
    // The row's own reason is kept apart so the file and line prefix can go in front of it.
    if (!map.add(cells[0], cells[1], {*lat, *lon, *acc}, reason)) {
      error = where + reason;
      return std::nullopt;
    }
  }
  // getline stops both at end of file and on a read error, and bad() tells the two apart. A file
  // holding only comments has no header and is refused.
  if (in.bad() || !header) {
    error = path + ": cannot read the radio map" + (in.bad() ? "" : " (no header line)");
    return std::nullopt;
  }
  return map;
}

const MapPosition* RadioMap::findWlan(const std::string& mac) const {
  const auto it = m_wlan.find(mac);
  return it == m_wlan.end() ? nullptr : &it->second;
}

const MapPosition* RadioMap::findCell(const std::string& key) const {
  const auto it = m_cells.find(key);
  return it == m_cells.end() ? nullptr : &it->second;
}

}  // namespace kivoslp
