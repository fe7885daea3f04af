#include "core/MainLoop.h"

#include <glib-unix.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "RadioMeasurements.h"
#include "RootPath.h"
#include "config/ConfHandler.h"
#include "core/KMLLog.h"
#include "core/Log.h"
#include "core/PonvexException.h"
#include "core/TraceRotation.h"
#include "core/Utils.h"
#include "dbus/DBusHandler.h"
#include "dbus/ExtConfHandler.h"
#include "measurement/PositionData.h"
#include "request/LPSInit.h"
#include "rollback/RollbackBuffer.h"
#include "slp/PositioningResponse.h"
#include "slp/SLPGWConnector.h"
#include "sysinfo.h"

namespace {

constexpr const char* kVersion = "KIVO 3.2";
constexpr const char* kConfDir = "/usr/share/kivo/";
constexpr const char* kConfFile = "kivod.schemas";
constexpr guint kPositioningResponseDelayMs = 0;
constexpr const char* kLogDir = "/home/user/MyDocs/location_logs/";
constexpr const char* kLogOff = "/dev/null";

// What the positioning-response timer carries; freed by the source's
// destroy notification, so a replaced timer frees its copy too.
struct ResponseHandOver {
  MainLoop* mainLoop;
  PositioningResponse response;
};

// SIGTERM and SIGINT end the daemon exactly as the "Shutdown" signal does,
// so the components get their orderly shutdown.
gboolean onTerminationSignal(gpointer data) {
  static_cast<MainLoop*>(data)->quit();
  return G_SOURCE_CONTINUE;
}

// Taken while static data is initialised, on the process's first thread:
// the one that runs the main loop.
const GThread* const sMainThread = g_thread_self();

}  // namespace

MainLoop::MainLoop() = default;
MainLoop::~MainLoop() = default;

gboolean MainLoop::pendingProcessQueueCallBack(gpointer data) {
  auto* self = static_cast<MainLoop*>(data);
  // This source ends here; a run of the queue may arm the next one.
  self->m_processQueueTimer.forget();
  Log().get(5) << "CALLBACK pendingProcessQueueCallBack() <-";
  self->processQueue();
  Log().get(5) << "CALLBACK pendingProcessQueueCallBack() ->";
  return G_SOURCE_REMOVE;
}

gboolean MainLoop::dccPositioningCallBack(gpointer data) {
  auto* handOver = static_cast<ResponseHandOver*>(data);
  handOver->mainLoop->m_positioningTimer.forget();
  Log().get(5) << "CALLBACK dccPositioningCallBack() <-";
  handOver->mainLoop->handlePositioningResponse(handOver->response);
  Log().get(5) << "CALLBACK dccPositioningCallBack() ->";
  return G_SOURCE_REMOVE;
}

MainLoop& MainLoop::getRefPriv() {
  // Never destroyed: components still reach it while the process exits.
  static MainLoop* instance = new MainLoop;
  return *instance;
}

std::vector<std::string>& MainLoop::getCommandLineArgs() {
  static std::vector<std::string> args;
  return args;
}

SettingsMap& MainLoop::getConfiguration() {
  static SettingsMap map;
  return map;
}

void MainLoop::printUsage() {
  std::cout << "Usage: kivod [OPTION]..." << std::endl;
  std::cout << "-H, --help     show this help text" << std::endl;
  std::cout << "-D, --daemon   daemonize process" << std::endl;
  std::cout << "-t, --tracefile   tracefile path (default /dev/stdout)" << std::endl;
  std::cout << "-kml, --kmldebug   enable KML output to /home/user/MyDocs/location_logs/kivod.kml"
            << std::endl;
}

void MainLoop::printVersion() {
  std::printf(" \nBuilded: [%s %s] %s %s\n", __DATE__, __TIME__, kVersion, "");
  std::fflush(stdout);
}

