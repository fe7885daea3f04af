/*
 * Converts what ModemManager, NetworkManager and wpa_supplicant report over D-Bus into the
 * library's cell and WLAN elements. Readers at the top pull typed values out of a{sv}
 * dictionaries, accepting any integer width and returning nothing for a missing or ill-typed key;
 * fitting, hexField and pathloss then keep values below each field's unset sentinel.
 * cellsFromCellInfo picks one serving GSM or UMTS cell as the first element with its same-type
 * neighbours and may append one TD-SCDMA cell behind it, while cellsFromLocation builds a single
 * GSM or WCDMA cell from a comma-separated 3GPP location. The access point functions convert MACs,
 * signal and timestamps, and decide which NetworkManager entries belong to the current scan.
 */
#include "RadioConversions.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "RadioBackend.h"
#include "base/CHandle.h"

namespace kivoradio {
namespace {

using Variant = kivo::CHandle<GVariant, g_variant_unref>;

// ModemManager's cell types and access technology bits.
constexpr std::uint32_t kCellCdma = 1;
constexpr std::uint32_t kCellGsm = 2;
constexpr std::uint32_t kCellUmts = 3;
constexpr std::uint32_t kCellTdscdma = 4;
constexpr std::uint32_t kCellLte = 5;
constexpr std::uint32_t kCellNr5g = 6;
constexpr std::uint32_t kAccessGsm = 0x1E;     // GSM, GSM Compact, GPRS, EDGE
constexpr std::uint32_t kAccessUmts = 0x3E0;   // UMTS, HSDPA, HSUPA, HSPA, HSPA+
constexpr std::uint32_t kAccessLte = 0x3C000;  // LTE, 5G NR, LTE Cat-M, NB-IoT

constexpr std::uint32_t kMax28Bit = 0x0FFFFFFF;

// Returns null both for a missing key and for a dictionary that is null or not a{sv}, so callers
// need only one check.
Variant lookup(GVariant* dict, const char* key) {
  if (dict == nullptr || !g_variant_is_of_type(dict, G_VARIANT_TYPE_VARDICT)) return nullptr;
  return Variant(g_variant_lookup_value(dict, key, nullptr));
}

// Any integer type, as services differ in the width they choose.
std::optional<std::int64_t> integer(GVariant* dict, const char* key) {
  Variant value = lookup(dict, key);
  if (!value) return std::nullopt;
  switch (g_variant_classify(value.get())) {
    case G_VARIANT_CLASS_BYTE: return g_variant_get_byte(value.get());
    case G_VARIANT_CLASS_INT16: return g_variant_get_int16(value.get());
    case G_VARIANT_CLASS_UINT16: return g_variant_get_uint16(value.get());
    case G_VARIANT_CLASS_INT32: return g_variant_get_int32(value.get());
    case G_VARIANT_CLASS_UINT32: return g_variant_get_uint32(value.get());
    case G_VARIANT_CLASS_INT64: return g_variant_get_int64(value.get());
    case G_VARIANT_CLASS_UINT64: {
      guint64 v = g_variant_get_uint64(value.get());
      // A uint64 above INT64_MAX cannot be returned as int64, so it counts as absent rather than
      // wrapping negative.
      if (v > static_cast<guint64>(INT64_MAX)) return std::nullopt;
      return static_cast<std::int64_t>(v);
    }
    // Booleans, strings and other classes are not integers here.
    default: return std::nullopt;
  }
}

std::optional<double> real(GVariant* dict, const char* key) {
  Variant value = lookup(dict, key);
  if (value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_DOUBLE)) {
    double v = g_variant_get_double(value.get());
    if (std::isfinite(v)) return v;
    return std::nullopt;
  }
  // A non-double value is still accepted when it is an integer, read through integer.
  if (auto v = integer(dict, key)) return static_cast<double>(*v);
  return std::nullopt;
}

std::optional<std::string> text(GVariant* dict, const char* key) {
  Variant value = lookup(dict, key);
  if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)) return std::nullopt;
  return std::string(g_variant_get_string(value.get(), nullptr));
}

