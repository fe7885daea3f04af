#include "request/RequestManager.h"

#include <dbus/dbus.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <map>
#include <sstream>
#include <string_view>
#include <utility>

#include "RadioMeasurements.h"
#include "config/ConfHandler.h"
#include "core/Log.h"
#include "core/PonvexException.h"
#include "measurement/PositionData.h"
#include "measurement/TechnologyMask.h"
#include "request/PositioningRequest.h"
#include "request/RequestObserver.h"
#include "slp/PositioningResponse.h"
#include "slp/SlpGwErrors.h"

namespace {

// Error codes given to requests here.
constexpr int kNetworkError = 43;
constexpr int kNetworkDisabled = 44;
constexpr int kInformationShortage = 45;
constexpr int kProtocolError = 51;
constexpr int kPositionNotFound = 54;
constexpr int kServerError = 55;
constexpr int kUnspecifiedError = 57;

// Gateway codes that start() throws and that have their own answer.
constexpr int kSlpGwGeneralError = 2001;
constexpr int kSlpGwNoConnection = 2204;

constexpr const char* kScanTimeoutKey = "lps/wlan_scan_cxm2_session_timeout";
constexpr int kDefaultScanTimeoutMs = 5000;

constexpr const char* kProcessRequest = "RequestManager::processRequest()";
constexpr const char* kCalculatePosition = "RequestManager::calculatePosition()";
constexpr const char* kHandleResponse = "RequestManager::handlePositioningResponse()";
constexpr const char* kScanResultsCallback = "RequestManager::wlanScanResultsCallback()";
constexpr const char* kIdleAfterResponse =
    "RequestManager::handlePositioningResponse() set status: STATUS_IDLE. Continue processing "
    "queue";

constexpr const char* kCouldNotCollect =
    "RequestManager::processRequest() Measurements couldn't be collected with given technlogies";
constexpr const char* kNotAvailable =
    "RequestManager::processRequest() Measurements are not available for given given technlogies";
constexpr const char* kNotFoundFromCache =
    "Server.PositionNotFound (remembered in the local position cache)";
constexpr const char* kScanNotCreated =
    "RequestManager::processRequest() Cxm2 wlan scanning could not be created";

const char* statusName(RequestManager::Status status) {
  switch (status) {
    case RequestManager::STATUS_CONNECTING: return "STATUS_CONNECTING";
    case RequestManager::STATUS_IDLE: return "STATUS_IDLE";
    case RequestManager::STATUS_POSITIONING: return "STATUS_POSITIONING";
    case RequestManager::STATUS_SCANNING: return "STATUS_SCANNING";
    case RequestManager::STATUS_SCAN_COMPLETED: return "STATUS_SCAN_COMPLETED";
  }
  return "STATUS_UNKNOWN";
}

// The entry and exit traces of the operations that report the queue's size.
class QueueTrace {
 public:
  QueueTrace(const char* name, const std::deque<std::unique_ptr<PositioningRequest>>& queue)
      : m_name(name), m_queue(queue) {
    Log().get(5) << m_name << " <- Queue size: " << m_queue.size();
  }
  ~QueueTrace() { Log().get(5) << m_name << " -> Queue size: " << m_queue.size(); }
  QueueTrace(const QueueTrace&) = delete;
  QueueTrace& operator=(const QueueTrace&) = delete;

 private:
  const char* m_name;
  const std::deque<std::unique_ptr<PositioningRequest>>& m_queue;
};

// Scans whose results may still arrive, by id, with the manager that started
// them. Used on the main loop's thread only. Ids are never reused, so results
// of an abandoned scan cannot reach a later manager at the same address.
std::map<std::uintptr_t, RequestManager*>& liveScans() {
  static auto* scans = new std::map<std::uintptr_t, RequestManager*>;
  return *scans;
}
std::uintptr_t sLastScanId = 0;

// Scan results on their way from the radio library's thread to the main loop.
struct ScanHandOver {
  std::uintptr_t scanId;
  KivoMeasurements results;
};

// A failure as a request's error code and description.
struct Failure {
  int code;
  std::string text;
};

// What the exception being handled says. Only inside a catch block.
Failure currentFailure() {
  try {
    throw;
  } catch (const PonvexException& e) {
    return {e.getErrorCode(), e.getMessage()};
  } catch (const std::string& text) {
    return {kUnspecifiedError, text};
  } catch (int code) {
    // Integers thrown in the daemon are gateway codes.
    return {kServerError, slpGwErrorText(code)};
  } catch (const std::exception& e) {
    return {kUnspecifiedError, e.what()};
  } catch (...) {
    return {kUnspecifiedError, "Unknown exception"};
  }
}

}  // namespace

