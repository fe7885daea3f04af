#include "config/ConfHandler.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>

#include "base/CHandle.h"
#include "core/Log.h"
#include "core/XmlReader.h"

namespace {

// Every key ever stored; outlives the store itself.
SettingsMap& confMap() {
  static SettingsMap map;
  return map;
}

// Reads a leading number the way stream extraction does ("15.5" as an int
// is 15, "3000000000" the int's largest value), but keeps the default for a
// value that does not start with one.
// The leading number of text as stream extraction reads it; false for text
// that starts with no number. A number out of range is clamped to the
// type's limits (the setting asked for "as much as possible").
template <typename T>
bool parseNumber(const std::string& text, T& result) {
  std::istringstream in(text);
  result = T{};
  in >> result;
  // A failed extraction stores the type's limit for a number out of range
  // and 0 for text that is no number.
  const bool clamped =
      result == std::numeric_limits<T>::max() || result == std::numeric_limits<T>::lowest();
  return !in.fail() || clamped;
}

template <typename T>
T readNumber(const char* reader, const std::string& key, T defaultValue) {
  std::string text;
  try {
    text = ConfHandler::getValue(key);
  } catch (const std::string&) {
    Log().get(5) << "  ConfHandler::" << reader << "(=" << key
                 << ") not found, returning default:" << defaultValue;
    return defaultValue;
  }
  T result{};
  return parseNumber(text, result) ? result : defaultValue;
}

}  // namespace

ConfHandler::ConfHandler() : m_storage("kivo", "kivo", 2, 1) {}

ConfHandler::~ConfHandler() {
  Log().get(5) << "ConfHandler::~Confhandler()";
}

void ConfHandler::routePrefix(const std::string& prefix, SettingsMap* map) {
  m_routes[prefix] = map;
}

void ConfHandler::setDefaultRoute(SettingsMap* map) {
  m_defaultRoute = map;
}

void ConfHandler::setExtConfSource(std::unique_ptr<ExtConfSource> source) {
  m_extConfSource = std::move(source);
}

void ConfHandler::addObserver(ConfObserver* observer) {
  TraceScope trace("ConfHandler::addObserver()");
  if (observer != nullptr) m_observers.push_back(observer);
}

void ConfHandler::removeObserver(ConfObserver* observer) {
  std::ostringstream name;
  name << "ConfHandler::removeObserver() @ " << static_cast<const void*>(observer);
  TraceScope trace(name.str());
  std::erase(m_observers, observer);
}

void ConfHandler::addKey(const std::string& key, const std::string& value) {
  Log().get(5) << "ConfHandler::addKey() key=" << key << ", value=" << value << " added";
  confMap()[key] = value;
  updateConfKey(key, value);
}

void ConfHandler::updateConfKey(const std::string& key, const std::string& value) {
  Log().get(5) << "  ConfHandler::updateConfKey(key=" << key << ",value=" << value << ") <-";
  confMap()[key] = value;
  Log().get(5) << "  ConfHandler::updateConfKey() Passing key change to component";
  // A key without "/" has the empty prefix: it belongs to the default map.
  const auto slash = key.find('/');
  const auto route =
      slash == std::string::npos ? m_routes.end() : m_routes.find(key.substr(0, slash));
  SettingsMap* owner = route != m_routes.end() ? route->second : m_defaultRoute;
  if (owner != nullptr) (*owner)[key] = value;
  // An observer may register or unregister others while it is told; the
  // change applies from the next key on.
  const std::vector<ConfObserver*> observers = m_observers;
  for (ConfObserver* observer : observers) observer->confValueChanged(key);
  Log().get(5) << "  ConfHandler::updateConfKey(key=" << key << ",value=" << value << ") ->";
}

void ConfHandler::extConfValueChanged(const std::string& key, const std::string& value) {
  TraceScope trace("ConfHandler::extConfValueChanged()");
  if (confMap().count(key) == 0) {
    addKey(key, value);
  } else {
    updateConfKey(key, value);
  }
}

std::string ConfHandler::getValue(const std::string& key) {
  const SettingsMap& map = confMap();
  auto it = map.find(key);
  if (it == map.end()) throw std::string("Key [" + key + "] not found from the configuration");
  return it->second;
}

int ConfHandler::getIntValue(const std::string& key, int defaultValue) {
  return readNumber("getIntValue", key, defaultValue);
}

float ConfHandler::getFloatValue(const std::string& key, float defaultValue) {
  return readNumber("getFloatValue", key, defaultValue);
}

bool ConfHandler::holdsNonNumber(const std::string& key) {
  const SettingsMap& map = confMap();
  const auto it = map.find(key);
  double ignored = 0;
  return it != map.end() && !parseNumber(it->second, ignored);
}

void ConfHandler::getKeys(SettingsMap& keys) const {
  TraceScope trace("ConfHandler::getKeys()");
  keys = confMap();
}