// A value that fits a field below its "unset" sentinel.
template <typename Field>
std::optional<Field> fitting(std::optional<std::int64_t> value) {
  // The sentinel is the all-ones value of Field: 255 for uint8_t, 65535 for uint16_t. Negative
  // values and the sentinel itself or above give nothing, so fitting<std::uint8_t>(255) and
  // fitting<std::uint8_t>(-1) are both empty, while 254 passes.
  constexpr auto kUnset = static_cast<std::int64_t>(static_cast<Field>(~Field{0}));
  if (!value || *value < 0 || *value >= kUnset) return std::nullopt;
  return static_cast<Field>(*value);
}

std::optional<std::uint32_t> hexField(GVariant* dict, const char* key, std::uint32_t max) {
  std::optional<std::string> digits = text(dict, key);
  if (!digits) return std::nullopt;
  return parseHex(*digits, max);
}

std::uint8_t pathloss(std::optional<std::int64_t> value) {
  if (!value) return KIVO_UNSET_8;
  // Clamped to 0 through one below the unset value, so a present path loss is never mistaken for
  // unset: 300 gives 254, -5 gives 0.
  return static_cast<std::uint8_t>(std::clamp<std::int64_t>(*value, 0, KIVO_UNSET_8 - 1));
}

// The identity that every serving cell needs: network and cell id. The
// location area is kept when it is there.
template <class Element>
bool identify(Element& cell, GVariant* dict, std::uint32_t maxCellId, const char* kind,
              std::uint32_t& cellId) {
  std::optional<Plmn> plmn;
  // operator-id and ci are required; lac is optional and, if unparsable or above 0xFFFF, is just
  // left unset.
  if (auto id = text(dict, "operator-id")) plmn = parseOperatorId(*id);
  if (!plmn) {
    trace(std::string("RadioMeasurements: ") + kind + " cell without a usable operator-id skipped");
    return false;
  }
  std::optional<std::string> ci = text(dict, "ci");
  std::optional<std::uint32_t> id = ci ? parseHex(*ci, UINT32_MAX) : std::nullopt;
  if (!id) {
    trace(std::string("RadioMeasurements: ") + kind + " cell without a usable ci skipped");
    return false;
  }
  // The id is parsed to 32 bits first so an oversized id is traced and skipped rather than
  // truncated; GSM passes 0xFFFF here, UMTS and TD-SCDMA kMax28Bit.
  if (*id > maxCellId) {
    trace(std::string("RadioMeasurements: ") + kind + " cell id " + *ci +
          " does not fit its field: cell skipped");
    return false;
  }
  cell.setCountryCode(plmn->mcc);
  cell.setNetworkId(plmn->mnc);
  if (auto lac = hexField(dict, "lac", 0xFFFF))
    cell.setLocationAreaCode(static_cast<std::uint16_t>(*lac));
  // cellId is handed back instead of set here because GSM and UTRA elements store it through
  // different setters.
  cellId = *id;
  return true;
}

std::optional<KivoElementGSM> gsmCell(GVariant* dict, std::uint32_t timestamp) {
  KivoElementGSM cell;
  std::uint32_t cid = 0;
  if (!identify(cell, dict, 0xFFFF, "GSM", cid)) return std::nullopt;
  cell.setCellId(static_cast<std::uint16_t>(cid));
  if (auto level = integer(dict, "rx-level")) cell.setPowerRx(rxLevel(*level));
  if (auto ta = fitting<std::uint8_t>(integer(dict, "timing-advance"))) cell.setTimingAdvance(*ta);
  cell.setTimestamp(timestamp);
  return cell;
}

