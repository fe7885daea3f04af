/*
 * Gives the cell and WLAN measurement elements their XML text form, writing through KivoXml's Tag
 * and reading through its Attributes helper. What differs between GSM, WCDMA and TD-SCDMA cells
 * sits in one CellForm specialization each, and one template writeText/readNode, instantiated here
 * for all three kinds, handles the shared layout: identity, own fields, "ts", then one "nmr" child
 * per neighbour. internalize parses into a fresh element through internalizeElement, so the object
 * changes only when the whole text reads.
 */
#include <cstddef>

#include "KivoData.h"
#include "KivoXml.h"

using kivodata::Attributes;
using kivodata::Tag;

namespace {

constexpr const char* kWlanName = "wlan";
constexpr const char* kNeighbourName = "nmr";

// The cache compares TD-SCDMA neighbours by the 16-bit field at the start of
// the record and the 8-bit field at byte 8.
static_assert(offsetof(KivoElementTDSCDMA::NeighbourCell, uarfcn) == 0);
static_assert(offsetof(KivoElementTDSCDMA::NeighbourCell, cellParameterId) == 8);

// mcc and mnc are left out when they hold the unset value 0xFFFF, but lac follows its set flag, so
// a location area code explicitly set to 0xFFFF is still written as lac="65535".
void writeCellIdentity(Tag& tag, const KivoCellElement& cell) {
  tag.attrUnless("mcc", cell.countryCode(), KIVO_UNSET_16);
  tag.attrUnless("mnc", cell.networkId(), KIVO_UNSET_16);
  if (cell.isLocationAreaCodeSet()) tag.attr("lac", cell.locationAreaCode());
}

// Only attributes present in the text are applied; setLocationAreaCode also raises the set flag,
// so lac="65535" reads back as set, matching what writeCellIdentity writes.
void readCellIdentity(Attributes& attributes, KivoCellElement& cell) {
  if (auto mcc = attributes.get<std::uint16_t>("mcc")) cell.setCountryCode(*mcc);
  if (auto mnc = attributes.get<std::uint16_t>("mnc")) cell.setNetworkId(*mnc);
  if (auto lac = attributes.get<std::uint16_t>("lac")) cell.setLocationAreaCode(*lac);
}

void readTimestamp(Attributes& attributes, KivoObservationElement& element) {
  // Without "ts" the timestamp keeps its value, which is 0 on the fresh element that
  // internalizeElement fills.
  if (auto ts = attributes.get<std::uint32_t>("ts")) element.setTimestamp(*ts);
}

// Parses text whose root must be name into a fresh element, and on success
// replaces self with it; self is untouched on failure.
template <class Element, class ReadNode>
int internalizeElement(Element& self, const std::string& text, const char* name,
                       ReadNode readNode) {
  return kivodata::readRoot(text, name, [&](const xmlNode* root) {
    // A default element, not a copy of self, so any field missing from the text ends at its unset
    // default instead of keeping self's old value; a half-filled fresh element is simply discarded
    // on error.
    Element fresh;
    int rc = readNode(fresh, root);
    if (rc == KIVO_DATA_OK) self = std::move(fresh);
    return rc;
  });
}

// The text form of each cell kind: its element name, the attributes of its
// own fields (written between the identity and "ts"), and the attributes of
// one neighbour.
template <class Cell>
struct CellForm;

template <>
struct CellForm<KivoElementGSM> {
  static constexpr const char* kName = "gCell";

  // cid and tA follow their set flags, while rxLev has none and is dropped whenever it equals
  // 0xFF, so a read rxLev of 255 cannot be told apart from an unset one.
  static void writeFields(Tag& tag, const KivoElementGSM& cell) {
    if (cell.isCellIdSet()) tag.attr("cid", cell.cellId());
    tag.attrUnless("rxLev", cell.powerRx(), KIVO_UNSET_8);
    if (cell.isTimingAdvanceSet()) tag.attr("tA", cell.timingAdvance());
  }
  static void readFields(Attributes& attributes, KivoElementGSM& cell) {
    if (auto cid = attributes.get<std::uint16_t>("cid")) cell.setCellId(*cid);
    if (auto rxLev = attributes.get<std::uint8_t>("rxLev")) cell.setPowerRx(*rxLev);
    if (auto ta = attributes.get<std::uint8_t>("tA")) cell.setTimingAdvance(*ta);
  }
  static void writeNeighbour(Tag& nmr, const KivoGsmNeighbourCell& n) {
    nmr.attrUnless("bcch", n.frequency, KIVO_UNSET_16);
    nmr.attrUnless("bsic", n.color, KIVO_UNSET_8);
    nmr.attrUnless("rxLev", n.powerRx, KIVO_UNSET_8);
    if (n.locationAreaCodeSet) nmr.attr("lac", n.locationAreaCode);
    if (n.cellIdSet) nmr.attr("cid", n.cellId);
  }
  static KivoGsmNeighbourCell readNeighbour(Attributes& a) {
    // Starts from the unset defaults; each attribute present overrides one field, and lac and cid
    // also raise their set flags.
    KivoGsmNeighbourCell n;
    if (auto bcch = a.get<std::uint16_t>("bcch")) n.frequency = *bcch;
    if (auto bsic = a.get<std::uint8_t>("bsic")) n.color = *bsic;
    if (auto rxLev = a.get<std::uint8_t>("rxLev")) n.powerRx = *rxLev;
    if (auto lac = a.get<std::uint16_t>("lac")) n.setLocationAreaCode(*lac);
    if (auto cid = a.get<std::uint16_t>("cid")) n.setCellId(*cid);
    return n;
  }
};

template <>
struct CellForm<KivoElementWCDMA> {
  static constexpr const char* kName = "wCell";