RequestManager::RequestManager(const RequestServices& services)
    : m_observer(services.observer),
      m_scheduler(services.scheduler),
      m_slpgwConnector(services.responses) {
  TraceScope trace("RequestManager::RequestManager()");
}

RequestManager::~RequestManager() {
  TraceScope trace("RequestManager::~RequestManager()");
  stopWlanScan();
  // Results already on their way find no manager and are dropped.
  if (m_scanId != 0) liveScans().erase(m_scanId);
}

PositionData& RequestManager::positionData() {
  return PositionData::instance();
}

void RequestManager::addRequest(PositioningRequest*& request) {
  QueueTrace trace("RequestManager::addRequest()", m_queue);
  if (request == nullptr) {
    Log().get(2) << "RequestManager::addRequest() No request given";
    return;
  }
  // The queue owns each request once; a second entry would destroy it twice.
  if (isQueued(request)) {
    Log().get(1) << "RequestManager::addRequest() PositioningRequest @"
                 << static_cast<const void*>(request) << " is already queued";
    return;
  }
  m_queue.emplace_back(request);
  Log().get(5) << "RequestManager::addRequest() PositioningRequest @"
               << static_cast<const void*>(request) << " added";
  Log().get(5) << "RequestManager::addRequest() Current status: " << m_status;
  if (m_status != STATUS_IDLE) return;

  Log().get(5) << "RequestManager::addRequest() status = STATUS_IDLE. Start processing requests";
  // The request is ours now: whatever escapes its processing is answered
  // here, so the caller neither answers nor destroys it a second time.
  try {
    workOffQueue(request);
  } catch (...) {
    abandonCurrentRequest("RequestManager::addRequest()");
  }
}

void RequestManager::processQueue() {
  workOffQueue(nullptr);
}

void RequestManager::workOffQueue(const PositioningRequest* arrived) {
  QueueTrace trace("RequestManager::processQueue()", m_queue);
  while (m_status == STATUS_IDLE) {
    if (m_queue.empty()) {
      Log().get(5) << "RequestManager::processQueue() queue is empty";
      return;
    }
    PositioningRequest* request = m_queue.front().get();
    // The caller of the request just read was there a moment ago; one that
    // waited may have left, and then nothing is done for it.
    if (request != arrived && dropRequestsOfDepartedCaller(request)) continue;
    m_current = request;
    try {
      processRequest(request);
    } catch (const PonvexException& e) {
      Log().get(1) << "RequestManager::processQueue() Error: " << e.getErrorCode()
                   << " Message: " << e.getMessage();
      // request is null when the failure came after the request was removed.
      if (request != nullptr) {
        if (!request->isAnswered()) {
          request->setErrorCode(e.getErrorCode());
          request->setErrorDescription(e.getMessage());
        }
        finish(request, NextRun::kNone);
      }
      m_status = STATUS_IDLE;
    }
  }
}