int MainLoop::run() {
  Log().get(5) << "MainLoop::run() <-";
  if (checkCommandLineArguments() != 0) return 1;
  // Caught from here on; a signal that arrives while the components start
  // is acted on as soon as the loop runs.
  m_signalSources[0].arm(g_unix_signal_add(SIGTERM, onTerminationSignal, this));
  m_signalSources[1].arm(g_unix_signal_add(SIGINT, onTerminationSignal, this));
  startComponents();

  Log().get(5) << "MainLoop::run() g_main_context_default() -- creating default gcontext";
  m_mainContext = g_main_context_default();
  Log().get(5) << "MainLoop::run() g_main_loop_new() -- creating new gmainloop";
  m_mainLoop.reset(g_main_loop_new(m_mainContext, FALSE));
  Log().get(5) << "MainLoop::run() g_main_loop_run() -- running the gmainloop";
  g_main_loop_run(m_mainLoop.get());

  Log().get(5) << "MainLoop::run() g_main_loop_run() -- exit";
  for (kivo::ScopedSource& source : m_signalSources) source.reset();
  const bool busLost = m_dbusHandler && m_dbusHandler->busLost();
  shutdownComponents();
  m_mainLoop.reset();
  // Stopped in order, but not by request: the exit report says why and the
  // exit status lets the service manager restart the daemon.
  if (busLost) throw PonvexException(47, "error: connection to the system bus lost");
  Log().get(5) << "MainLoop::run() run() ->";
  return 0;
}

int MainLoop::checkCommandLineArguments() {
  const std::vector<std::string>& args = getCommandLineArgs();
  auto has = [&args](const char* name) { return Utils::checkCmdArgs(args, name); };

  if (has("--version")) {
    printVersion();
    return 1;
  }

  const bool sbox = has("--sbox");
  if (sbox && isRdModeEnabled()) {
    // Fake scan results follow from "fakeScanResults" when the request front
    // applies its settings.
    RadioInformationController::m_signalLoggingEnabled = true;
    Log::setFileName("/dev/stdout");
    setLibraryTraceFiles("/dev/stdout");
  }

  if (has("--daemon") || has("-D")) {
    if (daemon(0, 0) == -1) {
      Log().get(5)
          << "MainLoop::checkCommandLineArguments(return 1) prepared for daemonize failed ->";
      return 1;
    }
    Log().get(5) << "MainLoop::checkCommandLineArguments() prepared for daemonize ->";
  }

  if (has("--kmldebug") || has("-kml")) m_kmlDebugEnabled = true;

  const bool traceOption = has("--tracefile") || has("-t");
  if (traceOption && isRdModeEnabled()) {
    int index = Utils::cmdArgIndex(args, "--tracefile");
    if (index < 0) index = Utils::cmdArgIndex(args, "-t");
    if (index + 1 >= static_cast<int>(args.size())) {
      Log().get(5) << "MainLoop::checkCommandLineArguments() ERROR: Missing argument. Name for "
                      "tracefile needed!";
    } else {
      const std::string& path = args[index + 1];
      Log::setFileName(path);
      Log().get(5) << "MainLoop::prepare() Check LTT logging for debug purposes but don't use it";
      startLTTLogging();
      Log::setFileName(path);
      setLibraryTraceFiles(path);
    }
  } else if (!traceOption && !sbox && isRdModeEnabled()) {
    startLTTLogging();
  }

  if (has("--help") || has("-H")) {
    printUsage();
    Log().get(5) << "MainLoop::checkCommandLineArguments(return 1) ->";
    return 1;
  }
  Log().get(5) << "MainLoop::checkCommandLineArguments() ->";
  return 0;
}

void MainLoop::applyStartupSettings() {
  const std::string traceFile = Log::fileName();
  m_confHandler->setTraceOn(!traceFile.empty() && traceFile != "/dev/null");
  for (const auto& [key, value] : getConfiguration()) {
    if (key == "network-disabled" && value == "true") {
      Log().get(5)
          << "MainLoop::setConfigurationValue(): Kivod disabled in settings -> stopping...";
      quit();
    }
  }
}

