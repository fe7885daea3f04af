// TraceRotation: the numbered series of trace files that a tester switches
// on for an R&D device by placing the seed file "kivo_tracefile" in the log
// directory. The seed's first line, such as "abc0001", names the series
// ("abc", the seed less its last 4 characters) and its first file
// (kivo_abc0001.log); each later pick names the file one above the highest
// index found in the directory (kivo_abc0002.log, ...). Nothing is kept
// between picks: the directory is the whole state.
//
// The log directory belongs to the user, who may put anything there: the
// seed is never read through a symbolic link, a seed that would lead out of
// the directory is refused, and createTraceFile never writes through a link.
#pragma once

#include <string>

class TraceRotation {
 public:
  struct Pick {
    enum class Kind {
      kOff,      // no usable seed: trace logging goes off
      kOngoing,  // the trace file in use is one of the series: nothing changes
      kNewFile,  // log to path
    };
    Kind kind;
    std::string path;
  };

  // logDir: the log directory, ending in "/".
  explicit TraceRotation(std::string logDir);

  // Reads the seed and lists the directory; the steps are traced under
  // MainLoop::startLTTLogging(), which this serves. currentLogFile is the
  // trace file in use; it counts as one of the series when it equals an
  // entry's name after its first 9 characters are dropped, which no path
  // in the log directory ever does: in practice every pick starts a new file.
  Pick pick(const std::string& currentLogFile) const;

  // Makes path ready for the trace to append to: created with mode 0600,
  // never through a symbolic link, and only ever a plain file with no other
  // name. False, with the reason in error, when it is anything else.
  static bool createTraceFile(const std::string& path, std::string& error);

 private:
  std::string m_logDir;
};
