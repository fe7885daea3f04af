// KivoMeasurementsHelper: small functions over measurement lists that the
// request handling, the server document and the cache share: the technology
// mask of a list, counting and finding elements, the serving-cell copy, and
// the text forms of a mask and of a WLAN MAC address. None of them keeps
// state, so they are free functions in a namespace rather than a class.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "KivoData.h"
#include "measurement/TechnologyMask.h"

namespace KivoMeasurementsHelper {

// The technologies the list holds: WLAN for any access point, and for GSM and
// WCDMA cells one bit for each of country, network, area, cell identity and
// neighbours that is present. TD-SCDMA cells add nothing.
std::uint32_t getTechnologyMask(const KivoMeasurements& measurements);

// "00:1c:f0:5f:d8:99" for a 48-bit address, eight groups for a 64-bit one;
// empty when the address has neither width or misses a byte of its width.
std::string macToString(const KivoWlanMacAddress& mac);

// The labels of the set bits in the order WLAN, ECELL, CELL, LAC, NETWORK,
// COUNTRY, IP, each followed by a blank; "Unknown " for 0.
std::string technologyMaskToString(std::uint32_t mask);

// Number of elements whose elementId is elementId.
std::size_t countElements(const KivoMeasurements& measurements, unsigned int elementId);

// Neighbour count of the first cell element (GSM, WCDMA or TD-SCDMA); 0
// without one.
std::size_t servingNeighbourCount(const KivoMeasurements& measurements);

// Appends to out a copy of the first GSM or WCDMA element that carries only
// its serving-cell data (no neighbours). TD-SCDMA is skipped. False, and out
// untouched, when there is no such element.
bool copyServingCell(const KivoMeasurements& measurements, KivoMeasurements& out);

// Points element at the first element with that id; false and a null
// pointer when there is none. The list keeps ownership.
bool findElement(const KivoMeasurements& measurements, unsigned int elementId,
                 const KivoObservationElement*& element);
bool findElement(KivoMeasurements& measurements, unsigned int elementId,
                 KivoObservationElement*& element);

// Appends, in list order, a pointer to every element with that id. The
// pointers refer into the list, which keeps ownership.
void elementsOfType(const KivoMeasurements& measurements, unsigned int elementId,
                    std::vector<const KivoObservationElement*>& elements);
void elementsOfType(KivoMeasurements& measurements, unsigned int elementId,
                    std::vector<KivoObservationElement*>& elements);

}  // namespace KivoMeasurementsHelper
