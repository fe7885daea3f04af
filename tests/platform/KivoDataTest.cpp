/*
 * Checks the text form of the Kivo data types: positions, measurement lists and their WLAN, GSM,
 * WCDMA and TD-SCDMA elements, and WLAN MAC addresses. internalize reads the XML text and
 * externalize writes it back in a fixed attribute order, leaving unset fields out, so tests
 * round-trip texts and compare them exactly. A table of bad texts is fed to objects that already
 * hold data; each must give a specific error code, leave the object unchanged and write nothing to
 * stderr. Deep copying of lists and the cep68 server form of a position are covered as well.
 */
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "KivoData.h"

namespace {

// The measurements form exactly as an outside client sees it.
const std::string kMeasurementsText =
    "<measurements>\n"
    "  <wlan mac=\"00:1c:f0:5f:d8:99\" powRx=\"-61\" powTx=\"20\" rssi=\"40\" "
    "hwInfo=\"ap-vendor-x\" ts=\"1765550000\"/>\n"
    "  <gCell mcc=\"244\" mnc=\"5\" lac=\"1234\" cid=\"5678\" rxLev=\"40\" tA=\"3\" "
    "ts=\"1765550000\">\n"
    "    <nmr bcch=\"100\" bsic=\"20\" rxLev=\"30\" lac=\"1234\" cid=\"5679\"/>\n"
    "  </gCell>\n"
    "  <wCell mcc=\"244\" mnc=\"5\" lac=\"1234\" ucid=\"833615\" ts=\"1765550000\">\n"
    "    <nmr ucid=\"833616\" psc=\"86\" uarfcn=\"10613\" rssi=\"40\" ecn0=\"27\" rscp=\"16\" "
    "pathloss=\"100\"/>\n"
    "  </wCell>\n"
    "  <utra-tddCMR mcc=\"460\" mnc=\"0\" lac=\"12\" ucid=\"4711\" ts=\"1765550000\">\n"
    "    <nmr uarfcn=\"10080\" ucid=\"4712\" cpid=\"33\" rscp=\"40\" pathloss=\"90\"/>\n"
    "  </utra-tddCMR>\n"
    "</measurements>";

// Every position attribute, in the order externalize writes them, so this text round-trips
// unchanged.
const std::string kPositionText =
    "<pos lat=\"60.1699\" lon=\"24.9384\" alt=\"12.5\" altAcc=\"10\" acc=\"35\" datum=\"0\" "
    "tech=\"1\" type=\"0\" ver=\"1\" ts=\"1765550000\" usec=\"250000\"></pos>";

template <class T>
std::string textOf(const T& object) {
  std::string text;
  // Writing must succeed; a failure fails the calling test but still returns the text.
  EXPECT_EQ(object.externalize(text), KIVO_DATA_OK);
  return text;
}

// Reads text and writes it again.
template <class T>
std::string rewritten(const std::string& text) {
  // A default-constructed object reads the text; a refusal names the text in the failure message.
  T object;
  EXPECT_EQ(object.internalize(text), KIVO_DATA_OK) << text;
  return textOf(object);
}

TEST(KivoDataTest, MeasurementsReadEveryFieldOfEveryElementKind) {
  KivoMeasurements list;
  // Four elements, one of each kind, in document order.
  ASSERT_EQ(list.internalize(kMeasurementsText), KIVO_DATA_OK);
  ASSERT_EQ(list.count(), 4u);
  // An index past the end gives nullptr, not an error.
  EXPECT_EQ(list.element(4), nullptr);

  ASSERT_EQ(list.element(0)->elementId(), KIVO_ELEMENT_WLAN);
  const auto& wlan = static_cast<const KivoElementWLAN&>(*list.element(0));
  EXPECT_EQ(wlan.mac().toString(), "00:1c:f0:5f:d8:99");
  EXPECT_EQ(wlan.powerRx(), -61);
  EXPECT_EQ(wlan.powerTx(), 20);
  EXPECT_EQ(wlan.rssi(), 40);
  std::string hwInfo;
  EXPECT_EQ(wlan.hwInfo(hwInfo), 0);
  EXPECT_EQ(hwInfo, "ap-vendor-x");
  EXPECT_EQ(wlan.timestamp(), 1765550000u);

  ASSERT_EQ(list.element(1)->elementId(), KIVO_ELEMENT_GSM);
  const auto& gsm = static_cast<const KivoElementGSM&>(*list.element(1));
  EXPECT_EQ(gsm.countryCode(), 244);
  EXPECT_EQ(gsm.networkId(), 5);
  EXPECT_TRUE(gsm.isLocationAreaCodeSet());
  EXPECT_EQ(gsm.locationAreaCode(), 1234);
  EXPECT_TRUE(gsm.isCellIdSet());
  EXPECT_EQ(gsm.cellId(), 5678);
  EXPECT_EQ(gsm.powerRx(), 40);
  EXPECT_TRUE(gsm.isTimingAdvanceSet());
  EXPECT_EQ(gsm.timingAdvance(), 3);
  ASSERT_EQ(gsm.neighbourCellCount(), 1u);
  // The GSM neighbour is constructed from bcch, bsic and rxLev; lac and cid are set on their own,
  // as in the text.
  KivoElementGSM::NeighbourCell gsmNeighbour(100, 20, 30);
  gsmNeighbour.setLocationAreaCode(1234);
  gsmNeighbour.setCellId(5679);
  EXPECT_EQ(*gsm.neighbourCell(0), gsmNeighbour);
  EXPECT_EQ(gsm.neighbourCell(1), nullptr);

  ASSERT_EQ(list.element(2)->elementId(), KIVO_ELEMENT_WCDMA);
  const auto& wcdma = static_cast<const KivoElementWCDMA&>(*list.element(2));
  EXPECT_EQ(wcdma.countryCode(), 244);
  EXPECT_EQ(wcdma.locationAreaCode(), 1234);
  EXPECT_EQ(wcdma.ucId(), 833615u);
  ASSERT_EQ(wcdma.neighbourCellCount(), 1u);
  EXPECT_EQ(*wcdma.neighbourCell(0),
            KivoElementWCDMA::NeighbourCell(833616, 86, 10613, 40, 27, 16, 100));

  ASSERT_EQ(list.element(3)->elementId(), KIVO_ELEMENT_TDSCDMA);
  const auto& tdscdma = static_cast<const KivoElementTDSCDMA&>(*list.element(3));
  EXPECT_EQ(tdscdma.countryCode(), 460);
  EXPECT_EQ(tdscdma.networkId(), 0);
  EXPECT_EQ(tdscdma.ucId(), 4711u);
  ASSERT_EQ(tdscdma.neighbourCellCount(), 1u);
  // Arguments follow the nmr attributes: uarfcn, ucid, cpid, rscp, pathloss.
  EXPECT_EQ(*tdscdma.neighbourCell(0), KivoElementTDSCDMA::NeighbourCell(10080, 4712, 33, 40, 90));

  // Written back, the document is the same text.
  EXPECT_EQ(textOf(list), kMeasurementsText);
}

TEST(KivoDataTest, TextFormsRoundTripWithUnsetFieldsLeftOut) {
  struct Case {
    const char* text;
    std::function<std::string(const std::string&)> rewrite;
  };
  // Each rewriter reads a text into a fresh object and writes it again, so equality checks
  // reading, attribute order, omission of unset fields and escaping all at once.
  const auto position = rewritten<KivoPosition>;
  const auto list = rewritten<KivoMeasurements>;
  const auto gsm = rewritten<KivoElementGSM>;
  const auto wcdma = rewritten<KivoElementWCDMA>;
  const auto tdscdma = rewritten<KivoElementTDSCDMA>;
  const auto wlan = rewritten<KivoElementWLAN>;
  // The second position drops lat, lon, alt and acc while datum, tech, type, ver, ts and usec are
  // always written. Largest values such as datum 4294967295 come back as given, and usec 1000001
  // is not folded into ts.
  const Case cases[] = {
      {kPositionText.c_str(), position},
      {"<pos datum=\"0\" tech=\"0\" type=\"0\" ver=\"0\" ts=\"0\" usec=\"0\"></pos>", position},
      {"<pos lat=\"-90\" lon=\"180\" datum=\"4294967295\" tech=\"62\" type=\"2\" ver=\"3\" "
       "ts=\"4294967295\" usec=\"1000001\"></pos>",
       position},
      {"<measurements></measurements>", list},
      {"<gCell ts=\"0\"/>", gsm},
      {"<gCell mcc=\"262\" cid=\"65535\" tA=\"255\" ts=\"1\"/>", gsm},
      {"<gCell ts=\"0\">\n  <nmr bcch=\"1023\" bsic=\"63\"/>\n  <nmr cid=\"7\"/>\n</gCell>", gsm},
      {"<wCell lac=\"0\" ts=\"2\">\n  <nmr/>\n  <nmr ucid=\"4294967294\" "
       "pathloss=\"254\"/>\n</wCell>",
       wcdma},
      {"<utra-tddCMR mcc=\"460\" ts=\"3\">\n  <nmr cpid=\"127\"/>\n</utra-tddCMR>", tdscdma},
      {"<wlan ts=\"0\"/>", wlan},
      {"<wlan mac=\"02:00:00:1c:f0:5f:d8:99\" powRx=\"-128\" powTx=\"255\" rssi=\"0\" ts=\"9\"/>",
       wlan},
      {"<wlan mac=\"00:1c:f0:5f:d8:99\" powRx=\"127\" hwInfo=\"a &amp; &lt;b&gt; &quot;c&quot;\" "
       "ts=\"9\"/>",
       wlan},
  };
  // Each text must come back character for character.
  for (const Case& c : cases) {
    EXPECT_EQ(c.rewrite(c.text), c.text);
  }
}

TEST(KivoDataTest, UnsetFieldsReadBackUnset) {
  KivoElementGSM gsm;
  gsm.setTimestamp(5);
  // Only the frequency is set, so every other neighbour field must read back unset.
  KivoElementGSM::NeighbourCell neighbour;
  neighbour.frequency = 100;
  gsm.appendNeighbourCell(neighbour);
  KivoElementGSM copy;
  ASSERT_EQ(copy.internalize(textOf(gsm)), KIVO_DATA_OK);
  // Unset 16- and 8-bit fields read back as their KIVO_UNSET sentinels.
  EXPECT_EQ(copy.countryCode(), KIVO_UNSET_16);
  EXPECT_EQ(copy.networkId(), KIVO_UNSET_16);
  EXPECT_FALSE(copy.isLocationAreaCodeSet());
  EXPECT_FALSE(copy.isCellIdSet());
  EXPECT_FALSE(copy.isTimingAdvanceSet());
  EXPECT_EQ(copy.powerRx(), KIVO_UNSET_8);
  ASSERT_EQ(copy.neighbourCellCount(), 1u);
  EXPECT_EQ(*copy.neighbourCell(0), neighbour);

  KivoElementWLAN wlan;
  ASSERT_EQ(wlan.internalize("<wlan/>"), KIVO_DATA_OK);
  EXPECT_FALSE(wlan.isPowerRxSet());
  EXPECT_FALSE(wlan.isPowerTxSet());
  EXPECT_FALSE(wlan.isRssiSet());
  // An absent mac leaves the address with neither width.
  EXPECT_FALSE(wlan.mac().is48Bit() || wlan.mac().is64Bit());

  KivoElementWCDMA wcdma;
  ASSERT_EQ(wcdma.internalize("<wCell/>"), KIVO_DATA_OK);
  EXPECT_EQ(wcdma.ucId(), KIVO_UNSET_32);
}

TEST(KivoDataTest, PositionWithoutCoordinatesLeavesThemOut) {
  KivoPosition position;
  position.setTechnologyMask(0);
  position.setTimestamp(1765550000);
  std::string text = textOf(position);
  EXPECT_EQ(text.find("lat="), std::string::npos) << text;
  EXPECT_EQ(text.find("lon="), std::string::npos) << text;
  EXPECT_EQ(text.find("acc="), std::string::npos) << text;
  // Without coordinates the element still closes with an end tag.
  ASSERT_GE(text.size(), 6u);
  EXPECT_EQ(text.substr(text.size() - 6), "</pos>");

  KivoPosition read;
  // The latitude is set before reading to show that reading resets it to NaN rather than keeping
  // it.
  read.setLatitude(1);
  ASSERT_EQ(read.internalize(text), KIVO_DATA_OK);
  EXPECT_TRUE(std::isnan(read.latitude()));
  EXPECT_TRUE(std::isnan(read.longitude()));
  EXPECT_TRUE(std::isnan(read.altitude()));
  EXPECT_EQ(read.timestamp(), 1765550000u);
}

TEST(KivoDataTest, DoublesUseTheShortestTextThatReadsBackExactly) {
  struct Case {
    double value;
    const char* text;
  };
  // Each text is the shortest one that reads back to the same double; -0 keeps its sign.
  const Case cases[] = {{60.1699, "60.1699"},
                        {0.1, "0.1"},
                        {1.0 / 3.0, "0.3333333333333333"},
                        {-33.86882, "-33.86882"},
                        {89.99999999999999, "89.99999999999999"},
                        {-0.0, "-0"}};
  for (const Case& c : cases) {
    KivoPosition position;
    position.setLatitude(c.value);
    std::string text = textOf(position);
    EXPECT_NE(text.find(std::string("lat=\"") + c.text + "\""), std::string::npos) << text;
    KivoPosition read;
    ASSERT_EQ(read.internalize(text), KIVO_DATA_OK) << text;
    // Bits are compared so that -0 and 0 count as different.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(read.latitude()), std::bit_cast<std::uint64_t>(c.value))
        << text;
  }
}

TEST(KivoDataTest, ServerCep68IsReadAsAPosition) {
  KivoPosition position;
  ASSERT_EQ(position.internalize("<cep68 lat=\"60.1699\" lon=\"24.9384\" acc=\"35\" tech=\"1\" "
                                 "alt=\"12.5\" altAcc=\"10\" ts=\"1765550000\"/>"),
            KIVO_DATA_OK);
  EXPECT_EQ(position.latitude(), 60.1699);
  EXPECT_EQ(position.longitude(), 24.9384);
  EXPECT_EQ(position.horizontalAccuracy(), 35);
  EXPECT_EQ(position.altitude(), 12.5);
  EXPECT_EQ(position.altitudeAccuracy(), 10);
  EXPECT_EQ(position.technologyMask(), 1u);
  EXPECT_EQ(position.timestamp(), 1765550000u);
  // A cep68 with ts has usec 0.
  EXPECT_EQ(position.timestampMicroseconds(), 0u);
  // Written out it is an ordinary position.
  EXPECT_EQ(
      textOf(position),
      "<pos lat=\"60.1699\" lon=\"24.9384\" alt=\"12.5\" altAcc=\"10\" acc=\"35\" datum=\"0\" "
      "tech=\"1\" type=\"0\" ver=\"0\" ts=\"1765550000\" usec=\"0\"></pos>");
}

TEST(KivoDataTest, Cep68WithoutTimestampIsStampedNow) {
  using namespace std::chrono;
  // The stamp is taken from the system clock in microseconds, so it must fall between these two
  // readings.
  auto before = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  KivoPosition position;
  // Cut out of a reply that declares a namespace, as the reply reader hands it over.
  ASSERT_EQ(position.internalize("<cep68 xmlns=\"urn:example:slp\" lat=\"-33.8688\" "
                                 "lon=\"151.2093\" acc=\"1200\" tech=\"2\"/>"),
            KIVO_DATA_OK);
  auto after = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  // Seconds and microseconds combined for comparison with the clock readings.
  auto stamped = std::int64_t{position.timestamp()} * 1000000 + position.timestampMicroseconds();
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, after);
  EXPECT_LT(position.timestampMicroseconds(), 1000000u);
  EXPECT_TRUE(std::isnan(position.altitude()));
}

