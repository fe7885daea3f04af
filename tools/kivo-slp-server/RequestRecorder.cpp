/*
 * Stores request bodies as sequentially numbered XML files in one directory. open creates the
 * directory, finds the highest number already used and starts the recorder there. Each keep writes
 * the next number to a ".part" file and renames it into place, advancing the counter only when
 * both steps succeed.
 */
#include "RequestRecorder.h"

#include <charconv>
#include <cstdio>
#include <fstream>

namespace kivoslp {
namespace fs = std::filesystem;

std::optional<RequestRecorder> RequestRecorder::open(const fs::path& dir, std::string& error) {
  std::error_code ec;
  // create_directories succeeds when dir already exists; is_directory then catches a path that
  // exists as a plain file.
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) {
    error = dir.string() + ": cannot use as record directory" +
            (ec ? ": " + ec.message() : std::string());
    return std::nullopt;
  }
  unsigned int last = 0;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string stem = entry.path().stem().string();
    unsigned int number = 0;
    // Only names like "0007.xml" count. "0007.xml.part" has the extension ".part" and "notes.xml"
    // fails the parse, so neither moves last.
    const auto [end, parse] = std::from_chars(stem.data(), stem.data() + stem.size(), number);
    if (entry.path().extension() == ".xml" && parse == std::errc() &&
        end == stem.data() + stem.size() && number > last) {
      last = number;
    }
  }
  if (ec) {
    error = dir.string() + ": cannot list: " + ec.message();
    return std::nullopt;
  }
  return RequestRecorder(dir, last);
}

std::optional<fs::path> RequestRecorder::keep(std::string_view body, std::string& error) {
  char name[32];
  // %04u pads to four digits and simply grows past 9999, as in "12345.xml".
  std::snprintf(name, sizeof name, "%04u.xml", m_last + 1);
  const fs::path target = m_dir / name;
  const fs::path temporary = m_dir / (std::string(name) + ".part");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
    if (!out.flush()) {
      error = temporary.string() + ": cannot write";
      return std::nullopt;
    }
  }
  std::error_code ec;
  fs::rename(temporary, target, ec);
  if (ec) {
    error = target.string() + ": " + ec.message();
    fs::remove(temporary, ec);
    return std::nullopt;
  }
  // A failed write or rename leaves m_last unchanged, so the next call tries the same number
  // again.
  ++m_last;
  return target;
}

}  // namespace kivoslp
