// A small JSON writer for kivoctl's --json and --geojson output: one value
// built in order, with the separators and string escaping done here, so
// that no caller writes a quote or a comma by hand. Numbers that JSON
// cannot hold (NaN, infinities) are written as null.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kivoctl {

// text as a JSON string literal, quotes included. Invalid UTF-8 is replaced
// (JSON text must be UTF-8); control characters are escaped.
std::string jsonString(std::string_view text);

class JsonWriter {
 public:
  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  // The name of the next member of the object that is open.
  JsonWriter& key(std::string_view name);

  JsonWriter& value(std::string_view text);
  JsonWriter& value(const char* text) { return value(std::string_view(text)); }
  JsonWriter& value(double number);
  JsonWriter& value(std::int64_t number);
  JsonWriter& value(std::uint32_t number) { return value(static_cast<std::int64_t>(number)); }
  JsonWriter& value(int number) { return value(static_cast<std::int64_t>(number)); }
  JsonWriter& null();

  const std::string& text() const { return m_text; }

 private:
  // Writes the comma that goes before a value or a key, when one does.
  void separate();
  JsonWriter& raw(std::string_view token);

  std::string m_text;
  // Per open container: whether it holds something yet.
  std::vector<bool> m_filled;
  bool m_afterKey = false;
};

}  // namespace kivoctl
