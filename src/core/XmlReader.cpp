#include "core/XmlReader.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

// Enough to tell what went wrong; a hostile document cannot grow it further.
constexpr std::size_t kMaxErrorText = 1024;

// Appends one message as one piece of the sink's single trace line.
void appendMessage(std::string* sink, const std::string& where, std::string message) {
  if (sink == nullptr || sink->size() >= kMaxErrorText) return;
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  std::replace(message.begin(), message.end(), '\n', ' ');
  if (!sink->empty()) sink->append("; ");
  sink->append(where).append(message);
  if (sink->size() > kMaxErrorText) sink->resize(kMaxErrorText);
}

void appendError(std::string* sink, const xmlError* error) {
  if (error == nullptr) return;
  appendMessage(sink, "line " + std::to_string(error->line) + ": ",
                error->message != nullptr ? error->message : "unknown error");
}

// libxml2's handler of last resort, which some of its code calls directly.
void appendGenericError(void* sink, const char* format, ...) {
  char text[256];
  std::va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  appendMessage(static_cast<std::string*>(sink), "", text);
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

QuietErrors::QuietErrors(std::string* errors)
    : XmlErrorHandlers(
          errors,
          [](void* sink, auto error) { appendError(static_cast<std::string*>(sink), error); },
          appendGenericError) {}

}  // namespace kivo::xml