  static void writeFields(Tag& tag, const KivoElementWCDMA& cell) {
    tag.attrUnless("ucid", cell.ucId(), KIVO_UNSET_32);
  }
  static void readFields(Attributes& attributes, KivoElementWCDMA& cell) {
    if (auto ucid = attributes.get<std::uint32_t>("ucid")) cell.setUcId(*ucid);
  }
  static void writeNeighbour(Tag& nmr, const KivoWcdmaNeighbourCell& n) {
    nmr.attrUnless("ucid", n.ucId, KIVO_UNSET_32);
    nmr.attrUnless("psc", n.primaryScramblingCode, KIVO_UNSET_16);
    nmr.attrUnless("uarfcn", n.uarfcnDl, KIVO_UNSET_16);
    nmr.attrUnless("rssi", n.carrierRssi, KIVO_UNSET_8);
    nmr.attrUnless("ecn0", n.cpichEcN0, KIVO_UNSET_8);
    nmr.attrUnless("rscp", n.cpichRscp, KIVO_UNSET_8);
    nmr.attrUnless("pathloss", n.pathloss, KIVO_UNSET_8);
  }
  static KivoWcdmaNeighbourCell readNeighbour(Attributes& a) {
    KivoWcdmaNeighbourCell n;
    if (auto ucid = a.get<std::uint32_t>("ucid")) n.ucId = *ucid;
    if (auto psc = a.get<std::uint16_t>("psc")) n.primaryScramblingCode = *psc;
    if (auto uarfcn = a.get<std::uint16_t>("uarfcn")) n.uarfcnDl = *uarfcn;
    if (auto rssi = a.get<std::uint8_t>("rssi")) n.carrierRssi = *rssi;
    if (auto ecn0 = a.get<std::uint8_t>("ecn0")) n.cpichEcN0 = *ecn0;
    if (auto rscp = a.get<std::uint8_t>("rscp")) n.cpichRscp = *rscp;
    if (auto pathloss = a.get<std::uint8_t>("pathloss")) n.pathloss = *pathloss;
    return n;
  }
};

template <>
struct CellForm<KivoElementTDSCDMA> {
  static constexpr const char* kName = "utra-tddCMR";

