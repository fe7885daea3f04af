#include "KivoXml.h"

#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>

#include "base/XmlErrorHandlers.h"

namespace kivodata {
namespace {

using ParserCtxtPtr = kivo::CHandle<xmlParserCtxt, xmlFreeParserCtxt>;
// xmlFree is a function pointer libxml2 looks up at run time, not a function
// a template can name.
using XmlCharPtr = kivo::CHandle<xmlChar, [](xmlChar* text) { xmlFree(text); }>;

// Entities can only be declared in a DTD, so refusing every DTD before the
// parser sees it rules out entity expansion and external fetches alike.
bool declaresDtd(const std::string& text) {
  return text.find("<!DOCTYPE") != std::string::npos;
}

void dropMessage(void*, const char*, ...) {}

const char* toChars(const xmlChar* text) {
  return reinterpret_cast<const char*>(text);
}

}  // namespace

XmlDocPtr parseDocument(const std::string& text) {
  // The parser's global state must be set up once before threads use it.
  static std::once_flag initialised;
  std::call_once(initialised, [] { xmlInitParser(); });

  if (declaresDtd(text) || text.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  ParserCtxtPtr ctxt(xmlNewParserCtxt());
  if (!ctxt) return nullptr;
  // Bad input is an expected answer here, not something to print: errors go
  // to a handler of this context only, which drops them.
  ctxt->sax->serror = [](void*, auto) {};
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  // The encoding layer reports bytes it cannot convert without a parser
  // context, to this thread's handlers, whose defaults print on stderr: they
  // drop everything while the document is parsed.
  kivo::XmlErrorHandlers quiet(
      nullptr, [](void*, auto) {}, dropMessage);
  XmlDocPtr doc(xmlCtxtReadMemory(ctxt.get(), text.data(), static_cast<int>(text.size()), nullptr,
                                  nullptr, options));
  if (!doc || !ctxt->wellFormed || doc->intSubset != nullptr) return nullptr;
  return doc;
}

bool hasName(const xmlNode* node, const char* name) {
  return node != nullptr && node->type == XML_ELEMENT_NODE && node->name != nullptr &&
         std::strcmp(toChars(node->name), name) == 0;
}

bool isBlank(const xmlChar* text) {
  if (text == nullptr) return true;
  for (; *text != 0; ++text) {
    if (*text != ' ' && *text != '\t' && *text != '\r' && *text != '\n') return false;
  }
  return true;
}

int expectNoChildren(const xmlNode* node) {
  return forEachChildElement(node, [](const xmlNode*) { return KIVO_DATA_UNKNOWN_ELEMENT; });
}

Attributes::Attributes(const xmlNode* node) {
  for (const xmlAttr* attr = node->properties; attr != nullptr; attr = attr->next) {
    if (attr->ns != nullptr) {
      m_foreign = true;
      continue;
    }
    XmlCharPtr value(xmlNodeListGetString(node->doc, attr->children, 1));
    m_attributes.push_back({toChars(attr->name), value ? toChars(value.get()) : "", false});
  }
}

const std::string* Attributes::take(const char* name) {
  for (Attribute& attribute : m_attributes) {
    if (attribute.name == name) {
      attribute.known = true;
      return &attribute.value;
    }
  }
  return nullptr;
}

std::optional<double> Attributes::getDouble(const char* name, double low, double high) {
  const std::string* text = take(name);
  if (text == nullptr) return std::nullopt;
  double value = 0;
  const char* end = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), end, value, std::chars_format::general);
  if (text->empty() || ec != std::errc() || ptr != end || !std::isfinite(value) || value < low ||
      value > high) {
    m_badValue = true;
    return std::nullopt;
  }
  return value;
}

std::optional<double> Attributes::getDouble(const char* name) {
  return getDouble(name, -HUGE_VAL, HUGE_VAL);
}

std::optional<std::string> Attributes::getText(const char* name) {
  const std::string* text = take(name);
  if (text == nullptr) return std::nullopt;
  return *text;
}

std::optional<KivoWlanMacAddress> Attributes::getMac(const char* name) {
  const std::string* text = take(name);
  if (text == nullptr) return std::nullopt;
  std::optional<KivoWlanMacAddress> mac = KivoWlanMacAddress::fromString(*text);
  if (!mac) m_badValue = true;
  return mac;
}

int Attributes::finish() const {
  if (m_badValue) return KIVO_DATA_BAD_VALUE;
  if (m_foreign) return KIVO_DATA_UNKNOWN_ATTRIBUTE;
  for (const Attribute& attribute : m_attributes) {
    if (!attribute.known) return KIVO_DATA_UNKNOWN_ATTRIBUTE;
  }
  return KIVO_DATA_OK;
}

Tag::Tag(std::string& out, int depth, std::string_view name) : m_out(out) {
  m_out.append(static_cast<std::size_t>(depth) * 2, ' ');
  m_out += '<';
  m_out += name;
}

void Tag::raw(std::string_view name, std::string_view value) {
  m_out += ' ';
  m_out += name;
  m_out += "=\"";
  m_out += value;
  m_out += '"';
}

Tag& Tag::attrDouble(std::string_view name, double value) {
  if (!std::isfinite(value)) return *this;
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  raw(name, std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)));
  return *this;
}

Tag& Tag::attrText(std::string_view name, std::string_view value) {
  std::string text(value);
  XmlCharPtr escaped(
      xmlEncodeSpecialChars(nullptr, reinterpret_cast<const xmlChar*>(text.c_str())));
  if (escaped) raw(name, toChars(escaped.get()));
  return *this;
}

void writeEndTag(std::string& out, int depth, std::string_view name) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
  out += "</";
  out += name;
  out += '>';
}

}  // namespace kivodata