void RequestManager::processRequest(PositioningRequest*& request) {
  Log().get(5) << "RequestManager::processRequest() <- @" << static_cast<const void*>(request);
  struct ExitTrace {
    ~ExitTrace() { Log().get(5) << "RequestManager::processRequest() ->"; }
  } exitTrace;
  if (request == nullptr) return;

  if (m_status == STATUS_CONNECTING) {
    Log().get(5) << "RequestManager::processRequest() status = STATUS_CONNECTING. We are waiting "
                    "for the connection to be established";
    return;
  }
  if (m_status == STATUS_SCANNING) {
    Log().get(5) << "RequestManager::processRequest() status = STATUS_SCANNING. ScannerThread is "
                    "on. Wait for it to end.";
    return;
  }
  const bool scanEnded = m_status == STATUS_SCAN_COMPLETED;
  if (scanEnded) {
    Log().get(5) << "RequestManager::processRequest() status = STATUS_SCAN_COMPLETED. Scanning "
                    "ended.";
  }
  setStatus(STATUS_POSITIONING, kProcessRequest);
  m_requestInProgress = request;

  // A conversion brings its own measurements.
  if (request->getRequestType() == PositioningRequest::kConvertToPosition) {
    calculatePosition(request);
    return;
  }

  const PositionData& store = positionData();
  const std::uint32_t mask = request->getTechnologyMask();
  if (scanEnded && !store.hasValidMeasurements(mask)) {
    failRequest(request, kInformationShortage, kCouldNotCollect, kProcessRequest);
    return;
  }
  // After a scan, go on with whatever part of the measurements is valid.
  if (!scanEnded && !store.areAllMeasurementsValid(mask)) {
    if ((mask & KIVO_TECHNOLOGY_WLAN) == 0) {
      failRequest(request, kInformationShortage, kNotAvailable, kProcessRequest);
      return;
    }
    startWlanScan();
    return;
  }

  KivoMeasurements measurements;
  if (!store.getMeasurements(mask, measurements) || measurements.count() == 0) {
    Log().get(5) << "RequestManager::processRequest() No measurements available based to this "
                    "positioning technology";
    failRequest(request, kInformationShortage, nullptr, kProcessRequest);
    return;
  }
  request->setMeasurements(measurements);

  if (request->getRequestType() == PositioningRequest::kCurrentMeasurements) {
    Log().get(5) << "RequestManager::processRequest() Handle request for current measurements";
    finish(request, NextRun::kNone);
    Log().get(5) << "RequestManager::processRequest() Request for current measurements handled";
    Log().get(5) << "RequestManager::processRequest() set status: STATUS_IDLE";
    return;
  }
  calculatePosition(request);
}

void RequestManager::startWlanScan() {
  setStatus(STATUS_SCANNING, kProcessRequest, " and start request for Cxm2 wlan scan");
  int timeout = ConfHandler::getIntValue(kScanTimeoutKey, kDefaultScanTimeoutMs);
  // A negative time-out would wrap around to weeks of waiting.
  if (timeout < 0) timeout = kDefaultScanTimeoutMs;
  m_wlanScanTimer.arm(g_timeout_add(static_cast<guint>(timeout), wlanScanTimeoutCallback, this));

  // A new id per scan: results of an earlier scan of this manager are
  // dropped on arrival.
  auto& scans = liveScans();
  if (m_scanId != 0) scans.erase(m_scanId);
  if (++sLastScanId == 0) ++sLastScanId;
  m_scanId = sLastScanId;
  scans[m_scanId] = this;

  try {
    RadioMeasurements::wlanCxmScan(&RequestManager::scanResultsFromRadio,
                                   reinterpret_cast<void*>(m_scanId));
  } catch (...) {
    m_wlanScanTimer.reset();
    scans.erase(m_scanId);
    m_scanId = 0;
    m_requestInProgress = nullptr;
    m_status = STATUS_IDLE;
    Log().get(5) << kScanNotCreated;
    Log().get(1) << kScanNotCreated;
    throw PonvexException(kUnspecifiedError, kScanNotCreated);
  }
}

