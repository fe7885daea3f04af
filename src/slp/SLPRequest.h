// SLPRequest: builds the SLP-POS request document that carries a request's
// validated measurements and technology mask to the location server, as the
// body of one gateway transaction. It keeps no state between calls.
//
// The document: <SLP-POS version xmlns xmlns:xsi><positioningRequest>
// <fp rid="1"> with one child per measurement element, in list order. Which
// child a cell becomes (country, operator, location area or cell) follows
// from the technology mask, so that the server is never told more than the
// request allows.
#pragma once

#include <cstdint>
#include <vector>

#include "KivoData.h"
#include "config/SettingsMap.h"

struct _xmlNode;

class SLPRequest {
 public:
  // Namespace of the document when "slp-pos/xmlns" is missing or empty.
  static constexpr const char* kDefaultNamespace = "http://schemas.zarel.com/slp-pos/3.0";
  // At most this many frequency groups and neighbours of one WCDMA cell are
  // sent.
  static constexpr unsigned int kMaxCmrGroups = 8;
  static constexpr unsigned int kMaxFddNeighbours = 32;

  // The serialised document: an XML declaration line, then the tree without
  // indentation, exactly the bytes to send (no terminating zero). The
  // version and namespace come from configuration ("slp-pos/major_version",
  // "slp-pos/minor_version", "slp-pos/xmlns"), with "3", "0" and
  // kDefaultNamespace for missing or empty values. Throws the text
  // "SLPRequest::getPositionPart() Could not create XML document. Document
  // is NULL." when libxml2 cannot make the document, std::bad_alloc when it
  // runs out of memory later.
  static std::vector<unsigned char> getPositionPart(const KivoMeasurements& measurements,
                                                    std::uint32_t techMask,
                                                    const SettingsMap& configuration);

  // Adds <fp rid="1"> with the measurements' elements to positioningRequest.
  static void fillPositioningRequest(_xmlNode* positioningRequest,
                                     const KivoMeasurements& measurements, std::uint32_t techMask);

  // Each adds the element's child to fp, or nothing when the element has
  // nothing the server could use.
  static void getWlanElement(_xmlNode* fp, const KivoElementWLAN& wlan);
  static void getUtraFDDElement(_xmlNode* fp, const KivoElementWCDMA& cell, std::uint32_t techMask);
  static void getGeranElement(_xmlNode* fp, const KivoElementGSM& cell, std::uint32_t techMask);

  // One frequency group of WCDMA neighbours, and one neighbour in it.
  static _xmlNode* getUtraFDD_CMRElement(_xmlNode* cell, std::uint16_t uarfcnDl,
                                         std::uint8_t carrierRssi);
  static void getUTRAFDD_IFMRElement(_xmlNode* cmr,
                                     const KivoElementWCDMA::NeighbourCell& neighbour);
};
