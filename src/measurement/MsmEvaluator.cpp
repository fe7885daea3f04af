#include "measurement/MsmEvaluator.h"

#include <algorithm>
#include <memory>
#include <string>
#include <type_traits>

#include "core/Log.h"
#include "measurement/TechnologyMask.h"

namespace {

// Country and network codes are at most three decimal digits.
constexpr std::uint16_t kMaxMccMnc = 999;
// GSM RXLEV and BSIC are 6-bit values, a BCCH ARFCN is below 1024.
constexpr std::uint8_t kMaxRxLev = 63;
constexpr std::uint8_t kMaxBsic = 63;
constexpr std::uint16_t kBcchLimit = 1024;
// UTRA-FDD ranges; an 8-bit field holding 0xFF is unset and passes.
constexpr std::uint16_t kUarfcnLimit = 16384;
constexpr std::uint16_t kScramblingCodeLimit = 512;
constexpr std::uint8_t kRssiLimit = 128;
constexpr std::uint32_t kUcIdLimit = 0x10000000;  // 28-bit cell identity
constexpr std::uint8_t kEcN0Limit = 64;
constexpr std::uint8_t kRscpLimit = 133;
constexpr std::uint8_t kPathlossLimit = 128;

bool inUnsetTolerantRange(std::uint8_t value, std::uint8_t limit) {
  return value < limit || value == KIVO_UNSET_8;
}

// Adds the country, network and LAC bits that every serving cell earns the
// same way. False when country or network is unusable: nothing more of the
// cell counts then.
bool evaluateCellIdentity(const KivoCellElement& cell, std::uint32_t& validityMask) {
  if (cell.countryCode() == KIVO_UNSET_16 || cell.countryCode() > kMaxMccMnc) return false;
  validityMask |= KIVO_TECHNOLOGY_COUNTRY;
  if (cell.networkId() == KIVO_UNSET_16 || cell.networkId() > kMaxMccMnc) return false;
  validityMask |= KIVO_TECHNOLOGY_NETWORK;
  if (cell.isLocationAreaCodeSet()) validityMask |= KIVO_TECHNOLOGY_LAC;
  return true;
}

// Copies what every serving cell has: country, network, LAC and time.
void copyCellIdentity(KivoCellElement& target, const KivoCellElement& source) {
  target.setCountryCode(source.countryCode());
  target.setNetworkId(source.networkId());
  if (source.isLocationAreaCodeSet()) target.setLocationAreaCode(source.locationAreaCode());
  target.setTimestamp(source.timestamp());
}

// What differs between the GSM and the WCDMA branch of the evaluation.
struct CellTexts {
  const char* noNeighbours;
  const char* allRemoved;
  const char* appendModified;
};
constexpr CellTexts kGeranTexts = {
    "MsmEvaluator::evaluateMeasurements() No GERAN NMR's available",
    "MsmEvaluator::evaluateMeasurements() All Geran measurements removed",
    "MsmEvaluator::evaluateMeasurements() Append modified Geran object",
};
constexpr CellTexts kFddTexts = {
    "MsmEvaluator::evaluateMeasurements() No Utra-fdd NMR's available",
    "MsmEvaluator::evaluateMeasurements() All Utra-FDD measurements removed",
    "MsmEvaluator::evaluateMeasurements() Append modified Utra-fdd object",
};

// Copies every neighbour of source whose index is not listed into target.
template <typename Cell>
void copyValidNeighbours(Cell& target, const Cell& source, MsmEvaluator::InvalidIndices invalid,
                         const char* removedText) {
  // A sorted list lets one pass decide, however many neighbours came in.
  std::sort(invalid.begin(), invalid.end());
  auto next = invalid.begin();
  const auto& neighbours = source.neighbourCells();
  for (std::size_t index = 0; index < neighbours.size(); ++index) {
    while (next != invalid.end() && *next < index) ++next;
    if (next != invalid.end() && *next == index) {
      Log().get(5) << removedText << index;
      continue;
    }
    target.appendNeighbourCell(neighbours[index]);
  }
}

}  // namespace