void RequestManager::calculatePosition(PositioningRequest*& request) {
  TraceScope trace(kCalculatePosition);
  if (request == nullptr) return;
  // Checked in place: what the evaluator keeps is what leaves the daemon,
  // so the server and the cache never see values the daemon itself judged
  // invalid. A rejected list is left as it came.
  KivoMeasurements& measurements = request->getMeasurements();
  const std::uint32_t mask = request->getTechnologyMask();
  if (!m_msmEvaluator.evaluateMeasurements(measurements, mask)) {
    Log().get(5) << "RequestManager::calculatePosition() Invalid measurements - positioning "
                    "request rejected";
    failRequest(request, kInformationShortage, nullptr, kCalculatePosition);
    return;
  }

  const bool networkAllowed = request->getNetworkUsage() != PositioningRequest::KivoPdNotAllowed;
  if (!m_disableRollback) {
    std::unique_ptr<KivoPosition> position;
    try {
      position = m_rollbackBuffer.getPosition(measurements, networkAllowed);
    } catch (const std::string& text) {
      // A failed lookup counts as a miss.
      Log().get(2) << "RequestManager::calculatePosition() ERROR while getting position: " << text;
    }
    if (position && position->technologyMask() == KIVO_TECHNOLOGY_UNKNOWN) {
      // The server found no position for these measurements before: answer
      // as it did, without asking it again.
      Log().get(5) << "RequestManager::calculatePosition() Unknown position found from Rollback "
                      "Buffer";
      failRequest(request, kPositionNotFound, kNotFoundFromCache, kCalculatePosition);
      return;
    }
    if (position) {
      Log().get(5) << "RequestManager::calculatePosition() Position found from Rollback Buffer";
      request->setPosition(*position);
      request->setPositionType(PositioningRequest::kFromRollbackBuffer);
      finish(request, NextRun::kNone);
      Log().get(5) << "RequestManager::calculatePosition() set status: STATUS_IDLE";
      return;
    }
  } else {
    Log().get(5) << "RequestManager::calculatePosition() NOTE: Rollback buffer was DISABLED by the "
                    "configuration or command-line arguments!";
  }
  Log().get(5) << "RequestManager::calculatePosition() Position not found from Rollback Buffer";

  if (!networkAllowed) {
    failRequest(request, kNetworkDisabled, "PdNotAllowed is set: Network connection not allowed",
                kCalculatePosition);
    return;
  }

  int code = 0;
  std::string description;
  try {
    startServerExchange(request);
    // The answer comes through handlePositioningResponse().
    return;
  } catch (int gatewayCode) {
    if (gatewayCode == kSlpGwGeneralError) {
      code = kServerError;
      description = "Client cannot connect to daemon";
      Log().get(1) << "RequestManager::calculatePosition() ERROR: Can't connect to SLPGW";
    } else if (gatewayCode == kSlpGwNoConnection) {
      code = kNetworkError;
      description = "Not suitable connection available with given network usage parameters";
      Log().get(1) << "RequestManager::calculatePosition() ERROR: Not suitable connection "
                      "available";
    } else {
      // Any other refusal is a gateway failure too; without an error the
      // caller would get an empty position as if it had succeeded.
      code = kServerError;
      description = slpGwErrorText(gatewayCode);
      Log().get(1) << "RequestManager::calculatePosition() ERROR: " << description;
    }
  } catch (const std::string& text) {
    code = kUnspecifiedError;
    description = text;
  }
  failRequest(request, code, description.c_str(), kCalculatePosition);
}

void RequestManager::startServerExchange(PositioningRequest* request) {
  m_slpgwConnector.start(request);
}