  static void writeFields(Tag& tag, const KivoElementTDSCDMA& cell) {
    tag.attrUnless("ucid", cell.ucId(), KIVO_UNSET_32);
  }
  static void readFields(Attributes& attributes, KivoElementTDSCDMA& cell) {
    if (auto ucid = attributes.get<std::uint32_t>("ucid")) cell.setUcId(*ucid);
  }
  static void writeNeighbour(Tag& nmr, const KivoTdscdmaNeighbourCell& n) {
    nmr.attrUnless("uarfcn", n.uarfcn, KIVO_UNSET_16);
    nmr.attrUnless("ucid", n.ucId, KIVO_UNSET_32);
    nmr.attrUnless("cpid", n.cellParameterId, KIVO_UNSET_8);
    nmr.attrUnless("rscp", n.rscp, KIVO_UNSET_8);
    nmr.attrUnless("pathloss", n.pathloss, KIVO_UNSET_8);
  }
  static KivoTdscdmaNeighbourCell readNeighbour(Attributes& a) {
    KivoTdscdmaNeighbourCell n;
    if (auto uarfcn = a.get<std::uint16_t>("uarfcn")) n.uarfcn = *uarfcn;
    if (auto ucid = a.get<std::uint32_t>("ucid")) n.ucId = *ucid;
    if (auto cpid = a.get<std::uint8_t>("cpid")) n.cellParameterId = *cpid;
    if (auto rscp = a.get<std::uint8_t>("rscp")) n.rscp = *rscp;
    if (auto pathloss = a.get<std::uint8_t>("pathloss")) n.pathloss = *pathloss;
    return n;
  }
};

bool isPrintableAscii(const std::string& text) {
  // Bytes outside 0x20 to 0x7E fail, which includes tab, newline, DEL and every byte of a
  // multi-byte UTF-8 character; the empty string passes.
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

// Cells

template <class Cell, class Neighbour>
void KivoCellWithNeighbours<Cell, Neighbour>::writeText(std::string& out, int depth) const {
  using Form = CellForm<Cell>;
  // Cell is always the derived kind that instantiates this template, so the downcast reaches the
  // kind's own fields for CellForm.
  const Cell& cell = static_cast<const Cell&>(*this);
  Tag tag(out, depth, Form::kName);
  writeCellIdentity(tag, cell);
  Form::writeFields(tag, cell);
  tag.attr("ts", timestamp());
  // Without neighbours the cell is one self-closing tag; with them it is an open tag, one indented
  // "nmr" line each, and an end tag at the cell's own depth.
  if (m_neighbours.empty()) {
    tag.closeEmpty();
    return;
  }
  tag.closeOpen();
  for (const NeighbourCell& neighbour : m_neighbours) {
    out += '\n';
    Tag nmr(out, depth + 1, kNeighbourName);
    Form::writeNeighbour(nmr, neighbour);
    nmr.closeEmpty();
  }
  kivodata::writeEndTag(out, depth, Form::kName);
}

template <class Cell, class Neighbour>
int KivoCellWithNeighbours<Cell, Neighbour>::readNode(const xmlNode* node) {
  using Form = CellForm<Cell>;
  Attributes attributes(node);
  readCellIdentity(attributes, *this);
  Form::readFields(attributes, static_cast<Cell&>(*this));
  readTimestamp(attributes, *this);
  // finish runs only after every known attribute has been taken, and its failure stops the read
  // before any neighbour is looked at.
  if (int rc = attributes.finish(); rc != KIVO_DATA_OK) return rc;
  // Children are read in document order and appended in that order; any child not named "nmr"
  // fails with KIVO_DATA_UNKNOWN_ELEMENT.
  return kivodata::forEachChildElement(node, [this](const xmlNode* child) -> int {
    if (!kivodata::hasName(child, kNeighbourName)) return KIVO_DATA_UNKNOWN_ELEMENT;
    Attributes neighbourAttributes(child);
    NeighbourCell neighbour = Form::readNeighbour(neighbourAttributes);
    if (int rc = neighbourAttributes.finish(); rc != KIVO_DATA_OK) return rc;
    if (int rc = kivodata::expectNoChildren(child); rc != KIVO_DATA_OK) return rc;
    // A neighbour is appended only after finish and expectNoChildren both succeed, so a rejected
    // "nmr" never reaches the list.
    appendNeighbourCell(neighbour);
    return KIVO_DATA_OK;
  });
}

template <class Cell, class Neighbour>
int KivoCellWithNeighbours<Cell, Neighbour>::internalize(const std::string& text) {
  return internalizeElement(static_cast<Cell&>(*this), text, CellForm<Cell>::kName,
                            [](Cell& fresh, const xmlNode* root) { return fresh.readNode(root); });
}

// These explicit instantiations are the definitions that the extern template declarations in
// KivoData.h defer to, so other files use the cell text forms without instantiating them.
template class KivoCellWithNeighbours<KivoElementGSM, KivoGsmNeighbourCell>;
template class KivoCellWithNeighbours<KivoElementWCDMA, KivoWcdmaNeighbourCell>;
template class KivoCellWithNeighbours<KivoElementTDSCDMA, KivoTdscdmaNeighbourCell>;

// WLAN

std::unique_ptr<KivoObservationElement> KivoElementWLAN::clone() const {
  return std::make_unique<KivoElementWLAN>(*this);
}

int KivoElementWLAN::hwInfo(std::string& out) const {
  // out gets the text even when it is invalid; the result is 1 for more than kMaxHwInfo bytes or
  // any non-printable byte, so 65 printable characters give 1 and an empty text gives 0.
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
  // getMac yields a value only for a text it could parse; setMac then replaces the whole address,
  // set flags included.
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
  // Same all-or-nothing read as the cells: the root must be "wlan" and self changes only when
  // readNode succeeds.
  return internalizeElement(
      *this, text, kWlanName,
      [](KivoElementWLAN& fresh, const xmlNode* root) { return fresh.readNode(root); });
}