std::optional<KivoGsmNeighbourCell> gsmNeighbour(GVariant* dict) {
  KivoGsmNeighbourCell cell;
  // A neighbour needs no id: an unparsable ci leaves it unset, but a parsed id above 16 bits drops
  // the neighbour.
  if (auto ci = text(dict, "ci")) {
    std::optional<std::uint32_t> id = parseHex(*ci, UINT32_MAX);
    if (id && *id > 0xFFFF) {
      trace("RadioMeasurements: GSM neighbour cell id " + *ci + " does not fit 16 bits: skipped");
      return std::nullopt;
    }
    if (id) cell.setCellId(static_cast<std::uint16_t>(*id));
  }
  if (auto lac = hexField(dict, "lac", 0xFFFF))
    cell.setLocationAreaCode(static_cast<std::uint16_t>(*lac));
  if (auto arfcn = fitting<std::uint16_t>(integer(dict, "arfcn"))) cell.frequency = *arfcn;
  // base-station-id is hex text, limited to 254 so it stays below the 8-bit unset value.
  if (auto bsic = hexField(dict, "base-station-id", KIVO_UNSET_8 - 1)) {
    cell.color = static_cast<std::uint8_t>(*bsic);
  }
  if (auto level = integer(dict, "rx-level")) cell.powerRx = rxLevel(*level);
  return cell;
}

template <class Element>
std::optional<Element> utraCell(GVariant* dict, std::uint32_t timestamp, const char* kind) {
  Element cell;
  std::uint32_t ucid = 0;
  if (!identify(cell, dict, kMax28Bit, kind, ucid)) return std::nullopt;
  cell.setUcId(ucid);
  cell.setTimestamp(timestamp);
  return cell;
}

std::uint32_t neighbourUcid(GVariant* dict) {
  return hexField(dict, "ci", kMax28Bit).value_or(KIVO_UNSET_32);
}

KivoWcdmaNeighbourCell umtsNeighbour(GVariant* dict) {
  KivoWcdmaNeighbourCell cell;
  cell.ucId = neighbourUcid(dict);
  // Missing or out-of-range fields become the unset sentinel, so every UMTS neighbour is kept.
  cell.primaryScramblingCode = fitting<std::uint16_t>(integer(dict, "psc")).value_or(KIVO_UNSET_16);
  cell.uarfcnDl = fitting<std::uint16_t>(integer(dict, "uarfcn")).value_or(KIVO_UNSET_16);
  if (auto rscp = real(dict, "rscp")) cell.cpichRscp = rscpLevel(*rscp);
  if (auto ecio = real(dict, "ecio")) cell.cpichEcN0 = ecn0Level(*ecio);
  cell.pathloss = pathloss(integer(dict, "path-loss"));
  return cell;
}

KivoTdscdmaNeighbourCell tdscdmaNeighbour(GVariant* dict) {
  KivoTdscdmaNeighbourCell cell;
  cell.uarfcn = fitting<std::uint16_t>(integer(dict, "uarfcn")).value_or(KIVO_UNSET_16);
  cell.ucId = neighbourUcid(dict);
  cell.cellParameterId =
      fitting<std::uint8_t>(integer(dict, "cell-parameter-id")).value_or(KIVO_UNSET_8);
  if (auto rscp = real(dict, "rscp")) cell.rscp = rscpLevel(*rscp);
  cell.pathloss = pathloss(integer(dict, "path-loss"));
  return cell;
}

struct ReportedCell {
  std::uint32_t type;
  bool serving;
  // Points into a child that cellsFromCellInfo keeps in its held vector for as long as these
  // records exist.
  GVariant* dict;  // owned by the answer
};

const char* kindName(std::uint32_t type) {
  // Only used for serving cells that give no element, so GSM, UMTS and TD-SCDMA never reach it.
  switch (type) {
    case kCellCdma: return "CDMA";
    case kCellLte: return "LTE";
    case kCellNr5g: return "5G NR";
    default: return "unknown";
  }
}

}  // namespace

int strengthToDbm(unsigned int percent) {
  // Percent above 100 counts as 100; each missing percent costs 0.6 dB, rounded up. Example: 100
  // gives -40, 50 gives -40 - 154/5 = -70, 0 gives -40 - 304/5 = -100.
  const int missing = 100 - static_cast<int>(std::min(percent, 100u));
  return -40 - (3 * missing + 4) / 5;
}