void RequestManager::handlePositioningResponse(const PositioningResponse* response) {
  Log().get(5) << kHandleResponse << " <-";
  if (m_queue.empty()) {
    Log().get(5) << kHandleResponse
                 << " -> Queue empty -> response is ignored: No requests in queue for this "
                    "response";
    setPendingProcessQueueRequest(0);
    return;
  }
  if (m_requestInProgress == nullptr) {
    Log().get(5) << kHandleResponse
                 << " -> No request in progress -> response is ignored: No request waits for "
                    "this response";
    setPendingProcessQueueRequest(0);
    return;
  }
  // Only a request whose server exchange has started can take an answer; a
  // stray one must not finish a request that is still being scanned for.
  if (m_status != STATUS_POSITIONING || response == nullptr) {
    Log().get(2) << kHandleResponse << " -> Request in progress is not waiting for a response"
                 << " (status " << m_status << ") -> response is ignored";
    return;
  }

  PositioningResponse result = *response;
  PositioningRequest* request = m_requestInProgress;
  const std::uint32_t requestMask = request->getTechnologyMask();
  bool mismatch = false;
  if (result.isPositionValid()) {
    if (request->getRequestType() == PositioningRequest::kCurrentPosition) {
      positionData().setLastKnownPosition(result.getPosition());
    }
    const std::uint32_t responseMask = result.getPosition().technologyMask();
    Log().get(2) << kHandleResponse << " Technology mask in request:  " << std::hex << requestMask;
    Log().get(2) << kHandleResponse << " Technology mask in response: " << std::hex << responseMask;
    if ((requestMask & responseMask) == 0) {
      Log().get(2) << kHandleResponse
                   << " Returned position doesn't match the requested technology";
      result.setError(PonvexException(kPositionNotFound));
      mismatch = true;
    } else {
      Log().get(2) << kHandleResponse << " Technologies match";
      request->setPosition(result.getPosition());
    }
  }

  if (request->isCancelled()) {
    Log().get(5) << kHandleResponse << " Request is cancelled";
    finish(request, NextRun::kAlways, kIdleAfterResponse);
    return;
  }

  // A response with neither a position nor an error would reach the caller
  // as a success without coordinates. A radio map answer carries no position.
  if (!result.hasError() && !result.isPositionValid() &&
      request->getRequestType() != PositioningRequest::kRadioMap) {
    result.setErrorCode(kProtocolError);
    result.setErrorDescription("Server response holds neither a position nor an error");
  }
  if (result.hasError()) {
    Log().get(5) << kHandleResponse << " Response has error: " << result.getErrorCode() << " - "
                 << result.getErrorDescription();
    request->setErrorCode(result.getErrorCode());
    request->setErrorDescription(result.getErrorDescription());
  }
  request->setPositionType(PositioningRequest::kFromServer);
  answer(request);

  // "Position not found" is kept too: the cache then knows these
  // measurements have no position.
  const bool notFound = result.hasError() && result.getErrorCode() == kPositionNotFound;
  if (request->getMeasurements().count() > 0 && !mismatch &&
      (notFound || result.isPositionValid())) {
    try {
      m_rollbackBuffer.insertPositioningResult(request->getMeasurements(), result.getPosition());
    } catch (const std::string& text) {
      Log().get(2) << kHandleResponse
                   << " RollbackBuffer->insertPositioningResults() ERROR: " << text;
    }
  } else {
    Log().get(2) << kHandleResponse << " Positioning result not valid for cache -> skip RB insert";
  }

  finish(request, NextRun::kAlways, kIdleAfterResponse);
  Log().get(5) << kHandleResponse << " -> Queue size: " << m_queue.size();
}

void RequestManager::scanResultsReady() {
  TraceScope trace("RequestManager::scanResultsReady()");
  setStatus(STATUS_SCAN_COMPLETED, "RequestManager::scanResultsReady()");
  if (m_requestInProgress != nullptr) {
    PositioningRequest* request = m_requestInProgress;
    if (!request->isCancelled()) {
      m_current = request;
      // Nothing may escape into the main loop: the request would stay in
      // progress and block the queue for good.
      try {
        processRequest(request);
      } catch (...) {
        abandonCurrentRequest("RequestManager::scanResultsReady()");
      }
    } else {
      Log().get(5) << "RequestManager::scanResultsReady() Request is cancelled";
      finish(request, NextRun::kAlways,
             "RequestManager::scanResultsReady() set status: STATUS_IDLE");
    }
  }
  if (m_status == STATUS_SCAN_COMPLETED) {
    setStatus(STATUS_IDLE, "RequestManager::scanResultsReady()");
  }
  if (m_status == STATUS_IDLE && !m_queue.empty()) setPendingProcessQueueRequest(0);
}

void RequestManager::scanResultsFromRadio(void* scan, KivoMeasurements results) {
  // The radio library's thread: touch nothing of the manager here.
  const std::size_t count = results.count();
  auto* handOver = new ScanHandOver{reinterpret_cast<std::uintptr_t>(scan), std::move(results)};
  // Attached to the default context explicitly: g_main_context_invoke() would
  // run the work on this thread whenever the main loop is not iterating.
  g_idle_add_full(G_PRIORITY_DEFAULT, &RequestManager::deliverScanResults, handOver,
                  [](gpointer data) { delete static_cast<ScanHandOver*>(data); });
  Log().get(5) << kScanResultsCallback << " " << count << " results handed to the main loop";
}

