#include "RadioBackend.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "BusRadios.h"
#include "ReplayBackend.h"

namespace kivoradio {
namespace {

constexpr const char* kReplayVariable = "KIVO_RADIO_REPLAY";
constexpr const char* kTraceVariable = "KIVORADIOMEASUREMENTS_TRACEFILE";

}  // namespace

RadioBackend& currentBackend() {
  const char* replay = std::getenv(kReplayVariable);
  if (replay == nullptr || *replay == '\0') return BusRadios::instance();

  // One per file named, kept for the life of the process, so that a caller
  // on another thread never holds one that is gone.
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<ReplayBackend>> backends;
  std::lock_guard lock(mutex);
  auto& backend = backends[replay];
  if (!backend) backend = std::make_unique<ReplayBackend>(replay);
  return *backend;
}

void trace(const std::string& line) {
  const char* path = std::getenv(kTraceVariable);
  if (path == nullptr || *path == '\0') return;

  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%F %T", &local);
  char millisText[8];
  std::snprintf(millisText, sizeof millisText, ".%03d ", static_cast<int>(millis.count()));

  // The library is called from more than one thread; keep lines whole.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::ofstream(path, std::ios::app) << stamp << millisText << line << '\n';
}

}  // namespace kivoradio
