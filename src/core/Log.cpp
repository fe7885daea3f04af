#include "Log.h"

#include <glib.h>
#include <sys/time.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <mutex>

int Log::sLogLevel = 6;

namespace {

constexpr const char* kOff = "/dev/null";

// Taken while static data is initialised, i.e. on the process's first thread
// before main() runs; lines from any other thread carry a thread mark.
const GThread* const sMainThread = g_thread_self();

// The one trace file. The stream is opened on the first line after a
// switch and kept open; a file that cannot be opened loses its lines
// quietly and is tried again with the next one.
class TraceFile {
 public:
  void setName(const std::string& path) {
    std::lock_guard lock(m_mutex);
    if (m_stream.is_open()) m_stream.close();
    m_name = path;
    m_on.store(path != kOff, std::memory_order_relaxed);
  }

  std::string name() const {
    std::lock_guard lock(m_mutex);
    return m_name;
  }

  // Cheap enough for every message: no lock when tracing is off.
  bool on() const { return m_on.load(std::memory_order_relaxed); }

  void write(const std::string& line) {
    std::lock_guard lock(m_mutex);
    if (m_name == kOff) return;
    if (!m_stream.is_open()) {
      m_stream.clear();
      m_stream.open(m_name, std::ios::out | std::ios::app);
      if (!m_stream.is_open()) return;
    }
    m_stream << line << '\n';
    m_stream.flush();
  }

 private:
  mutable std::mutex m_mutex;
  std::string m_name = kOff;
  std::ofstream m_stream;
  std::atomic<bool> m_on{false};
};

TraceFile& traceFile() {
  // Never destroyed: threads and static destructors may still log at exit.
  static auto* file = new TraceFile;
  return *file;
}

// A stream without a buffer: everything written to it is dropped unformatted.
std::ostream& discard() {
  thread_local std::ostream stream(nullptr);
  return stream;
}

}  // namespace

Log::Log() = default;

Log::~Log() {
  if (m_buffer) traceFile().write(m_buffer->str());
}

void Log::setFileName(const std::string& path) {
  traceFile().setName(path);
}

std::string Log::fileName() {
  return traceFile().name();
}

bool Log::enabled() {
  return traceFile().on();
}

std::ostream& Log::get(int level) {
  if (!traceFile().on() || level > sLogLevel) return discard();
  m_buffer.emplace();

  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  struct tm local {};
  localtime_r(&tv.tv_sec, &local);
  char stamp[30];
  strftime(stamp, sizeof stamp, "%F %T.", &local);

  *m_buffer << stamp << std::setw(3) << std::setfill('0') << (tv.tv_usec / 1000);
  m_buffer->fill(' ');
  GThread* self = g_thread_self();
  if (self == sMainThread) {
    *m_buffer << ' ';
  } else {
    *m_buffer << " [T=" << static_cast<const void*>(self) << "] ";
  }
  return *m_buffer;
}

TraceScope::TraceScope(std::string name) : m_name(std::move(name)) {
  Log().get(5) << m_name << " <-";
}

TraceScope::~TraceScope() {
  Log().get(5) << m_name << " ->";
}
