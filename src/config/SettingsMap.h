// A component's settings: key text to value text, ordered byte-wise.
#pragma once

#include <map>
#include <string>

using SettingsMap = std::map<std::string, std::string>;