std::uint8_t rxLevel(std::int64_t level) {
  // Clamped to 0..63: 70 gives 63, -3 gives 0.
  return static_cast<std::uint8_t>(std::clamp<std::int64_t>(level, 0, 63));
}

std::uint8_t rscpLevel(double dbm) {
  // Floored then shifted by 121 and clamped to 0..96. Example: -100.5 dBm floors to -101, giving
  // 20; -130 gives 0.
  return static_cast<std::uint8_t>(std::clamp(std::floor(dbm) + 121, 0.0, 96.0));
}

std::uint8_t ecn0Level(double db) {
  // Doubled, shifted by 49, floored and clamped to 0..49. Example: -10.2 dB gives floor(28.6) =
  // 28; any positive value gives 49.
  return static_cast<std::uint8_t>(std::clamp(std::floor(2 * db + 49), 0.0, 49.0));
}

std::optional<Plmn> parseOperatorId(std::string_view text) {
  // Five or six digits: the first three are the MCC, the rest the MNC. "310260" gives 310 and 260;
  // "26201" gives 262 and 1.
  if (text.size() != 5 && text.size() != 6) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  Plmn plmn{};
  std::from_chars(text.data(), text.data() + 3, plmn.mcc);
  std::from_chars(text.data() + 3, text.data() + text.size(), plmn.mnc);
  return plmn;
}

