/*
 * Renders kivod's positions, measurements and settings as aligned text for a person or as JSON for
 * a program. Positions also become a GeoJSON Feature. Measurements are first turned into Row
 * values, one per element with its neighbour cells nested, and both the table and the JSON are
 * built from those rows, so the two show the same fields. A timestamp of 0 means no time; it is
 * printed as "unknown" or "-" and written as null. Coordinates and accuracies that are not finite
 * are printed as "unknown" in text and become null through JsonWriter.
 */
#include "Formats.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "Json.h"
#include "base/CHandle.h"

namespace kivoctl {
namespace {

using DateTimePtr = kivo::CHandle<GDateTime, g_date_time_unref>;

// std::to_chars without a precision gives the shortest text that reads back as the same double.
std::string number(double value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// pattern applied to a time in the local time zone; empty when GLib
// cannot represent the time.
std::string localTime(std::uint32_t seconds, const char* pattern) {
  // GLib returns null for a time it cannot represent, which gives the empty result.
  DateTimePtr time(g_date_time_new_from_unix_local(seconds));
  if (!time) return {};
  // A null pattern selects ISO 8601, which includes the offset from UTC.
  kivo::CHandle<gchar, g_free> text(pattern != nullptr ? g_date_time_format(time.get(), pattern)
                                                       : g_date_time_format_iso8601(time.get()));
  return text ? text.get() : "";
}

std::string joined(const std::vector<std::string>& parts, const char* separator) {
  std::string text;
  for (const auto& part : parts) {
    // The separator is added only once the text is non-empty, so it falls between parts.
    if (!text.empty()) text += separator;
    text += part;
  }
  return text;
}

// --- positions ---

// The members that --json and the GeoJSON properties share.
void positionMembers(JsonWriter& json, const KivoPosition& position, std::int64_t now) {
  json.key("accuracy").value(position.horizontalAccuracy());
  json.key("altitude").value(position.altitude());
  json.key("altitudeAccuracy").value(position.altitudeAccuracy());
  json.key("technology").beginArray();
  for (const auto& word : technologyWords(position.technologyMask())) json.value(word);
  json.endArray();
  json.key("technologyMask").value(position.technologyMask());
  if (position.timestamp() != 0) {
    json.key("time").value(localTime(position.timestamp(), nullptr));
    json.key("timestamp").value(static_cast<std::int64_t>(position.timestamp()));
    json.key("age").value(now - position.timestamp());
  } else {
    json.key("time").null();
    json.key("timestamp").null();
    json.key("age").null();
  }
}

// Each name is padded to 12 columns. The longest name, "technology", has 10 characters, so every
// value starts after at least two blanks. The altitude line appears only when the altitude is
// known.
std::string positionText(const KivoPosition& position, std::int64_t now) {
  std::vector<std::pair<std::string, std::string>> lines;
  auto metres = [](double value) { return number(value) + " m"; };
  auto known = [](double value) { return std::isfinite(value); };
  lines.emplace_back("latitude",
                     known(position.latitude()) ? number(position.latitude()) : "unknown");
  lines.emplace_back("longitude",
                     known(position.longitude()) ? number(position.longitude()) : "unknown");
  lines.emplace_back("accuracy", known(position.horizontalAccuracy())
                                     ? metres(position.horizontalAccuracy())
                                     : "unknown");
  if (known(position.altitude())) {
    std::string altitude = metres(position.altitude());
    if (known(position.altitudeAccuracy())) {
      altitude += " (accuracy " + metres(position.altitudeAccuracy()) + ")";
    }
    lines.emplace_back("altitude", altitude);
  }
  const auto words = technologyWords(position.technologyMask());
  lines.emplace_back("technology", words.empty() ? "none" : joined(words, ", "));
  lines.emplace_back("time", position.timestamp() == 0
                                 ? "unknown"
                                 : localTime(position.timestamp(), "%Y-%m-%d %H:%M:%S %Z") + " (" +
                                       std::to_string(now - position.timestamp()) + " s ago)");
  std::string text;
  for (const auto& [name, value] : lines) {
    text += name;
    text.append(12 - name.size(), ' ');
    text += value + "\n";
  }
  return text;
}

std::string positionJson(const KivoPosition& position, std::int64_t now) {
  JsonWriter json;
  json.beginObject();
  json.key("latitude").value(position.latitude());
  json.key("longitude").value(position.longitude());
  positionMembers(json, position, now);
  json.endObject();
  return json.text() + "\n";
}

// RFC 7946: a Feature whose Point has longitude first; a position without
// coordinates is an unlocated Feature (geometry null).
std::string positionGeoJson(const KivoPosition& position, std::int64_t now) {
  JsonWriter json;
  json.beginObject();
  json.key("type").value("Feature");
  json.key("geometry");
  if (std::isfinite(position.latitude()) && std::isfinite(position.longitude())) {
    json.beginObject();
    json.key("type").value("Point");
    json.key("coordinates").beginArray().value(position.longitude()).value(position.latitude());
    json.endArray();
    json.endObject();
  } else {
    json.null();
  }
  json.key("properties").beginObject();
  positionMembers(json, position, now);
  json.endObject();
  json.endObject();
  return json.text() + "\n";
}

// --- measurements ---

// One measured value by its attribute name in kivod's XML.
struct Field {
  std::string name;
  std::int64_t value;
};

// What a table row and a JSON object are made of: identity, signal and the
// rest, each a list of named numbers, so that both forms show the same.
struct Row {
  std::string type;  // "wlan", "gsm", "wcdma", "tdscdma"; neighbours "nmr"
  std::string mac;   // WLAN only
  std::string hwInfo;
  std::vector<Field> identity;
  std::vector<Field> signal;
  std::vector<Field> other;
  std::uint32_t timestamp = 0;  // 0 for neighbours
  std::vector<Row> neighbours;
};

// A value equal to its type's unset marker is left out; the others are widened to a signed 64-bit
// number.
template <typename T>
void addUnless(std::vector<Field>& fields, const char* name, T value, T unset) {
  if (value != unset) fields.push_back({name, static_cast<std::int64_t>(value)});
}

void cellIdentity(Row& row, const KivoCellElement& cell) {
  addUnless(row.identity, "mcc", cell.countryCode(), KIVO_UNSET_16);
  addUnless(row.identity, "mnc", cell.networkId(), KIVO_UNSET_16);
  if (cell.isLocationAreaCodeSet()) row.identity.push_back({"lac", cell.locationAreaCode()});
}

// The reference points into cell.neighbours and stays valid only until the next neighbour is
// added, so rowOf fills each neighbour completely before asking for the next.
Row& neighbour(Row& cell) {
  Row& row = cell.neighbours.emplace_back();
  row.type = "nmr";
  return row;
}

// The element's type is tried as WLAN, GSM, WCDMA and then TD-SCDMA, and the first cast that
// succeeds decides the row. Any other element becomes "element N" with no fields. For WLAN only
// the received power counts as the signal; transmit power and RSSI go to the other column.
Row rowOf(const KivoObservationElement& element) {
  Row row;
  row.timestamp = element.timestamp();
  if (const auto* wlan = dynamic_cast<const KivoElementWLAN*>(&element)) {
    row.type = "wlan";
    row.mac = wlan->mac().isComplete() ? wlan->mac().toString() : "incomplete";
    if (wlan->isPowerRxSet()) row.signal.push_back({"powRx", wlan->powerRx()});
    if (wlan->isPowerTxSet()) row.other.push_back({"powTx", wlan->powerTx()});
    if (wlan->isRssiSet()) row.other.push_back({"rssi", wlan->rssi()});
    wlan->hwInfo(row.hwInfo);
  } else if (const auto* gsm = dynamic_cast<const KivoElementGSM*>(&element)) {
    row.type = "gsm";
    cellIdentity(row, *gsm);
    if (gsm->isCellIdSet()) row.identity.push_back({"cid", gsm->cellId()});
    addUnless(row.signal, "rxLev", gsm->powerRx(), KIVO_UNSET_8);
    if (gsm->isTimingAdvanceSet()) row.other.push_back({"tA", gsm->timingAdvance()});
    for (const auto& n : gsm->neighbourCells()) {
      Row& nmr = neighbour(row);
      addUnless(nmr.identity, "bcch", n.frequency, KIVO_UNSET_16);
      addUnless(nmr.identity, "bsic", n.color, KIVO_UNSET_8);
      if (n.locationAreaCodeSet) nmr.identity.push_back({"lac", n.locationAreaCode});
      if (n.cellIdSet) nmr.identity.push_back({"cid", n.cellId});
      addUnless(nmr.signal, "rxLev", n.powerRx, KIVO_UNSET_8);
    }
  } else if (const auto* wcdma = dynamic_cast<const KivoElementWCDMA*>(&element)) {
    row.type = "wcdma";
    cellIdentity(row, *wcdma);
    addUnless(row.identity, "ucid", wcdma->ucId(), KIVO_UNSET_32);
    for (const auto& n : wcdma->neighbourCells()) {
      Row& nmr = neighbour(row);
      addUnless(nmr.identity, "ucid", n.ucId, KIVO_UNSET_32);
      addUnless(nmr.identity, "psc", n.primaryScramblingCode, KIVO_UNSET_16);
      addUnless(nmr.identity, "uarfcn", n.uarfcnDl, KIVO_UNSET_16);
      addUnless(nmr.signal, "rssi", n.carrierRssi, KIVO_UNSET_8);
      addUnless(nmr.other, "ecn0", n.cpichEcN0, KIVO_UNSET_8);
      addUnless(nmr.other, "rscp", n.cpichRscp, KIVO_UNSET_8);
      addUnless(nmr.other, "pathloss", n.pathloss, KIVO_UNSET_8);
    }
  } else if (const auto* tdscdma = dynamic_cast<const KivoElementTDSCDMA*>(&element)) {
    row.type = "tdscdma";
    cellIdentity(row, *tdscdma);
    addUnless(row.identity, "ucid", tdscdma->ucId(), KIVO_UNSET_32);
    for (const auto& n : tdscdma->neighbourCells()) {
      Row& nmr = neighbour(row);
      addUnless(nmr.identity, "ucid", n.ucId, KIVO_UNSET_32);
      addUnless(nmr.identity, "cpid", n.cellParameterId, KIVO_UNSET_8);
      addUnless(nmr.identity, "uarfcn", n.uarfcn, KIVO_UNSET_16);
      addUnless(nmr.signal, "rscp", n.rscp, KIVO_UNSET_8);
      addUnless(nmr.other, "pathloss", n.pathloss, KIVO_UNSET_8);
    }
  } else {
    row.type = "element " + std::to_string(element.elementId());
  }
  return row;
}

std::string fieldsText(const std::vector<Field>& fields, const char* separator) {
  std::vector<std::string> parts;
  for (const auto& field : fields) parts.push_back(field.name + " " + std::to_string(field.value));
  return joined(parts, separator);
}

void rowJson(JsonWriter& json, const Row& row, std::int64_t now) {
  json.beginObject();
  json.key("type").value(row.type);
  if (!row.mac.empty()) json.key("mac").value(row.mac);
  for (const auto* fields : {&row.identity, &row.signal, &row.other}) {
    for (const auto& field : *fields) json.key(field.name).value(field.value);
  }
  if (!row.hwInfo.empty()) json.key("hwInfo").value(row.hwInfo);
  // Neighbour rows carry neither a time nor neighbours of their own. Cell rows always get a
  // neighbours array, even an empty one, while WLAN rows never get one.
  if (row.type != "nmr") {
    // A measurement without a time (replayed radio data has none) has no age.
    if (row.timestamp != 0) {
      json.key("timestamp").value(static_cast<std::int64_t>(row.timestamp));
      json.key("age").value(now - row.timestamp);
    } else {
      json.key("timestamp").null();
      json.key("age").null();
    }
    if (row.type != "wlan") {
      json.key("neighbours").beginArray();
      for (const auto& neighbour : row.neighbours) rowJson(json, neighbour, now);
      json.endArray();
    }
  }
  json.endObject();
}

// The header counts towards the widths. Each column except the last is padded to its widest entry
// plus two blanks: in a TYPE column 11 wide (from "  neighbour"), "wlan" gets 11 - 4 + 2 = 9
// blanks. Neighbours follow their cell as indented rows with an empty age.
std::string measurementsText(const std::vector<Row>& rows, std::int64_t now) {
  using Line = std::array<std::string, 5>;
  std::vector<Line> lines{{"TYPE", "IDENTITY", "SIGNAL", "AGE", "OTHER"}};
  auto add = [&](const Row& row, const std::string& type, const std::string& age) {
    // A WLAN row is identified by its MAC and shows its first signal value in dBm; other rows list
    // their named numbers.
    const std::string identity = row.type == "wlan" ? row.mac : fieldsText(row.identity, " ");
    const std::string signal = row.type == "wlan" && !row.signal.empty()
                                   ? std::to_string(row.signal.front().value) + " dBm"
                                   : fieldsText(row.signal, " ");
    std::string other = fieldsText(row.other, ", ");
    if (!row.hwInfo.empty()) other += (other.empty() ? "hwInfo " : ", hwInfo ") + row.hwInfo;
    lines.push_back({type, identity, signal.empty() ? "-" : signal, age, other});
  };
  for (const auto& row : rows) {
    add(row, row.type, row.timestamp != 0 ? std::to_string(now - row.timestamp) + " s" : "-");
    for (const auto& neighbour : row.neighbours) add(neighbour, "  neighbour", "");
  }
  std::array<std::size_t, 5> widths{};
  for (const auto& line : lines) {
    for (std::size_t i = 0; i < line.size(); ++i) widths[i] = std::max(widths[i], line[i].size());
  }
  std::string text;
  for (const auto& line : lines) {
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
      out += line[i];
      if (i + 1 < line.size()) out.append(widths[i] - line[i].size() + 2, ' ');
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    text += out + "\n";
  }
  return text;
}

}  // namespace

// Bits 0 to 6 have names; any higher set bit is shown as its own value in hexadecimal. Mask 0x83
// gives "WLAN", "cell", "0x80".
std::vector<std::string> technologyWords(std::uint32_t mask) {
  static constexpr const char* kNames[] = {
      "WLAN", "cell", "cell with neighbours", "location area", "network", "country", "IP address"};
  std::vector<std::string> words;
  for (unsigned int bit = 0; bit < 32; ++bit) {
    if ((mask & (1u << bit)) == 0) continue;
    if (bit < std::size(kNames)) {
      words.emplace_back(kNames[bit]);
    } else {
      char hex[16];
      // The longest result, "0x80000000", has 10 characters plus the terminator and fits in 16.
      std::snprintf(hex, sizeof hex, "0x%x", 1u << bit);
      words.emplace_back(hex);
    }
  }
  return words;
}

std::string formatPosition(const KivoPosition& position, OutputFormat format, std::int64_t now) {
  switch (format) {
    case OutputFormat::kText: return positionText(position, now);
    case OutputFormat::kJson: return positionJson(position, now);
    case OutputFormat::kGeoJson: return positionGeoJson(position, now);
  }
  // Reached only for a value outside the enumeration.
  return {};
}

std::string formatMeasurements(const KivoMeasurements& measurements, OutputFormat format,
                               std::int64_t now) {
  std::vector<Row> rows;
  for (std::size_t i = 0; i < measurements.count(); ++i) {
    rows.push_back(rowOf(*measurements.element(i)));
  }
  // Every format other than text, GeoJSON included, gives a JSON object with a single
  // "measurements" array.
  if (format == OutputFormat::kText) return measurementsText(rows, now);
  JsonWriter json;
  json.beginObject().key("measurements").beginArray();
  for (const auto& row : rows) rowJson(json, row, now);
  json.endArray().endObject();
  return json.text() + "\n";
}

std::string formatSettings(const Settings& settings, OutputFormat format) {
  // Both JSON and GeoJSON give one flat object of key and value strings, in the order kivod sent
  // them.
  if (format != OutputFormat::kText) {
    JsonWriter json;
    json.beginObject();
    for (const auto& [key, value] : settings) json.key(key).value(value);
    json.endObject();
    return json.text() + "\n";
  }
  std::size_t width = 0;
  // Keys are padded to the longest key plus two blanks, so all values line up.
  for (const auto& entry : settings) width = std::max(width, entry.first.size());
  std::string text;
  for (const auto& [key, value] : settings) {
    text += key;
    text.append(width - key.size() + 2, ' ');
    text += value + "\n";
  }
  return text;
}

}  // namespace kivoctl
