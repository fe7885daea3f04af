#include "RootPath.h"

#include <cstdlib>

namespace kivo {

std::string rootPrefix() {
  const char* root = std::getenv("KIVOD_ROOT");
  if (root == nullptr) return {};
  std::string prefix(root);
  // "/tmp/r/" and "/tmp/r" name the same root; avoid a doubled slash.
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  if (prefix == "/") return {};
  return prefix;
}

std::string rootPath(const std::string& absPath) {
  return rootPrefix() + absPath;
}

}  // namespace kivo
