// ExtConfHandler: asks the location framework for the four settings it owns
// (cell and WLAN positioning, home and free data connections) and turns its
// answers, small integer ids with 0/1 values, into keys of the store.
#pragma once

#include <dbus/dbus.h>

#include <string>

#include "config/ExtConfSource.h"

class ExtConfObserver;

class ExtConfHandler : public ExtConfSource {
 public:
  // Asks over connection and tells observer; neither is owned.
  ExtConfHandler(DBusConnection* connection, ExtConfObserver* observer)
      : m_connection(connection), m_observer(observer) {}

  // Sends the framework's "request" method call for id; the answer arrives
  // later as a "settingMessage" signal.
  void requestExtConfValue(int id) override;

  // Applies the framework's value for id. Values other than 0 and 1 and ids
  // outside the table are ignored.
  void handleExtConfKey(int id, int value);

  // The store key of a framework id, or an empty text.
  static std::string keyForId(int id);

 private:
  DBusConnection* m_connection;
  ExtConfObserver* m_observer;
};