bool MsmEvaluator::evaluateMeasurements(KivoMeasurements& measurements,
                                        std::uint32_t techMask) const {
  TraceScope trace("MsmEvaluator::evaluateMeasurements()");
  std::uint32_t validityMask = 0;
  KivoMeasurements result;

  // Each serving cell is judged on a copy, so that a rejected list is handed
  // back untouched even though the GSM check may unset a field.
  auto evaluateCell = [&](const auto& received, const CellTexts& texts, auto evaluateServing,
                          auto evaluateNeighbours) {
    using Cell = std::remove_cvref_t<decltype(received)>;
    auto cell = std::make_unique<Cell>(received);
    // Only this cell's own bits decide whether it is kept: a cell without a
    // usable identity must not ride along on an earlier, valid one.
    std::uint32_t cellMask = 0;
    evaluateServing(*cell, cellMask);

    std::unique_ptr<Cell> modified;
    if (techMask & KIVO_TECHNOLOGY_ECELL) {
      InvalidIndices invalid;
      if (!evaluateNeighbours(*cell, invalid)) {
        Log().get(5) << texts.noNeighbours;
      } else if (invalid.empty()) {
        cellMask |= KIVO_TECHNOLOGY_ECELL;
      } else {
        modified = std::make_unique<Cell>();
        removeInvalidNMRElements(*modified, *cell, invalid);
        if (modified->neighbourCellCount() > 0) {
          cellMask |= KIVO_TECHNOLOGY_ECELL;
        } else {
          Log().get(5) << "MsmEvaluator::evaluateMeasurements() All NMR's were invalid and removed";
        }
      }
    }

    if ((cellMask & KIVO_TECHNOLOGY_ANY_CELL) == 0) {
      Log().get(5) << texts.allRemoved;
      return;
    }
    validityMask |= cellMask;
    if (modified) {
      Log().get(5) << texts.appendModified;
      result.append(std::move(modified));
    } else {
      result.append(std::move(cell));
    }
  };

  for (std::size_t i = 0; i < measurements.count(); ++i) {
    const KivoObservationElement* element = measurements.element(i);
    if (const auto* wlan = dynamic_cast<const KivoElementWLAN*>(element)) {
      if (evaluateWLANElement(*wlan)) {
        result.append(wlan->clone());
        validityMask |= KIVO_TECHNOLOGY_WLAN;
      } else {
        Log().get(5) << "MsmEvaluator::evaluateMeasurements() Invalid WLAN measurement object";
      }
    } else if (const auto* gsm = dynamic_cast<const KivoElementGSM*>(element)) {
      evaluateCell(
          *gsm, kGeranTexts,
          [this](KivoElementGSM& cell, std::uint32_t& mask) { evaluateGERANElement(cell, mask); },
          [this](const KivoElementGSM& cell, InvalidIndices& invalid) {
            return evaluateGeranNMRElement(cell, invalid);
          });
    } else if (const auto* wcdma = dynamic_cast<const KivoElementWCDMA*>(element)) {
      evaluateCell(
          *wcdma, kFddTexts,
          [this](KivoElementWCDMA& cell, std::uint32_t& mask) { evaluateFddElement(cell, mask); },
          [this](const KivoElementWCDMA& cell, InvalidIndices& invalid) {
            return evaluateFddNMRElement(cell, invalid);
          });
    }
    // Anything else (TD-SCDMA) is neither looked up nor sent: dropped.
  }

  if ((techMask & validityMask) == 0) {
    Log().get(5) << "MsmEvaluator::evaluateMeasurements() Not enough valid measurements - FALSE";
    return false;
  }
  measurements = std::move(result);
  return true;
}

bool MsmEvaluator::evaluateWLANElement(const KivoElementWLAN& element) const {
  TraceScope trace("MsmEvaluator::evaluateWLANElement()");
  const KivoWlanMacAddress& mac = element.mac();
  if (!mac.is48Bit() && !mac.is64Bit()) {
    Log().get(5) << "MsmEvaluator::evaluateWLANElement() MAC is not 48 bit or 64 bit -> ERROR";
    return false;
  }
  if (mac.is64Bit()) {
    Log().get(5) << "MsmEvaluator::evaluateWLANElement() MAC address is 64 bit";
  }
  // A missing byte leaves the access point without a text form: the server
  // could not use it and every such point would share one cache key.
  if (!mac.isComplete()) {
    Log().get(5) << "MsmEvaluator::evaluateWLANElement() MAC address is incomplete -> ERROR";
    return false;
  }
  std::string hwInfo;
  if (element.hwInfo(hwInfo) != 0) {
    Log().get(5) << "MsmEvaluator::evaluateWLANElement() Invalid hwInfo";
    return false;
  }
  return true;
}

void MsmEvaluator::evaluateGERANElement(KivoElementGSM& element,
                                        std::uint32_t& validityMask) const {
  TraceScope trace("MsmEvaluator::evaluateGERANElement()");
  if (!evaluateCellIdentity(element, validityMask)) return;
  if (element.isCellIdSet()) {
    if (element.powerRx() != KIVO_UNSET_8 && element.powerRx() > kMaxRxLev) {
      element.setPowerRx(KIVO_UNSET_8);
    }
    if (element.isLocationAreaCodeSet()) validityMask |= KIVO_TECHNOLOGY_CELL;
  }
}

