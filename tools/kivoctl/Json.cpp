/*
 * Produces JSON text by appending each token to one string in the order the calls arrive. m_filled
 * is a stack with one entry per open object or array, recording whether it holds anything yet, and
 * m_afterKey keeps a comma from coming between a key and its value. The writer does not check the
 * structure: begin and end calls must pair up, and each key must be followed by exactly one value.
 */
#include "Json.h"

#include <glib.h>

#include <charconv>
#include <cmath>

#include "base/CHandle.h"

namespace kivoctl {

std::string jsonString(std::string_view text) {
  std::string valid(text);
  // Invalid UTF-8 is rebuilt by g_utf8_make_valid, which puts U+FFFD in place of the bad bytes.
  if (!g_utf8_validate(valid.data(), static_cast<gssize>(valid.size()), nullptr)) {
    kivo::CHandle<gchar, g_free> fixed(
        g_utf8_make_valid(valid.data(), static_cast<gssize>(valid.size())));
    valid = fixed.get();
  }
  std::string out;
  out.reserve(valid.size() + 2);
  out += '"';
  for (const char c : valid) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[(c >> 4) & 0xF];
          out += kHex[c & 0xF];
        } else {
          // Bytes of multi-byte characters pass as they are: the text is
          // valid UTF-8 by now.
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// beginObject, key("a"), value(1), key("b"): the open object's flag is false at "a", so no comma
// is written and the flag is set; value(1) only clears m_afterKey; at "b" the flag is true, so a
// comma comes first, giving {"a":1,"b". At the top level the stack is empty and no comma is
// written.
void JsonWriter::separate() {
  if (m_afterKey) {
    m_afterKey = false;
    return;
  }
  if (!m_filled.empty()) {
    if (m_filled.back()) m_text += ',';
    m_filled.back() = true;
  }
}

JsonWriter& JsonWriter::raw(std::string_view token) {
  separate();
  m_text += token;
  return *this;
}

JsonWriter& JsonWriter::beginObject() {
  raw("{");
  m_filled.push_back(false);
  return *this;
}

// No separate() call here: a closing bracket never takes a comma. Each end call must match an open
// container.
JsonWriter& JsonWriter::endObject() {
  m_filled.pop_back();
  m_text += '}';
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  raw("[");
  m_filled.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  m_filled.pop_back();
  m_text += ']';
  return *this;
}

// The key is separated like a value; the colon and m_afterKey then let the following value attach
// without a comma.
JsonWriter& JsonWriter::key(std::string_view name) {
  raw(jsonString(name));
  m_text += ':';
  m_afterKey = true;
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view text) {
  return raw(jsonString(text));
}

JsonWriter& JsonWriter::value(double number) {
  if (!std::isfinite(number)) return null();
  // The shortest text that reads back as the same double.
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
  return raw(std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)));
}

JsonWriter& JsonWriter::value(std::int64_t number) {
  return raw(std::to_string(number));
}

JsonWriter& JsonWriter::null() {
  return raw("null");
}

}  // namespace kivoctl