TEST(KivoDataTest, MacText48BitLivesInBytesTwoToSeven) {
  // A six-byte text fills bytes 2 to 7 and leaves bytes 0 and 1 unset.
  std::optional<KivoWlanMacAddress> mac = KivoWlanMacAddress::fromString("00:1c:f0:5f:d8:99");
  ASSERT_TRUE(mac);
  EXPECT_TRUE(mac->is48Bit());
  EXPECT_FALSE(mac->is64Bit());
  EXPECT_FALSE(mac->isByteSet(0));
  EXPECT_FALSE(mac->isByteSet(1));
  const std::uint8_t bytes[] = {0x00, 0x1c, 0xf0, 0x5f, 0xd8, 0x99};
  for (unsigned int i = 0; i < 6; ++i) {
    EXPECT_TRUE(mac->isByteSet(i + 2));
    EXPECT_EQ(mac->macByte(i + 2), bytes[i]) << i;
  }

  KivoElementWLAN wlan;
  // Upper-case hex is read, and it is written back in lower case.
  ASSERT_EQ(wlan.internalize("<wlan mac=\"00:1C:F0:5F:D8:99\"/>"), KIVO_DATA_OK);
  EXPECT_EQ(wlan.mac(), *mac);
  EXPECT_NE(textOf(wlan).find("mac=\"00:1c:f0:5f:d8:99\""), std::string::npos);
}

