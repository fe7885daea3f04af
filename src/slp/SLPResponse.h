// SLPResponse: reads one complete reply of the location server into a
// PositioningResponse: a position, or an error code with the server's status
// text. The reply is streamed through libxml2's text reader; the SLP-POS
// element that carries the position is read again on its own by
// PositioningResponse::initialize.
//
// The reply comes from the network and is not trusted: no DTD is read (a
// reply that declares one is refused), no entity is expanded, nothing is
// fetched, and libxml2's complaints are collected instead of printed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/XmlReader.h"
#include "slp/PositioningResponse.h"

class SLPResponse {
 public:
  // Reads one whole reply. Every outcome comes back as the response, so that
  // the connector delivers it as it is:
  // - a position: isPositionValid(), no error;
  // - the server's "err" in the SLP-POS part: hasError(), the status's code
  //   and the status text (Server.PositionNotFound gives 54), no position;
  // - a reply that cannot be read or whose envelope reports a failure: the
  //   PonvexException of that failure recorded with setError (its code and
  //   message, also in getLastError()), no position. An envelope status gives
  //   its code and the status text, so "SlpResponse" with
  //   Server.PositionNotFound answers 54 as well;
  // - a reply that holds both a position and an error (an unreadable second
  //   cep68, an err beside the part): that error, no position.
  // Nothing but std::bad_alloc is thrown. The object may be reused.
  PositioningResponse ParseXml(std::string_view bytes);

  // What libxml2 said about the last reply, for traces; empty when nothing.
  const std::string& errorText() const { return m_errorText; }
  // The last reply's "result" reference without its "cid:" prefix.
  const std::string& reference() const { return m_reference; }

  // Error code of a server status; 57 for a status not in the table.
  static std::int32_t convertStatusToErrorCode(std::string_view status);
  // The same table, but a status not in it is a protocol error: throws
  // PonvexException 51.
  static std::int32_t resolveSLPstatus(std::string_view status);

  using ReaderPtr = XmlReaderPtr;
  // A text reader on text, which must outlive it: no network, no DTD
  // loading, no entity expansion; libxml2's messages are appended to errors
  // (which must outlive the reader too) instead of going to stderr. Null when
  // libxml2 cannot make one.
  static ReaderPtr openReader(std::string_view text, std::string* errors);

 private:
  // Protocol states: where the reader stands in the envelope.
  enum ProtocolState { kOutside = 0, kInEnvelope = 1, kInSlpResponse = 2, kInResult = 3 };

  void parse(std::string_view bytes);
  // Handles the node the reader stands on; throws PonvexException.
  void processNode(_xmlTextReader* reader);

  int m_protocolState = kOutside;
  bool m_positionPart = false;  // inside "SLP-POS"
  std::string m_reference;
  std::string m_errorText;
  PositioningResponse m_response;
};