gboolean RequestManager::deliverScanResults(gpointer data) {
  auto* handOver = static_cast<ScanHandOver*>(data);
  const auto& scans = liveScans();
  const auto it = scans.find(handOver->scanId);
  if (it == scans.end()) {
    Log().get(5) << kScanResultsCallback << " Results of an abandoned scan dropped";
    return G_SOURCE_REMOVE;
  }
  wlanScanResultsCallback(it->second, std::move(handOver->results));
  return G_SOURCE_REMOVE;
}

void RequestManager::wlanScanResultsCallback(void* manager, KivoMeasurements results) {
  TraceScope trace(kScanResultsCallback);
  auto* self = static_cast<RequestManager*>(manager);
  if (!self->m_wlanScanTimer) {
    Log().get(5) << kScanResultsCallback
                 << " Warning: Scan results ignored, because Cxm2 waiting timeout occured -> do "
                    "nothing";
    return;
  }
  const std::size_t count = results.count();
  positionData().setWlanData(std::move(results));
  self->m_wlanScanTimer.reset();
  Log().get(5) << kScanResultsCallback << " WLAN results received: " << count
               << ", cxm2 wlan scanning timer removed";
  self->scanResultsReady();
}

gboolean RequestManager::wlanScanTimeoutCallback(gpointer manager) {
  Log().get(5) << "wlanScanTimeoutCallback() <-";
  auto* self = static_cast<RequestManager*>(manager);
  self->m_wlanScanTimer.forget();
  RadioMeasurements::wlanCxmScanCancel();
  self->scanResultsReady();
  Log().get(5) << "wlanScanTimeoutCallback() ->";
  return G_SOURCE_REMOVE;
}

void RequestManager::cancelRequest(const std::string& sender, unsigned int id) {
  TraceScope trace("RequestManager::cancelRequest()");
  for (const auto& entry : m_queue) {
    DBusMessage* message = entry->getMessage();
    if (message == nullptr || dbus_message_get_serial(message) != id) continue;
    const char* caller = dbus_message_get_sender(message);
    if (caller == nullptr || sender != caller) continue;
    PositioningRequest* request = entry.get();
    request->setCancelled(true);
    if (request == m_requestInProgress) {
      Log().get(5) << "RequestManager::cancelRequest() Request to be cancelled is currently in "
                      "process";
      return;
    }
    Log().get(5) << "RequestManager::cancelRequest() Request @" << static_cast<const void*>(request)
                 << " removed from the queue";
    removeRequest(request);
    return;
  }
}

bool RequestManager::dropRequestsOfDepartedCaller(const PositioningRequest* request) {
  DBusMessage* message = request->getMessage();
  const char* sender = message != nullptr ? dbus_message_get_sender(message) : nullptr;
  if (sender == nullptr || m_observer == nullptr || m_observer->callerConnected(sender)) {
    return false;
  }
  // Unique names never come back: every waiting request of this caller goes.
  const std::string departed = sender;
  const auto dropped = std::erase_if(m_queue, [&](const auto& entry) {
    DBusMessage* call = entry->getMessage();
    const char* caller = call != nullptr ? dbus_message_get_sender(call) : nullptr;
    return caller != nullptr && departed == caller && entry.get() != m_requestInProgress;
  });
  Log().get(5) << "RequestManager::processQueue() caller " << departed
               << " has left the bus: " << dropped << " queued requests dropped unanswered";
  if (m_current != nullptr && !isQueued(m_current)) m_current = nullptr;
  return !isQueued(request);
}

void RequestManager::removeRequest(PositioningRequest*& request) {
  TraceScope trace("RequestManager::removeRequest()");
  PositioningRequest* target = request;
  request = nullptr;
  if (target == nullptr) return;
  if (m_requestInProgress == target) m_requestInProgress = nullptr;
  if (m_current == target) m_current = nullptr;
  const auto removed =
      std::erase_if(m_queue, [target](const auto& entry) { return entry.get() == target; });
  // A request handed over without being queued is ours to destroy as well.
  if (removed == 0) delete target;
}

void RequestManager::setPendingProcessQueueRequest(unsigned int delay) {
  if (m_scheduler != nullptr) m_scheduler->scheduleProcessQueue(delay);
}

