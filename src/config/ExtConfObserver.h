// Told by the external-configuration reader that the location framework
// sent a value for one of its keys.
#pragma once

#include <string>

class ExtConfObserver {
 public:
  virtual ~ExtConfObserver() = default;
  virtual void extConfValueChanged(const std::string& key, const std::string& value) = 0;
};
