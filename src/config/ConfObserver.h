// Told by the configuration store that a key changed; the new value is read
// from the observer's own settings map or from the store.
#pragma once

#include <string>

class ConfObserver {
 public:
  virtual ~ConfObserver() = default;
  virtual void confValueChanged(const std::string& key) = 0;
};
