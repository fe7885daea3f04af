// Owned libxml2 handles for the protocol code: whatever libxml2 allocated
// for us is freed with the handle, on every path.
#pragma once

#include <libxml/tree.h>
#include <libxml/xmlmemory.h>
#include <libxml/xmlreader.h>

#include "base/CHandle.h"

// xmlFree is a pointer variable, not a function: wrap it.
inline void freeXmlText(xmlChar* text) {
  xmlFree(text);
}

using XmlCharPtr = kivo::CHandle<xmlChar, freeXmlText>;
using XmlDocPtr = kivo::CHandle<xmlDoc, xmlFreeDoc>;
using XmlReaderPtr = kivo::CHandle<xmlTextReader, xmlFreeTextReader>;
