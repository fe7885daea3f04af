// What the fuzz targets share: a check that turns a broken promise of the
// code under test into a crash libFuzzer keeps, a watch on libxml2's
// printing, and a scratch root for the targets that read their input from
// a file, as the daemon does.
#pragma once

#include <libxml/xmlerror.h>
#include <stdlib.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace kivofuzz {

// Aborts with what was promised and the text that broke it: libFuzzer
// keeps the input as a crash.
inline void expect(bool condition, const char* promise, std::string_view detail = {}) {
  if (condition) return;
  std::fprintf(stderr, "kivo fuzz: %s\n%.*s\n", promise, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// The daemon leaves libxml2's handler of last resort as it is, and that one
// prints on stderr: a message that reaches it breaks the promise that
// hostile text is read without a word on stderr. Set before any target
// runs; libxml2 keeps a handler that is not its default.
inline void failOnLibxmlPrint(void*, const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  std::fprintf(stderr, "kivo fuzz: libxml2 printed on stderr: ");
  std::vfprintf(stderr, format, arguments);
  va_end(arguments);
  std::abort();
}
inline const bool kLibxmlPrintingWatched = [] {
  xmlSetGenericErrorFunc(nullptr, failOnLibxmlPrint);
  return true;
}();

// A directory of its own for this process, removed at a normal exit, set
// as KIVOD_ROOT so that the daemon's fixed paths land in it. On tmpfs when
// there is one: the daemon flushes the files it writes to disk.
inline const std::string& scratchRoot() {
  // Never destroyed: the exit handler below still needs it.
  static const std::string& root = *new std::string([] {
    std::error_code error;
    const bool shm = std::filesystem::is_directory("/dev/shm", error);
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(shm ? "/dev/shm" : (tmp != nullptr && *tmp != '\0' ? tmp : "/tmp")) +
        "/kivo-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("kivo fuzz: mkdtemp");
      std::abort();
    }
    setenv("KIVOD_ROOT", pattern.c_str(), 1);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratchRoot(), ignored);
    });
    return pattern;
  }());
  return root;
}

// Replaces the file at the absolute path under the scratch root with bytes,
// creating its directory; returns the full path.
inline std::string writeUnderRoot(const std::string& absPath, std::string_view bytes) {
  const std::filesystem::path path = scratchRoot() + absPath;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  expect(static_cast<bool>(out), "the input could be written to the scratch root", path.native());
  return path;
}

}  // namespace kivofuzz
