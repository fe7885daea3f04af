// RequestManager: the queue of positioning requests that could not be
// answered at once, worked off one at a time. For the request at the front
// it makes sure measurements for the requested technologies exist (starting a
// WLAN scan and waiting for it when they do not), has them checked, asks the
// local position cache and otherwise starts the exchange with the location
// server. Every finished request leaves through finish(): answered through
// the RequestObserver exactly once (a cancelled one gets no answer at all),
// removed, and the manager idle again. A waiting request whose caller has
// left the bus is never started: it is removed unanswered.
//
// Everything here runs on the GLib main loop's thread. WLAN scan results,
// which the radio library delivers on its own thread, are carried to the
// main loop before the manager looks at them.
#pragma once

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "KivoData.h"
#include "base/ScopedSource.h"
#include "measurement/MsmEvaluator.h"
#include "request/RequestServices.h"
#include "rollback/RollbackBuffer.h"
#include "slp/SLPGWConnector.h"

class PositionData;
class PositioningRequest;
class PositioningResponse;

class RequestManager {
 public:
  // The numbers appear in traces.
  enum Status : std::int32_t {
    STATUS_CONNECTING = 0,
    STATUS_IDLE = 1,
    STATUS_POSITIONING = 2,
    STATUS_SCANNING = 3,
    STATUS_SCAN_COMPLETED = 4,
  };

  // services.observer answers finished requests, services.scheduler runs
  // the queue again later, services.responses takes the server's answers.
  explicit RequestManager(const RequestServices& services);
  // Drops the queued requests unanswered and abandons a running scan; its
  // late results are then dropped on arrival.
  virtual ~RequestManager();
  RequestManager(const RequestManager&) = delete;
  RequestManager& operator=(const RequestManager&) = delete;

  // The process-wide measurement store, created on first use.
  static PositionData& positionData();

  // Appends request and takes ownership of it; when the manager is idle the
  // queue is worked on at once, so the request may already be answered and
  // destroyed when this returns. Never throws once it owns the request: a
  // failure while working on it answers it with the failure's code and text.
  void addRequest(PositioningRequest*& request);
  // Works on the front request while the manager is idle. Also run by the
  // main object's zero-delay process-queue timer. A request that waited is
  // dropped unanswered, with every other waiting request of its caller,
  // when the observer says its caller has left the bus.
  void processQueue();
  void processRequest(PositioningRequest*& request);
  void calculatePosition(PositioningRequest*& request);
  // The location server's answer for the request in progress.
  void handlePositioningResponse(const PositioningResponse* response);
  // The WLAN scan has ended, by results or by time-out.
  void scanResultsReady();
  // Scan results for manager, on the main loop's thread.
  static void wlanScanResultsCallback(void* manager, KivoMeasurements results);
  // The scan time-out (a GLib source with the manager as data); one-shot.
  static gboolean wlanScanTimeoutCallback(gpointer manager);
  // Cancels the first queued request whose call came from sender (a unique
  // bus name) with the D-Bus serial id: serials are counted per connection,
  // so the serial alone could name another caller's request. A waiting
  // request is dropped at once; the request in progress is dropped when its
  // scan or server answer arrives. No reply is sent either way.
  void cancelRequest(const std::string& sender, unsigned int id);
  // Takes request out of the queue, destroys it (dropping its reference to
  // the call) and sets the caller's pointer to null.
  void removeRequest(PositioningRequest*& request);
  // Has the scheduler run processQueue() after delay milliseconds.
  void setPendingProcessQueueRequest(unsigned int delay);
  // One setting of the request front's map at start-up.
  void setConfigurationValue(const std::string& key, const std::string& value);
  // A configuration key changed.
  void confValueChanged(const std::string& key);

  // For saving the cache when the device asks applications to.
  RollbackBuffer& rollbackBuffer() { return m_rollbackBuffer; }

  // When set, the local cache is never asked for a position.
  bool rollbackDisabled() const { return m_disableRollback; }

  Status status() const { return m_status; }
  std::size_t queueSize() const { return m_queue.size(); }
  PositioningRequest* requestInProgress() const { return m_requestInProgress; }

 protected:
  // Starts the server exchange for request through the gateway connector;
  // throws what the connector throws. Tests replace it to play the gateway.
  virtual void startServerExchange(PositioningRequest* request);

 private:
  // Hands results from the radio library's thread to the main loop.
  static void scanResultsFromRadio(void* scan, KivoMeasurements results);
  // Main-loop side of that hand-over.
  static gboolean deliverScanResults(gpointer handOver);

  // When the queue runs next after a request has finished: not at all when
  // processQueue() is working it off already, always when a completion
  // finished the request, or only when requests are waiting.
  enum class NextRun { kNone, kAlways, kIfWaiting };

  // processQueue(); arrived is the request just added, whose caller is not
  // asked after.
  void workOffQueue(const PositioningRequest* arrived);
  // Drops the waiting requests of request's caller when it has left the
  // bus; false when it is still there (or cannot be asked after).
  bool dropRequestsOfDepartedCaller(const PositioningRequest* request);
  void startWlanScan();
  // Answers request through the observer unless it was answered before.
  void answer(PositioningRequest* request);
  // The one way a request ends: answered unless it was answered before or
  // is cancelled, removed (the caller's pointer becomes null), the manager
  // idle, idleTrace written (when given), and the next queue run armed as
  // next says.
  void finish(PositioningRequest*& request, NextRun next, std::string_view idleTrace = {});
  // Answers request with an error and finishes it; description null leaves
  // the request's description as it is.
  void failRequest(PositioningRequest*& request, int code, const char* description,
                   const char* caller);
  // Something escaped the work on the current request: it is answered with
  // what the exception says (unless answered already) and finished. Called
  // from inside a catch block.
  void abandonCurrentRequest(const char* caller);
  void stopWlanScan();
  bool isQueued(const PositioningRequest* request) const;
  void setStatus(Status status, const char* caller, const char* suffix = "");

  RequestObserver* m_observer;
  QueueScheduler* m_scheduler;
  std::deque<std::unique_ptr<PositioningRequest>> m_queue;
  Status m_status = STATUS_IDLE;
  PositioningRequest* m_requestInProgress = nullptr;
  SLPGWConnector m_slpgwConnector;
  RollbackBuffer m_rollbackBuffer;
  MsmEvaluator m_msmEvaluator;
  kivo::ScopedSource m_wlanScanTimer;
  bool m_disableRollback = false;
  // Metres, from "lps/max_accuracy"; kept for the settings, not used.
  float m_max_accuracy = 0.0f;

  // The request being worked on by processQueue() or a resumed scan; what an
  // escaping exception is charged to.
  PositioningRequest* m_current = nullptr;
  // Names this manager's latest scan in the hand-over; 0 = none.
  std::uintptr_t m_scanId = 0;
};
