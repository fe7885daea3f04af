#include "Utils.h"

#include <algorithm>

bool Utils::checkCmdArgs(const std::vector<std::string>& args, const std::string& name) {
  return cmdArgIndex(args, name) >= 0;
}

int Utils::cmdArgIndex(const std::vector<std::string>& args, const std::string& name) {
  auto it = std::find(args.begin(), args.end(), name);
  return it == args.end() ? -1 : static_cast<int>(it - args.begin());
}
