// What the radio services on the system bus report, turned into the data
// library's elements. Pure functions of their input, apart from trace
// lines for what they leave out. Internal to the library.
#pragma once

#include <glib.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "KivoData.h"

namespace kivoradio {

// NetworkManager's signal strength in percent as dBm: the exact inverse of
// how it derives the percentage from the driver's -100..-40 dBm.
int strengthToDbm(unsigned int percent);

// 3GPP measurement levels: GSM RXLEV 0..63, WCDMA CPICH RSCP 0..96 from
// dBm, CPICH Ec/N0 0..49 from dB; out-of-range values are clamped.
std::uint8_t rxLevel(std::int64_t level);
std::uint8_t rscpLevel(double dbm);
std::uint8_t ecn0Level(double db);

struct Plmn {
  std::uint16_t mcc;
  std::uint16_t mnc;
};
// "24405" or "310260": three digits of country, two or three of network.
std::optional<Plmn> parseOperatorId(std::string_view text);
// Hexadecimal digits only, at most max.
std::optional<std::uint32_t> parseHex(std::string_view text, std::uint32_t max);

// ModemManager's GetCellInfo answer (aa{sv}) as cell elements: the first
// serving GSM or UMTS cell first, with the other cells of its kind as its
// neighbours, then a serving TD-SCDMA cell with its own. Cells of other
// kinds (LTE, 5G, CDMA) give no element: the location protocol has none.
KivoMeasurements cellsFromCellInfo(GVariant* cellInfo, std::uint32_t timestamp);

// ModemManager's 3GPP location "MCC,MNC,LAC,CI,TAC" (MCC and MNC decimal,
// the rest hexadecimal) as a serving cell without levels, of the kind that
// the modem's access technologies say; nothing for LTE or 5G service.
KivoMeasurements cellsFromLocation(std::string_view location, std::uint32_t accessTechnologies,
                                   std::uint32_t timestamp);

// One NetworkManager access point (its properties, a{sv}) as a WLAN
// element; nothing without a usable address. bootNowSeconds and
// epochNowSeconds are the same moment on CLOCK_BOOTTIME and the wall clock.
std::optional<KivoElementWLAN> accessPointFromNetworkManager(GVariant* properties,
                                                             std::int64_t bootNowSeconds,
                                                             std::int64_t epochNowSeconds);
// Whether an access point last seen at lastSeen (seconds, CLOCK_BOOTTIME)
// belongs to the scan that ended at lastScan (milliseconds, CLOCK_BOOTTIME).
// NetworkManager stamps an access point with the time it was received
// minus its age, so one of the scan just ended may look a little older.
bool seenInScan(std::int64_t lastSeenSeconds, std::int64_t lastScanMillis);
// NetworkManager on iwd makes addresses up (00:01:02:..., 2417 MHz).
bool isMadeUpAccessPoint(GVariant* properties);

// One wpa_supplicant BSS (its properties, a{sv}) as a WLAN element, when
// it was seen no more than maxAgeSeconds ago.
std::optional<KivoElementWLAN> accessPointFromWpaSupplicant(GVariant* properties,
                                                            std::int64_t epochNowSeconds,
                                                            std::int64_t maxAgeSeconds);

// How long before the end of a scan an access point of that scan may have
// been seen.
constexpr std::int64_t kScanSlackSeconds = 5;

}  // namespace kivoradio