void MsmEvaluator::evaluateFddElement(const KivoElementWCDMA& element,
                                      std::uint32_t& validityMask) const {
  TraceScope trace("MsmEvaluator::evaluateFddElement()");
  if (!evaluateCellIdentity(element, validityMask)) return;
  if (element.ucId() != KIVO_UNSET_32) validityMask |= KIVO_TECHNOLOGY_CELL;
}

bool MsmEvaluator::evaluateGeranNMRElement(const KivoElementGSM& element,
                                           InvalidIndices& invalid) const {
  TraceScope trace("MsmEvaluator::evaluateGeranNMRElement()");
  const auto& neighbours = element.neighbourCells();
  if (neighbours.empty()) return false;
  for (std::size_t index = 0; index < neighbours.size(); ++index) {
    const KivoElementGSM::NeighbourCell& cell = neighbours[index];
    const char* fault = nullptr;
    if (cell.color == KIVO_UNSET_8 || cell.color > kMaxBsic) {
      fault = "Invalid BSIC";
    } else if (cell.frequency == KIVO_UNSET_16 || cell.frequency >= kBcchLimit) {
      fault = "Invalid BCCH";
    } else if (cell.powerRx != KIVO_UNSET_8 && cell.powerRx > kMaxRxLev) {
      fault = "Invalid powerRx";
    }
    if (fault) {
      Log().get(5) << "MsmEvaluator::evaluateGeranNMRElement() " << fault;
      invalid.push_back(index);
    }
  }
  return true;
}

bool MsmEvaluator::evaluateFddNMRElement(const KivoElementWCDMA& element,
                                         InvalidIndices& invalid) const {
  TraceScope trace("MsmEvaluator::evaluateFddNMRElement()");
  const auto& neighbours = element.neighbourCells();
  if (neighbours.empty()) return false;
  for (std::size_t index = 0; index < neighbours.size(); ++index) {
    const KivoElementWCDMA::NeighbourCell& cell = neighbours[index];
    const char* fault = nullptr;
    if (cell.uarfcnDl >= kUarfcnLimit) {
      fault = "Invalid uarfcn_dl";
    } else if (cell.primaryScramblingCode >= kScramblingCodeLimit) {
      fault = "Invalid p-cpich";
    } else if (!inUnsetTolerantRange(cell.carrierRssi, kRssiLimit)) {
      fault = "Invalid utraCarrierRssi";
    } else if (cell.ucId >= kUcIdLimit && cell.ucId != KIVO_UNSET_32) {
      fault = "Invalid uc-id";
    } else if (!inUnsetTolerantRange(cell.cpichEcN0, kEcN0Limit)) {
      fault = "Invalid ecn0";
    } else if (!inUnsetTolerantRange(cell.cpichRscp, kRscpLimit)) {
      fault = "Invalid rscp";
    } else if (!inUnsetTolerantRange(cell.pathloss, kPathlossLimit)) {
      fault = "Invalid pathloss";
    }
    if (fault) {
      Log().get(5) << "MsmEvaluator::evaluateFddNMRElement() " << fault;
      invalid.push_back(index);
    }
  }
  return true;
}

bool MsmEvaluator::removeInvalidNMRElements(KivoObservationElement& target,
                                            const KivoObservationElement& source,
                                            const InvalidIndices& invalid) const {
  TraceScope trace("MsmEvaluator::removeInvalidNMRElements()");
  if (auto* gsmTarget = dynamic_cast<KivoElementGSM*>(&target)) {
    const auto* gsm = dynamic_cast<const KivoElementGSM*>(&source);
    if (!gsm) return false;
    *gsmTarget = KivoElementGSM();
    copyValidNeighbours(*gsmTarget, *gsm, invalid,
                        "MsmEvaluator::removeInvalidNMRElements() Removed Geran NMR at index: ");
    copyCellIdentity(*gsmTarget, *gsm);
    if (gsm->isCellIdSet()) gsmTarget->setCellId(gsm->cellId());
    gsmTarget->setPowerRx(gsm->powerRx());
    // Copied only when measured: setting it marks it present, and an unset
    // value would then reach the server as a timing advance of 255.
    if (gsm->isTimingAdvanceSet()) gsmTarget->setTimingAdvance(gsm->timingAdvance());
    return true;
  }
  if (auto* fddTarget = dynamic_cast<KivoElementWCDMA*>(&target)) {
    const auto* fdd = dynamic_cast<const KivoElementWCDMA*>(&source);
    if (!fdd) return false;
    *fddTarget = KivoElementWCDMA();
    copyValidNeighbours(*fddTarget, *fdd, invalid,
                        "MsmEvaluator::removeInvalidNMRElements() Removed Utra-fdd NMR at index: ");
    copyCellIdentity(*fddTarget, *fdd);
    fddTarget->setUcId(fdd->ucId());
    return true;
  }
  return false;
}
