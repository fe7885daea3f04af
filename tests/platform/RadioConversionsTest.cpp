/*
 * Checks the pure conversions from radio-service values (GVariant dictionaries, comma-separated
 * location strings, signal percentages) into Kivo measurement elements, mostly by comparing their
 * externalized XML text. The timestamp 9 passed to the cell builders comes back as each cell's ts
 * attribute.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "RadioConversions.h"
#include "base/CHandle.h"

namespace kivoradio {
namespace {

using Variant = kivo::CHandle<GVariant, g_variant_unref>;

// An unparsable literal is reported as a test failure together with the GLib error message, and an
// empty handle is returned rather than aborting the test.
Variant parse(const std::string& text) {
  kivo::CHandle<GError, g_error_free> error;
  Variant value(g_variant_parse(nullptr, text.c_str(), nullptr, nullptr, kivo::outParam(error)));
  EXPECT_TRUE(value) << text << ": " << (error ? error->message : "");
  return value;
}

// Externalizes the whole list so a case can be checked with one string comparison, including the
// empty list.
std::string text(const KivoMeasurements& list) {
  std::string out;
  list.externalize(out);
  return out;
}

// How NetworkManager turns a driver's dBm into its percentage.
unsigned int networkManagerStrength(int dbm) {
  // Worked example: -61 dBm stays -61 after clamping, plus 40 gives -21, so the magnitude is 21;
  // 100*21/60 is 35 in integer division, and 100-35 gives 65 percent.
  int clamped = std::abs(std::clamp(dbm, -100, -40) + 40);
  return static_cast<unsigned int>(100 - (100 * clamped) / 60);
}

TEST(RadioConversionsTest, StrengthAndDbmRoundTripOverTheWholeRange) {
  for (int dbm = -100; dbm <= -40; ++dbm) {
    // Every whole dBm must survive this lossy integer mapping and come back unchanged, so
    // strengthToDbm has to undo its rounding exactly.
    EXPECT_EQ(strengthToDbm(networkManagerStrength(dbm)), dbm) << dbm;
  }
  int previous = strengthToDbm(0);
  EXPECT_EQ(previous, -100);
  // Between the exact points, the results must never go down as the percentage rises; values above
  // 100 clamp to -40.
  for (unsigned int percent = 1; percent <= 100; ++percent) {
    EXPECT_GE(strengthToDbm(percent), previous) << percent;
    previous = strengthToDbm(percent);
  }
  EXPECT_EQ(strengthToDbm(100), -40);
  EXPECT_EQ(strengthToDbm(255), -40);
}

// The rscp table fits one level per dB above -121, clamped to 0..96 (e.g. -95.5 gives 25), and the
// ecn0 table fits one level per half dB above -24.5, clamped to 0..49.
TEST(RadioConversionsTest, LevelsFollowTheirScalesAndClamp) {
  struct {
    std::int64_t in;
    int out;
  } rx[] = {{-5, 0}, {0, 0}, {40, 40}, {63, 63}, {64, 63}, {1000, 63}};
  for (const auto& c : rx) EXPECT_EQ(rxLevel(c.in), c.out) << c.in;

  struct {
    double in;
    int out;
  } rscp[] = {{-200, 0}, {-121, 0}, {-120.5, 0}, {-120, 1}, {-95.5, 25}, {-25, 96}, {0, 96}};
  for (const auto& c : rscp) EXPECT_EQ(rscpLevel(c.in), c.out) << c.in;

  struct {
    double in;
    int out;
  } ecn0[] = {{-30, 0}, {-24.5, 0}, {-24, 1}, {-10, 29}, {-0.3, 48}, {0, 49}, {5, 49}};
  for (const auto& c : ecn0) EXPECT_EQ(ecn0Level(c.in), c.out) << c.in;
}

// A five-digit id splits as three mcc and two mnc digits, a six-digit id as three and three; other
// lengths, letters and signs are rejected.
TEST(RadioConversionsTest, OperatorIdsOfFiveAndSixDigits) {
  auto five = parseOperatorId("24405");
  ASSERT_TRUE(five);
  EXPECT_EQ(five->mcc, 244);
  EXPECT_EQ(five->mnc, 5);
  auto six = parseOperatorId("310260");
  ASSERT_TRUE(six);
  EXPECT_EQ(six->mcc, 310);
  EXPECT_EQ(six->mnc, 260);
  for (const char* bad : {"", "2440", "2440512", "24a05", "-2440"}) {
    EXPECT_FALSE(parseOperatorId(bad)) << bad;
  }
  // parseHex rejects a value above the given maximum, an empty string and trailing characters.
  EXPECT_EQ(parseHex("162E", 0xFFFF), 0x162Eu);
  EXPECT_FALSE(parseHex("1162E", 0xFFFF));
  EXPECT_FALSE(parseHex("", 0xFFFF));
  EXPECT_FALSE(parseHex("12 ", 0xFFFF));
}

TEST(RadioConversionsTest, CellInfoKeepsWhatFitsAndSkipsWhatDoesNot) {
  struct Case {
    const char* name;
    const char* info;
    const char* expected;
  };
  // Cell ids are hex: 'ci' '10' becomes cid 16 and 'C' becomes 12. A neighbour whose id does not
  // fit drops out alone, but a serving UMTS cell whose id exceeds 28 bits empties the whole
  // result.
  const Case cases[] = {
      {"not a list of dictionaries", "[1, 2]", "<measurements></measurements>"},
      {"neighbour cell id beyond 16 bits is left out, the rest stays",
       "[{'cell-type': <uint32 2>, 'serving': <true>, 'operator-id': <'24405'>, 'ci': <'10'>},"
       " {'cell-type': <uint32 2>, 'serving': <false>, 'ci': <'10000'>, 'arfcn': <uint32 5>},"
       " {'cell-type': <uint32 2>, 'serving': <false>, 'arfcn': <uint32 7>}]",
       "<measurements>\n  <gCell mcc=\"244\" mnc=\"5\" cid=\"16\" ts=\"9\">\n"
       "    <nmr bcch=\"7\"/>\n  </gCell>\n</measurements>"},
      {"TD-SCDMA rides behind the GSM cell",
       "[{'cell-type': <uint32 4>, 'serving': <true>, 'operator-id': <'46000'>, 'ci': <'C'>,"
       " 'lac': <'1'>}, {'cell-type': <uint32 4>, 'serving': <false>, 'uarfcn': <uint32 10080>,"
       " 'cell-parameter-id': <uint32 33>, 'rscp': <-80.0>, 'path-loss': <uint32 90>},"
       " {'cell-type': <uint32 2>, 'serving': <true>, 'operator-id': <'24405'>, 'ci': <'10'>}]",
       "<measurements>\n  <gCell mcc=\"244\" mnc=\"5\" cid=\"16\" ts=\"9\"/>\n"
       "  <utra-tddCMR mcc=\"460\" mnc=\"0\" lac=\"1\" ucid=\"12\" ts=\"9\">\n"
       "    <nmr uarfcn=\"10080\" cpid=\"33\" rscp=\"41\" pathloss=\"90\"/>\n"
       "  </utra-tddCMR>\n</measurements>"},
      {"UMTS cell id of 28 bits at most",
       "[{'cell-type': <uint32 3>, 'serving': <true>, 'operator-id': <'24405'>,"
       " 'ci': <'10000000'>}]",
       "<measurements></measurements>"},
      {"values of any integer width",
       "[{'cell-type': <byte 2>, 'serving': <true>, 'operator-id': <'24405'>, 'ci': <'10'>,"
       " 'rx-level': <int16 12>, 'timing-advance': <uint64 300>}]",
       "<measurements>\n  <gCell mcc=\"244\" mnc=\"5\" cid=\"16\" rxLev=\"12\" ts=\"9\"/>\n"
       "</measurements>"},
  };
  for (const Case& c : cases) {
    Variant info = parse(c.info);
    // The same timestamp, 9, is passed for every case, so each expected ts is 9.
    EXPECT_EQ(text(cellsFromCellInfo(info.get(), 9)), c.expected) << c.name;
  }
}

TEST(RadioConversionsTest, LocationGivesTheServingCellOfTheAccessTechnology) {
  struct Case {
    const char* location;
    std::uint32_t access;
    const char* expected;
  };
  // Fields are mcc, mnc, then lac and cell id in hex: 4D2 is 1234, 162E is 5678 and 1A2B3C4 is
  // 27440068. The access flags select the cell type, and a flag value of 0, a GSM id above 16
  // bits, too few fields or a non-numeric mcc all give no cell.
  const Case cases[] = {
      {"244,05,4D2,162E,0", 0x2,
       "<gCell mcc=\"244\" mnc=\"5\" lac=\"1234\" cid=\"5678\" ts=\"9\"/>"},
      {"244,05,4D2,162E,0", 0x10,
       "<gCell mcc=\"244\" mnc=\"5\" lac=\"1234\" cid=\"5678\" ts=\"9\"/>"},
      {"244,05,4D2,1A2B3C4,0", 0x20 | 0x4000,
       "<wCell mcc=\"244\" mnc=\"5\" lac=\"1234\" ucid=\"27440068\" ts=\"9\"/>"},
      {"244,05,0,1A2B3C4,2A", 0x4000, ""},
      {"244,05,4D2,1162E,0", 0x2, ""},
      {"244,05", 0x2, ""},
      {"abc,05,4D2,162E,0", 0x2, ""},
      {"244,05,4D2,162E,0", 0, ""},
  };
  for (const Case& c : cases) {
    KivoMeasurements cells = cellsFromLocation(c.location, c.access, 9);
    std::string got;
    if (cells.count() > 0) cells.element(0)->externalize(got);
    EXPECT_EQ(got, c.expected) << c.location << " " << c.access;
    EXPECT_LE(cells.count(), 1u);
  }
}

// Strength 65 maps back to -61 dBm. LastSeen 1000 against a clock of 1010 means ten units ago, so
// the wall time 1765550000 becomes timestamp 1765549990.
TEST(RadioConversionsTest, NetworkManagerAccessPoints) {
  Variant ap = parse(
      "{'HwAddress': <'00:1C:F0:5F:D8:99'>, 'Strength': <byte 65>,"
      " 'LastSeen': <int32 1000>, 'Frequency': <uint32 2412>}");
  auto element = accessPointFromNetworkManager(ap.get(), 1010, 1765550000);
  ASSERT_TRUE(element);
  EXPECT_EQ(element->mac().toString(), "00:1c:f0:5f:d8:99");
  EXPECT_EQ(element->powerRx(), -61);
  EXPECT_EQ(element->timestamp(), 1765549990u);
  EXPECT_FALSE(isMadeUpAccessPoint(ap.get()));

  Variant noAddress = parse("{'HwAddress': <'none'>, 'Strength': <byte 65>}");
  EXPECT_FALSE(accessPointFromNetworkManager(noAddress.get(), 0, 0));

  Variant madeUp = parse("{'HwAddress': <'00:01:02:03:04:05'>, 'Frequency': <uint32 2417>}");
  EXPECT_TRUE(isMadeUpAccessPoint(madeUp.get()));

  // Seen up to the slack before the scan ended belongs to it.
  EXPECT_TRUE(seenInScan(100, 100'000));
  EXPECT_TRUE(seenInScan(95, 100'000));
  EXPECT_FALSE(seenInScan(94, 100'000));
  EXPECT_FALSE(seenInScan(-1, 100'000));
}

// A signal of -200 is clamped to -128, and an Age of 3 against a time of 1000 gives timestamp 997;
// the same entry is refused when the allowed age is 2.
TEST(RadioConversionsTest, WpaSupplicantBsss) {
  Variant bss = parse(
      "{'BSSID': <[byte 0x00, 0x1c, 0xf0, 0x5f, 0xd8, 0x99]>,"
      " 'Signal': <int16 -200>, 'Age': <uint32 3>}");
  auto element = accessPointFromWpaSupplicant(bss.get(), 1000, 5);
  ASSERT_TRUE(element);
  EXPECT_EQ(element->mac().toString(), "00:1c:f0:5f:d8:99");
  EXPECT_EQ(element->powerRx(), -128);
  EXPECT_EQ(element->timestamp(), 997u);
  EXPECT_FALSE(accessPointFromWpaSupplicant(bss.get(), 1000, 2));

  Variant shortBssid =
      parse("{'BSSID': <[byte 0x00, 0x1c]>, 'Signal': <int16 -50>, 'Age': <uint32 0>}");
  // A BSSID shorter than six bytes yields no element.
  EXPECT_FALSE(accessPointFromWpaSupplicant(shortBssid.get(), 1000, 5));
}

}  // namespace
}  // namespace kivoradio
