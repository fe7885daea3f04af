// Helpers over the saved command line: whole-argument, case-sensitive
// matching.
#pragma once

#include <string>
#include <vector>

class Utils {
 public:
  static bool checkCmdArgs(const std::vector<std::string>& args, const std::string& name);
  // Index of the first argument equal to name, or -1.
  static int cmdArgIndex(const std::vector<std::string>& args, const std::string& name);
};
