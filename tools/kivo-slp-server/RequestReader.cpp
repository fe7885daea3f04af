#include "RequestReader.h"

#include <KivoData.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>

#include "base/CHandle.h"

namespace kivoslp {
namespace {

using DocPtr = kivo::CHandle<xmlDoc, xmlFreeDoc>;
// xmlFree is a function pointer libxml2 looks up at run time, not a function
// a template can name.
using XmlText = kivo::CHandle<xmlChar, [](xmlChar* text) { xmlFree(text); }>;

// The element's name without its prefix. The handset's namespace URI is its
// own choice, so only local names are compared.
bool named(const xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE &&
         std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

const xmlNode* firstChild(const xmlNode* parent, const char* name) {
  for (const xmlNode* child = parent->children; child; child = child->next) {
    if (named(child, name)) return child;
  }
  return nullptr;
}

std::optional<std::string> attribute(const xmlNode* node, const char* name) {
  XmlText value(xmlGetNoNsProp(node, reinterpret_cast<const xmlChar*>(name)));
  if (!value) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(value.get()));
}

// A decimal integer within [low, high] and nothing else (no sign on
// unsigned fields, no blanks, no leading '+').
template <typename T>
std::optional<T> integer(const std::string& text, T low, T high) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < low || value > high) return std::nullopt;
  return value;
}

struct KeyField {
  const char* attribute;
  std::uint32_t max;
};

// Joins the named attributes into a cell key. Absent or empty attributes
// (the handset leaves unset ones out, and writes an unset GSM cell id as
// "") give an empty key; a present value out of form gives nothing.
std::optional<std::string> cellKey(const xmlNode* cell, char prefix, const KeyField (&key)[4]) {
  std::string out(1, prefix);
  bool complete = true;
  for (const KeyField& field : key) {
    const auto text = attribute(cell, field.attribute);
    if (!text || text->empty()) {
      complete = false;
      continue;
    }
    const auto value = integer<std::uint32_t>(*text, 0, field.max);
    if (!value) return std::nullopt;
    if (out.size() > 1) out += ':';
    out += std::to_string(*value);
  }
  return complete ? out : std::string();
}

std::optional<HeardAccessPoint> readAccessPoint(const xmlNode* wlan) {
  const auto macText = attribute(wlan, "mac");
  const auto powText = attribute(wlan, "powRx");
  if (!macText || !powText) return std::nullopt;
  const auto mac = KivoWlanMacAddress::fromString(*macText);
  const auto power = integer<int>(*powText, INT8_MIN, INT8_MAX);
  if (!mac || !power) return std::nullopt;
  return HeardAccessPoint{mac->toString(), *power};
}

std::optional<ServingCell> readGeranCell(const xmlNode* cell) {
  static constexpr KeyField kKey[] = {
      {"mcc", 0xFFFF}, {"mnc", 0xFFFF}, {"lac", 0xFFFF}, {"cid", 0xFFFF}};
  auto key = cellKey(cell, 'g', kKey);
  if (!key) return std::nullopt;
  return ServingCell{std::move(*key), firstChild(cell, "geranNMR") != nullptr};
}

std::optional<ServingCell> readUtraFddCell(const xmlNode* cell) {
  static constexpr KeyField kKey[] = {
      {"mcc", 0xFFFF}, {"mnc", 0xFFFF}, {"lac", 0xFFFF}, {"uc-id", 0xFFFFFFFF}};
  auto key = cellKey(cell, 'w', kKey);
  if (!key) return std::nullopt;
  bool neighbours = false;
  for (const xmlNode* cmr = cell->children; cmr; cmr = cmr->next) {
    if (named(cmr, "utra-fddCMR") && firstChild(cmr, "utra-fddIFMR")) neighbours = true;
  }
  return ServingCell{std::move(*key), neighbours};
}

bool isCoarseCell(const xmlNode* node) {
  for (const char* name : {"country", "operator", "geranLocationArea", "utra-fddLocationArea"}) {
    if (named(node, name)) return true;
  }
  return false;
}

}  // namespace

std::optional<ScanReport> RequestReader::read(std::string_view body) {
  // A request is a small flat document: no DTD is fetched, no entity is
  // expanded, nothing leaves this host, and parser complaints stay quiet.
  constexpr int kOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  if (body.size() > INT_MAX) return std::nullopt;
  DocPtr doc(xmlReadMemory(body.data(), static_cast<int>(body.size()), nullptr, nullptr, kOptions));
  if (!doc) return std::nullopt;
  // A request never needs a DOCTYPE; refusing one keeps entity tricks out.
  if (doc->intSubset || doc->extSubset) return std::nullopt;

  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root || !named(root, "SLP-POS")) return std::nullopt;
  const xmlNode* request = firstChild(root, "positioningRequest");
  const xmlNode* fp = request ? firstChild(request, "fp") : nullptr;
  if (!fp) return std::nullopt;

  ScanReport report;
  for (const xmlNode* node = fp->children; node; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    if (named(node, "wlan")) {
      auto ap = readAccessPoint(node);
      if (!ap) return std::nullopt;
      report.accessPoints.push_back(std::move(*ap));
      continue;
    }
    std::optional<ServingCell> cell;
    if (named(node, "geranCell")) {
      cell = readGeranCell(node);
    } else if (named(node, "utra-fddCell")) {
      cell = readUtraFddCell(node);
    } else if (isCoarseCell(node)) {
      cell = ServingCell{};
    }
    // Anything else is not part of the request vocabulary: better to say
    // so than to answer a request that was not understood.
    if (!cell) return std::nullopt;
    // The handset lists its serving cell first; later cells are ignored.
    if (!report.servingCell) report.servingCell = std::move(cell);
  }
  return report;
}

}  // namespace kivoslp