TEST(KivoDataTest, MacWidthFollowsWhereTheBytesAre) {
  // An eight-byte text fills bytes 0 to 7 and makes the address 64-bit.
  std::optional<KivoWlanMacAddress> mac64 =
      KivoWlanMacAddress::fromString("02:1c:f0:ff:fe:5f:d8:99");
  ASSERT_TRUE(mac64);
  EXPECT_TRUE(mac64->is64Bit());
  EXPECT_FALSE(mac64->is48Bit());
  EXPECT_EQ(mac64->macByte(0), 0x02);
  EXPECT_EQ(mac64->macByte(7), 0x99);

  // A 48-bit address with a byte missing is still 48-bit, but has no text.
  KivoWlanMacAddress gap;
  // Byte 4 is left unset: the width is still 48-bit, but the address is incomplete.
  for (unsigned int i : {2u, 3u, 5u, 6u, 7u}) gap.setMacByte(i, 0xAB);
  EXPECT_TRUE(gap.is48Bit());
  EXPECT_FALSE(gap.isComplete());
  EXPECT_EQ(gap.toString(), "");
  KivoElementWLAN wlan;
  wlan.setMac(gap);
  // An incomplete address is left out of the written element; only ts remains.
  EXPECT_EQ(textOf(wlan), "<wlan ts=\"0\"/>");

  // Any byte in 0..1 makes the address 64-bit.
  KivoWlanMacAddress low;
  // Bytes 0 to 5 are set; bytes 0 and 1 alone decide the width.
  for (unsigned int i = 0; i < 6; ++i) low.setMacByte(i, 0x11);
  EXPECT_TRUE(low.is64Bit());
  EXPECT_FALSE(low.is48Bit());

  KivoWlanMacAddress empty;
  EXPECT_FALSE(empty.is48Bit() || empty.is64Bit());
  // Index 8 is out of range and is ignored.
  empty.setMacByte(8, 1);
  EXPECT_FALSE(empty.isByteSet(8));
  EXPECT_EQ(empty, KivoWlanMacAddress());
}

