// Reading and writing of the data library's XML text forms. Internal to the
// library; the daemon sees only KivoData.h.
#pragma once

#include <libxml/tree.h>

#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "KivoData.h"
#include "base/CHandle.h"

namespace kivodata {

using XmlDocPtr = kivo::CHandle<xmlDoc, xmlFreeDoc>;

// Parses untrusted text: no DTD (a document that declares one is refused),
// no entity expansion, no network, and no messages on stderr. Nothing when
// the text is not a well-formed document.
XmlDocPtr parseDocument(const std::string& text);

// Whether node is an element with this local name.
bool hasName(const xmlNode* node, const char* name);

// Whether text is empty or only white space.
bool isBlank(const xmlChar* text);

// Runs onElement for each child element of node, in order, and stops at the
// first non-zero result. Blank text, comments and processing instructions
// are skipped; any other content is refused.
template <class OnElement>
int forEachChildElement(const xmlNode* node, OnElement&& onElement);

// No child elements and no text allowed.
int expectNoChildren(const xmlNode* node);

// Parses text and hands its root element, if it has the given name, to read.
template <class Read>
int readRoot(const std::string& text, const char* name, Read&& read) {
  XmlDocPtr doc = parseDocument(text);
  if (!doc) return KIVO_DATA_NOT_WELL_FORMED;
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (root == nullptr) return KIVO_DATA_NOT_WELL_FORMED;
  if (!hasName(root, name)) return KIVO_DATA_UNKNOWN_ELEMENT;
  return read(root);
}

// The attributes of one element. Each get marks its attribute as known;
// finish reports a value that did not fit, else an attribute nobody asked
// for.
class Attributes {
 public:
  explicit Attributes(const xmlNode* node);

  // Decimal integer that fits T; nothing when absent or bad.
  template <class T>
  std::optional<T> get(const char* name) {
    static_assert(std::is_integral_v<T>);
    const std::string* text = take(name);
    if (text == nullptr) return std::nullopt;
    T value{};
    const char* end = text->data() + text->size();
    auto [ptr, ec] = std::from_chars(text->data(), end, value, 10);
    if (text->empty() || ec != std::errc() || ptr != end) {
      m_badValue = true;
      return std::nullopt;
    }
    return value;
  }
  // Finite decimal number within [low, high].
  std::optional<double> getDouble(const char* name, double low, double high);
  std::optional<double> getDouble(const char* name);
  std::optional<std::string> getText(const char* name);
  std::optional<KivoWlanMacAddress> getMac(const char* name);

  int finish() const;

 private:
  const std::string* take(const char* name);

  struct Attribute {
    std::string name;
    std::string value;
    bool known = false;
  };
  std::vector<Attribute> m_attributes;
  bool m_foreign = false;  // an attribute in a namespace: never ours
  bool m_badValue = false;
};

// Writes one start tag: indentation, "<name", attributes, then either "/>"
// or ">".
class Tag {
 public:
  Tag(std::string& out, int depth, std::string_view name);

  template <class T>
  Tag& attr(std::string_view name, T value) {
    static_assert(std::is_integral_v<T>);
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    raw(name, std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)));
    return *this;
  }
  // Left out when value equals unset.
  template <class T>
  Tag& attrUnless(std::string_view name, T value, T unset) {
    return value == unset ? *this : attr(name, value);
  }
  // Shortest text that reads back to the same value; left out when not
  // finite.
  Tag& attrDouble(std::string_view name, double value);
  Tag& attrText(std::string_view name, std::string_view value);

  void closeEmpty() { m_out += "/>"; }
  void closeOpen() { m_out += ">"; }

 private:
  void raw(std::string_view name, std::string_view value);
  std::string& m_out;
};

// A line break, indentation for depth, and "</name>".
void writeEndTag(std::string& out, int depth, std::string_view name);

template <class OnElement>
int forEachChildElement(const xmlNode* node, OnElement&& onElement) {
  for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
    switch (child->type) {
      case XML_ELEMENT_NODE:
        if (int rc = onElement(child); rc != KIVO_DATA_OK) return rc;
        break;
      case XML_TEXT_NODE:
      case XML_CDATA_SECTION_NODE:
        if (!isBlank(child->content)) return KIVO_DATA_NOT_WELL_FORMED;
        break;
      case XML_COMMENT_NODE:
      case XML_PI_NODE: break;
      default: return KIVO_DATA_NOT_WELL_FORMED;
    }
  }
  return KIVO_DATA_OK;
}

}  // namespace kivodata
