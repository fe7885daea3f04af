// The defaults and settings file, read as the daemon reads it at start-up:
// ConfHandler::internalizeConf on a file, then every key it stored read
// back as text and as the numbers its readers ask for.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "config/ConfHandler.h"
#include "config/ConfObserver.h"

namespace {

// The keys one file stored, in order.
class KeysRead : public ConfObserver {
 public:
  void confValueChanged(const std::string& key) override { keys.push_back(key); }
  std::vector<std::string> keys;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ConfHandler* const conf = new ConfHandler;
  const std::string path = kivofuzz::writeUnderRoot(
      "/usr/share/kivo/kivod.schemas", std::string_view(reinterpret_cast<const char*>(data), size));

  KeysRead read;
  conf->addObserver(&read);
  try {
    conf->internalizeConf(path);
  } catch (const std::string&) {
    // A refused file: what it stored before the fault stays, as at start-up.
  }
  conf->removeObserver(&read);

  for (const std::string& key : read.keys) {
    // Throws, and so crashes, for a key that was announced but not stored.
    ConfHandler::getValue(key);
    ConfHandler::getIntValue(key, -1);
    ConfHandler::getFloatValue(key, -1.0f);
    ConfHandler::holdsNonNumber(key);
  }
  return 0;
}
