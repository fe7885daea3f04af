// RequestManager: the queue of positioning requests that could not be
// answered at once, worked off one at a time. For the request at the front
// it makes sure measurements for the requested technologies exist (starting a
// WLAN scan and waiting for it when they do not), has them checked, asks the
// local position cache and otherwise starts the exchange with the location
// server. Every finished request goes to the RequestObserver exactly once,
// except a cancelled one, which gets no answer at all.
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

#include "KivoData.h"
#include "measurement/MsmEvaluator.h"
#include "rollback/RollbackBuffer.h"
#include "slp/SLPGWConnector.h"

class PositionData;
class PositioningRequest;
class PositioningResponse;
class RequestObserver;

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

  // observer is not owned and must outlive the manager.
  explicit RequestManager(RequestObserver* observer);
  // Drops the queued requests unanswered and abandons a running scan; its
  // late results are then dropped on arrival.
  virtual ~RequestManager();
  RequestManager(const RequestManager&) = delete;
  RequestManager& operator=(const RequestManager&) = delete;

  // When set, the local cache is never asked for a position.
  static bool m_disableRollback;
  // Metres, from "lps/max_accuracy"; kept for the settings, not used.
  static float m_max_accuracy;
  // The process-wide measurement store, created on first use.
  static PositionData& positionData();

  // Appends request and takes ownership of it; when the manager is idle the
  // queue is worked on at once, so the request may already be answered and
  // destroyed when this returns. Never throws once it owns the request: a
  // failure while working on it answers it with the failure's code and text.
  void addRequest(PositioningRequest*& request);
  // Works on the front request while the manager is idle. Also run by the
  // main object's zero-delay process-queue timer.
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
  // Cancels the first queued request whose call has the D-Bus serial id. A
  // waiting request is dropped at once; the request in progress is dropped
  // when its scan or server answer arrives. No reply is sent either way.
  void cancelRequest(unsigned int id);
  // Takes request out of the queue, destroys it (dropping its reference to
  // the call) and sets the caller's pointer to null.
  void removeRequest(PositioningRequest*& request);
  // Has the main object run processQueue() after delay milliseconds.
  void setPendingProcessQueueRequest(unsigned int delay);
  // One setting of the request front's map at start-up.
  void setConfigurationValue(const std::string& key, const std::string& value);
  // A configuration key changed.
  void confValueChanged(const std::string& key);

  // For saving the cache when the device asks applications to.
  RollbackBuffer& rollbackBuffer() { return m_rollbackBuffer; }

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

  void startWlanScan();
  // Answers request through the observer, remembering that it was answered.
  void answer(PositioningRequest* request);
  // Answers request with an error, removes it and makes the manager idle;
  // description null leaves the request's description as it is.
  void failRequest(PositioningRequest*& request, int code, const char* description,
                   const char* caller);
  // Something escaped the work on the current request: answers it once with
  // what the exception says (unless it was answered already), removes it
  // and makes the manager idle. Called from inside a catch block.
  void abandonCurrentRequest(const char* caller);
  bool isQueued(const PositioningRequest* request) const;
  void setStatus(Status status, const char* caller, const char* suffix = "");

  RequestObserver* m_observer;
  std::deque<std::unique_ptr<PositioningRequest>> m_queue;
  Status m_status = STATUS_IDLE;
  PositioningRequest* m_requestInProgress = nullptr;
  SLPGWConnector m_slpgwConnector;
  RollbackBuffer m_rollbackBuffer;
  MsmEvaluator m_msmEvaluator;
  guint m_wlanScanTimer = 0;

  // The request being worked on by processQueue() or a resumed scan; what an
  // escaping exception is charged to.
  PositioningRequest* m_current = nullptr;
  // The last request handed to the observer, so that a failure after the
  // answer does not answer it again.
  PositioningRequest* m_answered = nullptr;
  // Names this manager's latest scan in the hand-over; 0 = none.
  std::uintptr_t m_scanId = 0;
};
