// Owned libxml2 handles for the protocol code: text that libxml2 allocated
// for us is freed with the handle, on every path.
#pragma once

#include <libxml/xmlmemory.h>

#include <memory>

struct XmlCharDeleter {
  void operator()(xmlChar* text) const { xmlFree(text); }
};
using XmlCharPtr = std::unique_ptr<xmlChar, XmlCharDeleter>;