int MainLoop::startComponents() {
  Log().get(5) << "MainLoop::startComponents() <-";
  const std::vector<std::string>& args = getCommandLineArgs();

  m_confHandler = std::make_unique<ConfHandler>();
  // Each component's keys go to its settings map; the rest are the main
  // object's.
  m_confHandler->routePrefix("lps", &LPSInit::getConfiguration());
  m_confHandler->routePrefix("slp", &SLPGWConnector::getConfiguration());
  m_confHandler->setDefaultRoute(&getConfiguration());
  m_confHandler->addObserver(this);
  applyStartupSettings();

  try {
    m_confHandler->internalizeConf(kivo::rootPath(std::string(kConfDir) + kConfFile));
  } catch (const std::string& text) {
    Log().get(1) << "MainLoop::run(): ConfHandler exception '" << text << "'";
    shutdownComponents();
    throw;
  }

  if (Utils::checkCmdArgs(args, "--sbox")) LPSInit::getConfiguration()["fakeScanResults"] = "true";
  if (Utils::checkCmdArgs(args, "--disable-rollback")) {
    LPSInit::getConfiguration()["lps/disable_rollback"] = "1";
  }

  try {
    m_dbusHandler = std::make_unique<DBusHandler>(static_cast<DaemonControl*>(this));
  } catch (const PonvexException& e) {
    Log().get(5) << "MainLoop::startComponents() DBusHandler throws: " << e.getMessage() << " ->";
    shutdownComponents();
    throw;
  }

  // The name is ours, so no other instance is saving: a temporary file beside
  // a saved one is what a save cut short by a crash or a kill left behind.
  Utils::removeInterruptedWrites(PositionData::lastKnownPositionsFile());
  Utils::removeInterruptedWrites(RollbackBuffer::cacheFile());

  auto extConf = std::make_unique<ExtConfHandler>(m_dbusHandler->connection(),
                                                  m_confHandler->extConfObserver());
  m_dbusHandler->setExtConfHandler(extConf.get());
  m_dbusHandler->setConfHandler(m_confHandler.get());
  m_confHandler->setExtConfSource(std::move(extConf));
  m_confHandler->readExtConf();

  PositionData::setKeyFunction(&LPSInit::getCipherKey);
  const RequestServices services{m_dbusHandler.get(), static_cast<QueueScheduler*>(this),
                                 static_cast<ResponseSink*>(this)};
  m_lpsInit = std::make_unique<LPSInit>(services, m_dbusHandler.get(), m_confHandler.get());
  m_dbusHandler->setRequestFront(m_lpsInit.get());

  m_kmlLog = std::make_unique<KMLLog>();
  m_kmlLog->setEnabled(m_kmlDebugEnabled);
  m_dbusHandler->setKmlLog(m_kmlLog.get());

  Log().get(5) << "MainLoop::startComponents() ->";
  return 0;
}

int MainLoop::shutdownComponents() {
  Log().get(5) << "MainLoop::shutdownComponents() <-";
  if (m_dbusHandler) m_dbusHandler->setKmlLog(nullptr);
  m_kmlLog.reset();
  if (m_dbusHandler) m_dbusHandler->setRequestFront(nullptr);
  m_lpsInit.reset();
  // No request can add a last known position any more: keep them for the
  // next start.
  if (PositionData* store = PositionData::instanceIfCreated()) {
    store->saveLastKnownPositionsFromFile();
  }
  if (m_dbusHandler) {
    m_dbusHandler->setExtConfHandler(nullptr);
    m_dbusHandler->setConfHandler(nullptr);
  }
  m_dbusHandler.reset();
  if (m_confHandler) {
    m_confHandler->removeObserver(this);
    m_confHandler.reset();
  }
  Log().get(5) << "MainLoop::shutdownComponents() ->";
  return 0;
}

void MainLoop::quit() {
  TraceScope trace("MainLoop::quit()");
  if (m_mainLoop) g_main_loop_quit(m_mainLoop.get());
}

void MainLoop::confValueChanged(const std::string& key) {
  Log().get(5) << "[OBSERVER] MainLoop::confValueChanged() Key: " << key << " <-";
  if (key != "kivo_enabled") {
    Log().get(5) << "[OBSERVER] MainLoop::confValueChanged() No actions for this key";
  }
  Log().get(5) << "[OBSERVER] MainLoop::confValueChanged() ->";
}

void MainLoop::scheduleProcessQueue(unsigned int delayMs) {
  setPendingProcessQueueEvent(this, delayMs);
}

void MainLoop::positioningResponse(const PositioningResponse& response) {
  setPositioningResponseTimer(this, response);
}

int MainLoop::setPendingProcessQueueEvent(void* data, guint interval) {
  if (m_processQueueTimer) {
    Log().get(5) << "MainLoop::setPendingProcessQueueEvent()  Timer exists, removing timer source";
    m_processQueueTimer.reset();
  }
  m_processQueueTimer.arm(
      g_timeout_add_full(G_PRIORITY_DEFAULT, interval, pendingProcessQueueCallBack, data, nullptr));
  Log().get(5) << "MainLoop::setPendingProcessQueueEvent() g_timeout_add_full()="
               << m_processQueueTimer.id()
               << " -- timer for pendingProcessQueueCallBack created, timeout: " << interval
               << " ms";
  return 0;
}

