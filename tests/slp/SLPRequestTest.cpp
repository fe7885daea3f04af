/*
 * Tests for SLPRequest::getPositionPart, which turns a list of radio measurements, a bit mask and
 * optional settings into the bytes of an SLP-POS positioning request. Each test builds
 * measurements from the shared fixtures or by hand, renders them through document(), and compares
 * either the whole output or only the inside of the first fp element, which fp() cuts out. The
 * mask tables show how much of each GSM and WCDMA cell is written for a given mask, and which WLAN
 * entries are kept. The trace fixture sends the log to a scratch file so that messages about
 * dropped input can be searched for.
 */
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "MeasurementFixtures.h"
#include "TestUtil.h"
#include "core/Log.h"
#include "slp/SLPRequest.h"

namespace {

// The expected prologue and root start tag when no version or namespace setting is given; tests
// compare against it byte for byte.
constexpr const char* kHead =
    "<?xml version=\"1.0\"?>\n<SLP-POS version=\"3.0\" "
    "xmlns=\"http://schemas.zarel.com/slp-pos/3.0\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">";

using Neighbour = KivoElementWCDMA::NeighbourCell;

// The position part comes back as a byte vector; copying it into a string lets tests use find and
// compare on it.
std::string document(const KivoMeasurements& measurements, std::uint32_t mask,
                     const SettingsMap& configuration = {}) {
  const std::vector<unsigned char> bytes =
      SLPRequest::getPositionPart(measurements, mask, configuration);
  return std::string(bytes.begin(), bytes.end());
}

// What the document holds inside <fp rid="1">...</fp>.
std::string fp(const KivoMeasurements& measurements, std::uint32_t mask) {
  // Always renders with an empty settings map, so fp() output reflects only the measurements and
  // the mask.
  const std::string doc = document(measurements, mask);
  const std::string open = "<fp rid=\"1\">";
  const std::size_t begin = doc.find(open);
  // An empty list renders as the self-closing <fp rid="1"/>, which does not match the open tag
  // searched for, so that case also yields this marker string.
  if (begin == std::string::npos) return "(no fp content)";
  // Assumes a closing tag follows whenever the open tag was found.
  const std::size_t end = doc.find("</fp>", begin);
  return doc.substr(begin + open.size(), end - begin - open.size());
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  // Searching again from one past each hit counts overlapping matches too; the tag prefixes
  // counted here cannot overlap, so the count equals the number of elements.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

using kivotest::accessPoint;
using kivotest::wcdmaCell;

// The shared GSM cell with everything the request can carry of it.
std::unique_ptr<KivoElementGSM> gsmCell() {
  auto cell = kivotest::gsmCell();
  // These two values appear in the output as tA="3" and rxLev="40".
  cell->setTimingAdvance(3);
  cell->setPowerRx(40);
  return cell;
}

// Wraps one element in a fresh measurement list, taking ownership of it.
template <class Element>
KivoMeasurements listOf(std::unique_ptr<Element> element) {
  KivoMeasurements measurements;
  measurements.append(std::move(element));
  return measurements;
}

// Even with no measurements and every mask bit set, the full envelope is written and fp is left
// empty rather than left out.
TEST(SLPRequestTest, EmptyListStillGivesTheWholeEnvelope) {
  EXPECT_EQ(
      document(KivoMeasurements(), 0x3F),
      std::string(kHead) + "<positioningRequest><fp rid=\"1\"/></positioningRequest></SLP-POS>\n");
}

// Keys outside the slp-pos group must leave the default version and namespace in place.
TEST(SLPRequestTest, VersionAndNamespaceFromConfiguration) {
  // The connector's map holds only "slp/..." keys, so in the daemon the
  // defaults apply.
  const SettingsMap connector = {{"slp/slpgwconnectiontimeout", "10000"},
                                 {"slp/pddefault_free_connection_accepted", "1"}};
  // Only the prologue is compared, so the mask and the empty list do not matter here.
  EXPECT_EQ(document(KivoMeasurements(), 1, connector).substr(0, std::strlen(kHead)), kHead);

  // An empty minor version is expected to render as 0, giving "4.0" from a major of "4".
  const std::string custom = document(KivoMeasurements(), 1,
                                      {{"slp-pos/major_version", "4"},
                                       {"slp-pos/minor_version", ""},
                                       {"slp-pos/xmlns", "urn:x-test:slp-pos"}});
  EXPECT_NE(custom.find("<SLP-POS version=\"4.0\" xmlns=\"urn:x-test:slp-pos\" xmlns:xsi="),
            std::string::npos)
      << custom;
}

// Parses the output with libxml2, with network access turned off, to check that the xmlns on the
// root puts nested elements into the default namespace too.
TEST(SLPRequestTest, ANamespaceAwareReaderSeesTheDefaultNamespace) {
  KivoMeasurements measurements = listOf(wcdmaCell());
  const std::string doc = document(measurements, 0x3E);
  std::unique_ptr<xmlDoc, void (*)(xmlDoc*)> parsed(
      xmlReadMemory(doc.data(), static_cast<int>(doc.size()), nullptr, nullptr, XML_PARSE_NONET),
      xmlFreeDoc);
  ASSERT_TRUE(parsed);
  const xmlNode* root = xmlDocGetRootElement(parsed.get());
  ASSERT_NE(root->ns, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char*>(root->ns->href), SLPRequest::kDefaultNamespace);
  // This walk assumes no whitespace text nodes sit between the elements, which holds because the
  // output has no indentation.
  const xmlNode* cell = root->children->children->children;  // positioningRequest/fp/cell
  ASSERT_NE(cell, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char*>(cell->name), "utra-fddCell");
  ASSERT_NE(cell->ns, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char*>(cell->ns->href), SLPRequest::kDefaultNamespace);
}

// Five access points go in and only three come out: the one without a received power and the one
// whose MAC was only partly set are dropped.
TEST(SLPRequestTest, WlanScan) {
  KivoMeasurements scan;
  auto full = accessPoint("00:1c:f0:5f:d8:99", -61);
  full->setPowerTx(20);
  // -70 is stored as its byte pattern; the expected output shows it read back and written as the
  // signed value -70.
  full->setRssi(static_cast<std::uint8_t>(-70));  // a signed quantity in a byte
  full->setHwInfo("vendor \"x\" & <y>");
  scan.append(std::move(full));
  scan.append(accessPoint("01:02:03:04:05:06:07:08", 0));  // 64-bit
  auto noPower = std::make_unique<KivoElementWLAN>();
  noPower->setMac(*KivoWlanMacAddress::fromString("00:1c:f0:5f:d8:98"));
  scan.append(std::move(noPower));
  auto badHwInfo = accessPoint("00:1c:f0:5f:d8:97", -80);
  // A 65-character hardware string; the expected output keeps this access point but leaves its
  // hwInfo attribute out.
  badHwInfo->setHwInfo(std::string(65, 'a'));
  scan.append(std::move(badHwInfo));
  auto incomplete = std::make_unique<KivoElementWLAN>();
  KivoWlanMacAddress partial;
  partial.setMacByte(2, 0x00);
  incomplete->setMac(partial);
  incomplete->setPowerRx(-50);
  scan.append(std::move(incomplete));

  // The quotes, ampersand and angle brackets in the hardware string must come out as XML entities.
  EXPECT_EQ(fp(scan, 0x01),
            "<wlan mac=\"00:1c:f0:5f:d8:99\" powRx=\"-61\" powTx=\"20\" ueRssi=\"-70\" "
            "hwInfo=\"vendor &quot;x&quot; &amp; &lt;y&gt;\"/>"
            "<wlan mac=\"01:02:03:04:05:06:07:08\" powRx=\"0\"/>"
            "<wlan mac=\"00:1c:f0:5f:d8:97\" powRx=\"-80\"/>");
  // Without the WLAN bit no access point is sent.
  EXPECT_EQ(document(scan, 0x3E).find("<wlan"), std::string::npos);
}

// The neighbour initialisers are ordered BCCH, BSIC, receive level, as the expected geranNMR
// attributes show.
TEST(SLPRequestTest, GsmCellAtEachLevelOfTheMask) {
  auto cell = gsmCell();
  cell->appendNeighbourCell({100, 20, 30});
  // A neighbour without receive level but with LAC and cell id is written with lac and cid in
  // place of rxLev.
  KivoElementGSM::NeighbourCell identified(101, 21, KIVO_UNSET_8);
  identified.setLocationAreaCode(1235);
  identified.setCellId(5679);
  cell->appendNeighbourCell(identified);
  cell->appendNeighbourCell({KIVO_UNSET_16, 22, 30});  // no BCCH: not sent
  cell->appendNeighbourCell({102, KIVO_UNSET_8, 30});  // no BSIC: not sent
  const KivoMeasurements measurements = listOf(std::move(cell));

  const std::string cellAttributes =
      "mcc=\"262\" mnc=\"2\" lac=\"1234\" cid=\"5678\" tA=\"3\" rxLev=\"40\"";
  struct Case {
    std::uint32_t mask;
    std::string expected;
  };
  // Each row gives the whole fp content for one mask; 0x21 equals 0x20, 0x01 and 0x40 write no
  // cell at all, and 0x41 writes the full cell without neighbours.
  const Case cases[] = {
      {0x20, "<country mcc=\"262\"/>"},
      {0x21, "<country mcc=\"262\"/>"},
      {0x30, "<operator mcc=\"262\" mnc=\"2\"/>"},
      {0x38, "<geranLocationArea mcc=\"262\" mnc=\"2\" lac=\"1234\"/>"},
      {0x3A, "<geranCell " + cellAttributes + "/>"},
      {0x3E, "<geranCell " + cellAttributes +
                 "><geranNMR bsic=\"20\" bcch=\"100\" rxLev=\"30\"/>"
                 "<geranNMR bsic=\"21\" bcch=\"101\" lac=\"1235\" cid=\"5679\"/></geranCell>"},
      {0x01, "(no fp content)"},  // WLAN alone: no cell element at all
      {0x40, "(no fp content)"},
      {0x41, "<geranCell " + cellAttributes + "/>"},
  };
  // Streaming the mask into the failure message names the row that failed.
  for (const Case& c : cases) EXPECT_EQ(fp(measurements, c.mask), c.expected) << c.mask;
}

// With country and network unset, only an empty cid attribute is expected on the cell.
TEST(SLPRequestTest, GsmCellWithUnsetFields) {
  auto cell = std::make_unique<KivoElementGSM>();
  cell->setCountryCode(KIVO_UNSET_16);
  cell->setNetworkId(KIVO_UNSET_16);
  EXPECT_EQ(fp(listOf(std::move(cell)), 0x3E), "<geranCell cid=\"\"/>");
}

TEST(SLPRequestTest, WcdmaCellAtEachLevelOfTheMask) {
  // Neighbour initialisers are ordered cell id, scrambling code, downlink frequency, carrier RSSI,
  // then three measured values; the last three are written as ecn0, rscp and pathloss after
  // conversion.
  const KivoMeasurements measurements = listOf(wcdmaCell({{1, 86, 10613, 40, 27, 16, 100}}));
  const std::string cell = "mcc=\"244\" mnc=\"5\" lac=\"1234\" uc-id=\"833615\"";
  struct Case {
    std::uint32_t mask;
    std::string expected;
  };
  const Case cases[] = {
      {0x20, "<country mcc=\"244\"/>"},
      {0x30, "<operator mcc=\"244\" mnc=\"5\"/>"},
      {0x38, "<utra-fddLocationArea mcc=\"244\" mnc=\"5\" lac=\"1234\"/>"},
      {0x3A, "<utra-fddCell " + cell + "/>"},
      // Unlike GSM, a WLAN-only mask still sends the whole WCDMA cell.
      {0x01, "<utra-fddCell " + cell + "/>"},
      {0x04, "<utra-fddCell " + cell +
                 "><utra-fddCMR uarfcn_dl=\"10613\" utraCarrierRssi=\"40\"><utra-fddIFMR "
                 "p-cpich=\"86\" uc-id=\"1\" ecn0=\"27\" rscp=\"11\" pathloss=\"146\"/>"
                 "</utra-fddCMR></utra-fddCell>"},
  };
  for (const Case& c : cases) EXPECT_EQ(fp(measurements, c.mask), c.expected) << c.mask;

  // The country code goes out even when unset; the rest only when set.
  auto bare = std::make_unique<KivoElementWCDMA>();
  // Unset, the country code is expected to be written as 65535, while the other unset fields are
  // left out.
  EXPECT_EQ(fp(listOf(std::move(bare)), 0x3E), "<utra-fddCell mcc=\"65535\"/>");
}

// Neighbours are grouped by frequency and RSSI, one utra-fddCMR per pair, and the groups are
// expected in ascending order: 10588/50, then 10613/30, then 10613/40.
TEST(SLPRequestTest, WcdmaNeighboursGroupedByFrequencyAndRssi) {
  const KivoMeasurements measurements = listOf(wcdmaCell({
      {1001, 86, 10613, 40, 27, 16, 100},
      {1002, 87, 10588, 50, 20, 0, 120},
      {1003, 88, 10613, 40, KIVO_UNSET_8, KIVO_UNSET_8, KIVO_UNSET_8},
      {KIVO_UNSET_32, KIVO_UNSET_16, 10613, 30, 5, 40, 210},
  }));
  // In the 10613/40 group 1001 stays ahead of 1003, so input order is kept inside a group; fields
  // a neighbour lacks are left out of its entry.
  EXPECT_EQ(fp(measurements, 0x3E),
            "<utra-fddCell mcc=\"244\" mnc=\"5\" lac=\"1234\" uc-id=\"833615\">"
            "<utra-fddCMR uarfcn_dl=\"10588\" utraCarrierRssi=\"50\">"
            "<utra-fddIFMR p-cpich=\"87\" uc-id=\"1002\" ecn0=\"20\" rscp=\"-5\" pathloss=\"158\"/>"
            "</utra-fddCMR>"
            "<utra-fddCMR uarfcn_dl=\"10613\" utraCarrierRssi=\"30\">"
            "<utra-fddIFMR ecn0=\"5\" rscp=\"35\" pathloss=\"0\"/>"
            "</utra-fddCMR>"
            "<utra-fddCMR uarfcn_dl=\"10613\" utraCarrierRssi=\"40\">"
            "<utra-fddIFMR p-cpich=\"86\" uc-id=\"1001\" ecn0=\"27\" rscp=\"11\" pathloss=\"146\"/>"
            "<utra-fddIFMR p-cpich=\"88\" uc-id=\"1003\"/>"
            "</utra-fddCMR></utra-fddCell>");
}

// Checks the caps the expected counts show: at most 32 neighbour entries and at most 8 frequency
// groups.
TEST(SLPRequestTest, WcdmaNeighbourLimits) {
  struct Case {
    const char* name;
    std::vector<Neighbour> neighbours;
    std::size_t groups;
    std::size_t written;
  };
  auto sameFrequency = [](int n) {
    std::vector<Neighbour> cells;
    for (int i = 0; i < n; ++i) {
      cells.push_back({static_cast<std::uint32_t>(i), 1, 10613, 40, 1, 1, 1});
    }
    return cells;
  };
  auto distinctFrequencies = [](int n) {
    std::vector<Neighbour> cells;
    for (int i = 0; i < n; ++i) {
      cells.push_back(
          {static_cast<std::uint32_t>(i), 1, static_cast<std::uint16_t>(10600 + i), 40, 1, 1, 1});
    }
    return cells;
  };
  // Eight distinct frequencies, then two more copies of the last neighbour; the expected counts
  // show the copies add neither a group nor an entry.
  std::vector<Neighbour> eightThenMoreOfTheLast = distinctFrequencies(8);
  eightThenMoreOfTheLast.push_back(eightThenMoreOfTheLast.back());
  eightThenMoreOfTheLast.push_back(eightThenMoreOfTheLast.back());

  const std::vector<Case> cases = {
      {"32 on one frequency", sameFrequency(32), 1, 32},
      {"40 on one frequency", sameFrequency(40), 1, 32},
      {"8 frequencies", distinctFrequencies(8), 8, 8},
      {"9 frequencies", distinctFrequencies(9), 8, 8},
      {"8 frequencies, more of the last", eightThenMoreOfTheLast, 8, 8},
  };
  for (const Case& c : cases) {
    const std::string out = fp(listOf(wcdmaCell(c.neighbours)), 0x3E);
    EXPECT_EQ(occurrences(out, "<utra-fddCMR"), c.groups) << c.name;
    EXPECT_EQ(occurrences(out, "<utra-fddIFMR"), c.written) << c.name;
  }
  // The ninth frequency is the one left out: the highest.
  EXPECT_EQ(fp(listOf(wcdmaCell(distinctFrequencies(9))), 0x3E).find("10608"), std::string::npos);
}

// With frequency and RSSI both unset, the neighbour is still put in a utra-fddCMR group that has
// no attributes.
TEST(SLPRequestTest, NeighbourWithoutFrequencyOrRssiStillGetsAGroup) {
  const std::string out =
      fp(listOf(wcdmaCell({{7, 86, KIVO_UNSET_16, KIVO_UNSET_8, 1, 2, 3}})), 0x3E);
  EXPECT_NE(out.find("<utra-fddCMR><utra-fddIFMR p-cpich=\"86\" uc-id=\"7\" ecn0=\"1\" "
                     "rscp=\"-3\" pathloss=\"49\"/></utra-fddCMR>"),
            std::string::npos)
      << out;
}

// Mask 0x0B writes full GSM and WCDMA cells without neighbours, plus WLAN; the TD-SCDMA element
// writes nothing and the other three keep their list order.
TEST(SLPRequestTest, MixedListKeepsOrderAndLeavesOutTdScdma) {
  KivoMeasurements measurements;
  measurements.append(gsmCell());
  measurements.append(std::make_unique<KivoElementTDSCDMA>());
  measurements.append(accessPoint("00:1c:f0:5f:d8:99", -61));
  measurements.append(wcdmaCell());
  const std::string out = fp(measurements, 0x0B);
  EXPECT_EQ(out,
            "<geranCell mcc=\"262\" mnc=\"2\" lac=\"1234\" cid=\"5678\" tA=\"3\" rxLev=\"40\"/>"
            "<wlan mac=\"00:1c:f0:5f:d8:99\" powRx=\"-61\"/>"
            "<utra-fddCell mcc=\"244\" mnc=\"5\" lac=\"1234\" uc-id=\"833615\"/>");
}

// Each test gets its own log file in a scratch directory; TearDown points the log at /dev/null so
// later tests do not write into a removed directory.
class SLPRequestTraceTest : public ::testing::Test {
 protected:
  void SetUp() override { Log::setFileName(dir.file("trace.log")); }
  void TearDown() override { Log::setFileName("/dev/null"); }
  kivotest::ScratchDir dir;
};

TEST_F(SLPRequestTraceTest, DiscardedInputIsTraced) {
  KivoMeasurements measurements;
  auto noPower = std::make_unique<KivoElementWLAN>();
  noPower->setMac(*KivoWlanMacAddress::fromString("00:1c:f0:5f:d8:98"));
  measurements.append(std::move(noPower));
  std::vector<Neighbour> nine;
  for (int i = 0; i < 9; ++i) {
    nine.push_back({1, 1, static_cast<std::uint16_t>(10600 + i), 1, 1, 1, 1});
  }
  measurements.append(wcdmaCell(nine));
  // The first call covers an access point without power and nine WCDMA frequencies, one more than
  // the group cap allows; the second sends an access point under a mask without the WLAN bit.
  document(measurements, 0x3F);
  document(listOf(accessPoint("00:1c:f0:5f:d8:99", -61)), 0x02);

  // Entry and exit trace lines are expected along with one line for each kind of dropped input.
  const std::string log = kivotest::slurp(Log::fileName());
  for (const char* line :
       {"SLPRequest::getPositionPart() <-", "SLPRequest::getPositionPart() ->",
        "SLPRequest::getWlanElement() powerRx not available - discard this WLAN measurement",
        "SLPRequest::getUtraFDDElement() CMR or FMR count exceeded",
        "SLPRequest::fillPositioningRequest() WLAN entries found, but no WLAN tech allowed"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

}  // namespace