TEST(KivoDataTest, HwInfoIsValidUpTo64PrintableCharacters) {
  struct Case {
    std::string text;
    bool valid;
    std::string readBack;  // what the text form carries
  };
  const std::string longest(64, 'x');
  const std::string tooLong(65, 'x');
  // Up to 64 printable ASCII characters is valid. A longer text is kept and written but reported
  // invalid; control or non-ASCII bytes are stored but not written.
  const Case cases[] = {{"", true, ""},
                        {longest, true, longest},
                        // Kept, so that the reader can still tell it is invalid.
                        {tooLong, false, tooLong},
                        // Control and non-ASCII bytes cannot be read back alike: left out.
                        {"tab\there", false, ""},
                        {"caf\xc3\xa9", false, ""}};
  for (const Case& c : cases) {
    KivoElementWLAN wlan;
    wlan.setHwInfo(c.text);
    std::string out;
    // hwInfo returns 0 only for valid text and always hands back what was set.
    EXPECT_EQ(wlan.hwInfo(out) == 0, c.valid) << c.text;
    EXPECT_EQ(out, c.text);
    KivoElementWLAN read;
    ASSERT_EQ(read.internalize(textOf(wlan)), KIVO_DATA_OK) << c.text;
    read.hwInfo(out);
    EXPECT_EQ(out, c.readBack);
  }
}