int MainLoop::setPositioningResponseTimer(MainLoop* mainLoop, const PositioningResponse& response) {
  if (m_positioningTimer) {
    Log().get(5) << "MainLoop::setPositioningResponseTimer()  Removing existing timer source";
    m_positioningTimer.reset();
  }
  auto* handOver = new ResponseHandOver{mainLoop, response};
  // 0 ms: the main loop's next turn already takes the response out of the
  // gateway's callback; any wait beyond it only delays every server answer.
  m_positioningTimer.arm(g_timeout_add_full(
      G_PRIORITY_DEFAULT, kPositioningResponseDelayMs, dccPositioningCallBack, handOver,
      [](gpointer data) { delete static_cast<ResponseHandOver*>(data); }));
  Log().get(5) << "MainLoop::setPositioningResponseTimer() g_timeout_add_full()="
               << m_positioningTimer.id() << " -- timer for dccPositioningCallBack created";
  return 0;
}

void MainLoop::handlePositioningResponse(const PositioningResponse& response) {
  if (m_lpsInit) m_lpsInit->getRequestManager().handlePositioningResponse(&response);
}

void MainLoop::processQueue() {
  if (m_lpsInit) m_lpsInit->getRequestManager().processQueue();
}

bool MainLoop::isRdModeEnabled() {
  kivo::CHandle<system_config, sysinfo_finish> config;
  if (sysinfo_init(kivo::outParam(config)) != 0) return false;
  kivo::CHandle<unsigned char, std::free> value;
  unsigned long length = 0;
  // The handle takes the value once the call's statement has ended.
  const int result =
      sysinfo_get_value(config.get(), "/device/rd-mode", kivo::outParam(value), &length);
  return result == 0 && value != nullptr && length >= 7 &&
         std::memcmp(value.get(), "enabled", 7) == 0;
}

namespace {

// The environment has no lock of its own: with every change made on the
// main thread, no two changes ever race.
bool mayChangeEnvironment(const char* caller) {
  if (g_thread_self() == sMainThread) return true;
  Log().get(1) << caller
               << " ERROR: not on the main thread, trace files of the libraries "
                  "unchanged";
  return false;
}

}  // namespace

void MainLoop::setLibraryTraceFiles(const std::string& path) {
  if (!isRdModeEnabled() || !mayChangeEnvironment("MainLoop::setLibraryTraceFiles()")) return;
  // One entry per name, replaced in place. setenv never frees a value it
  // replaced, so a library still holding an old getenv() result reads valid
  // text.
  for (const char* name :
       {"SLPGWAPI_TRACEFILE", "KIVOAPI_TRACEFILE", "KIVORADIOMEASUREMENTS_TRACEFILE"}) {
    setenv(name, path.c_str(), 1);
  }
}

void MainLoop::setLibraryTracing(const std::string& path, bool on) {
  // One entry for the name, replaced in place, as in setLibraryTraceFiles.
  if (!mayChangeEnvironment("MainLoop::setLibraryTracing()")) return;
  setenv("SLPGWAPI_TRACEFILE", path.c_str(), 1);
  RadioInformationController::m_signalLoggingEnabled = on;
}

void MainLoop::startLTTLogging() {
  Log().get(5) << "MainLoop::startLTTLogging() <-";
  if (!isRdModeEnabled()) return;
  const TraceRotation::Pick pick = TraceRotation(kivo::rootPath(kLogDir)).pick(Log::fileName());
  if (pick.kind == TraceRotation::Pick::Kind::kOngoing) return;

  std::string error;
  if (pick.kind == TraceRotation::Pick::Kind::kNewFile &&
      TraceRotation::createTraceFile(pick.path, error)) {
    Log::setFileName(pick.path);
    setLibraryTraceFiles(pick.path);
    Log().get(5) << "MainLoop::startLTTLogging() Logging started to file: " << pick.path;
  } else {
    if (pick.kind == TraceRotation::Pick::Kind::kNewFile) {
      Log().get(1) << "MainLoop::startLTTLogging() ERROR: can't create " << pick.path << ": "
                   << error << " -> stop logging";
    }
    Log::setFileName(kLogOff);
    setLibraryTraceFiles(kLogOff);
  }
  Log().get(5) << "MainLoop::startLTTLogging() ->";
}