void ConfHandler::setTraceOn(bool on) {
  addKey("traceon", on ? "true" : "false");
}

void ConfHandler::readExtConf() {
  Log().get(5) << "ConfHandler::readExtConf() <-";
  if (!m_extConfSource) return;
  for (int id : {129, 130, 131, 132}) m_extConfSource->requestExtConfValue(id);
}

namespace {

// The whole file; nothing when it cannot be opened for reading, a directory
// included.
std::optional<std::string> readWholeFile(const std::string& path) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) return std::nullopt;
  std::ifstream in(path, std::ios::in | std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

// Set by the parser's callbacks for what the defaults file may not hold
// although libxml2 would accept it.
struct ConfParse {
  bool refused = false;
};

ConfParse& parseOf(void* context) {
  return *static_cast<ConfParse*>(static_cast<xmlParserCtxt*>(context)->_private);
}

// The parsed file, or nothing when it is not well-formed XML 1.0, uses an
// entity other than the five predefined ones, or holds a name that is not a
// well-formed qualified name. Nothing is fetched, no DTD is loaded and no
// entity is expanded: a reference to one refuses the file instead.
kivo::CHandle<xmlDoc, xmlFreeDoc> parseConf(const std::string& text) {
  // The parser's global state must be set up once before threads use it.
  static std::once_flag initialised;
  std::call_once(initialised, [] { xmlInitParser(); });

  if (text.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  kivo::CHandle<xmlParserCtxt, xmlFreeParserCtxt> ctxt(xmlNewParserCtxt());
  if (!ctxt) return nullptr;
  ConfParse state;
  ctxt->_private = &state;
  // The predefined entities never reach these look-ups.
  ctxt->sax->getEntity = [](void* context, const xmlChar*) -> xmlEntity* {
    // Declarations in the DTD look themselves up too; only a use counts.
    if (static_cast<xmlParserCtxt*>(context)->inSubset == 0) parseOf(context).refused = true;
    return nullptr;
  };
  ctxt->sax->getParameterEntity = [](void*, const xmlChar*) -> xmlEntity* { return nullptr; };
  // A bad file is reported by the exception, not printed: errors go to this
  // context's handler only. Names like "a:b:c" are only namespace errors to
  // libxml2, but the file format has never accepted them.
  ctxt->sax->serror = [](void* context, auto error) {
    if (error != nullptr && (error->code == XML_NS_ERR_QNAME || error->code == XML_NS_ERR_COLON)) {
      parseOf(context).refused = true;
    }
  };
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  kivo::CHandle<xmlDoc, xmlFreeDoc> doc;
  {
    // Encoding and I/O errors come without the parser context: dropped too.
    kivo::xml::QuietErrors quiet(nullptr);
    doc.reset(xmlCtxtReadMemory(ctxt.get(), text.data(), static_cast<int>(text.size()), nullptr,
                                nullptr, options));
  }
  // libxml2 ends the document at a zero character after the root element
  // and ignores the rest; U+0000 is no XML character, so such a file is bad.
  const bool stoppedEarly = ctxt->input != nullptr && ctxt->input->cur < ctxt->input->end;
  if (!doc || !ctxt->wellFormed || state.refused || stoppedEarly || doc->version == nullptr ||
      xmlStrcmp(doc->version, reinterpret_cast<const xmlChar*>("1.0")) != 0) {
    return nullptr;
  }
  return doc;
}

// Tab to carriage return, NEL, and Unicode's space, line and paragraph
// separators.
bool isSpace(char32_t c) {
  return c == 0x20 || (c >= 0x09 && c <= 0x0d) || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// libxml2 hands out text as valid UTF-8.
bool isBlank(const xmlChar* text) {
  for (const xmlChar* p = text; p != nullptr && *p != 0;) {
    char32_t c = *p++;
    int following = c < 0x80 ? 0 : c < 0xe0 ? 1 : c < 0xf0 ? 2 : 3;
    c &= 0x7f >> following;
    for (; following > 0 && (*p & 0xc0) == 0x80; --following) c = c << 6 | (*p++ & 0x3f);
    if (!isSpace(c)) return false;
  }
  return true;
}

// Text of nothing but white space is not part of the file: neither a node
// between elements nor a piece of a key or value. Character data sections
// always are.
bool isIgnored(const xmlNode* node) {
  return node->type == XML_TEXT_NODE && isBlank(node->content);
}

const xmlNode* skipIgnored(const xmlNode* node) {
  while (node != nullptr && isIgnored(node)) node = node->next;
  return node;
}

// The name as written, with its prefix.
std::string tagName(const xmlNode* node) {
  std::string name = reinterpret_cast<const char*>(node->name);
  if (node->ns != nullptr && node->ns->prefix != nullptr) {
    name = reinterpret_cast<const char*>(node->ns->prefix) + (":" + name);
  }
  return name;
}

bool isElement(const xmlNode* node, const char* name) {
  return node != nullptr && node->type == XML_ELEMENT_NODE && tagName(node) == name;
}

// The text of every descendant in document order; comments and processing
// instructions add nothing. libxml2's depth limit bounds the recursion.
void appendText(const xmlNode* element, std::string& text) {
  for (const xmlNode* node = element->children; node != nullptr; node = node->next) {
    if (node->type == XML_ELEMENT_NODE) {
      appendText(node, text);
    } else if ((node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) &&
               node->content != nullptr && !isIgnored(node)) {
      text += reinterpret_cast<const char*>(node->content);
    }
  }
}

std::string textOf(const xmlNode* element) {
  std::string text;
  appendText(element, text);
  return text;
}

// The length of the well-formed UTF-8 sequence that text starts with; 0 when
// it starts with none.
std::size_t utf8Length(std::string_view text) {
  const auto within = [&](std::size_t i, unsigned char low, unsigned char high) {
    return i < text.size() && static_cast<unsigned char>(text[i]) >= low &&
           static_cast<unsigned char>(text[i]) <= high;
  };
  const unsigned char lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) return within(1, 0x80, 0xbf) ? 2 : 0;
  if (lead >= 0xe0 && lead <= 0xef) {
    // Neither overlong forms nor surrogates.
    const bool ok =
        within(1, lead == 0xe0 ? 0xa0 : 0x80, lead == 0xed ? 0x9f : 0xbf) && within(2, 0x80, 0xbf);
    return ok ? 3 : 0;
  }
  if (lead >= 0xf0 && lead <= 0xf4) {
    // Neither overlong forms nor anything above U+10FFFF.
    const bool ok = within(1, lead == 0xf0 ? 0x90 : 0x80, lead == 0xf4 ? 0x8f : 0xbf) &&
                    within(2, 0x80, 0xbf) && within(3, 0x80, 0xbf);
    return ok ? 4 : 0;
  }
  return 0;
}

// & < > as entity references (nothing else needs one in element text), and U+FFFD for each byte
// that is not part of well-formed UTF-8: the file must stay well-formed XML whatever text was
// stored.
std::string escapeText(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    const std::size_t length = utf8Length(in.substr(i));
    if (length == 0) {
      out += "\xef\xbf\xbd";
      ++i;
      continue;
    }
    switch (in[i]) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.append(in.substr(i, length));
    }
    i += length;
  }
  return out;
}

}  // namespace

