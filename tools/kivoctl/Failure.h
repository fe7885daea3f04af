// Why a kivoctl command ended without doing its job, and with which exit
// status. Thrown from anywhere below main(), which prints the message as
// one line on standard error.
#pragma once

#include <stdexcept>
#include <string>

namespace kivoctl {

// The exit statuses, as the manual page lists them.
enum ExitStatus : int {
  kExitOk = 0,
  kExitDaemonError = 1,  // kivod (or the bus on its behalf) refused or failed
  kExitUsage = 2,        // the command line or its input file is wrong
  kExitUnreachable = 3,  // no bus, no kivod on it, or no answer in time
};

class Failure : public std::runtime_error {
 public:
  Failure(ExitStatus status, const std::string& message)
      : std::runtime_error(message), m_status(status) {}
  ExitStatus status() const { return m_status; }

 private:
  ExitStatus m_status;
};

}  // namespace kivoctl
