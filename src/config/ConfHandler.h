// ConfHandler: the daemon's one configuration store. Holds every value as
// text under its key, loads the defaults file at start-up, routes each key to
// the settings map of the component that owns its prefix ("lps" the request
// front, "slp" the gateway connector, anything else the main object) and
// tells the observers which key changed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/ConfObserver.h"
#include "config/ExtConfObserver.h"
#include "config/SettingsMap.h"
#include "kerbo_storage.h"

class ExtConfHandler;

class ConfHandler : private ExtConfObserver {
 public:
  ConfHandler();
  ~ConfHandler() override;
  ConfHandler(const ConfHandler&) = delete;
  ConfHandler& operator=(const ConfHandler&) = delete;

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

  void getKeys(SettingsMap& keys) const;
  void setTraceOn(bool on);
  void readExtConf();

  // Both throw a plain string on failure.
  void internalizeConf(const std::string& path);
  void externalizeConf(const std::string& path);

  ExtConfHandler* extConfHandler() { return m_extConfHandler.get(); }

  // The file format as externalizeConf writes it.
  static std::string formatConf(const SettingsMap& entries);

 private:
  void extConfValueChanged(const std::string& key, const std::string& value) override;

  kerbo::storage m_storage;
  bool useFileStream = false;
  std::unique_ptr<ExtConfHandler> m_extConfHandler;
  std::vector<ConfObserver*> m_observers;
};