void ConfHandler::internalizeConf(const std::string& path) {
  Log().get(5) << "ConfHandler::internalizeConf(" << path << ")";
  const std::optional<std::string> text = readWholeFile(path);
  if (!text) throw std::string("Can't open file for reading: " + path);
  const kivo::CHandle<xmlDoc, xmlFreeDoc> doc = parseConf(*text);
  if (!doc) throw std::string("Can't parse document for reading: " + path);

  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!isElement(root, "kivoconfig")) throw std::string(": " + path);

  for (const xmlNode* item = root->children; item != nullptr; item = item->next) {
    if (item->type != XML_ELEMENT_NODE) continue;
    const std::string name = tagName(item);
    if (name != "item") {
      throw std::string("Parse XML error -- malformed document, invalid tag-name: " + name);
    }
    const xmlNode* keyNode = skipIgnored(item->children);
    const xmlNode* valueNode = keyNode != nullptr ? skipIgnored(keyNode->next) : nullptr;
    if (!isElement(keyNode, "key") || !isElement(valueNode, "value")) {
      throw std::string(
          "Parse XML error -- malformed document key or value not found from item-node!" + name);
    }
    addKey(textOf(keyNode), textOf(valueNode));
  }
}

std::string ConfHandler::formatConf(const SettingsMap& entries) {
  // Keys and values are free text (setSetting stores anything): escape the
  // markup characters so the file always reads back as it was written.
  auto escaped = [](const std::string& in) { return escapeText(in); };
  std::string text = "<kivoconfig>\n";
  for (const auto& [key, value] : entries) {
    text += "\t<item>\n\t\t<key>" + escaped(key) + "</key>\n\t\t<value>" + escaped(value) +
            "</value>\n\t</item>\n";
  }
  text += "</kivoconfig>\n";
  return text;
}

void ConfHandler::externalizeConf(const std::string& path) {
  const std::string text = formatConf(confMap());
  if (useFileStream) {
    Log().get(5) << "ConfHandler::externalizeConf(" << path << ") using fstream";
    std::ofstream out(path, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!out) throw std::string("Can't open file for writing: " + path);
    out << text;
    return;
  }
  Log().get(5) << "ConfHandler::externalizeConf(" << path << ") using kerbo write";
  // The stored bytes include the terminating NUL, as readers of this file
  // have always found it.
  if (m_storage.put_file(path.c_str(), reinterpret_cast<const unsigned char*>(text.c_str()),
                         text.size() + 1) != 0 ||
      m_storage.commit() != 0) {
    throw std::string("Can't open file for writing: " + path);
  }
}
