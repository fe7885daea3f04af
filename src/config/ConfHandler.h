// ConfHandler: the daemon's one configuration store. Holds every value as
// text under its key, loads the defaults file at start-up, copies each key
// into the settings map registered for its prefix (the text before the first
// "/"; the default map for a key without "/" and for any prefix not
// registered) and tells the observers which
// key changed. Whoever builds the store registers the maps, so the store
// names no component.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/ConfObserver.h"
#include "config/ExtConfObserver.h"
#include "config/ExtConfSource.h"
#include "config/SettingsMap.h"
#include "kerbo_storage.h"

class ConfHandler : private ExtConfObserver {
 public:
  ConfHandler();
  ~ConfHandler() override;
  ConfHandler(const ConfHandler&) = delete;
  ConfHandler& operator=(const ConfHandler&) = delete;

  // Keys with prefix go to map from now on; neither pointer is owned.
  void routePrefix(const std::string& prefix, SettingsMap* map);
  // Keys of every prefix not routed go to map.
  void setDefaultRoute(SettingsMap* map);

  void addObserver(ConfObserver* observer);
  void removeObserver(ConfObserver* observer);

  void addKey(const std::string& key, const std::string& value);
  void updateConfKey(const std::string& key, const std::string& value);

  // Throws the plain string "Key [key] not found from the configuration".
  static std::string getValue(const std::string& key);
  // The leading number of the value; the default when the key is missing or
  // its value does not begin with a number.
  static int getIntValue(const std::string& key, int defaultValue);
  static float getFloatValue(const std::string& key, float defaultValue);
  // True when key is stored with text that starts with no number, so that
  // the getters above answer their default: readers say so in their trace.
  static bool holdsNonNumber(const std::string& key);

  void getKeys(SettingsMap& keys) const;
  void setTraceOn(bool on);
  void readExtConf();

  // Both throw a plain string on failure.
  void internalizeConf(const std::string& path);
  void externalizeConf(const std::string& path);

  // The framework's settings are asked through source, which the store
  // owns from now on; its answers go to extConfObserver().
  void setExtConfSource(std::unique_ptr<ExtConfSource> source);
  ExtConfObserver* extConfObserver() { return this; }

  // The file format as externalizeConf writes it.
  static std::string formatConf(const SettingsMap& entries);

 private:
  void extConfValueChanged(const std::string& key, const std::string& value) override;

  kerbo::storage m_storage;
  bool useFileStream = false;
  std::unique_ptr<ExtConfSource> m_extConfSource;
  std::vector<ConfObserver*> m_observers;
  std::map<std::string, SettingsMap*> m_routes;
  SettingsMap* m_defaultRoute = nullptr;
};
