// The root prefix under which every fixed absolute path of the handset is
// looked up. On a device KIVOD_ROOT is unset and paths are used as they are;
// tests, the demo and integrators point it at a directory of their own.
#pragma once

#include <string>

namespace kivo {

// The value of KIVOD_ROOT, or an empty text when it is unset or empty.
std::string rootPrefix();

// absPath ("/usr/share/kivo/lkps") under the root prefix.
std::string rootPath(const std::string& absPath);

}  // namespace kivo
