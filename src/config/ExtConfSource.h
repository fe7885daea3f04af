// How the store asks the location framework for the settings the framework
// owns: one request per framework id. The answers come back later through
// ExtConfObserver.
#pragma once

class ExtConfSource {
 public:
  virtual ~ExtConfSource() = default;
  virtual void requestExtConfValue(int id) = 0;
};
