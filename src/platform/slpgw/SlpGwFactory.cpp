#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <string>

#include "SlpGw.h"

// The HTTP gateway's module exports this one function.
extern "C" {
using CreateGateway = SlpGw* (*)();
}

namespace {

// Where the module is looked for: KIVOD_SLPGW_MODULE when set, beside the
// running program (a build tree), then in the installed library directory
// relative to the program (/usr/sbin/../lib/kivo).
std::string findModule() {
  if (const char* path = std::getenv("KIVOD_SLPGW_MODULE"); path != nullptr && *path != '\0') {
    return path;
  }
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return KIVO_SLPGW_MODULE_NAME;
  std::string directory(self, static_cast<std::size_t>(length));
  directory.resize(directory.rfind('/') + 1);
  const std::string beside = directory + KIVO_SLPGW_MODULE_NAME;
  if (access(beside.c_str(), R_OK) == 0) return beside;
  return directory + KIVO_SLPGW_MODULE_DIR + "/" + KIVO_SLPGW_MODULE_NAME;
}

// Loaded by the first call that finds it and never unloaded: gateways made
// by it may live until exit. A module that could not be loaded is looked
// for again next time.
CreateGateway httpGatewayMaker() {
  static std::mutex mutex;
  static CreateGateway maker = nullptr;
  std::lock_guard lock(mutex);
  if (maker == nullptr) {
    if (void* module = dlopen(findModule().c_str(), RTLD_NOW | RTLD_LOCAL)) {
      maker = reinterpret_cast<CreateGateway>(dlsym(module, "kivo_slpgw_create_http"));
    }
  }
  return maker;
}

}  // namespace

SlpGw* SlpGwFactory::createSlpGw(int kind) {
  if (kind != 1) return nullptr;
  const CreateGateway make = httpGatewayMaker();
  return make != nullptr ? make() : nullptr;
}