std::optional<std::uint32_t> parseHex(std::string_view text, std::uint32_t max) {
  std::uint32_t value = 0;
  if (text.empty()) return std::nullopt;
  // The whole text must be hex digits: "1A2B" gives 6699, while "0x1A", "1A " and values above max
  // give nothing.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

KivoMeasurements cellsFromCellInfo(GVariant* cellInfo, std::uint32_t timestamp) {
  KivoMeasurements cells;
  if (cellInfo == nullptr || !g_variant_is_of_type(cellInfo, G_VARIANT_TYPE("aa{sv}"))) {
    trace("RadioMeasurements: cell info is not a list of dictionaries");
    return cells;
  }
  // Keeps each child dictionary alive while ReportedCell holds its raw pointer.
  std::vector<Variant> held;
  std::vector<ReportedCell> reported;
  const gsize count = g_variant_n_children(cellInfo);
  for (gsize i = 0; i < count; ++i) {
    held.emplace_back(g_variant_get_child_value(cellInfo, i));
    GVariant* dict = held.back().get();
    Variant serving = lookup(dict, "serving");
    // A cell-type outside the accepted range becomes 0, and a missing or non-boolean serving entry
    // counts as not serving.
    reported.push_back({fitting<std::uint32_t>(integer(dict, "cell-type")).value_or(0),
                        serving && g_variant_is_of_type(serving.get(), G_VARIANT_TYPE_BOOLEAN) &&
                            g_variant_get_boolean(serving.get()),
                        dict});
  }

  // Every non-serving cell of the given type is offered to add; the serving cell's own type picks
  // which neighbours attach.
  auto neighbours = [&](std::uint32_t type, auto&& add) {
    for (const ReportedCell& cell : reported) {
      if (cell.type == type && !cell.serving) add(cell.dict);
    }
  };

  bool haveMain = false;
  for (const ReportedCell& cell : reported) {
    if (!cell.serving) continue;
    // Only the first serving GSM or UMTS cell that passes identify becomes the main element; later
    // serving GSM or UMTS cells are skipped silently, and one failing identify lets the next be
    // tried.
    if (cell.type == kCellGsm && !haveMain) {
      if (auto gsm = gsmCell(cell.dict, timestamp)) {
        neighbours(kCellGsm, [&](GVariant* dict) {
          if (auto n = gsmNeighbour(dict)) gsm->appendNeighbourCell(*n);
        });
        cells.append(std::make_unique<KivoElementGSM>(std::move(*gsm)));
        haveMain = true;
      }
    } else if (cell.type == kCellUmts && !haveMain) {
      if (auto umts = utraCell<KivoElementWCDMA>(cell.dict, timestamp, "UMTS")) {
        neighbours(kCellUmts,
                   [&](GVariant* dict) { umts->appendNeighbourCell(umtsNeighbour(dict)); });
        cells.append(std::make_unique<KivoElementWCDMA>(std::move(*umts)));
        haveMain = true;
      }
    } else if (cell.type != kCellGsm && cell.type != kCellUmts && cell.type != kCellTdscdma) {
      trace(std::string("RadioMeasurements: ") + kindName(cell.type) +
            " serving cell gives no cell element");
    }
  }
  // The daemon takes the first element; a TD-SCDMA cell rides behind.
  for (const ReportedCell& cell : reported) {
    if (!cell.serving || cell.type != kCellTdscdma) continue;
    // At most one TD-SCDMA element is appended; if no GSM or UMTS cell was found it becomes the
    // first element.
    if (auto td = utraCell<KivoElementTDSCDMA>(cell.dict, timestamp, "TD-SCDMA")) {
      neighbours(kCellTdscdma,
                 [&](GVariant* dict) { td->appendNeighbourCell(tdscdmaNeighbour(dict)); });
      cells.append(std::make_unique<KivoElementTDSCDMA>(std::move(*td)));
      break;
    }
  }
  return cells;
}

KivoMeasurements cellsFromLocation(std::string_view location, std::uint32_t accessTechnologies,
                                   std::uint32_t timestamp) {
  KivoMeasurements cells;
  std::vector<std::string_view> fields;
  // Splits on every comma, keeping empty fields: "262,1,1A2B,C3F4" gives four fields, and a text
  // without commas gives one.
  for (std::size_t start = 0;;) {
    std::size_t comma = location.find(',', start);
    fields.push_back(location.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  std::uint16_t mcc = 0;
  std::uint16_t mnc = 0;
  auto decimal = [](std::string_view text, std::uint16_t& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size() && out < 1000;
  };
  // MCC and MNC are decimal below 1000; lac and ci are hex in fields 2 and 3. Further fields are
  // ignored.
  if (fields.size() < 4 || !decimal(fields[0], mcc) || !decimal(fields[1], mnc)) {
    trace("RadioMeasurements: 3GPP location \"" + std::string(location) + "\" not understood");
    return cells;
  }
  // An unparsable lac is only left unset, while ci is required below.
  std::optional<std::uint32_t> lac = parseHex(fields[2], 0xFFFF);
  std::optional<std::uint32_t> ci = parseHex(fields[3], UINT32_MAX);
  // Checked before ci, so with LTE-only access an unparsable ci gives no cell-id trace.
  if ((accessTechnologies & (kAccessGsm | kAccessUmts)) == 0) {
    trace((accessTechnologies & kAccessLte) != 0
              ? "RadioMeasurements: LTE service gives no cell element"
              : "RadioMeasurements: no GSM or UMTS service, no cell element");
    return cells;
  }
  if (!ci) {
    trace("RadioMeasurements: 3GPP location \"" + std::string(location) + "\" has no cell id");
    return cells;
  }
  auto identify = [&](KivoCellElement& cell) {
    cell.setCountryCode(mcc);
    cell.setNetworkId(mnc);
    if (lac) cell.setLocationAreaCode(static_cast<std::uint16_t>(*lac));
    cell.setTimestamp(timestamp);
  };
  // When both UMTS and GSM bits are set the cell is made as WCDMA.
  if ((accessTechnologies & kAccessUmts) != 0) {
    if (*ci > kMax28Bit) {
      trace("RadioMeasurements: UMTS cell id " + std::string(fields[3]) + " does not fit 28 bits");
      return cells;
    }
    auto cell = std::make_unique<KivoElementWCDMA>();
    identify(*cell);
    cell->setUcId(*ci);
    cells.append(std::move(cell));
  } else {
    // Example: ci "C3F4" gives 50164 and fits, while "1C3F4" is over 0xFFFF and gives no cell.
    if (*ci > 0xFFFF) {
      trace("RadioMeasurements: GSM cell id " + std::string(fields[3]) + " does not fit 16 bits");
      return cells;
    }
    auto cell = std::make_unique<KivoElementGSM>();
    identify(*cell);
    cell->setCellId(static_cast<std::uint16_t>(*ci));
    cells.append(std::move(cell));
  }
  return cells;
}

std::optional<KivoElementWLAN> accessPointFromNetworkManager(GVariant* properties,
                                                             std::int64_t bootNowSeconds,
                                                             std::int64_t epochNowSeconds) {
  std::optional<std::string> address = text(properties, "HwAddress");
  std::optional<KivoWlanMacAddress> mac =
      address ? KivoWlanMacAddress::fromString(*address) : std::nullopt;
  // An access point without a parsable HwAddress is dropped entirely; strength and last-seen are
  // optional.
  if (!mac) return std::nullopt;
  KivoElementWLAN ap;
  ap.setMac(*mac);
  if (auto strength = integer(properties, "Strength")) {
    ap.setPowerRx(static_cast<std::int8_t>(
        strengthToDbm(static_cast<unsigned int>(std::clamp<std::int64_t>(*strength, 0, 100)))));
  }
  if (auto lastSeen = integer(properties, "LastSeen"); lastSeen && *lastSeen >= 0) {
    // LastSeen is boot-clock seconds, so the age since then is taken off epoch now. Example:
    // bootNow 5000, LastSeen 4990, epochNow 100000 gives 99990.
    std::int64_t seen = epochNowSeconds - (bootNowSeconds - *lastSeen);
    ap.setTimestamp(static_cast<std::uint32_t>(std::clamp<std::int64_t>(seen, 0, UINT32_MAX)));
  }
  return ap;
}

bool seenInScan(std::int64_t lastSeenSeconds, std::int64_t lastScanMillis) {
  // Compared in milliseconds, allowing kScanSlackSeconds before the scan. A negative LastSeen
  // never counts as seen in the scan.
  return lastSeenSeconds >= 0 &&
         lastSeenSeconds * 1000 >= lastScanMillis - kScanSlackSeconds * 1000;
}

bool isMadeUpAccessPoint(GVariant* properties) {
  std::optional<std::string> address = text(properties, "HwAddress");
  // Both must match: a case-insensitive prefix on the first nine characters of the address and a
  // Frequency of exactly 2417. A missing Frequency gives an empty optional, which never equals
  // 2417.
  return address && g_ascii_strncasecmp(address->c_str(), "00:01:02:", 9) == 0 &&
         integer(properties, "Frequency") == 2417;
}

std::optional<KivoElementWLAN> accessPointFromWpaSupplicant(GVariant* properties,
                                                            std::int64_t epochNowSeconds,
                                                            std::int64_t maxAgeSeconds) {
  Variant bssid = lookup(properties, "BSSID");
  if (!bssid || !g_variant_is_of_type(bssid.get(), G_VARIANT_TYPE_BYTESTRING)) return std::nullopt;
  gsize size = 0;
  const auto* bytes =
      static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bssid.get(), &size, 1));
  // BSSID must be exactly six bytes, and Age must be present and no greater than maxAgeSeconds.
  if (size != 6) return std::nullopt;
  std::optional<std::int64_t> age = integer(properties, "Age");
  if (!age || *age > maxAgeSeconds) return std::nullopt;
  KivoWlanMacAddress mac;
  // The six BSSID bytes are written to byte positions 2 through 7 of the address.
  for (unsigned int i = 0; i < 6; ++i) mac.setMacByte(i + 2, bytes[i]);
  KivoElementWLAN ap;
  ap.setMac(mac);
  if (auto signal = integer(properties, "Signal")) {
    // Signal is clamped into int8 range: -200 gives -128.
    ap.setPowerRx(static_cast<std::int8_t>(std::clamp<std::int64_t>(*signal, -128, 127)));
  }
  // Example: epochNow 100000 and Age 12 give 99988.
  ap.setTimestamp(
      static_cast<std::uint32_t>(std::clamp<std::int64_t>(epochNowSeconds - *age, 0, UINT32_MAX)));
  return ap;
}

}  // namespace kivoradio
