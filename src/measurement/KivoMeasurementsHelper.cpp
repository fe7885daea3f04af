/*
 * Reads a measurement set to derive a bitmask of the positioning technologies it can support,
 * formats that mask and WLAN MAC addresses as trace text, counts and finds elements by element id,
 * and copies the serving cell into another set. Only the non-const overloads hand out mutable
 * pointers. Every search walks the elements in index order and skips null entries (dynamic_cast of
 * null yields null), and where a single element is returned, the first match wins.
 */
#include "measurement/KivoMeasurementsHelper.h"

#include <memory>

#include "core/Log.h"

namespace KivoMeasurementsHelper {

namespace {

// The five cell bits that GSM and WCDMA serving cells share; only the test
// for a present cell identity differs between them.
std::uint32_t cellBits(const KivoCellElement& cell, bool hasCellIdentity) {
  // The unset sentinels mark fields the radio did not report, so only reported fields add a bit;
  // any neighbours add ECELL.
  std::uint32_t mask = 0;
  if (cell.countryCode() != KIVO_UNSET_16) mask |= KIVO_TECHNOLOGY_COUNTRY;
  if (cell.networkId() != KIVO_UNSET_16) mask |= KIVO_TECHNOLOGY_NETWORK;
  if (cell.isLocationAreaCodeSet()) mask |= KIVO_TECHNOLOGY_LAC;
  if (hasCellIdentity) mask |= KIVO_TECHNOLOGY_CELL;
  if (cell.neighbourCellCount() > 0) mask |= KIVO_TECHNOLOGY_ECELL;
  return mask;
}

}  // namespace

// A WLAN scan plus a GSM serving cell with country, network, LAC, cell id and two neighbours, for
// example, yields WLAN|COUNTRY|NETWORK|LAC|CELL|ECELL; the bits of several cells are ORed
// together.
std::uint32_t getTechnologyMask(const KivoMeasurements& measurements) {
  std::uint32_t mask = 0;
  if (countElements(measurements, KIVO_ELEMENT_WLAN) > 0) {
    mask |= KIVO_TECHNOLOGY_WLAN;
    Log().get(5) << "KivoMeasurementsHelper::getTechnologyMask() KIVO_TECHNOLOGY_WLAN added";
  }
  for (std::size_t i = 0; i < measurements.count(); ++i) {
    const KivoObservationElement* element = measurements.element(i);
    if (const auto* gsm = dynamic_cast<const KivoElementGSM*>(element)) {
      mask |= cellBits(*gsm, gsm->isCellIdSet());
    } else if (const auto* wcdma = dynamic_cast<const KivoElementWCDMA*>(element)) {
      mask |= cellBits(*wcdma, wcdma->ucId() != KIVO_UNSET_32);
    }
    // TD-SCDMA cells are not positioned from, so they add nothing.
  }
  return mask;
}

std::string macToString(const KivoWlanMacAddress& mac) {
  Log().get(5) << "KivoMeasurementsHelper::macToString() <-";
  unsigned int first = 0;
  // Asked first so that a 64-bit address can never be cut to its last six
  // bytes, whatever the library's notion of 48 bits.
  if (mac.is64Bit()) {
    first = 0;
  } else if (mac.is48Bit()) {
    // The first two bytes are skipped for a 48-bit address, while a 64-bit address is written from
    // byte 0.
    first = 2;
  } else {
    Log().get(5) << "KivoMeasurementsHelper::macToString() MAC address is invalid";
    return {};
  }

  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  // Bytes become lowercase hex pairs joined by colons, so 0x0A followed by 0xFF gives "0a:ff"; a
  // single unset byte voids the whole address.
  for (unsigned int index = first; index < KivoWlanMacAddress::kBytes; ++index) {
    if (!mac.isByteSet(index)) {
      Log().get(5) << "KivoMeasurementsHelper::macToString() ERROR: MAC address byte " << index
                   << " not set";
      return {};
    }
    if (index != first) text += ':';
    const std::uint8_t byte = mac.macByte(index);
    text += kHex[byte >> 4];
    text += kHex[byte & 0x0F];
  }
  Log().get(5) << "KivoMeasurementsHelper::macToString() MAC=" << text << " ->";
  return text;
}

std::string technologyMaskToString(std::uint32_t mask) {
  if (mask == KIVO_TECHNOLOGY_UNKNOWN) return "Unknown ";
  // ECELL before CELL: the order readers of old traces are used to.
  static constexpr struct {
    std::uint32_t bit;
    const char* label;
  } kLabels[] = {
      {KIVO_TECHNOLOGY_WLAN, "WLAN "},       {KIVO_TECHNOLOGY_ECELL, "ECELL "},
      {KIVO_TECHNOLOGY_CELL, "CELL "},       {KIVO_TECHNOLOGY_LAC, "LAC "},
      {KIVO_TECHNOLOGY_NETWORK, "NETWORK "}, {KIVO_TECHNOLOGY_COUNTRY, "COUNTRY "},
      {KIVO_TECHNOLOGY_IP, "IP "},
  };
  // Each label keeps a trailing space, so WLAN|CELL gives "WLAN CELL "; a mask with none of these
  // bits, other than KIVO_TECHNOLOGY_UNKNOWN itself, gives an empty text.
  std::string text;
  for (const auto& label : kLabels) {
    if (mask & label.bit) text += label.label;
  }
  return text;
}

std::size_t countElements(const KivoMeasurements& measurements, unsigned int elementId) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < measurements.count(); ++i) {
    const KivoObservationElement* element = measurements.element(i);
    if (element && element->elementId() == elementId) ++count;
  }
  return count;
}