void RequestManager::setConfigurationValue(const std::string& key, const std::string& value) {
  TraceScope trace("RequestManager::setConfigurationValue()");
  if (key == "lps/max_accuracy") {
    if (value.empty()) return;
    // Read as stream extraction reads a float: text that is no number
    // stores 0, an out-of-range number the type's limit.
    std::istringstream in(value);
    float accuracy = 0.0f;
    in >> accuracy;
    m_max_accuracy = accuracy;
    Log().get(5) << "RequestManager::setConfigurationValue() Maximum position accuracy set to: "
                 << value << " (m)";
  } else if (key == "lps/disable_rollback") {
    m_disableRollback = true;
    Log().get(5) << "RequestManager::setConfigurationValue() Rollback Buffer usage is DISABLED by "
                    "configuration";
  }
}

void RequestManager::confValueChanged(const std::string& key) {
  TraceScope trace("RequestManager::confValueChanged()");
  if (key != "lps/use_rollback") {
    m_rollbackBuffer.setConfValue(key);
    return;
  }
  std::string value;
  try {
    value = ConfHandler::getValue(key);
  } catch (const std::string& text) {
    Log().get(2) << "RequestManager::confValueChanged() " << text;
    return;
  }
  m_disableRollback = value == "false";
  Log().get(5) << "RequestManager::confValueChanged()"
               << (m_disableRollback ? " Rollback Buffer usage is DISABLED"
                                     : " Rollback Buffer usage is ENABLED");
}

void RequestManager::answer(PositioningRequest* request) {
  if (m_observer != nullptr) request->answerTo(*m_observer);
}

void RequestManager::finish(PositioningRequest*& request, NextRun next,
                            std::string_view idleTrace) {
  // The request leaves even when replying to it fails; the failure is
  // passed on to the caller afterwards.
  auto leave = [&] {
    removeRequest(request);
    m_status = STATUS_IDLE;
    if (!idleTrace.empty()) Log().get(5) << idleTrace;
    if (next == NextRun::kAlways || (next == NextRun::kIfWaiting && !m_queue.empty())) {
      setPendingProcessQueueRequest(0);
    }
  };
  try {
    if (!request->isCancelled()) answer(request);
  } catch (...) {
    leave();
    throw;
  }
  leave();
}

void RequestManager::stopWlanScan() {
  if (!m_wlanScanTimer) return;
  m_wlanScanTimer.reset();
  RadioMeasurements::wlanCxmScanCancel();
}

void RequestManager::failRequest(PositioningRequest*& request, int code, const char* description,
                                 const char* caller) {
  const std::uint32_t type = request->getRequestType();
  request->setErrorCode(code);
  if (description != nullptr) request->setErrorDescription(description);
  finish(request, NextRun::kNone);
  if (std::string_view(caller) == kProcessRequest) {
    Log().get(5) << caller << " Request of type " << type << "handled with error";
  }
  Log().get(5) << caller << " set status: STATUS_IDLE";
}

void RequestManager::abandonCurrentRequest(const char* caller) {
  const Failure failure = currentFailure();
  Log().get(1) << caller << " Error: " << failure.code << " Message: " << failure.text;
  stopWlanScan();
  m_requestInProgress = nullptr;
  const std::string idleTrace = std::string(caller) + " set status: STATUS_IDLE";
  PositioningRequest* request = m_current;
  if (request == nullptr) {
    m_status = STATUS_IDLE;
    Log().get(5) << idleTrace;
    if (!m_queue.empty()) setPendingProcessQueueRequest(0);
    return;
  }
  if (!request->isAnswered()) {
    request->setErrorCode(failure.code);
    request->setErrorDescription(failure.text);
  }
  try {
    finish(request, NextRun::kIfWaiting, idleTrace);
  } catch (...) {
    Log().get(1) << caller << " Error: the request could not be answered either";
  }
}

bool RequestManager::isQueued(const PositioningRequest* request) const {
  return std::any_of(m_queue.begin(), m_queue.end(),
                     [request](const auto& entry) { return entry.get() == request; });
}

void RequestManager::setStatus(Status status, const char* caller, const char* suffix) {
  m_status = status;
  Log().get(5) << caller << " set status: " << statusName(status) << suffix;
}
