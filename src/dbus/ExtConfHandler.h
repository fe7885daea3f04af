// ExtConfHandler: asks the location framework for the four settings it owns
// (cell and WLAN positioning, home and free data connections) and turns its
// answers, small integer ids with 0/1 values, into keys of the store.
#pragma once

#include <string>

class ExtConfObserver;

class ExtConfHandler {
 public:
  explicit ExtConfHandler(ExtConfObserver* observer) : m_observer(observer) {}

  // Sends the framework's "request" method call for id; the answer arrives
  // later as a "settingMessage" signal.
  void requestExtConfValue(int id);

  // Applies the framework's value for id. Values other than 0 and 1 and ids
  // outside the table are ignored.
  void handleExtConfKey(int id, int value);

  // The store key of a framework id, or an empty text.
  static std::string keyForId(int id);

 private:
  ExtConfObserver* m_observer;
};
