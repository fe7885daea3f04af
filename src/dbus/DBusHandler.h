// DBusHandler: the daemon's only door to the system bus. Owns the bus
// connection, the name "com.zarel.location.kivod", the match rules of the
// signals the daemon obeys, and the one filter through which every incoming
// message is dispatched by kind, interface and member (no object path is
// registered, so any path reaches the same handlers).
#pragma once

#include <dbus/dbus.h>

#include <map>
#include <memory>
#include <string>

#include "request/RequestObserver.h"
#include "request/RequestServices.h"

class ConfHandler;
class ExtConfHandler;
class KMLLog;
class LPSInit;
class PositioningRequest;

// What the handler asks of whoever runs the daemon: to stop in order, and
// to point the closed libraries' tracing where the daemon's trace goes.
class DaemonControl {
 public:
  virtual ~DaemonControl() = default;
  virtual void quit() = 0;
  // The gateway library's trace file becomes path, and the radio library
  // logs its signals when on. Called on the main loop's thread.
  virtual void setLibraryTracing(const std::string& path, bool on) = 0;
  // Starts the next trace file of the series (R&D mode only).
  virtual void restartLogging() = 0;
};

class DBusHandler : public RequestObserver, public RadioStateSource {
 public:
  // Connects, claims the name and installs the filter; throws
  // PonvexException(47) when any of it fails. daemon is not owned.
  explicit DBusHandler(DaemonControl* daemon);
  ~DBusHandler() override;
  DBusHandler(const DBusHandler&) = delete;
  DBusHandler& operator=(const DBusHandler&) = delete;

  DBusConnection* connection() const { return m_connection; }

  // Where the handlers send what they receive; set once the components
  // exist, never owned. Until then requests and settings are dropped.
  void setRequestFront(LPSInit* front) { m_front = front; }
  void setExtConfHandler(ExtConfHandler* handler) { m_extConf = handler; }
  void setConfHandler(ConfHandler* conf) { m_conf = conf; }
  // The KML track that answered positions go to while it is enabled; never
  // owned. Without one no placemark is written.
  void setKmlLog(KMLLog* kml) { m_kml = kml; }

  // The filter; userData is the handler.
  static DBusHandlerResult handleDbusMessages(DBusConnection* connection, DBusMessage* message,
                                              void* userData);

  // Asks the mode-control service whether the radios are on; blocks for at
  // most 3 s. Throws PonvexException(47) when there is no usable answer.
  bool isRadiosEnabled() override;

  // Sends the reply of a finished request: its position or measurements, or
  // an error with the request's code and description.
  void requestHandled(PositioningRequest* request) override;
  // Asks the bus whether uniqueName still has a connection; blocks for at
  // most 1 s, and says yes when there is no usable answer.
  bool callerConnected(const std::string& uniqueName) override;

  // Handlers: 0 handled, 1 not handled (the filter's result for its row).
  int onKivoPosQuery(DBusMessage* message);
  int onLastKnownPositionQuery(DBusMessage* message);
  int onKivoMeasurements(DBusMessage* message);
  int onKivoConvertToPosition(DBusMessage* message);
  int on_introspect(DBusMessage* message);
  int onDisable(DBusMessage* message);
  int onSettingMessage(DBusMessage* message);
  int onGetSettings(DBusMessage* message);
  int onSetSetting(DBusMessage* message);
  int onSetLogFile(DBusMessage* message);
  int onSetKmlFile(DBusMessage* message);
  int onRdoSignal(DBusMessage* message);
  int on_sysw_signal(DBusMessage* message);
  int onKivoCancelSignal(DBusMessage* message);
  int onRestartLogging(DBusMessage* message);
  int onDisconnected(DBusMessage* message);
  int onNameOwnerChanged(DBusMessage* message);

  // True once the bus has gone away under the daemon.
  bool busLost() const { return m_busLost; }

  static const char* const kIntrospectData;

 private:
  // Hands a new request to the request front; destroys it unless queued.
  void submit(std::unique_ptr<PositioningRequest> request);

  // Building a message failed for want of memory: stop the daemon.
  [[noreturn]] void outOfMemory(const char* trace);

  struct Route;
  // Who may send the message of a route.
  enum class Sender {
    kAnyone,
    kRoot,            // uid 0 or kivod's own user, as the bus reports it
    kBus,             // the bus daemon itself
    kRadioService,    // the current owner of the mode-control service's name
    kFrameworkOwner,  // the current owner of the location framework's name
  };
  // Whether message may be dispatched to route's handler; refuses it with
  // a trace line (and 42 to a root-only message) when not.
  bool senderAllowed(const Route& route, DBusMessage* message);
  bool isRoot(const std::string& sender);
  // The unique name owning name now, or an empty text; asks the bus.
  std::string nameOwner(const char* name);

  // A route whose filter result is the handler's own.
  static constexpr int kHandlerResult = -1;
  static const Route kRoutes[];

  DaemonControl* m_daemon;
  DBusConnection* m_connection = nullptr;
  LPSInit* m_front = nullptr;
  ExtConfHandler* m_extConf = nullptr;
  ConfHandler* m_conf = nullptr;
  KMLLog* m_kml = nullptr;
  bool m_busLost = false;
  // The bus's answer to "which user is this sender", kept until the unique
  // name leaves the bus (unique names are never reused).
  std::map<std::string, unsigned long> m_senderUids;
  // Unique names of the platform services' owners, followed through
  // NameOwnerChanged; empty while nobody owns the name.
  std::string m_radioServiceOwner;
  std::string m_frameworkOwner;
};
