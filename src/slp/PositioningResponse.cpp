/*
 * Holds one server answer's position and error state and fills them from the SLP-POS part of a
 * reply. Each error setter raises m_hasError, so any code, description or exception marks the
 * response as failed. setError keeps a code that is already set, while setErrorCode always
 * overwrites. initialize walks the part's elements once: a cep68 element is internalized into the
 * position, and an err element's status attribute becomes a code and a text.
 */
#include "slp/PositioningResponse.h"

#include <libxml/xmlreader.h>

#include <cmath>
#include <string_view>

#include "core/Log.h"
#include "core/XmlReader.h"
#include "slp/SLPResponse.h"

bool PositioningResponse::isPositionValid() const {
  return !std::isnan(m_position.latitude()) && !std::isnan(m_position.longitude());
}

void PositioningResponse::setErrorDescription(const std::string& text) {
  m_errorDescription = text;
  m_hasError = true;
}

void PositioningResponse::setErrorCode(std::int32_t code) {
  m_errorCode = code;
  m_hasError = true;
}

// After an earlier setErrorCode or setErrorDescription, the exception's code is ignored but its
// message still replaces the description.
void PositioningResponse::setError(const PonvexException& e) {
  m_lastError = e;
  m_errorDescription = e.getMessage();
  if (!m_hasError) m_errorCode = e.getErrorCode();
  m_hasError = true;
}

bool PositioningResponse::initialize(const std::string& text) {
  TraceScope trace("PositioningResponse::initialize()");
  std::string parserErrors;
  kivo::xml::QuietErrors quiet(&parserErrors);
  SLPResponse::ReaderPtr reader = SLPResponse::openReader(text, &parserErrors);
  if (!reader) {
    setErrorCode(47);
    setErrorDescription("Unable to create XML reader for positioningResponse part");
    return false;
  }

  bool result = false;
  // Read returns 1 per node, 0 at the end and -1 on a parse error, so a broken document ends the
  // loop early and its messages collect in parserErrors.
  while (xmlTextReaderRead(reader.get()) == 1) {
    // The element's start tag holds all of it; its end tag is no second one.
    if (xmlTextReaderNodeType(reader.get()) != XML_READER_TYPE_ELEMENT) continue;
    const xmlChar* rawName = xmlTextReaderConstName(reader.get());
    const std::string_view name =
        rawName == nullptr ? std::string_view() : reinterpret_cast<const char*>(rawName);

    // With several cep68 elements, each is internalized in turn; a failed one sets error 51 even
    // when an earlier one already set result.
    if (name == "cep68") {
      XmlCharPtr outer(xmlTextReaderReadOuterXml(reader.get()));
      if (!outer) {
        setErrorCode(47);
        setErrorDescription("Error when reading cep68 XML part");
        continue;
      }
      // The whole element, its tags included, goes to the data library, whose return value 0 means
      // success.
      const int rc = m_position.internalize(reinterpret_cast<const char*>(outer.get()));
      if (rc == 0) {
        result = true;
      } else {
        // A position the data library refuses (a latitude of 95, a missing
        // coordinate) is a malformed reply, which clients know as 51.
        Log().get(2) << "PositioningResponse::initialize() KivoPosition::internalize returned "
                     << rc;
        setErrorCode(51);
        setErrorDescription("Error when internalizing data to KivoPosition");
      }
    } else if (name == "err") {
      XmlCharPtr status(xmlTextReaderGetAttribute(reader.get(), BAD_CAST "status"));
      if (!status) {
        setErrorCode(57);
        setErrorDescription("'status' attribute not found from element 'err'");
      } else {
        const std::string statusText(reinterpret_cast<const char*>(status.get()));
        setErrorCode(SLPResponse::convertStatusToErrorCode(statusText));
        setErrorDescription(statusText);
      }
      // An err element counts as a part read, so result is true even though the response now
      // carries an error.
      result = true;
    }
  }
  if (!parserErrors.empty()) {
    Log().get(2) << "PositioningResponse::initialize() XML: " << parserErrors;
  }
  // Without it a part with neither position nor error would leave the
  // response without both, which reads as success.
  if (!result && !hasError()) {
    setErrorCode(51);
    setErrorDescription("No 'cep68' or 'err' element in SLP-POS part");
  }
  return result;
}
