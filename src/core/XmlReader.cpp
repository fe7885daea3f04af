#include "core/XmlReader.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <climits>
#include <mutex>

namespace {

// Enough to tell what went wrong; a hostile document cannot grow it further.
constexpr std::size_t kMaxErrorText = 1024;

void appendError(std::string* sink, const xmlError* error) {
  if (sink == nullptr || error == nullptr || sink->size() >= kMaxErrorText) return;
  std::string message = error->message != nullptr ? error->message : "unknown error";
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  // One trace line per failure.
  std::replace(message.begin(), message.end(), '\n', ' ');
  if (!sink->empty()) sink->append("; ");
  sink->append("line ").append(std::to_string(error->line)).append(": ").append(message);
  if (sink->size() > kMaxErrorText) sink->resize(kMaxErrorText);
}

}  // namespace

namespace kivo::xml {

bool declaresDtd(std::string_view document) {
  return document.find("<!DOCTYPE") != std::string_view::npos;
}

bool openReader(XmlReaderPtr& reader, std::string_view document, std::string* errors) {
  // The parser's global state must be set up once before threads use it.
  static std::once_flag initialised;
  std::call_once(initialised, [] { xmlInitParser(); });

  if (document.size() > static_cast<std::size_t>(INT_MAX) || declaresDtd(document)) return false;
  const int size = static_cast<int>(document.size());
  // Nothing is fetched, and no option asks for a DTD or for entity
  // substitution.
  if (reader) {
    if (xmlReaderNewMemory(reader.get(), document.data(), size, nullptr, nullptr,
                           XML_PARSE_NONET) != 0) {
      return false;
    }
  } else {
    reader.reset(xmlReaderForMemory(document.data(), size, nullptr, nullptr, XML_PARSE_NONET));
    if (!reader) return false;
  }
  // The error type is const-qualified from libxml2 2.12 on; auto takes either.
  xmlTextReaderSetStructuredErrorHandler(
      reader.get(),
      [](void* sink, auto error) { appendError(static_cast<std::string*>(sink), error); }, errors);
  return true;
}

}  // namespace kivo::xml
