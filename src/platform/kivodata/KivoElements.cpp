#include <cstddef>

#include "KivoData.h"
#include "KivoXml.h"

using kivodata::Attributes;
using kivodata::Tag;

namespace {

constexpr const char* kGsmName = "gCell";
constexpr const char* kWcdmaName = "wCell";
constexpr const char* kTdscdmaName = "utra-tddCMR";
constexpr const char* kWlanName = "wlan";
constexpr const char* kNeighbourName = "nmr";

// The cache compares TD-SCDMA neighbours by the 16-bit field at the start of
// the record and the 8-bit field at byte 8.
static_assert(offsetof(KivoElementTDSCDMA::NeighbourCell, uarfcn) == 0);
static_assert(offsetof(KivoElementTDSCDMA::NeighbourCell, cellParameterId) == 8);

void writeCellIdentity(Tag& tag, const KivoCellElement& cell) {
  tag.attrUnless("mcc", cell.countryCode(), KIVO_UNSET_16);
  tag.attrUnless("mnc", cell.networkId(), KIVO_UNSET_16);
  if (cell.isLocationAreaCodeSet()) tag.attr("lac", cell.locationAreaCode());
}

void readCellIdentity(Attributes& attributes, KivoCellElement& cell) {
  if (auto mcc = attributes.get<std::uint16_t>("mcc")) cell.setCountryCode(*mcc);
  if (auto mnc = attributes.get<std::uint16_t>("mnc")) cell.setNetworkId(*mnc);
  if (auto lac = attributes.get<std::uint16_t>("lac")) cell.setLocationAreaCode(*lac);
}

void readTimestamp(Attributes& attributes, KivoObservationElement& element) {
  if (auto ts = attributes.get<std::uint32_t>("ts")) element.setTimestamp(*ts);
}

// Closes a cell's start tag and writes its neighbours, one per line.
template <class Neighbours, class WriteOne>
void writeNeighbours(std::string& out, Tag& tag, int depth, const char* name,
                     const Neighbours& neighbours, WriteOne writeOne) {
  if (neighbours.empty()) {
    tag.closeEmpty();
    return;
  }
  tag.closeOpen();
  for (const auto& neighbour : neighbours) {
    out += '\n';
    Tag nmr(out, depth + 1, kNeighbourName);
    writeOne(nmr, neighbour);
    nmr.closeEmpty();
  }
  kivodata::writeEndTag(out, depth, name);
}

// Reads every "nmr" child of a cell with readOne and appends what it gives.
template <class Cell, class ReadOne>
int readNeighbours(const xmlNode* node, Cell& cell, ReadOne readOne) {
  return kivodata::forEachChildElement(node, [&](const xmlNode* child) -> int {
    if (!kivodata::hasName(child, kNeighbourName)) return KIVO_DATA_UNKNOWN_ELEMENT;
    Attributes attributes(child);
    typename Cell::NeighbourCell neighbour = readOne(attributes);
    if (int rc = attributes.finish(); rc != KIVO_DATA_OK) return rc;
    if (int rc = kivodata::expectNoChildren(child); rc != KIVO_DATA_OK) return rc;
    cell.appendNeighbourCell(neighbour);
    return KIVO_DATA_OK;
  });
}

template <class Cell>
const typename Cell::NeighbourCell* neighbourAt(const Cell& cell, std::size_t index) {
  return index < cell.neighbourCells().size() ? &cell.neighbourCells()[index] : nullptr;
}

// Parses text whose root must be name into a fresh element, and on success
// replaces self with it; self is untouched on failure.
template <class Element, class ReadNode>
int internalizeElement(Element& self, const std::string& text, const char* name,
                       ReadNode readNode) {
  return kivodata::readRoot(text, name, [&](const xmlNode* root) {
    Element fresh;
    int rc = readNode(fresh, root);
    if (rc == KIVO_DATA_OK) self = std::move(fresh);
    return rc;
  });
}

bool isPrintableAscii(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace

int KivoObservationElement::externalize(std::string& out) const {
  out.clear();
  writeText(out, 0);
  return KIVO_DATA_OK;
}

// GSM

std::unique_ptr<KivoObservationElement> KivoElementGSM::clone() const {
  return std::make_unique<KivoElementGSM>(*this);
}

const KivoElementGSM::NeighbourCell* KivoElementGSM::neighbourCell(std::size_t index) const {
  return neighbourAt(*this, index);
}

void KivoElementGSM::writeText(std::string& out, int depth) const {
  Tag tag(out, depth, kGsmName);
  writeCellIdentity(tag, *this);
  if (m_cellIdSet) tag.attr("cid", m_cellId);
  tag.attrUnless("rxLev", m_powerRx, KIVO_UNSET_8);
  if (m_timingAdvanceSet) tag.attr("tA", m_timingAdvance);
  tag.attr("ts", timestamp());
  writeNeighbours(out, tag, depth, kGsmName, m_neighbours, [](Tag& nmr, const NeighbourCell& n) {
    nmr.attrUnless("bcch", n.frequency, KIVO_UNSET_16);
    nmr.attrUnless("bsic", n.color, KIVO_UNSET_8);
    nmr.attrUnless("rxLev", n.powerRx, KIVO_UNSET_8);
    if (n.locationAreaCodeSet) nmr.attr("lac", n.locationAreaCode);
    if (n.cellIdSet) nmr.attr("cid", n.cellId);
  });
}

int KivoElementGSM::readNode(const xmlNode* node) {
  Attributes attributes(node);
  readCellIdentity(attributes, *this);
  if (auto cid = attributes.get<std::uint16_t>("cid")) setCellId(*cid);
  if (auto rxLev = attributes.get<std::uint8_t>("rxLev")) setPowerRx(*rxLev);
  if (auto ta = attributes.get<std::uint8_t>("tA")) setTimingAdvance(*ta);
  readTimestamp(attributes, *this);
  if (int rc = attributes.finish(); rc != KIVO_DATA_OK) return rc;
  return readNeighbours(node, *this, [](Attributes& a) {
    NeighbourCell n;
    if (auto bcch = a.get<std::uint16_t>("bcch")) n.frequency = *bcch;
    if (auto bsic = a.get<std::uint8_t>("bsic")) n.color = *bsic;
    if (auto rxLev = a.get<std::uint8_t>("rxLev")) n.powerRx = *rxLev;
    if (auto lac = a.get<std::uint16_t>("lac")) n.setLocationAreaCode(*lac);
    if (auto cid = a.get<std::uint16_t>("cid")) n.setCellId(*cid);
    return n;
  });
}

int KivoElementGSM::internalize(const std::string& text) {
  return internalizeElement(*this, text, kGsmName, [](KivoElementGSM& fresh, const xmlNode* root) {
    return fresh.readNode(root);
  });
}

// WCDMA

std::unique_ptr<KivoObservationElement> KivoElementWCDMA::clone() const {
  return std::make_unique<KivoElementWCDMA>(*this);
}

const KivoElementWCDMA::NeighbourCell* KivoElementWCDMA::neighbourCell(std::size_t index) const {
  return neighbourAt(*this, index);
}

void KivoElementWCDMA::writeText(std::string& out, int depth) const {
  Tag tag(out, depth, kWcdmaName);
  writeCellIdentity(tag, *this);
  tag.attrUnless("ucid", m_ucId, KIVO_UNSET_32);
  tag.attr("ts", timestamp());
  writeNeighbours(out, tag, depth, kWcdmaName, m_neighbours, [](Tag& nmr, const NeighbourCell& n) {
    nmr.attrUnless("ucid", n.ucId, KIVO_UNSET_32);
    nmr.attrUnless("psc", n.primaryScramblingCode, KIVO_UNSET_16);
    nmr.attrUnless("uarfcn", n.uarfcnDl, KIVO_UNSET_16);
    nmr.attrUnless("rssi", n.carrierRssi, KIVO_UNSET_8);
    nmr.attrUnless("ecn0", n.cpichEcN0, KIVO_UNSET_8);
    nmr.attrUnless("rscp", n.cpichRscp, KIVO_UNSET_8);
    nmr.attrUnless("pathloss", n.pathloss, KIVO_UNSET_8);
  });
}

int KivoElementWCDMA::readNode(const xmlNode* node) {
  Attributes attributes(node);
  readCellIdentity(attributes, *this);
  if (auto ucid = attributes.get<std::uint32_t>("ucid")) setUcId(*ucid);
  readTimestamp(attributes, *this);
  if (int rc = attributes.finish(); rc != KIVO_DATA_OK) return rc;
  return readNeighbours(node, *this, [](Attributes& a) {
    NeighbourCell n;
    if (auto ucid = a.get<std::uint32_t>("ucid")) n.ucId = *ucid;
    if (auto psc = a.get<std::uint16_t>("psc")) n.primaryScramblingCode = *psc;
    if (auto uarfcn = a.get<std::uint16_t>("uarfcn")) n.uarfcnDl = *uarfcn;
    if (auto rssi = a.get<std::uint8_t>("rssi")) n.carrierRssi = *rssi;
    if (auto ecn0 = a.get<std::uint8_t>("ecn0")) n.cpichEcN0 = *ecn0;
    if (auto rscp = a.get<std::uint8_t>("rscp")) n.cpichRscp = *rscp;
    if (auto pathloss = a.get<std::uint8_t>("pathloss")) n.pathloss = *pathloss;
    return n;
  });
}

int KivoElementWCDMA::internalize(const std::string& text) {
  return internalizeElement(
      *this, text, kWcdmaName,
      [](KivoElementWCDMA& fresh, const xmlNode* root) { return fresh.readNode(root); });
}

// TD-SCDMA

std::unique_ptr<KivoObservationElement> KivoElementTDSCDMA::clone() const {
  return std::make_unique<KivoElementTDSCDMA>(*this);
}

const KivoElementTDSCDMA::NeighbourCell* KivoElementTDSCDMA::neighbourCell(
    std::size_t index) const {
  return neighbourAt(*this, index);
}

void KivoElementTDSCDMA::writeText(std::string& out, int depth) const {
  Tag tag(out, depth, kTdscdmaName);
  writeCellIdentity(tag, *this);
  tag.attrUnless("ucid", m_ucId, KIVO_UNSET_32);
  tag.attr("ts", timestamp());
  writeNeighbours(out, tag, depth, kTdscdmaName, m_neighbours,
                  [](Tag& nmr, const NeighbourCell& n) {
                    nmr.attrUnless("uarfcn", n.uarfcn, KIVO_UNSET_16);
                    nmr.attrUnless("ucid", n.ucId, KIVO_UNSET_32);
                    nmr.attrUnless("cpid", n.cellParameterId, KIVO_UNSET_8);
                    nmr.attrUnless("rscp", n.rscp, KIVO_UNSET_8);
                    nmr.attrUnless("pathloss", n.pathloss, KIVO_UNSET_8);
                  });
}

int KivoElementTDSCDMA::readNode(const xmlNode* node) {
  Attributes attributes(node);
  readCellIdentity(attributes, *this);
  if (auto ucid = attributes.get<std::uint32_t>("ucid")) setUcId(*ucid);
  readTimestamp(attributes, *this);
  if (int rc = attributes.finish(); rc != KIVO_DATA_OK) return rc;
  return readNeighbours(node, *this, [](Attributes& a) {
    NeighbourCell n;
    if (auto uarfcn = a.get<std::uint16_t>("uarfcn")) n.uarfcn = *uarfcn;
    if (auto ucid = a.get<std::uint32_t>("ucid")) n.ucId = *ucid;
    if (auto cpid = a.get<std::uint8_t>("cpid")) n.cellParameterId = *cpid;
    if (auto rscp = a.get<std::uint8_t>("rscp")) n.rscp = *rscp;
    if (auto pathloss = a.get<std::uint8_t>("pathloss")) n.pathloss = *pathloss;
    return n;
  });
}

int KivoElementTDSCDMA::internalize(const std::string& text) {
  return internalizeElement(
      *this, text, kTdscdmaName,
      [](KivoElementTDSCDMA& fresh, const xmlNode* root) { return fresh.readNode(root); });
}

// WLAN

std::unique_ptr<KivoObservationElement> KivoElementWLAN::clone() const {
  return std::make_unique<KivoElementWLAN>(*this);
}

int KivoElementWLAN::hwInfo(std::string& out) const {
  out = m_hwInfo;
  return m_hwInfo.size() <= kMaxHwInfo && isPrintableAscii(m_hwInfo) ? 0 : 1;
}

void KivoElementWLAN::writeText(std::string& out, int depth) const {
  Tag tag(out, depth, kWlanName);
  // An address missing some of its bytes has no text form: it is written
  // as unset rather than as something that cannot be read back.
  if (m_mac.isComplete()) tag.attrText("mac", m_mac.toString());
  if (m_powerRxSet) tag.attr("powRx", m_powerRx);
  if (m_powerTxSet) tag.attr("powTx", m_powerTx);
  if (m_rssiSet) tag.attr("rssi", m_rssi);
  // Control characters have no place in an attribute that must read back
  // the same; a merely over-long text is kept so that the reader can still
  // tell it is invalid.
  if (!m_hwInfo.empty() && isPrintableAscii(m_hwInfo)) tag.attrText("hwInfo", m_hwInfo);
  tag.attr("ts", timestamp());
  tag.closeEmpty();
}

int KivoElementWLAN::readNode(const xmlNode* node) {
  Attributes attributes(node);
  if (auto mac = attributes.getMac("mac")) setMac(*mac);
  if (auto powRx = attributes.get<std::int8_t>("powRx")) setPowerRx(*powRx);
  if (auto powTx = attributes.get<std::uint8_t>("powTx")) setPowerTx(*powTx);
  if (auto rssi = attributes.get<std::uint8_t>("rssi")) setRssi(*rssi);
  if (auto hwInfo = attributes.getText("hwInfo")) setHwInfo(*hwInfo);
  readTimestamp(attributes, *this);
  if (int rc = attributes.finish(); rc != KIVO_DATA_OK) return rc;
  return kivodata::expectNoChildren(node);
}

int KivoElementWLAN::internalize(const std::string& text) {
  return internalizeElement(
      *this, text, kWlanName,
      [](KivoElementWLAN& fresh, const xmlNode* root) { return fresh.readNode(root); });
}
