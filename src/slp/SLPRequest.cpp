#include "slp/SLPRequest.h"

#include <libxml/tree.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <new>
#include <string>
#include <type_traits>

#include "core/Log.h"
#include "core/XmlReader.h"
#include "measurement/KivoMeasurementsHelper.h"
#include "measurement/TechnologyMask.h"

namespace {

constexpr const char* kXsiNamespace = "http://www.w3.org/2001/XMLSchema-instance";

const xmlChar* xmlText(const char* text) {
  return reinterpret_cast<const xmlChar*>(text);
}

// libxml2 answers an allocation failure with a null node; building on from
// there would lose parts of the document silently.
xmlNode* addChild(xmlNode* parent, const char* name) {
  xmlNode* child = xmlNewChild(parent, nullptr, xmlText(name), nullptr);
  if (child == nullptr) throw std::bad_alloc();
  return child;
}

void addAttribute(xmlNode* node, const char* name, const std::string& value) {
  if (xmlNewProp(node, xmlText(name), xmlText(value.c_str())) == nullptr) throw std::bad_alloc();
}

// Plain decimal, a minus sign only for negative values of signed types.
template <class T>
void addNumber(xmlNode* node, const char* name, T value) {
  static_assert(std::is_integral_v<T>);
  // Widened so that 8-bit values are written as numbers, not characters.
  using Wide = std::conditional_t<std::is_signed_v<T>, long long, unsigned long long>;
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer - 1, static_cast<Wide>(value));
  *result.ptr = '\0';
  if (xmlNewProp(node, xmlText(name), xmlText(buffer)) == nullptr) throw std::bad_alloc();
}

// The value of key, or fallback when it is missing or empty.
std::string settingOr(const SettingsMap& configuration, const std::string& key,
                      const char* fallback) {
  auto it = configuration.find(key);
  return it == configuration.end() || it->second.empty() ? std::string(fallback) : it->second;
}

// How much of a serving cell the mask lets the server see.
enum class CellLevel { kCountry, kOperator, kArea, kCell };

CellLevel cellLevel(std::uint32_t techMask) {
  if ((techMask & KIVO_TECHNOLOGY_ANY_CELL) == KIVO_TECHNOLOGY_COUNTRY) return CellLevel::kCountry;
  if ((techMask & 0x1E) == KIVO_TECHNOLOGY_NETWORK) return CellLevel::kOperator;
  if ((techMask & 0x0E) == KIVO_TECHNOLOGY_LAC) return CellLevel::kArea;
  return CellLevel::kCell;
}

}  // namespace

std::vector<unsigned char> SLPRequest::getPositionPart(const KivoMeasurements& measurements,
                                                       std::uint32_t techMask,
                                                       const SettingsMap& configuration) {
  TraceScope trace("SLPRequest::getPositionPart()");
  XmlDocPtr doc(xmlNewDoc(xmlText("1.0")));
  if (!doc) {
    throw std::string(
        "SLPRequest::getPositionPart() Could not create XML document. Document is NULL.");
  }
  xmlNode* root = xmlNewDocNode(doc.get(), nullptr, xmlText("SLP-POS"), nullptr);
  if (root == nullptr) throw std::bad_alloc();
  xmlDocSetRootElement(doc.get(), root);

  // The namespace declarations are written as plain attributes so that they
  // follow "version" in the order the server expects; libxml2 would put real
  // declarations first. The serialised text is the same declaration.
  addAttribute(root, "version",
               settingOr(configuration, "slp-pos/major_version", "3") + "." +
                   settingOr(configuration, "slp-pos/minor_version", "0"));
  addAttribute(root, "xmlns", settingOr(configuration, "slp-pos/xmlns", kDefaultNamespace));
  addAttribute(root, "xmlns:xsi", kXsiNamespace);

  fillPositioningRequest(addChild(root, "positioningRequest"), measurements, techMask);

  xmlChar* dumped = nullptr;
  int size = 0;
  xmlDocDumpMemory(doc.get(), &dumped, &size);
  XmlCharPtr bytes(dumped);
  if (!bytes || size < 0) throw std::bad_alloc();
  Log().get(5) << "SLPRequest::getPositionPart() document of " << size << " bytes";
  return std::vector<unsigned char>(bytes.get(), bytes.get() + size);
}

