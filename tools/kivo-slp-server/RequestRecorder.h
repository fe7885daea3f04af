// Keeps every request body as a numbered file (0001.xml, 0002.xml, ...) so
// that a test or an integrator can see exactly what the handset sent.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kivoslp {

class RequestRecorder {
 public:
  // Creates the directory if needed. Numbering continues after the highest
  // number already there, so a second run never overwrites the first.
  static std::optional<RequestRecorder> open(const std::filesystem::path& dir, std::string& error);

  // Writes the next file whole (through a temporary name, so a reader that
  // watches the directory never sees half a body). Its path, or nothing
  // with the reason in error.
  std::optional<std::filesystem::path> keep(std::string_view body, std::string& error);

 private:
  explicit RequestRecorder(std::filesystem::path dir, unsigned int last)
      : m_dir(std::move(dir)), m_last(last) {}

  std::filesystem::path m_dir;
  unsigned int m_last;
};

}  // namespace kivoslp