std::size_t servingNeighbourCount(const KivoMeasurements& measurements) {
  for (std::size_t i = 0; i < measurements.count(); ++i) {
    // Only the first cell element is asked, whatever its radio; 0 covers both a set with no cell
    // and a cell without neighbours.
    if (const auto* cell = dynamic_cast<const KivoCellElement*>(measurements.element(i))) {
      return cell->neighbourCellCount();
    }
  }
  return 0;
}

// Only the first GSM or WCDMA element is copied, and out is only ever appended to, never cleared;
// on false, out is left untouched.
bool copyServingCell(const KivoMeasurements& measurements, KivoMeasurements& out) {
  for (std::size_t i = 0; i < measurements.count(); ++i) {
    const KivoObservationElement* element = measurements.element(i);
    if (const auto* gsm = dynamic_cast<const KivoElementGSM*>(element)) {
      auto copy = std::make_unique<KivoElementGSM>();
      // Country and network are copied as they stand, an unset sentinel included, while the other
      // fields are set only when the source has them, so the copy reports the same fields as
      // unset.
      copy->setCountryCode(gsm->countryCode());
      copy->setNetworkId(gsm->networkId());
      if (gsm->isLocationAreaCodeSet()) copy->setLocationAreaCode(gsm->locationAreaCode());
      if (gsm->isCellIdSet()) copy->setCellId(gsm->cellId());
      if (gsm->powerRx() != KIVO_UNSET_8) copy->setPowerRx(gsm->powerRx());
      if (gsm->isTimingAdvanceSet()) copy->setTimingAdvance(gsm->timingAdvance());
      copy->setTimestamp(gsm->timestamp());
      // The new element passes into out as its unique_ptr, so out owns it from here on.
      out.append(std::move(copy));
      return true;
    }
    if (const auto* wcdma = dynamic_cast<const KivoElementWCDMA*>(element)) {
      // The WCDMA copy carries identity and timestamp only.
      auto copy = std::make_unique<KivoElementWCDMA>();
      copy->setCountryCode(wcdma->countryCode());
      copy->setNetworkId(wcdma->networkId());
      if (wcdma->isLocationAreaCodeSet()) copy->setLocationAreaCode(wcdma->locationAreaCode());
      if (wcdma->ucId() != KIVO_UNSET_32) copy->setUcId(wcdma->ucId());
      copy->setTimestamp(wcdma->timestamp());
      out.append(std::move(copy));
      return true;
    }
  }
  return false;
}

// Both overloads return the lowest-indexed match; the non-const one lets the caller change the
// found element in place.
bool findElement(const KivoMeasurements& measurements, unsigned int elementId,
                 const KivoObservationElement*& element) {
  for (std::size_t i = 0; i < measurements.count(); ++i) {
    const KivoObservationElement* candidate = measurements.element(i);
    if (candidate && candidate->elementId() == elementId) {
      element = candidate;
      return true;
    }
  }
  // Never leave the caller holding a pointer from an earlier search.
  element = nullptr;
  return false;
}

bool findElement(KivoMeasurements& measurements, unsigned int elementId,
                 KivoObservationElement*& element) {
  for (std::size_t i = 0; i < measurements.count(); ++i) {
    KivoObservationElement* candidate = measurements.element(i);
    if (candidate && candidate->elementId() == elementId) {
      element = candidate;
      return true;
    }
  }
  element = nullptr;
  return false;
}

// Matches are appended in index order to whatever elements already holds, so a caller reusing the
// vector must clear it first.
void elementsOfType(const KivoMeasurements& measurements, unsigned int elementId,
                    std::vector<const KivoObservationElement*>& elements) {
  for (std::size_t i = 0; i < measurements.count(); ++i) {
    const KivoObservationElement* element = measurements.element(i);
    if (element && element->elementId() == elementId) elements.push_back(element);
  }
}

void elementsOfType(KivoMeasurements& measurements, unsigned int elementId,
                    std::vector<KivoObservationElement*>& elements) {
  for (std::size_t i = 0; i < measurements.count(); ++i) {
    KivoObservationElement* element = measurements.element(i);
    if (element && element->elementId() == elementId) elements.push_back(element);
  }
}

}  // namespace KivoMeasurementsHelper