void SLPRequest::fillPositioningRequest(_xmlNode* positioningRequest,
                                        const KivoMeasurements& measurements,
                                        std::uint32_t techMask) {
  TraceScope trace("SLPRequest::fillPositioningRequest()");
  xmlNode* fp = addChild(positioningRequest, "fp");
  addAttribute(fp, "rid", "1");

  for (std::size_t i = 0; i < measurements.count(); ++i) {
    const KivoObservationElement* element = measurements.element(i);
    if (const auto* wlan = dynamic_cast<const KivoElementWLAN*>(element)) {
      if (techMask & KIVO_TECHNOLOGY_WLAN) {
        getWlanElement(fp, *wlan);
      } else {
        Log().get(2)
            << "SLPRequest::fillPositioningRequest() WLAN entries found, but no WLAN tech allowed";
      }
    } else if (const auto* wcdma = dynamic_cast<const KivoElementWCDMA*>(element)) {
      getUtraFDDElement(fp, *wcdma, techMask);
    } else if (const auto* gsm = dynamic_cast<const KivoElementGSM*>(element)) {
      getGeranElement(fp, *gsm, techMask);
    }
    // TD-SCDMA cells have no place in the document.
  }
}

void SLPRequest::getWlanElement(_xmlNode* fp, const KivoElementWLAN& wlan) {
  if (!wlan.isPowerRxSet()) {
    Log().get(2)
        << "SLPRequest::getWlanElement() powerRx not available - discard this WLAN measurement";
    return;
  }
  // An address that misses a byte of its width has no text form; an empty
  // "mac" would only make the server refuse the whole request.
  const std::string mac = KivoMeasurementsHelper::macToString(wlan.mac());
  if (mac.empty()) {
    Log().get(2) << "SLPRequest::getWlanElement() MAC address has no text form - discard this "
                    "WLAN measurement";
    return;
  }
  xmlNode* node = addChild(fp, "wlan");
  addAttribute(node, "mac", mac);
  addNumber(node, "powRx", wlan.powerRx());
  // Transmit power and RSSI are stored in unsigned bytes but are signed
  // quantities on the wire.
  if (wlan.isPowerTxSet()) addNumber(node, "powTx", static_cast<std::int8_t>(wlan.powerTx()));
  if (wlan.isRssiSet()) addNumber(node, "ueRssi", static_cast<std::int8_t>(wlan.rssi()));
  std::string hwInfo;
  if (wlan.hwInfo(hwInfo) == 0 && !hwInfo.empty()) addAttribute(node, "hwInfo", hwInfo);
}

void SLPRequest::getUtraFDDElement(_xmlNode* fp, const KivoElementWCDMA& cell,
                                   std::uint32_t techMask) {
  const CellLevel level = cellLevel(techMask);
  const char* name = level == CellLevel::kCountry    ? "country"
                     : level == CellLevel::kOperator ? "operator"
                     : level == CellLevel::kArea     ? "utra-fddLocationArea"
                                                     : "utra-fddCell";
  xmlNode* node = addChild(fp, name);
  addNumber(node, "mcc", cell.countryCode());
  if (level == CellLevel::kCountry) return;
  if (cell.networkId() != KIVO_UNSET_16) addNumber(node, "mnc", cell.networkId());
  if (level == CellLevel::kOperator) return;
  if (cell.isLocationAreaCodeSet()) addNumber(node, "lac", cell.locationAreaCode());
  if (level == CellLevel::kArea) return;
  if (cell.ucId() != KIVO_UNSET_32) addNumber(node, "uc-id", cell.ucId());
  if (!(techMask & KIVO_TECHNOLOGY_ECELL)) return;

  // Neighbours are grouped by frequency and carrier RSSI, one group per
  // distinct pair, in ascending order.
  std::vector<KivoElementWCDMA::NeighbourCell> neighbours = cell.neighbourCells();
  std::stable_sort(neighbours.begin(), neighbours.end(), [](const auto& a, const auto& b) {
    if (a.uarfcnDl != b.uarfcnDl) return a.uarfcnDl < b.uarfcnDl;
    return a.carrierRssi < b.carrierRssi;
  });
  std::uint16_t previousUarfcn = KIVO_UNSET_16;
  std::uint8_t previousRssi = KIVO_UNSET_8;
  xmlNode* cmr = nullptr;
  unsigned int groups = 0;
  unsigned int written = 0;
  for (std::size_t i = 0; i < neighbours.size(); ++i) {
    const auto& neighbour = neighbours[i];
    // A first neighbour whose frequency and RSSI are both unset equals the
    // starting pair, yet still needs a group to live in.
    if (cmr == nullptr || neighbour.uarfcnDl != previousUarfcn ||
        neighbour.carrierRssi != previousRssi) {
      cmr = getUtraFDD_CMRElement(node, neighbour.uarfcnDl, neighbour.carrierRssi);
      previousUarfcn = neighbour.uarfcnDl;
      previousRssi = neighbour.carrierRssi;
      ++groups;
    }
    getUTRAFDD_IFMRElement(cmr, neighbour);
    ++written;
    if (i + 1 < neighbours.size() && (groups == kMaxCmrGroups || written == kMaxFddNeighbours)) {
      Log().get(2) << "SLPRequest::getUtraFDDElement() CMR or FMR count exceeded";
      break;
    }
  }
}

