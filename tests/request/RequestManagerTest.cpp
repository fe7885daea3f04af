/*
 * Tests RequestManager's queue on the main thread. WLAN scans replay the measurements in the file
 * named by KIVO_RADIO_REPLAY, and answers reach RecordingObserver, which copies what it needs
 * while the request still exists. The fixture points KIVOD_ROOT and the replay at a scratch
 * directory and starts with no stored WLAN data. It plugs in QueueTimer, so later queue runs
 * happen from a timeout on the default main context, which runUntil turns. TestManager lets a test
 * replace the server exchange with a function that accepts or throws. handlePositioningResponse is
 * then called directly to play the server's answer. Parameterised suites cover how a scan ends,
 * how starting an exchange fails, and what a server response does.
 */
#include <dbus/dbus.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "RadioMeasurements.h"
#include "TestUtil.h"
#include "base/CHandle.h"
#include "base/ScopedSource.h"
#include "config/ConfHandler.h"
#include "core/Log.h"
#include "core/PonvexException.h"
#include "measurement/PositionData.h"
#include "measurement/TechnologyMask.h"
#include "request/PositioningRequest.h"
#include "request/RequestManager.h"
#include "request/RequestObserver.h"
#include "slp/PositioningResponse.h"

namespace {

using namespace std::chrono_literals;
using kivotest::ScopedEnv;
using kivotest::ScratchDir;
using kivotest::spit;

// Generous: only a stuck queue comes near it.
constexpr unsigned int kDeadlineSeconds = 10;

// Technology masks passed to requests and given to stored positions.
constexpr std::uint32_t kWlan = KIVO_TECHNOLOGY_WLAN;
constexpr std::uint32_t kCell = KIVO_TECHNOLOGY_CELL;

// The fixture sets this key high, TimeOut sets it low, and the destructor sets it to 5000.
constexpr const char* kScanTimeoutKey = "lps/wlan_scan_cxm2_session_timeout";

// Measurement documents written to the replay file. A scan for a WLAN request picks up the wlan
// entries, and a cell request picks up the gCell entry.
const char* const kTwoAccessPoints =
    "<measurements>"
    "<wlan mac=\"00:1c:f0:5f:d8:99\" powRx=\"-61\"/>"
    "<wlan mac=\"00:1c:f0:5f:d8:9a\" powRx=\"-70\"/>"
    "</measurements>";
const char* const kOneCell =
    "<measurements><gCell mcc=\"262\" mnc=\"2\" lac=\"1234\" cid=\"5678\"/></measurements>";
const char* const kTwoAccessPointsAndCell =
    "<measurements>"
    "<wlan mac=\"00:1c:f0:5f:d8:99\" powRx=\"-61\"/>"
    "<wlan mac=\"00:1c:f0:5f:d8:9a\" powRx=\"-70\"/>"
    "<gCell mcc=\"262\" mnc=\"2\" lac=\"1234\" cid=\"5678\"/>"
    "</measurements>";
const char* const kNothingHeard = "<measurements></measurements>";

// Compared character for character with the descriptions the manager sets, so they are spelled
// exactly as it writes them.
const char* const kCouldNotCollect =
    "RequestManager::processRequest() Measurements couldn't be collected with given technlogies";
const char* const kNotAvailable =
    "RequestManager::processRequest() Measurements are not available for given given technlogies";

// What the observer was told about one request, copied before the request
// is destroyed.
struct Answer {
  // tag is the request's first argument. latitude is NaN when no position was given. thread shows
  // which thread made the callback.
  std::uint16_t tag;
  int code;
  std::string description;
  std::uint32_t positionType;
  double latitude;
  std::size_t measurements;
  std::thread::id thread;
};

class RecordingObserver : public RequestObserver {
 public:
  // The answer is recorded before the throw, so a failed reply still counts as answered exactly
  // once.
  void requestHandled(PositioningRequest* request) override {
    answers.push_back({request->getFirstArgument(), request->getErrorCode(),
                       request->getErrorDescription(), request->getPositionType(),
                       request->getPosition().latitude(), request->getMeasurements().count(),
                       std::this_thread::get_id()});
    // As the D-Bus handler does when the bus refuses the reply.
    if (failReplies) throw std::string("reply could not be sent");
  }