TEST(KivoDataTest, MeasurementsCopyDeeply) {
  KivoMeasurements original;
  ASSERT_EQ(original.internalize(kMeasurementsText), KIVO_DATA_OK);
  KivoMeasurements copy(original);
  KivoMeasurements assigned;
  // append also takes a raw pointer; the assignment replaces this element with copies.
  assigned.append(new KivoElementWLAN);
  assigned = original;

  // Changes made to the original after copying must not show in either copy.
  static_cast<KivoElementGSM*>(original.element(1))->setCellId(1);
  original.element(0)->setTimestamp(7);
  original.append(std::make_unique<KivoElementWLAN>());

  for (const KivoMeasurements* list : {&copy, &assigned}) {
    EXPECT_EQ(textOf(*list), kMeasurementsText);
    // Distinct addresses show that the elements were copied, not shared.
    EXPECT_NE(list->element(1), original.element(1));
  }
  // clone gives an independent element of the same kind with the same text.
  std::unique_ptr<KivoObservationElement> clone = copy.element(2)->clone();
  EXPECT_EQ(textOf(*clone), textOf(*copy.element(2)));

  // Appending a null pointer is ignored, so the count stays at 4.
  copy.append(static_cast<KivoObservationElement*>(nullptr));
  EXPECT_EQ(copy.count(), 4u);
}

