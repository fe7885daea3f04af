// MainLoop: the daemon's main object. Applies the command line, builds the
// components in their fixed order, hands each the collaborators it needs,
// runs the GLib main loop on the default context until quit(), and tears
// the components down again. It also owns the two timers through which
// other components hand work to the main loop's thread.
//
// It sits above every subsystem: nothing below includes it. Only the entry
// point reaches it through getRefPriv().
#pragma once

#include <glib.h>

#include <memory>
#include <string>
#include <vector>

#include "base/CHandle.h"
#include "base/ScopedSource.h"
#include "config/ConfObserver.h"
#include "config/SettingsMap.h"
#include "dbus/DBusHandler.h"
#include "request/RequestServices.h"
#include "slp/ResponseSink.h"

class ConfHandler;
class KMLLog;
class LPSInit;
class PositioningResponse;

class MainLoop : private ConfObserver,
                 private QueueScheduler,
                 private ResponseSink,
                 private DaemonControl {
 public:
  static MainLoop& getRefPriv();
  static std::vector<std::string>& getCommandLineArgs();
  static SettingsMap& getConfiguration();

  int run();
  int checkCommandLineArguments();
  int startComponents();
  int shutdownComponents();
  void quit() override;

  // Arms the request-queue timer (interval in milliseconds); a timer that
  // has not fired yet is replaced.
  int setPendingProcessQueueEvent(void* data, guint interval);

  // Arms the positioning-response timer with a copy of response; it reaches
  // the request manager at the next turn of the main loop, on the main
  // loop's thread whichever thread armed it, and never from inside the
  // gateway callback that produced it. A timer that has not fired yet is
  // replaced and its response discarded.
  int setPositioningResponseTimer(MainLoop* mainLoop, const PositioningResponse& response);

  static bool isRdModeEnabled();
  static void setLibraryTraceFiles(const std::string& path);
  // Trace-file rotation in R&D mode: the next file of the series named by
  // the seed file in the log directory, or tracing off without one.
  static void startLTTLogging();

  static void printUsage();
  static void printVersion();

  bool kmlDebugEnabled() const { return m_kmlDebugEnabled; }

  // Work handed over by the two timers.
  void processQueue();
  void handlePositioningResponse(const PositioningResponse& response);

 private:
  MainLoop();
  ~MainLoop() override;

  void setLibraryTracing(const std::string& path, bool on) override;
  void restartLogging() override { startLTTLogging(); }
  void confValueChanged(const std::string& key) override;
  void scheduleProcessQueue(unsigned int delayMs) override;
  void positioningResponse(const PositioningResponse& response) override;
  void applyStartupSettings();

  static gboolean pendingProcessQueueCallBack(gpointer data);
  static gboolean dccPositioningCallBack(gpointer data);

  GMainContext* m_mainContext = nullptr;
  kivo::CHandle<GMainLoop, g_main_loop_unref> m_mainLoop;
  std::unique_ptr<LPSInit> m_lpsInit;
  std::unique_ptr<KMLLog> m_kmlLog;
  std::unique_ptr<DBusHandler> m_dbusHandler;
  std::unique_ptr<ConfHandler> m_confHandler;
  kivo::ScopedSource m_signalSources[2];
  kivo::ScopedSource m_processQueueTimer;
  kivo::ScopedSource m_positioningTimer;
  bool m_kmlDebugEnabled = false;
};
