// Log: one object per message. Make a local Log, stream the text into
// get(level), and the line is appended to Log::sLogFileName when the object
// goes out of scope. Levels: 1 errors, 2 notable events, 4 exit report,
// 5 trace. "/dev/null" as the file name switches logging off at no cost.
#pragma once

#include <fstream>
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
  static std::string sLogFileName;

 private:
  // Made only for a message that is written: a stream costs more to build
  // than most trace lines are worth when tracing is off.
  std::optional<std::ofstream> m_file;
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
