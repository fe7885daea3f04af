#include "Log.h"

#include <glib.h>
#include <sys/time.h>

#include <ctime>
#include <iomanip>

int Log::sLogLevel = 6;
std::string Log::sLogFileName = "/dev/null";

namespace {
// Taken while static data is initialised, i.e. on the process's first thread
// before main() runs; lines from any other thread carry a thread mark.
const GThread* const sMainThread = g_thread_self();
}  // namespace

Log::Log() = default;

namespace {
// A stream without a buffer: everything written to it is dropped unformatted.
std::ostream& discard() {
  thread_local std::ostream stream(nullptr);
  return stream;
}
}  // namespace

Log::~Log() {
  if (sLogFileName != "/dev/null" && m_file && m_file->is_open()) {
    *m_file << m_buffer->str() << '\n';
    m_file->flush();
    m_file->close();
  }
}

std::ostream& Log::get(int level) {
  if (sLogFileName == "/dev/null" || level > sLogLevel) return discard();

  m_file.emplace(sLogFileName, std::ios::out | std::ios::app);
  if (!m_file->is_open()) return discard();
  m_buffer.emplace();

  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  struct tm local {};
  localtime_r(&tv.tv_sec, &local);
  char stamp[30];
  strftime(stamp, sizeof stamp, "%F %T.", &local);

  std::ostringstream prefix;
  prefix << stamp << std::setw(3) << std::setfill('0') << (tv.tv_usec / 1000);
  GThread* self = g_thread_self();
  if (self == sMainThread) {
    prefix << ' ';
  } else {
    prefix << " [T=" << static_cast<const void*>(self) << "] ";
  }
  *m_buffer << prefix.str();
  return *m_buffer;
}

TraceScope::TraceScope(std::string name) : m_name(std::move(name)) {
  Log().get(5) << m_name << " <-";
}

TraceScope::~TraceScope() {
  Log().get(5) << m_name << " ->";
}
