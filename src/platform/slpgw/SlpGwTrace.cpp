/*
 * Writes one trace line when a trace object is destroyed, so the line holds everything streamed
 * into it before.
 */
#include "SlpGwTrace.h"

#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>

namespace slpgw {

SlpGwTrace::~SlpGwTrace() {
  const char* path = std::getenv("SLPGWAPI_TRACEFILE");
  if (path == nullptr || *path == '\0') return;
  timeval now{};
  gettimeofday(&now, nullptr);
  std::tm local{};
  localtime_r(&now.tv_sec, &local);
  char stamp[32];
  const std::size_t used = std::strftime(stamp, sizeof stamp, "%F %T", &local);
  // Milliseconds are appended after the "%F %T" stamp; for example, 123456 microseconds adds
  // ".123".
  std::snprintf(stamp + used, sizeof stamp - used, ".%03ld", static_cast<long>(now.tv_usec / 1000));
  std::ofstream(path, std::ios::app) << stamp << " SLPGW " << m_text.str() << '\n';
}

}  // namespace slpgw
