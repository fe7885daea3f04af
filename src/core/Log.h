// Log: one object per message. Make a local Log, stream the text into
// get(level), and the line is appended to the trace file when the object
// goes out of scope. Levels: 1 errors, 2 notable events, 4 exit report,
// 5 trace. "/dev/null" as the file name switches logging off at no cost.
//
// The trace file (its name and its open stream) is one process-wide object
// behind a mutex: the radio library's thread logs while the main loop may
// switch the file.
#pragma once

#include <optional>
#include <sstream>
#include <string>

class Log {
 public:
  Log();
  virtual ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // The stream for one message of level. With logging off or the level
  // above the threshold, the text is discarded without being formatted.
  std::ostream& get(int level);

  static int sLogLevel;

  // Switches the trace file; later lines are appended to path. Safe from
  // any thread.
  static void setFileName(const std::string& path);
  static std::string fileName();
  // False when the file is "/dev/null": nothing would be written.
  static bool enabled();

 private:
  // Made only for a message that is written: a stream costs more to build
  // than most trace lines are worth when tracing is off.
  std::optional<std::ostringstream> m_buffer;
};

// Writes "<name> <-" on construction and "<name> ->" on destruction, both at
// level 5: the entry/exit pair that nearly every method traces.
class TraceScope {
 public:
  explicit TraceScope(std::string name);
  ~TraceScope();
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

 private:
  std::string m_name;
};
