/*
 * Implements the C system-information interface for one key. sysinfo_get_value answers only the
 * R&D mode key, from the flag file under the root path. The handle from sysinfo_init carries no
 * state; sysinfo_finish deletes it.
 */
#include "sysinfo.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "RootPath.h"

struct system_config {
  int unused = 0;
};

namespace {
constexpr const char* kRdModeKey = "/device/rd-mode";
constexpr const char* kRdModeFile = "/etc/kivo/rd-mode";
// The flag is a short word; never read more than this from the file.
constexpr std::size_t kMaxValue = 256;
}  // namespace

extern "C" {

int sysinfo_init(struct system_config** config) {
  if (config == nullptr) return -1;
  *config = new system_config;
  return 0;
}

int sysinfo_get_value(struct system_config* config, const char* key, unsigned char** value,
                      unsigned long* length) {
  if (config == nullptr || key == nullptr || value == nullptr || length == nullptr) return -1;
  *value = nullptr;
  *length = 0;
  // Any other key fails with -1, leaving value null and length 0.
  if (std::strcmp(key, kRdModeKey) != 0) return -1;

  std::ifstream in(kivo::rootPath(kRdModeFile), std::ios::binary);
  if (!in) return -1;
  // At most kMaxValue bytes are read, and gcount trims the buffer to what the file held, so an
  // empty file gives length 0.
  std::string text(kMaxValue, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));

  auto* buffer = static_cast<unsigned char*>(std::malloc(text.size() + 1));
  if (buffer == nullptr) return -1;
  std::memcpy(buffer, text.data(), text.size());
  // The added zero byte is not counted in length.
  buffer[text.size()] = 0;
  *value = buffer;
  *length = text.size();
  return 0;
}

void sysinfo_finish(struct system_config* config) {
  delete config;
}
}