// Each row is read by a fresh object of its kind that already holds
// something; a refused text must leave that untouched.
struct BadText {
  const char* kind;
  const char* text;
  // The error code internalize must return for the text.
  int error;
};

// Any DOCTYPE, entity reference or broken markup is not well formed. Names outside the schema are
// unknown elements or attributes, namespaced ones included. Out-of-range numbers, NaN, inf, empty
// text, commas, spaces, signs, hex and exponents are bad values. Wrong MAC lengths, separators and
// digits are bad values as well.
const BadText kBadTexts[] = {
    {"pos", "", KIVO_DATA_NOT_WELL_FORMED},
    {"pos", "<pos lat=\"60\"", KIVO_DATA_NOT_WELL_FORMED},
    {"pos", "<pos lat=\"60\"></po>", KIVO_DATA_NOT_WELL_FORMED},
    {"pos", "<pos></pos><pos></pos>", KIVO_DATA_NOT_WELL_FORMED},
    {"pos", "<pos lat=\"1\" lat=\"2\"></pos>", KIVO_DATA_NOT_WELL_FORMED},
    {"pos", "<pos>60.1</pos>", KIVO_DATA_NOT_WELL_FORMED},
    {"pos", "<pos ts=\"&x;\"></pos>", KIVO_DATA_NOT_WELL_FORMED},
    {"pos", "<!DOCTYPE pos [<!ENTITY x \"1\">]><pos ts=\"&x;\"></pos>", KIVO_DATA_NOT_WELL_FORMED},
    {"pos", "<!DOCTYPE pos SYSTEM \"file:///etc/passwd\"><pos></pos>", KIVO_DATA_NOT_WELL_FORMED},
    {"pos", "<position></position>", KIVO_DATA_UNKNOWN_ELEMENT},
    {"pos", "<pos><lat/></pos>", KIVO_DATA_UNKNOWN_ELEMENT},
    {"pos", "<pos speed=\"3\"></pos>", KIVO_DATA_UNKNOWN_ATTRIBUTE},
    {"pos", "<pos xmlns:x=\"urn:x\" x:lat=\"1\"></pos>", KIVO_DATA_UNKNOWN_ATTRIBUTE},
    {"pos", "<cep68 lat=\"1\" datum=\"0\"/>", KIVO_DATA_UNKNOWN_ATTRIBUTE},
    {"pos", "<pos lat=\"91\"></pos>", KIVO_DATA_BAD_VALUE},
    {"pos", "<pos lat=\"-90.0000001\"></pos>", KIVO_DATA_BAD_VALUE},
    {"pos", "<cep68 lat=\"91\" lon=\"0\"/>", KIVO_DATA_BAD_VALUE},
    {"pos", "<pos lon=\"180.5\"></pos>", KIVO_DATA_BAD_VALUE},
    {"pos", "<pos lon=\"-181\"></pos>", KIVO_DATA_BAD_VALUE},
    {"pos", "<pos lat=\"nan\"></pos>", KIVO_DATA_BAD_VALUE},
    {"pos", "<pos alt=\"inf\"></pos>", KIVO_DATA_BAD_VALUE},
    {"pos", "<pos lat=\"\"></pos>", KIVO_DATA_BAD_VALUE},
    {"pos", "<pos lat=\"60,1\"></pos>", KIVO_DATA_BAD_VALUE},
    {"pos", "<pos lat=\" 60\"></pos>", KIVO_DATA_BAD_VALUE},
    {"pos", "<pos ts=\"-1\"></pos>", KIVO_DATA_BAD_VALUE},
    {"pos", "<pos ts=\"4294967296\"></pos>", KIVO_DATA_BAD_VALUE},
    {"pos", "<pos tech=\"+1\"></pos>", KIVO_DATA_BAD_VALUE},
    {"pos", "<pos tech=\"0x1\"></pos>", KIVO_DATA_BAD_VALUE},
    {"measurements", "<measurements><wlan mac=\"00:1c:f0:5f:d8:99\"", KIVO_DATA_NOT_WELL_FORMED},
    {"measurements", "<measurements>noise</measurements>", KIVO_DATA_NOT_WELL_FORMED},
    {"measurements", "<pos></pos>", KIVO_DATA_UNKNOWN_ELEMENT},
    {"measurements", "<measurements><lteCell/></measurements>", KIVO_DATA_UNKNOWN_ELEMENT},
    {"measurements", "<measurements><wlan><nmr/></wlan></measurements>", KIVO_DATA_UNKNOWN_ELEMENT},
    {"measurements", "<measurements><gCell><nmr><nmr/></nmr></gCell></measurements>",
     KIVO_DATA_UNKNOWN_ELEMENT},
    {"measurements", "<measurements><gCell><cell/></gCell></measurements>",
     KIVO_DATA_UNKNOWN_ELEMENT},
    {"measurements", "<measurements count=\"1\"></measurements>", KIVO_DATA_UNKNOWN_ATTRIBUTE},
    {"measurements", "<measurements><wCell cid=\"1\"/></measurements>",
     KIVO_DATA_UNKNOWN_ATTRIBUTE},
    {"measurements", "<measurements><gCell mcc=\"65536\"/></measurements>", KIVO_DATA_BAD_VALUE},
    {"measurements", "<measurements><gCell mcc=\"-1\"/></measurements>", KIVO_DATA_BAD_VALUE},
    {"measurements", "<measurements><gCell rxLev=\"256\"/></measurements>", KIVO_DATA_BAD_VALUE},
    {"measurements", "<measurements><gCell tA=\"1.5\"/></measurements>", KIVO_DATA_BAD_VALUE},
    {"measurements", "<measurements><gCell><nmr bsic=\"300\"/></gCell></measurements>",
     KIVO_DATA_BAD_VALUE},
    {"measurements", "<measurements><wCell ucid=\"4294967296\"/></measurements>",
     KIVO_DATA_BAD_VALUE},
    {"measurements", "<measurements><wCell><nmr psc=\"70000\"/></wCell></measurements>",
     KIVO_DATA_BAD_VALUE},
    {"measurements", "<measurements><utra-tddCMR><nmr cpid=\"256\"/></utra-tddCMR></measurements>",
     KIVO_DATA_BAD_VALUE},
    {"measurements", "<measurements><wlan powRx=\"-129\"/></measurements>", KIVO_DATA_BAD_VALUE},
    {"measurements", "<measurements><wlan powRx=\"128\"/></measurements>", KIVO_DATA_BAD_VALUE},
    {"measurements", "<measurements><wlan powTx=\"-1\"/></measurements>", KIVO_DATA_BAD_VALUE},
    {"measurements", "<measurements><wlan ts=\"1e9\"/></measurements>", KIVO_DATA_BAD_VALUE},
    {"wlan", "<wlan mac=\"00:1c:f0:5f:d8\"/>", KIVO_DATA_BAD_VALUE},
    {"wlan", "<wlan mac=\"00:1c:f0:5f:d8:99:aa\"/>", KIVO_DATA_BAD_VALUE},
    {"wlan", "<wlan mac=\"00:1c:f0:5f:d8:99:aa:bb:cc\"/>", KIVO_DATA_BAD_VALUE},
    {"wlan", "<wlan mac=\"001cf05fd899\"/>", KIVO_DATA_BAD_VALUE},
    {"wlan", "<wlan mac=\"00-1c-f0-5f-d8-99\"/>", KIVO_DATA_BAD_VALUE},
    {"wlan", "<wlan mac=\"00:1c:f0:5f:d8:9g\"/>", KIVO_DATA_BAD_VALUE},
    {"wlan", "<wlan mac=\"0:1c:f0:5f:d8:99a\"/>", KIVO_DATA_BAD_VALUE},
    {"wlan", "<wlan mac=\"00:1c:f0:5f:d8:-9\"/>", KIVO_DATA_BAD_VALUE},
    {"wlan", "<wlan mac=\"\"/>", KIVO_DATA_BAD_VALUE},
    {"wlan", "<gCell/>", KIVO_DATA_UNKNOWN_ELEMENT},
    // Bytes the declared encoding cannot convert: refused without a word.
    {"measurements",
     "<?xml version=\"1.0\" encoding=\"EUC-JP\"?><measurements>\xa8/</measurements>",
     KIVO_DATA_NOT_WELL_FORMED},
    {"pos", "<?xml version=\"1.0\" encoding=\"EUC-JP\"?><pos lat=\"\xa8/\"/>",
     KIVO_DATA_NOT_WELL_FORMED},
    {"gCell", "<gCell ts=\"1\"><nmr bcch=\"65536\"/></gCell>", KIVO_DATA_BAD_VALUE},
    {"gCell", "<wCell/>", KIVO_DATA_UNKNOWN_ELEMENT},
    {"wCell", "<wCell><nmr cpid=\"1\"/></wCell>", KIVO_DATA_UNKNOWN_ATTRIBUTE},
    {"utra-tddCMR", "<utra-tddCMR><nmr psc=\"1\"/></utra-tddCMR>", KIVO_DATA_UNKNOWN_ATTRIBUTE},
};

