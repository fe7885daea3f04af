// MainLoop: the daemon's main object. Applies the command line, builds the
// components in their fixed order, runs the GLib main loop on the default
// context until quit(), and tears the components down again. It also owns
// the two timers through which other components hand work to the main
// loop's thread.
#pragma once

#include <glib.h>

#include <memory>
#include <string>
#include <vector>

#include "config/ConfObserver.h"
#include "config/SettingsMap.h"

class ConfHandler;
class DBusHandler;
class LPSInit;
class PositioningResponse;

class MainLoop : private ConfObserver {
 public:
  static MainLoop& getRefPriv();
  static std::vector<std::string>& getCommandLineArgs();
  static SettingsMap& getConfiguration();

  int run();
  int checkCommandLineArguments();
  int startComponents();
  int shutdownComponents();
  void quit();

  // Arms the request-queue timer (interval in milliseconds); a timer that
  // has not fired yet is replaced.
  int setPendingProcessQueueEvent(void* data, guint interval);

  // Arms the positioning-response timer with a copy of response; it reaches
  // the request manager 50 ms later on the main loop's thread, whichever
  // thread armed it. A timer that has not fired yet is replaced and its
  // response discarded.
  int setPositioningResponseTimer(MainLoop* mainLoop, const PositioningResponse& response);

  ConfHandler* getConfHandler() const { return m_confHandler.get(); }
  DBusHandler* getDBusHandler() const { return m_dbusHandler.get(); }
  LPSInit* getLPSInit() const { return m_lpsInit.get(); }

  static bool isRdModeEnabled();
  static void setLibraryTraceFiles(const std::string& path);
  // Trace-file rotation in R&D mode; comes with the diagnostics work.
  static void startLTTLogging();

  static void printUsage();
  static void printVersion();

  static guint processQueueTimerSourceId;
  static guint positioningTimerSourceId;
  static bool argKMLDebugEnabled;

  // Work handed over by the two timers.
  void processQueue();
  void handlePositioningResponse(const PositioningResponse& response);

 private:
  MainLoop();
  ~MainLoop() override;

  void confValueChanged(const std::string& key) override;
  void applyStartupSettings();

  GMainContext* m_mainContext = nullptr;
  GMainLoop* m_mainLoop = nullptr;
  std::unique_ptr<LPSInit> m_lpsInit;
  std::unique_ptr<DBusHandler> m_dbusHandler;
  std::unique_ptr<ConfHandler> m_confHandler;
  guint m_signalSources[2] = {0, 0};
};
