#include "slp/SLPResponse.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <optional>
#include <utility>

#include "core/Log.h"
#include "core/PonvexException.h"
#include "core/XmlReader.h"

namespace {

constexpr const char* kReadError = "Error reading XML from MIME part";

struct StatusCode {
  std::string_view status;
  std::int32_t code;
};
constexpr StatusCode kStatusCodes[] = {
    {"Client.ProtocolError", 51},
    {"Client.InvalidData", 51},
    {"Client.VersionNotSupported", 51},
    {"Client.NotAuthorized", 56},
    {"Server.PositionNotFound", 54},
    {"Server.ResourceShortage", 55},
    {"Server.PositioningMethodNotSupported", 53},
    {"Server.SystemFailure", 55},
    {"Server.TimeOut", 55},
    {"Server.Unspecified", 57},
};

std::optional<std::int32_t> lookUpStatus(std::string_view status) {
  for (const StatusCode& entry : kStatusCodes) {
    if (entry.status == status) return entry.code;
  }
  return std::nullopt;
}

std::string_view nodeName(xmlTextReader* reader) {
  const xmlChar* name = xmlTextReaderConstName(reader);
  return name == nullptr ? std::string_view() : reinterpret_cast<const char*>(name);
}

std::optional<std::string> attribute(xmlTextReader* reader, const char* name) {
  XmlCharPtr value(xmlTextReaderGetAttribute(reader, reinterpret_cast<const xmlChar*>(name)));
  if (!value) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(value.get()));
}

}  // namespace

SLPResponse::ReaderPtr SLPResponse::openReader(std::string_view text, std::string* errors) {
  ReaderPtr reader;
  if (!kivo::xml::openReader(reader, text, errors)) return nullptr;
  return reader;
}

std::int32_t SLPResponse::convertStatusToErrorCode(std::string_view status) {
  return lookUpStatus(status).value_or(57);
}

std::int32_t SLPResponse::resolveSLPstatus(std::string_view status) {
  if (std::optional<std::int32_t> code = lookUpStatus(status)) return *code;
  throw PonvexException(51, "improper 'status' attribute value: " + std::string(status));
}

PositioningResponse SLPResponse::ParseXml(std::string_view bytes) {
  TraceScope trace("SLPResponse::ParseXml()");
  m_protocolState = kOutside;
  m_positionPart = false;
  m_reference.clear();
  m_errorText.clear();
  m_response = PositioningResponse();
  try {
    parse(bytes);
    return m_response;
  } catch (const PonvexException& e) {
    Log().get(2) << "SLPResponse::ParseXml() " << e.whatStr();
    if (!m_errorText.empty()) Log().get(2) << "SLPResponse::ParseXml() XML: " << m_errorText;
    // Whatever was read before the failure is not an answer: a position from
    // a reply that breaks off must not become the last known position.
    PositioningResponse failed;
    failed.setError(e);
    return failed;
  }
}

void SLPResponse::parse(std::string_view bytes) {
  kivo::xml::QuietErrors quiet(&m_errorText);
  if (kivo::xml::declaresDtd(bytes)) {
    m_errorText = "DOCTYPE refused in a server reply";
    throw PonvexException(51, kReadError);
  }
  ReaderPtr reader = openReader(bytes, &m_errorText);
  if (!reader) throw PonvexException(57, "Unable to create XML reader for position information!");
  int status = 0;
  while ((status = xmlTextReaderRead(reader.get())) == 1) processNode(reader.get());
  reader.reset();
  if (status != 0) throw PonvexException(51, kReadError);
  // A well-formed reply that says nothing (an empty envelope, "ok" without
  // SLP-POS) is no answer either; passed on, it would read as success.
  if (!m_response.hasError() && !m_response.isPositionValid()) {
    throw PonvexException(51, "No position or error in SLP response");
  }
  // Nor is one that reports an error beside a position (an unreadable
  // second cep68, an err next to the part): the error stands, and the
  // position must not become the last known one or enter the cache.
  if (m_response.hasError() && m_response.isPositionValid()) {
    throw PonvexException(m_response.getErrorCode(), m_response.getErrorDescription());
  }
}

void SLPResponse::processNode(_xmlTextReader* reader) {
  const int type = xmlTextReaderNodeType(reader);
  if (type == XML_READER_TYPE_DOCUMENT_TYPE) {
    m_errorText = "DOCTYPE refused in a server reply";
    throw PonvexException(51, kReadError);
  }
  const bool endTag = type == XML_READER_TYPE_END_ELEMENT;
  const std::string_view name = nodeName(reader);

  if (name == "SLP-POS") {
    // Start and end tag alternate, so every other visit opens the part.
    if (m_positionPart) {
      m_positionPart = false;
      return;
    }
    m_positionPart = true;
    XmlCharPtr outer(xmlTextReaderReadOuterXml(reader));
    if (!outer) {
      // A reply that breaks off inside the part is malformed, not an
      // internal failure.
      if (xmlTextReaderReadState(reader) == XML_TEXTREADER_MODE_ERROR) {
        throw PonvexException(51, kReadError);
      }
      throw PonvexException(47, "Error when reading SLP-POS XML part");
    }
    if (!m_response.initialize(reinterpret_cast<const char*>(outer.get()))) {
      throw PonvexException(m_response.getErrorCode(), m_response.getErrorDescription());
    }
    return;
  }
  if (name == "#text" || name == "positioningResponse" || name == "pos" || name == "cep68") return;

  if (name == "SimpleLocationProtocol") {
    m_protocolState = m_protocolState == kInEnvelope ? kOutside : kInEnvelope;
    return;
  }

  if (name == "SlpResponse") {
    if (m_protocolState != kInEnvelope) return;
    m_protocolState = kInSlpResponse;
    std::optional<std::string> status = attribute(reader, "status");
    if (!status) {
      throw PonvexException(51, "'status' attribute not found from element 'SlpResponse'");
    }
    Log().get(5) << "SLPResponse::processNode() SlpResponse status=" << *status;
    if (*status != "ok") {
      const std::int32_t code = convertStatusToErrorCode(*status);
      m_response.setErrorCode(code);
      throw PonvexException(code, *status);
    }
    return;
  }

  // "result" and "err" carry everything in their start tags; an end tag is
  // not a second element.
  if (name == "result") {
    if (m_protocolState != kInSlpResponse || endTag) return;
    m_protocolState = kInResult;
    if (std::optional<std::string> oid = attribute(reader, "oid")) {
      Log().get(5) << "SLPResponse::processNode() result oid=" << *oid;
    }
    std::optional<std::string> href = attribute(reader, "href");
    if (!href) throw PonvexException(51, "'href' attribute not found from element 'result'");
    // A content-id reference: "cid:" and the id.
    m_reference = href->size() > 4 ? href->substr(4) : std::string();
    if (m_reference.empty()) {
      throw PonvexException(
          51, "The 'href' attribute from element 'result' has invalid value: '" + *href + "'");
    }
    Log().get(5) << "SLPResponse::processNode() result reference=" << m_reference;
    m_protocolState = kInSlpResponse;
    return;
  }

  if (name == "err") {
    // Inside SLP-POS the error is PositioningResponse::initialize's to read.
    if (endTag || m_positionPart) return;
    std::optional<std::string> status = attribute(reader, "status");
    if (!status) throw PonvexException(51, "'status' attribute not found from element 'err'");
    m_response.setErrorCode(resolveSLPstatus(*status));
    m_response.setErrorDescription(*status);
    return;
  }

  throw PonvexException(51, "unknown SLP element:" + std::string(name));
}