// Reads text into an object of the given kind that already holds data, and
// tells whether that data survived.
int readInto(const std::string& kind, const std::string& text, bool& untouched) {
  // The object is taken by value and stamped 1234 so that it holds something a refused text could
  // disturb.
  auto attempt = [&](auto object) {
    object.setTimestamp(1234);
    std::string before = textOf(object);
    int rc = object.internalize(text);
    untouched = textOf(object) == before;
    return rc;
  };
  // Each element kind is read by its own class; measurements falls through to the list below.
  if (kind == "pos") return attempt(KivoPosition());
  if (kind == "gCell") return attempt(KivoElementGSM());
  if (kind == "wCell") return attempt(KivoElementWCDMA());
  if (kind == "utra-tddCMR") return attempt(KivoElementTDSCDMA());
  if (kind == "wlan") return attempt(KivoElementWLAN());
  KivoMeasurements list;
  // The list is first filled with the full document, so a refused text must leave all four
  // elements in place.
  EXPECT_EQ(list.internalize(kMeasurementsText), KIVO_DATA_OK);
  int rc = list.internalize(text);
  untouched = textOf(list) == kMeasurementsText;
  return rc;
}

TEST(KivoDataTest, MalformedTextIsRefusedQuietlyAndChangesNothing) {
  // Everything written to stderr during the loop is captured, so the end check can show that bad
  // input is refused silently.
  testing::internal::CaptureStderr();
  for (const BadText& bad : kBadTexts) {
    bool untouched = false;
    EXPECT_EQ(readInto(bad.kind, bad.text, untouched), bad.error) << bad.kind << ": " << bad.text;
    EXPECT_TRUE(untouched) << bad.text;
  }
  // Bad input is an answer, not a reason for the parser to write anything.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(KivoDataTest, EveryTruncationOfADocumentIsRefused) {
  testing::internal::CaptureStderr();
  // Every proper prefix, from the empty string up, must be refused and leave the list empty rather
  // than partly filled.
  for (std::size_t length = 0; length < kMeasurementsText.size(); ++length) {
    KivoMeasurements list;
    EXPECT_NE(list.internalize(kMeasurementsText.substr(0, length)), KIVO_DATA_OK) << length;
    EXPECT_EQ(list.count(), 0u);
  }
  for (std::size_t length = 0; length < kPositionText.size(); ++length) {
    KivoPosition position;
    EXPECT_NE(position.internalize(kPositionText.substr(0, length)), KIVO_DATA_OK) << length;
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(KivoDataTest, ReadingToleratesAttributeOrderAndWhiteSpace) {
  KivoMeasurements list;
  // A prolog, a comment, extra white space and attributes out of order are all accepted.
  ASSERT_EQ(list.internalize("<?xml version=\"1.0\"?>\n<measurements>\n\t<!-- scan -->\n"
                             " <gCell\n   ts=\"1765550000\" cid=\"5678\"  mcc=\"244\" >\n"
                             "  <nmr cid=\"5679\" bcch=\"100\"/>  </gCell>\n</measurements>\n"),
            KIVO_DATA_OK);
  ASSERT_EQ(list.count(), 1u);
  // Written back, the element uses the fixed order: mcc, cid, ts, and bcch before cid in nmr.
  EXPECT_EQ(textOf(*list.element(0)),
            "<gCell mcc=\"244\" cid=\"5678\" ts=\"1765550000\">\n"
            "  <nmr bcch=\"100\" cid=\"5679\"/>\n"
            "</gCell>");
}

}  // namespace
