// Log: one object per message. Make a local Log, stream the text into
// get(level), and the line is appended to Log::sLogFileName when the object
// goes out of scope. Levels: 1 errors, 2 notable events, 4 exit report,
// 5 trace. "/dev/null" as the file name switches logging off at no cost.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

class Log {
 public:
  Log();
  virtual ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  std::ostringstream& get(int level);

  static int sLogLevel;
  static std::string sLogFileName;

 private:
  std::ofstream m_file;
  std::ostringstream m_buffer;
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

// One trace line at level 5.
#define KIVO_TRACE(text) (Log().get(5) << text)