_xmlNode* SLPRequest::getUtraFDD_CMRElement(_xmlNode* cell, std::uint16_t uarfcnDl,
                                            std::uint8_t carrierRssi) {
  xmlNode* cmr = addChild(cell, "utra-fddCMR");
  if (uarfcnDl != KIVO_UNSET_16) addNumber(cmr, "uarfcn_dl", uarfcnDl);
  if (carrierRssi != KIVO_UNSET_8) addNumber(cmr, "utraCarrierRssi", carrierRssi);
  return cmr;
}

void SLPRequest::getUTRAFDD_IFMRElement(_xmlNode* cmr,
                                        const KivoElementWCDMA::NeighbourCell& neighbour) {
  xmlNode* node = addChild(cmr, "utra-fddIFMR");
  if (neighbour.primaryScramblingCode != KIVO_UNSET_16) {
    addNumber(node, "p-cpich", neighbour.primaryScramblingCode);
  }
  if (neighbour.ucId != KIVO_UNSET_32) addNumber(node, "uc-id", neighbour.ucId);
  if (neighbour.cpichEcN0 != KIVO_UNSET_8) addNumber(node, "ecn0", neighbour.cpichEcN0);
  // RSCP and pathloss are stored as the modem reports them; the server reads
  // RSCP 5 lower and pathloss 46 higher, and no pathloss above 158.
  if (neighbour.cpichRscp != KIVO_UNSET_8) {
    addNumber(node, "rscp", static_cast<std::int8_t>(neighbour.cpichRscp - 5));
  }
  if (neighbour.pathloss != KIVO_UNSET_8) {
    const unsigned int pathloss = (neighbour.pathloss + 46u) % 256u;
    addNumber(node, "pathloss", std::min(pathloss, 158u));
  }
}

void SLPRequest::getGeranElement(_xmlNode* fp, const KivoElementGSM& cell, std::uint32_t techMask) {
  const CellLevel level = cellLevel(techMask);
  // A request for WLAN or IP alone sends no GSM cell.
  if (level == CellLevel::kCell &&
      (techMask == KIVO_TECHNOLOGY_IP || techMask == KIVO_TECHNOLOGY_WLAN)) {
    return;
  }
  const char* name = level == CellLevel::kCountry    ? "country"
                     : level == CellLevel::kOperator ? "operator"
                     : level == CellLevel::kArea     ? "geranLocationArea"
                                                     : "geranCell";
  xmlNode* node = addChild(fp, name);
  if (cell.countryCode() != KIVO_UNSET_16) addNumber(node, "mcc", cell.countryCode());
  if (level == CellLevel::kCountry) return;
  if (cell.networkId() != KIVO_UNSET_16) addNumber(node, "mnc", cell.networkId());
  if (level == CellLevel::kOperator) return;
  if (cell.isLocationAreaCodeSet()) addNumber(node, "lac", cell.locationAreaCode());
  if (level == CellLevel::kArea) return;
  // The server expects "cid" on every cell, empty when it is unknown.
  if (cell.isCellIdSet()) {
    addNumber(node, "cid", cell.cellId());
  } else {
    addAttribute(node, "cid", "");
  }
  if (cell.isTimingAdvanceSet()) addNumber(node, "tA", cell.timingAdvance());
  if (cell.powerRx() != KIVO_UNSET_8) addNumber(node, "rxLev", cell.powerRx());
  if (!(techMask & KIVO_TECHNOLOGY_ECELL)) return;

  for (const auto& neighbour : cell.neighbourCells()) {
    if (neighbour.color == KIVO_UNSET_8 || neighbour.frequency == KIVO_UNSET_16) continue;
    xmlNode* nmr = addChild(node, "geranNMR");
    addNumber(nmr, "bsic", neighbour.color);
    addNumber(nmr, "bcch", neighbour.frequency);
    if (neighbour.powerRx != KIVO_UNSET_8) addNumber(nmr, "rxLev", neighbour.powerRx);
    if (neighbour.locationAreaCodeSet) addNumber(nmr, "lac", neighbour.locationAreaCode);
    if (neighbour.cellIdSet) addNumber(nmr, "cid", neighbour.cellId);
  }
}
