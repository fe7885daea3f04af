// libxml2 for the daemon: owned handles for what libxml2 allocates, and a
// text reader for documents that are not trusted (server replies, the cache
// file): nothing is fetched, no DTD is read, no entity is expanded, and
// libxml2's complaints are collected for a trace line instead of printed.
#pragma once

#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlmemory.h>
#include <libxml/xmlreader.h>

#include <string>
#include <string_view>

#include "base/CHandle.h"
#include "base/XmlErrorHandlers.h"

// xmlFree is a pointer variable, not a function: wrap it.
inline void freeXmlText(xmlChar* text) {
  xmlFree(text);
}

using XmlCharPtr = kivo::CHandle<xmlChar, freeXmlText>;
using XmlDocPtr = kivo::CHandle<xmlDoc, xmlFreeDoc>;
using XmlReaderPtr = kivo::CHandle<xmlTextReader, xmlFreeTextReader>;

namespace kivo::xml {

// Entities can only be declared in a DTD, so a document without one can
// neither expand nor fetch anything.
bool declaresDtd(std::string_view document);

// Points reader (opened here when empty, reused otherwise) at document,
// which must outlive the reading. libxml2's messages are appended to errors
// (which must outlive the reader too; null drops them), at most 1 KiB of
// them. False, with nothing read, for a document that declares a DTD, that
// is too large, or that libxml2 cannot open.
bool openReader(XmlReaderPtr& reader, std::string_view document, std::string* errors);

// While it lives, libxml2's messages on this thread that no reader or
// parser context takes are appended to errors (null drops them) instead of
// being printed on stderr: those of the encoding layer (bytes the document's
// encoding cannot convert), those raised while a reader is being made, and
// those libxml2 hands straight to its handler of last resort. Wraps all the
// reading of a document that is not trusted.
class QuietErrors : public kivo::XmlErrorHandlers {
 public:
  explicit QuietErrors(std::string* errors);
};

}  // namespace kivo::xml