  std::vector<std::uint16_t> tags() const {
    std::vector<std::uint16_t> result;
    for (const Answer& answer : answers) result.push_back(answer.tag);
    return result;
  }

  std::vector<Answer> answers;
  bool failReplies = false;
};

// Plays the gateway connector: gateway, when set, stands in for the real one.
class TestManager : public RequestManager {
 public:
  using RequestManager::RequestManager;
  // When empty, the manager's own startServerExchange runs.
  std::function<void(PositioningRequest*)> gateway;

 protected:
  void startServerExchange(PositioningRequest* request) override {
    if (gateway) {
      gateway(request);
    } else {
      RequestManager::startServerExchange(request);
    }
  }
};

// Lets the exchange start and do nothing, so that a test can feed the response itself.
void acceptExchange(PositioningRequest*) {}

// Plays the main object's process-queue timer: the queue runs on a later
// turn of the default main context; arming again replaces the pending run.
class QueueTimer : public QueueScheduler {
 public:
  void scheduleProcessQueue(unsigned int delayMs) override {
    // g_timeout_add runs fire on the default main context after delayMs.
    m_source.arm(g_timeout_add(delayMs, &QueueTimer::fire, this));
  }
  bool pending() const { return m_source.active(); }
  std::function<void()> run;

 private:
  static gboolean fire(gpointer data) {
    auto* self = static_cast<QueueTimer*>(data);
    // The source is forgotten before run, since returning G_SOURCE_REMOVE ends it. A run that
    // schedules again gets a fresh source, and pending() reports it.
    self->m_source.forget();
    if (self->run) self->run();
    return G_SOURCE_REMOVE;
  }
  kivo::ScopedSource m_source;
};

// A request tagged by its first argument. A serial gives it a call message
// with that serial from kCaller, so that it can be cancelled.
constexpr const char* kCaller = ":1.7";

// Without a serial there is no call message, and the request cannot be cancelled.
PositioningRequest* makeRequest(std::uint16_t tag, std::uint32_t type, std::uint32_t mask,
                                std::int32_t networkUsage = PositioningRequest::KivoPdDefault,
                                dbus_uint32_t serial = 0) {
  kivo::CHandle<DBusMessage, dbus_message_unref> call;
  if (serial != 0) {
    call.reset(dbus_message_new_method_call("com.zarel.location.kivod", "/com/zarel/location/kivod",
                                            "com.zarel.location.kivod", "currentPosition"));
    dbus_message_set_serial(call.get(), serial);
    dbus_message_set_sender(call.get(), kCaller);
  }
  // The request holds its own reference.
  auto* request = new PositioningRequest(call.get());
  request->setFirstArgument(tag);
  request->setRequestType(type);
  request->setTechnologyMask(mask);
  request->setNetworkUsage(networkUsage);
  return request;
}

KivoMeasurements measurementsOf(const char* text) {
  KivoMeasurements list;
  // internalize returns 0 on success; otherwise the failure is reported together with the
  // offending text.
  EXPECT_EQ(list.internalize(text), 0) << text;
  return list;
}

// Each position is newer than the one before, so the store keeps it as the
// last known position of its mask.
KivoPosition positionAt(double latitude, std::uint32_t mask) {
  // Static, so timestamps keep rising across every call in the process; the first one is
  // 3000000001.
  static std::uint32_t stamp = 3000000000u;
  KivoPosition position;
  position.setLatitude(latitude);
  position.setLongitude(24.94);
  position.setHorizontalAccuracy(35);
  position.setTechnologyMask(mask);
  position.setTimestamp(++stamp);
  return position;
}

class RequestManagerTest : public testing::Test {
 protected:
  // By default the radios hear two access points and one cell.
  RequestManagerTest() {
    hear(kTwoAccessPointsAndCell);
    // Long enough never to end a scan that delivers.
    conf.addKey(kScanTimeoutKey, "10000");
    // With no expiry every new scan replaces the stored one: start from none.
    store().setConfigurationValue("lps/wlan_scan_expire_time", "0");
    store().setWlanData(KivoMeasurements());
    // Each timer run calls processQueue, which stands in for the main object's queue timer.
    queueTimer.run = [this] { manager.processQueue(); };
    // Nothing of an earlier test may fire in this one.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  // Resets the shared configuration key to 5000, whatever this test set it to.
  ~RequestManagerTest() override { conf.addKey(kScanTimeoutKey, "5000"); }

  // The store is static and outlives every manager, which is why the constructor clears its WLAN
  // data.
  static PositionData& store() { return RequestManager::positionData(); }

  // What the radios hear from now on.
  void hear(const char* measurements) { spit(replayFile, measurements); }

  void add(PositioningRequest* request) { add(manager, request); }
  // Static so that a manager held outside the fixture, as in the destroyed-manager test, can be
  // fed as well.
  static void add(RequestManager& target, PositioningRequest* request) {
    target.addRequest(request);
  }

  // Turns the default main context until done() holds; the queue timer
  // runs the queue meanwhile. False when the deadline passed first.
  static bool runUntil(const std::function<bool()>& done) {
    return kivotest::runUntil(done, kDeadlineSeconds);
  }

  // Idle with nothing queued and no queue run pending.
  bool settled() const {
    return manager.status() == RequestManager::STATUS_IDLE && manager.queueSize() == 0 &&
           !queueTimer.pending();
  }

  // Declared first: the paths that the environment variables below point at come from it, and
  // ScopedEnv restores each variable when the fixture goes.
  ScratchDir root;
  std::string replayFile = root.file("radio.xml");
  ScopedEnv rootEnv{"KIVOD_ROOT", root.path().c_str()};
  ScopedEnv replayEnv{"KIVO_RADIO_REPLAY", replayFile.c_str()};
  // A zero delay makes each scan deliver on the first loop turns.
  ScopedEnv delayEnv{"KIVO_RADIO_SCAN_DELAY_MS", "0"};
  ConfHandler conf;
  RecordingObserver observer;
  QueueTimer queueTimer;
  // Declared after observer and queueTimer, so services() hands out pointers to members that
  // already exist, and the manager is destroyed before them.
  TestManager manager{services()};

  RequestServices services() { return {&observer, &queueTimer, nullptr}; }
  const std::thread::id mainThread = std::this_thread::get_id();
};

// The first request starts its scan at once, and the queue size counts it alongside the one still
// waiting.
TEST_F(RequestManagerTest, SecondRequestWaitsForTheFirstAndRunsFromTheQueueTimer) {
  add(makeRequest(1, PositioningRequest::kCurrentMeasurements, kWlan));
  add(makeRequest(2, PositioningRequest::kCurrentMeasurements, kCell));
  EXPECT_EQ(manager.status(), RequestManager::STATUS_SCANNING);
  EXPECT_EQ(manager.queueSize(), 2u);
  EXPECT_TRUE(observer.answers.empty());

  ASSERT_TRUE(runUntil([&] { return !observer.answers.empty(); }));
  // The first was answered when its scan ended; the second is left to the
  // zero-delay timer rather than run from inside that completion.
  EXPECT_EQ(observer.tags(), std::vector<std::uint16_t>{1});
  EXPECT_TRUE(queueTimer.pending());

  ASSERT_TRUE(runUntil([&] { return observer.answers.size() == 2 && settled(); }));
  EXPECT_EQ(observer.tags(), (std::vector<std::uint16_t>{1, 2}));
  // Each request gets only the measurements of its mask from the default radio file: the two
  // access points for WLAN and the single cell for cell.
  EXPECT_EQ(observer.answers[0].measurements, 2u);
  EXPECT_EQ(observer.answers[1].measurements, 1u);
  for (const Answer& answer : observer.answers) {
    EXPECT_EQ(answer.code, 0);
    EXPECT_EQ(answer.thread, mainThread);
  }
}

// How a scan for a current-measurements request ends.
struct ScanCase {
  const char* name;
  std::uint32_t mask;
  const char* heard;
  bool scanNeverDelivers;
  int code;
  const char* description;
  std::size_t measurements;
};

// Names each parameter in gtest's output by its case name.
void PrintTo(const ScanCase& scan, std::ostream* out) {
  *out << scan.name;
}

class ScanOutcomeTest : public RequestManagerTest, public testing::WithParamInterface<ScanCase> {};

TEST_P(ScanOutcomeTest, RequestIsAnsweredWhenTheScanEnds) {
  const ScanCase& scan = GetParam();
  hear(scan.heard);
  // A 600000 delay keeps the scan from delivering, so the 50 set for the timeout ends it first.
  ScopedEnv delay("KIVO_RADIO_SCAN_DELAY_MS", scan.scanNeverDelivers ? "600000" : "0");
  if (scan.scanNeverDelivers) conf.addKey(kScanTimeoutKey, "50");

  add(makeRequest(1, PositioningRequest::kCurrentMeasurements, scan.mask));
  ASSERT_EQ(manager.status(), RequestManager::STATUS_SCANNING);
  ASSERT_TRUE(runUntil([&] { return !observer.answers.empty(); }));

  ASSERT_EQ(observer.answers.size(), 1u);
  const Answer& answer = observer.answers[0];
  EXPECT_EQ(answer.code, scan.code);
  EXPECT_EQ(answer.description, scan.description);
  EXPECT_EQ(answer.measurements, scan.measurements);
  EXPECT_EQ(answer.thread, mainThread);
  EXPECT_EQ(manager.status(), RequestManager::STATUS_IDLE);
  EXPECT_EQ(manager.queueSize(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    RequestManager, ScanOutcomeTest,
    testing::Values(
        ScanCase{"AccessPointsHeard", kWlan, kTwoAccessPoints, false, 0, "", 2},
        // Cell data is missing: the request goes on with the scan.
        ScanCase{"WlanAndCellWithoutCell", kWlan | kCell, kTwoAccessPoints, false, 0, "", 2},
        ScanCase{"NoAccessPointHeard", kWlan, kNothingHeard, false, 45, kCouldNotCollect, 0},
        ScanCase{"TimeOut", kWlan, kTwoAccessPoints, true, 45, kCouldNotCollect, 0}),
    [](const testing::TestParamInfo<ScanCase>& info) { return std::string(info.param.name); });

// Both cases are answered inside addRequest: the count is checked right after add, with no loop
// turn in between.
TEST_F(RequestManagerTest, RequestsThatCannotWaitForAScanAreRefusedAtOnce) {
  struct Case {
    const char* name;
    std::uint32_t mask;
    bool replayFileExists;
    int code;
    const char* description;
  } cases[] = {
      // No WLAN bit: nothing to scan for.
      {"CellOnlyWithoutCell", kCell, true, 45, kNotAvailable},
      {"ScanCannotStart", kWlan, false, 57,
       "RequestManager::processRequest() Cxm2 wlan scanning could not be created"},
  };
  hear(kTwoAccessPoints);
  std::uint16_t tag = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With the replay file pointed at a path that does not exist, the scan cannot start, which
    // gives code 57.
    ScopedEnv replay("KIVO_RADIO_REPLAY", c.replayFileExists ? replayFile.c_str() : "/nonexistent");
    observer.answers.clear();
    add(makeRequest(++tag, PositioningRequest::kCurrentPosition, c.mask));
    ASSERT_EQ(observer.answers.size(), 1u);
    EXPECT_EQ(observer.answers[0].code, c.code);
    EXPECT_EQ(observer.answers[0].description, c.description);
    EXPECT_TRUE(std::isnan(observer.answers[0].latitude));
    // A scan would have left the manager scanning.
    EXPECT_EQ(manager.status(), RequestManager::STATUS_IDLE);
    EXPECT_EQ(manager.queueSize(), 0u);
  }
}

TEST_F(RequestManagerTest, CancelledWaitingRequestIsDroppedAtOnce) {
  // networkUsage 4 and serials 11 and 22 from kCaller. Request 1 starts scanning at once, and
  // request 2 waits.
  add(makeRequest(1, PositioningRequest::kCurrentMeasurements, kWlan, 4, 11));
  add(makeRequest(2, PositioningRequest::kCurrentMeasurements, kCell, 4, 22));
  // Serial 99 belongs to no request, so nothing is removed.
  manager.cancelRequest(kCaller, 99);
  EXPECT_EQ(manager.queueSize(), 2u);
  // Serials are counted per connection: another caller's 22 is not ours.
  manager.cancelRequest(":1.8", 22);
  EXPECT_EQ(manager.queueSize(), 2u);
  manager.cancelRequest(kCaller, 22);
  // Only the waiting request 2 matches, so it leaves the queue without an answer.
  EXPECT_EQ(manager.queueSize(), 1u);

  ASSERT_TRUE(runUntil([&] { return settled(); }));
  EXPECT_EQ(observer.tags(), std::vector<std::uint16_t>{1});
}

// Request 1 is in progress and stays counted until its scan ends. It then ends with no answer, and
// request 2 runs.
TEST_F(RequestManagerTest, CancelledRequestInProgressIsDroppedWhenItsScanEnds) {
  add(makeRequest(1, PositioningRequest::kCurrentMeasurements, kWlan, 4, 11));
  add(makeRequest(2, PositioningRequest::kCurrentMeasurements, kCell, 4, 22));
  manager.cancelRequest(kCaller, 11);
  EXPECT_EQ(manager.queueSize(), 2u);
  EXPECT_EQ(manager.status(), RequestManager::STATUS_SCANNING);

  ASSERT_TRUE(runUntil([&] { return settled(); }));
  EXPECT_EQ(observer.tags(), std::vector<std::uint16_t>{2});
}

// How starting the server exchange for a conversion request goes.
struct StartCase {
  const char* name;
  const char* measurements;
  std::int32_t networkUsage;
  std::function<void(PositioningRequest*)> gateway;  // null: the real connector
  int code;
  const char* description;
};

void PrintTo(const StartCase& start, std::ostream* out) {
  *out << start.name;
}

// thrown is captured by value, so each call throws a fresh copy of any type: text, gateway codes,
// PonvexException or std::runtime_error.
template <typename T>
std::function<void(PositioningRequest*)> throwing(T thrown) {
  return [thrown](PositioningRequest*) { throw thrown; };
}

class ServerStartTest : public RequestManagerTest, public testing::WithParamInterface<StartCase> {};

// The failure is answered inside addRequest. Nothing is thrown out of it, and nothing is left
// queued or in progress.
TEST_P(ServerStartTest, RequestIsAnsweredOnceWithTheFailure) {
  const StartCase& start = GetParam();
  manager.gateway = start.gateway;
  PositioningRequest* request =
      makeRequest(1, PositioningRequest::kConvertToPosition, kWlan, start.networkUsage);
  request->setMeasurements(measurementsOf(start.measurements));

  EXPECT_NO_THROW(add(request));
  ASSERT_EQ(observer.answers.size(), 1u);
  EXPECT_EQ(observer.answers[0].code, start.code);
  EXPECT_EQ(observer.answers[0].description, start.description);
  EXPECT_TRUE(std::isnan(observer.answers[0].latitude));
  EXPECT_EQ(manager.status(), RequestManager::STATUS_IDLE);
  EXPECT_EQ(manager.queueSize(), 0u);
  EXPECT_EQ(manager.requestInProgress(), nullptr);
}

// Integer gateway codes map as the cases show: 2001 gives 55 with a fixed text, 2204 gives 43, and
// other codes give 55 with the number, followed by the name when it is known. A PonvexException
// keeps its own code and text, while std::string and other exceptions give 57 with their text.
INSTANTIATE_TEST_SUITE_P(
    RequestManager, ServerStartTest,
    testing::Values(
        StartCase{"MeasurementsRejected", kNothingHeard, 4, acceptExchange, 45, ""},
        StartCase{"NetworkNotAllowed", kTwoAccessPoints, 3, acceptExchange, 44,
                  "PdNotAllowed is set: Network connection not allowed"},
        StartCase{"ConnectorText", kTwoAccessPoints, 4,
                  throwing(std::string("SLPGW not available")), 57, "SLPGW not available"},
        StartCase{"GatewayGeneralError", kTwoAccessPoints, 4, throwing(2001), 55,
                  "Client cannot connect to daemon"},
        StartCase{"NoSuitableConnection", kTwoAccessPoints, 2, throwing(2204), 43,
                  "Not suitable connection available with given network usage parameters"},
        // Other gateway codes must not pass for a success without position.
        StartCase{"RemoteServerDown", kTwoAccessPoints, 4, throwing(2203), 55,
                  "SLPGW error 2203 SLPGW_ERR_REMOTE_SERVER_DOWN"},
        StartCase{"ServerNotFound", kTwoAccessPoints, 1, throwing(2101), 55,
                  "SLPGW error 2101 SLPGW_ERR_SERVER_NOT_FOUND"},
        StartCase{"ServerPermissionDenied", kTwoAccessPoints, 4, throwing(2202), 55,
                  "SLPGW error 2202 SLPGW_ERR_SERVER_PERMISSION_DENIED"},
        StartCase{"UnknownGatewayCode", kTwoAccessPoints, 4, throwing(1234), 55,
                  "SLPGW error 1234"},
        StartCase{"ConnectorPonvexException", kTwoAccessPoints, 4,
                  throwing(PonvexException(51, "bad request document")), 51,
                  "bad request document"},
        // Escapes the manager's own handling: still answered once, not thrown.
        StartCase{"ConnectorOtherException", kTwoAccessPoints, 4,
                  throwing(std::runtime_error("out of sockets")), 57, "out of sockets"}),
    [](const testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

// The observer throws after each answer is recorded.
TEST_F(RequestManagerTest, FailedReplyNeitherRepeatsTheAnswerNorBlocksTheQueue) {
  observer.failReplies = true;
  hear(kTwoAccessPoints);
  // Refused at once (no cell data): the reply fails inside addRequest.
  EXPECT_NO_THROW(add(makeRequest(1, PositioningRequest::kCurrentPosition, kCell)));
  EXPECT_EQ(observer.tags(), std::vector<std::uint16_t>{1});
  EXPECT_TRUE(manager.status() == RequestManager::STATUS_IDLE && manager.queueSize() == 0);

  // Answered after a scan: the reply fails inside the main loop's callback.
  add(makeRequest(2, PositioningRequest::kCurrentMeasurements, kWlan));
  ASSERT_TRUE(runUntil([&] { return observer.answers.size() >= 2 && settled(); }));
  EXPECT_EQ(observer.tags(), (std::vector<std::uint16_t>{1, 2}));

  observer.failReplies = false;
  hear(kOneCell);
  // No WLAN bit, so the cell request is answered inside add; the tags are checked with no loop
  // turn in between.
  add(makeRequest(3, PositioningRequest::kCurrentMeasurements, kCell));
  EXPECT_EQ(observer.tags(), (std::vector<std::uint16_t>{1, 2, 3}));
  EXPECT_EQ(observer.answers.back().code, 0);
}

// A server answer for a current-position request whose exchange has
// started.
struct ResponseCase {
  const char* name;
  double latitude;  // NaN: no position
  std::uint32_t positionMask;
  int errorCode;  // 0: no error
  const char* errorText;
  bool cancelled;
  int code;
  const char* description;
  bool hasPosition;
};

void PrintTo(const ResponseCase& response, std::ostream* out) {
  *out << response.name;
}

class ServerResponseTest : public RequestManagerTest,
                           public testing::WithParamInterface<ResponseCase> {};

// The gateway function records how many measurements the exchange was started with and does
// nothing more.
TEST_P(ServerResponseTest, ResponseFinishesTheRequestInProgress) {
  const ResponseCase& c = GetParam();
  // Stored scan results spare the request a scan.
  store().setWlanData(measurementsOf(kTwoAccessPoints));
  std::size_t sentMeasurements = 0;
  manager.gateway = [&](PositioningRequest* request) {
    sentMeasurements = request->getMeasurements().count();
  };
  // The stored scan results let the request go straight to STATUS_POSITIONING.
  add(makeRequest(1, PositioningRequest::kCurrentPosition, kWlan, 4, 11));
  ASSERT_EQ(manager.status(), RequestManager::STATUS_POSITIONING);
  EXPECT_EQ(sentMeasurements, 2u);
  // Cancelled while positioning: the response that follows is still processed but answers nobody.
  if (c.cancelled) manager.cancelRequest(kCaller, 11);

  PositioningResponse response;
  if (!std::isnan(c.latitude)) response.setPosition(positionAt(c.latitude, c.positionMask));
  if (c.errorCode != 0) {
    response.setErrorCode(c.errorCode);
    response.setErrorDescription(c.errorText);
  }
  manager.handlePositioningResponse(&response);

  if (c.cancelled) {
    EXPECT_TRUE(observer.answers.empty());
  } else {
    ASSERT_EQ(observer.answers.size(), 1u);
    const Answer& answer = observer.answers[0];
    EXPECT_EQ(answer.code, c.code);
    EXPECT_EQ(answer.description, c.description);
    EXPECT_EQ(answer.positionType, PositioningRequest::kFromServer);
    if (c.hasPosition) {
      EXPECT_EQ(answer.latitude, c.latitude);
    } else {
      EXPECT_TRUE(std::isnan(answer.latitude));
    }
  }
  // A current-position answer becomes the last known position, refused or
  // not.
  if (!std::isnan(c.latitude)) {
    KivoPosition last;
    ASSERT_TRUE(store().lastKnownPosition(c.positionMask, last));
    EXPECT_EQ(last.latitude(), c.latitude);
  }
  EXPECT_EQ(manager.status(), RequestManager::STATUS_IDLE);
  EXPECT_EQ(manager.queueSize(), 0u);
  // A next queue run is scheduled once the request is finished.
  EXPECT_TRUE(queueTimer.pending());
}

constexpr double kNoPosition = std::numeric_limits<double>::quiet_NaN();

// In the PositionOfAnotherTechnology case, a cell position given to a WLAN request is refused with
// 54, yet it is still stored under kCell. CancelledMeanwhile stores its position but sends no
// answer.
INSTANTIATE_TEST_SUITE_P(
    RequestManager, ServerResponseTest,
    testing::Values(ResponseCase{"Position", 60.17, kWlan, 0, "", false, 0, "", true},
                    ResponseCase{"PositionOfAnotherTechnology", 61.5, kCell, 0, "", false, 54,
                                 "PonvexException", false},
                    ResponseCase{"GatewayError", kNoPosition, 0, 55,
                                 "ERROR Timeout when waiting reply from SLPGW", false, 55,
                                 "ERROR Timeout when waiting reply from SLPGW", false},
                    ResponseCase{"PositionNotFound", kNoPosition, 0, 54, "Server.PositionNotFound",
                                 false, 54, "Server.PositionNotFound", false},
                    // Neither position nor error must not pass for a success.
                    ResponseCase{"Empty", kNoPosition, 0, 0, "", false, 51,
                                 "Server response holds neither a position nor an error", false},
                    ResponseCase{"CancelledMeanwhile", 62.25, kWlan, 0, "", true, 0, "", false}),
    [](const testing::TestParamInfo<ResponseCase>& info) { return std::string(info.param.name); });

// A response that arrives with no request in progress is ignored.
TEST_F(RequestManagerTest, ResponseWithoutAServerExchangeIsDropped) {
  PositioningResponse response;
  response.setPosition(positionAt(60.0, kWlan));
  manager.handlePositioningResponse(&response);
  EXPECT_TRUE(observer.answers.empty());

  manager.gateway = acceptExchange;
  add(makeRequest(1, PositioningRequest::kCurrentPosition, kWlan));
  ASSERT_EQ(manager.status(), RequestManager::STATUS_SCANNING);
  // Still scanning: the response cannot belong to this request.
  manager.handlePositioningResponse(&response);
  EXPECT_TRUE(observer.answers.empty());
  EXPECT_EQ(manager.status(), RequestManager::STATUS_SCANNING);

  // The scan ends, and the manager starts the exchange through acceptExchange.
  ASSERT_TRUE(runUntil([&] { return manager.status() == RequestManager::STATUS_POSITIONING; }));
  // The same response object that was dropped twice now answers the request.
  manager.handlePositioningResponse(&response);
  ASSERT_EQ(observer.answers.size(), 1u);
  EXPECT_EQ(observer.answers[0].code, 0);
  EXPECT_EQ(observer.answers[0].latitude, 60.0);
}

TEST_F(RequestManagerTest, ScanResultsOfADestroyedManagerReachNoOtherManager) {
  std::optional<TestManager> slot;
  slot.emplace(services());
  add(*slot, makeRequest(1, PositioningRequest::kCurrentMeasurements, kWlan));
  ASSERT_EQ(slot->status(), RequestManager::STATUS_SCANNING);
  // Let the results get on their way to the main loop first.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kDeadlineSeconds);
  // Spins until the scan thread has posted something to the default main context, with the
  // deadline guarding against a scan that never posts.
  while (!g_main_context_pending(nullptr)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::yield();
  }
  slot.reset();

  // A successor at the very same address, waiting for a scan of its own.
  ScopedEnv delay("KIVO_RADIO_SCAN_DELAY_MS", "600000");
  // Delayed for 600000, the successor's own scan cannot deliver during the loop turns below.
  slot.emplace(services());
  add(*slot, makeRequest(2, PositioningRequest::kCurrentMeasurements, kWlan));
  // Dispatches whatever the destroyed manager's scan left behind.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_TRUE(observer.answers.empty());
  EXPECT_EQ(slot->status(), RequestManager::STATUS_SCANNING);
  KivoMeasurements stored;
  ASSERT_TRUE(store().wlanData(stored));
  // The fixture left the store with an empty list, and the old results were not stored either.
  EXPECT_EQ(stored.count(), 0u);
}

// Whatever the text, the setting is traced as it was written.
TEST_F(RequestManagerTest, MaximumAccuracyIsTracedAsWritten) {
  Log::setFileName(root.file("trace.log"));
  // "far" is not a number, yet it is traced like "25.5".
  for (const char* value : {"25.5", "far"})
    manager.setConfigurationValue("lps/max_accuracy", value);
  const std::string trace = kivotest::slurp(root.file("trace.log"));
  // Points the trace back at /dev/null so later tests do not write into the scratch directory.
  Log::setFileName("/dev/null");
  for (const char* value : {"25.5", "far"}) {
    const std::string line = std::string(
                                 "RequestManager::setConfigurationValue() Maximum position "
                                 "accuracy set to: ") +
                             value + " (m)";
    EXPECT_NE(trace.find(line), std::string::npos) << line;
  }
}

TEST_F(RequestManagerTest, RollbackSettings) {
  EXPECT_FALSE(manager.rollbackDisabled());
  // Setting lps/disable_rollback, even to "0", disables rollback.
  manager.setConfigurationValue("lps/disable_rollback", "0");
  EXPECT_TRUE(manager.rollbackDisabled());

  // Only exactly "false" switches the cache off.
  const std::pair<const char*, bool> useRollback[] = {
      {"false", true}, {"0", false}, {"true", false}, {"False", false}, {"false", true}};
  for (const auto& [value, disabled] : useRollback) {
    conf.addKey("lps/use_rollback", value);
    // The value is read back from conf when confValueChanged is told the key.
    manager.confValueChanged("lps/use_rollback");
    EXPECT_EQ(manager.rollbackDisabled(), disabled) << value;
  }
}

}  // namespace
