/*
 * Drives SLPGWConnector through whole exchanges against a scripted fake gateway and checks what it
 * asks of the gateway and what it hands to its response sink. TestConnector swaps in FakeGateway
 * through createGatewayInstance. Every gateway call is appended to a shared GatewayLog, which also
 * captures the observer pointer passed with PrepareToSend, and tests then play gateway callbacks
 * through that observer. Each table case starts from renew(); the connector's static configuration
 * map is cleared in SetUp and restored in TearDown. After a reply, an error or a timeout, the
 * connector is expected to zero its transaction and timer ids and ignore any later callback.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KivoData.h"
#include "MeasurementFixtures.h"
#include "SlpGw.h"
#include "TestUtil.h"
#include "request/PositioningRequest.h"
#include "slp/PositioningResponse.h"
#include "slp/ResponseSink.h"
#include "slp/SLPGWConnector.h"

namespace {

// A complete reply document that parses to latitude 60.1699 and longitude 24.9384, as the
// collection test checks.
constexpr const char* kReply = kivotest::kServerPositionReply;
using kivotest::runUntil;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// What the fake gateways of one test saw, and what they answer. It outlives
// every gateway, so it also records their deletion.
struct GatewayLog {
  std::vector<std::string> calls;     // "Connect", "PrepareToSend", "Cancel 7", "delete", ...
  std::vector<std::uint32_t> usages;  // attribute 102 of every PrepareToSend
  SlpGwRequestParam connectParams;
  SlpGwObserver* observer = nullptr;  // attribute 201 of the last PrepareToSend
  std::string sent;                   // the bytes of the last SendData
  int sentLast = 0;

  std::deque<int> connectResults;  // scripted, then 0
  std::deque<int> prepareResults;  // scripted, then 0
  int sendResult = SLPGW_OK;
  // Returned by ConnectionStatus; NetworkUsagePolicy replaces it in each row to weigh the accept
  // keys against it.
  std::uint32_t status = SLPGW_CONNECTION_OPEN | SLPGW_CONNECTION_FREE;
  // PrepareToSend hands out ids from 7 upward, so a real id is never 0 and a retried transaction
  // gets 8.
  std::uint32_t nextId = 7;
  bool factoryFails = false;
};

// Hands out the next scripted result and consumes it, so each entry applies to exactly one call;
// once the script is empty every call succeeds.
int scripted(std::deque<int>& results) {
  if (results.empty()) return SLPGW_OK;
  const int result = results.front();
  results.pop_front();
  return result;
}

class FakeGateway : public SlpGw {
 public:
  explicit FakeGateway(GatewayLog& log) : m_log(log) {}
  // Logging the deletion lets tests tell a released gateway from one that was only disconnected.
  ~FakeGateway() override { m_log.calls.push_back("delete"); }

  int Connect(const SlpGwRequestParam& params) override {
    m_log.calls.push_back("Connect");
    m_log.connectParams = params;
    return scripted(m_log.connectResults);
  }
  int Disconnect() override {
    m_log.calls.push_back("Disconnect");
    return SLPGW_OK;
  }
  int PrepareToSend(std::uint32_t& transactionId, const SlpGwRequestParam& params) override {
    m_log.calls.push_back("PrepareToSend");
    m_log.usages.push_back(params.uintAttribute(ESlpGwAttrNetworkUsage));
    // The captured observer is the only route the tests have into the connector's callbacks, so
    // receive() needs a PrepareToSend first.
    m_log.observer = static_cast<SlpGwObserver*>(params.ptrAttribute(ESlpGwAttrObserver));
    transactionId = m_log.nextId++;
    return scripted(m_log.prepareResults);
  }
  int SendData(const unsigned char* data, std::uint32_t length, int last,
               std::uint32_t transactionId) override {
    m_log.calls.push_back("SendData " + std::to_string(transactionId));
    // Keeps a copy so the tests can inspect the sent document after the call has returned.
    m_log.sent.assign(reinterpret_cast<const char*>(data), length);
    m_log.sentLast = last;
    return m_log.sendResult;
  }
  int Cancel(std::uint32_t transactionId) override {
    m_log.calls.push_back("Cancel " + std::to_string(transactionId));
    return SLPGW_OK;
  }
  std::uint32_t ConnectionStatus() override { return m_log.status; }
  int Flush(std::uint32_t) override { return SLPGW_OK; }
  int SetOption(unsigned int, std::uint32_t) override { return SLPGW_OK; }

 private:
  GatewayLog& m_log;
};

// Keeps what the connector hands on, where the daemon would carry it to
// the main loop.
struct CollectingSink : ResponseSink {
  void positioningResponse(const PositioningResponse& response) override {
    delivered.push_back(response);
  }
  std::vector<PositioningResponse> delivered;
};

class TestConnector : public SLPGWConnector {
 public:
  explicit TestConnector(GatewayLog& log) : SLPGWConnector(&m_sink), m_log(log) {}

 protected:
  // A null return simulates a failing factory; start() then throws the text checked in
  // NoGatewayFromTheFactory.
  SlpGw* createGatewayInstance() override {
    return m_log.factoryFails ? nullptr : new FakeGateway(m_log);
  }

 private:
  CollectingSink m_sink;
  GatewayLog& m_log;

 public:
  // Declared after m_sink, so in member order it binds to a sink that is already constructed.
  std::vector<PositioningResponse>& delivered = m_sink.delivered;
};

constexpr const char* kTimeoutKey = "slp/slpgwconnectiontimeout";

// What start() threw: an integer gateway code, or -1 with a text.
struct StartOutcome {
  int code = 0;
  std::string text;
};

class SLPGWConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The configuration map is static and shared by every connector, so it is saved and emptied
    // here and put back in TearDown.
    m_savedConfiguration = SLPGWConnector::getConfiguration();
    SLPGWConnector::getConfiguration().clear();
    renew();
  }
  void TearDown() override {
    // The connector goes first so that its destructor, which may disconnect and delete the
    // gateway, still logs into a live gw.
    connector.reset();
    SLPGWConnector::getConfiguration() = m_savedConfiguration;
  }

  // A fresh connector and gateway log, for one case of a table.
  void renew() {
    // The old connector is destroyed before the log is reset, so its Disconnect and delete entries
    // land in the old log and not in the next case's.
    connector.reset();
    gw = GatewayLog();
    connector = std::make_unique<TestConnector>(gw);
  }

  static void set(const char* key, const char* value) {
    // A null value leaves the key missing, which the tables use to test absent settings.
    if (value != nullptr) SLPGWConnector::getConfiguration()[key] = value;
  }

  // Starts an exchange for a request with one access point.
  StartOutcome start(std::int32_t networkUsage = PositioningRequest::KivoPdAllowed,
                     std::uint32_t techMask = 0x01) {
    PositioningRequest request(nullptr);
    request.setNetworkUsage(networkUsage);
    request.setTechnologyMask(techMask);
    auto wlan = std::make_unique<KivoElementWLAN>();
    wlan->setMac(*KivoWlanMacAddress::fromString("00:1c:f0:5f:d8:99"));
    wlan->setPowerRx(-61);
    request.getMeasurements().append(std::move(wlan));
    // start() reports gateway failures by throwing the int code and setup failures by throwing a
    // std::string; both are folded into a StartOutcome so the tables can compare them.
    try {
      connector->start(&request);
    } catch (int code) {
      return {code, ""};
    } catch (const std::string& text) {
      return {-1, text};
    }
    return {};
  }

  void receive(const std::string& bytes, std::uint32_t id, int status) {
    ASSERT_NE(gw.observer, nullptr);
    gw.observer->ReceiveData(reinterpret_cast<const unsigned char*>(bytes.data()),
                             static_cast<std::uint32_t>(bytes.size()), id, status);
  }

  // Plays every callback a gateway could still make for id after its
  // transaction ended; none may have an effect.
  void lateCallbacks(std::uint32_t id) {
    gw.observer->RequestData(id);
    receive(kReply, id, SLPGW_RECEIVE_COMPLETE);
    receive("", id, SLPGW_RECEIVE_COMPLETE);
    gw.observer->ErrorCallback(SLPGW_ERR_REMOTE_SERVER_DOWN, id);
  }

  GatewayLog gw;
  std::unique_ptr<TestConnector> connector;

 private:
  SettingsMap m_savedConfiguration;
};

// Per the rows, policy 1 gives any network whatever the status, 2 limits use to free connections,
// and 3 refuses. Policy 4 matches the accept keys against the status bits: home needs OPEN without
// ROAMING, free needs FREE, and roaming needs ROAMING. For OPEN|FREE with home "0" and free "1"
// only free is usable, so the usage is OnlyFree; the unparsed "yes" acts as not accepted.
TEST_F(SLPGWConnectorTest, NetworkUsagePolicy) {
  constexpr std::uint32_t kOpen = SLPGW_CONNECTION_OPEN;
  constexpr std::uint32_t kFree = SLPGW_CONNECTION_FREE;
  constexpr std::uint32_t kRoaming = SLPGW_CONNECTION_ROAMING;
  struct Case {
    const char* name;
    std::int32_t policy;
    std::uint32_t status;
    const char* home;  // the slp/pddefault_*_connection_accepted keys; null = missing
    const char* free;
    const char* roaming;
    std::uint32_t usage;  // 0 = refused
  };
  const Case cases[] = {
      {"allowed, whatever the status", 1, 0, nullptr, nullptr, nullptr, ESlpGwNwUsageAny},
      {"WLAN only", 2, kRoaming, "1", "1", "1", ESlpGwNwUsageOnlyFree},
      {"not allowed", 3, kOpen | kFree, "1", "1", "1", 0},
      {"home accepted", 4, kOpen | kFree, "1", "1", "1", ESlpGwNwUsageFreeAndHomeNw},
      {"OPEN and FREE, home false, free true", 4, kOpen | kFree, "0", "1", nullptr,
       ESlpGwNwUsageOnlyFree},
      {"home key not a number", 4, kOpen | kFree, "yes", "1", nullptr, ESlpGwNwUsageOnlyFree},
      {"roaming rules out home", 4, kOpen | kFree | kRoaming, "1", "1", nullptr,
       ESlpGwNwUsageOnlyFree},
      {"open while roaming, only home accepted", 4, kOpen | kRoaming, "1", nullptr, nullptr, 0},
      {"roaming only, only home accepted", 4, kRoaming, "1", nullptr, nullptr, 0},
      {"roaming only, roaming accepted", 4, kRoaming, nullptr, nullptr, "1", ESlpGwNwUsageAny},
      {"keys without the connections they accept", 4, kOpen, "0", "1", "1", 0},
      {"nothing accepted", 4, kOpen | kFree | kRoaming, nullptr, nullptr, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SLPGWConnector::getConfiguration().clear();
    set("slp/pddefault_home_connection_accepted", c.home);
    set("slp/pddefault_free_connection_accepted", c.free);
    set("slp/pddefault_roaming_connection_accepted", c.roaming);
    renew();
    gw.status = c.status;

    const StartOutcome outcome = start(c.policy);
    // A refusal comes after Connect but before any transaction: SLPGW_ERR_NO_CONNECTION is thrown
    // and neither an id nor a timer is set.
    if (c.usage == 0) {
      EXPECT_EQ(outcome.code, SLPGW_ERR_NO_CONNECTION);
      EXPECT_THAT(gw.calls, ElementsAre("Connect"));  // no transaction opened
      EXPECT_EQ(connector->transactionId(), 0u);
      EXPECT_EQ(connector->replyTimerId(), 0u);
    } else {
      EXPECT_EQ(outcome.code, 0) << outcome.text;
      EXPECT_THAT(gw.usages, ElementsAre(c.usage));
      EXPECT_NE(connector->replyTimerId(), 0u);
    }
    EXPECT_TRUE(connector->delivered.empty());
  }
}

TEST_F(SLPGWConnectorTest, RefusalStopsTheRunningReplyTimer) {
  ASSERT_EQ(start().code, 0);
  ASSERT_NE(connector->replyTimerId(), 0u);
  // The refused second start must also stop the timer the first start had armed.
  EXPECT_EQ(start(PositioningRequest::KivoPdNotAllowed).code, SLPGW_ERR_NO_CONNECTION);
  EXPECT_EQ(connector->replyTimerId(), 0u);
}

TEST_F(SLPGWConnectorTest, ConnectCarriesTheRequestParameters) {
  set("slp-pos/major_version", "4");
  renew();
  ASSERT_EQ(start().code, 0);
  const SlpGwRequestParam& params = gw.connectParams;
  EXPECT_EQ(params.stringAttribute(ESlpGwAttrTransferType), "download");
  EXPECT_EQ(params.stringAttribute(ESlpGwAttrContentKind), "position");
  // The major version 4 from the settings goes out as "4.0".
  EXPECT_EQ(params.stringAttribute(ESlpGwAttrProtocolVersion), "4.0");
  EXPECT_EQ(params.stringAttribute(ESlpGwAttrEncoding), "8bit");
  EXPECT_EQ(params.stringAttribute(ESlpGwAttrContentType), "text/xml; charset=\"UTF-8\"");
  EXPECT_EQ(params.uintAttribute(ESlpGwAttrMaxChunk), 4096u);
  EXPECT_NE(params.ptrAttribute(ESlpGwAttrObserver), nullptr);
  EXPECT_EQ(params.ptrAttribute(ESlpGwAttrObserver), gw.observer);
}

TEST_F(SLPGWConnectorTest, GatewayErrorsWhileStarting) {
  struct Case {
    const char* name;
    std::deque<int> connect;
    std::deque<int> prepare;
    int code;
    std::vector<std::string> calls;
  };
  // A general PrepareToSend error is retried once on a fresh gateway: disconnect, delete, connect
  // and prepare again. Any other error, a second general error or a refused reconnect releases the
  // gateway and throws that code.
  const Case cases[] = {
      {"general error once: reconnect and retry",
       {},
       {SLPGW_ERR_GENERAL},
       0,
       {"Connect", "PrepareToSend", "Disconnect", "delete", "Connect", "PrepareToSend"}},
      {"general error twice",
       {},
       {SLPGW_ERR_GENERAL, SLPGW_ERR_GENERAL},
       SLPGW_ERR_GENERAL,
       {"Connect", "PrepareToSend", "Disconnect", "delete", "Connect", "PrepareToSend",
        "Disconnect", "delete"}},
      {"reconnect refused",
       {SLPGW_OK, SLPGW_ERR_REMOTE_SERVER_DOWN},
       {SLPGW_ERR_GENERAL},
       SLPGW_ERR_REMOTE_SERVER_DOWN,
       {"Connect", "PrepareToSend", "Disconnect", "delete", "Connect", "Disconnect", "delete"}},
      {"other PrepareToSend error: no retry",
       {},
       {SLPGW_ERR_EARLY_DISCONNECT},
       SLPGW_ERR_EARLY_DISCONNECT,
       {"Connect", "PrepareToSend", "Disconnect", "delete"}},
      {"Connect refused",
       {SLPGW_ERR_SERVER_NOT_FOUND},
       {},
       SLPGW_ERR_SERVER_NOT_FOUND,
       {"Connect", "Disconnect", "delete"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    renew();
    gw.connectResults = c.connect;
    gw.prepareResults = c.prepare;

    const StartOutcome outcome = start();
    EXPECT_EQ(outcome.code, c.code) << outcome.text;
    EXPECT_EQ(gw.calls, c.calls);
    if (c.code == 0) {
      // The first PrepareToSend took id 7, so the retry holds 8, which is nextId − 1.
      EXPECT_EQ(connector->transactionId(), gw.nextId - 1);  // the retry's transaction
      EXPECT_THAT(gw.usages, ElementsAre(ESlpGwNwUsageAny, ESlpGwNwUsageAny));
      EXPECT_NE(connector->replyTimerId(), 0u);
    } else {
      EXPECT_EQ(connector->transactionId(), 0u);
      EXPECT_EQ(connector->replyTimerId(), 0u);
      // The released gateway is replaced by the next exchange.
      gw.calls.clear();
      // After a failure the next start builds a new gateway, so its log begins with Connect again.
      EXPECT_EQ(start().code, 0);
      EXPECT_THAT(gw.calls, ElementsAre("Connect", "PrepareToSend"));
    }
  }
}

TEST_F(SLPGWConnectorTest, NoGatewayFromTheFactory) {
  gw.factoryFails = true;
  const StartOutcome outcome = start();
  // A missing gateway is reported as a thrown string rather than a code.
  EXPECT_EQ(outcome.code, -1);
  EXPECT_EQ(outcome.text, "SLPGWConnector(): ERROR: SLPGWFactory returned NULL");
  EXPECT_EQ(connector->replyTimerId(), 0u);

  gw.factoryFails = false;
  EXPECT_EQ(start().code, 0);
  // The factory is asked again on the next start, and this time it succeeds.
  EXPECT_THAT(gw.calls, ElementsAre("Connect", "PrepareToSend"));
}

TEST_F(SLPGWConnectorTest, CheckSLPGwErrorReleasesTheGatewayAndThrowsTheCode) {
  ASSERT_EQ(start().code, 0);
  gw.calls.clear();
  EXPECT_NO_THROW(connector->checkSLPGwError(SLPGW_OK));
  EXPECT_TRUE(gw.calls.empty());
  try {
    connector->checkSLPGwError(SLPGW_ERR_CONNECTION_LOST);
    ADD_FAILURE() << "nothing thrown";
  } catch (int code) {
    EXPECT_EQ(code, SLPGW_ERR_CONNECTION_LOST);
  }
  // A failing code disconnects and deletes the gateway before the code is thrown; with no gateway
  // left, the next call only throws.
  EXPECT_THAT(gw.calls, ElementsAre("Disconnect", "delete"));
  // Without a gateway it still throws.
  EXPECT_THROW(connector->checkSLPGwError(SLPGW_ERR_CONNECTION_LOST), int);
  EXPECT_THAT(gw.calls, ElementsAre("Disconnect", "delete"));
}

TEST_F(SLPGWConnectorTest, GatewayIsKeptAndANewExchangeReplacesTheOpenOne) {
  ASSERT_EQ(start().code, 0);
  const std::uint32_t first = connector->transactionId();
  const guint firstTimer = connector->replyTimerId();
  receive(std::string(kReply).substr(0, 40), first, SLPGW_RECEIVE_ONGOING);

  ASSERT_EQ(start().code, 0);
  const std::uint32_t second = connector->transactionId();
  EXPECT_NE(second, first);
  // The second start reuses the connected gateway: there is no second Connect, the open
  // transaction is cancelled and a new one is prepared.
  EXPECT_THAT(gw.calls, ElementsAre("Connect", "PrepareToSend", "Cancel " + std::to_string(first),
                                    "PrepareToSend"));
  // The first exchange's timer source is removed from the default main context, not merely
  // forgotten.
  EXPECT_EQ(g_main_context_find_source_by_id(nullptr, firstTimer), nullptr);
  EXPECT_NE(connector->replyTimerId(), 0u);

  lateCallbacks(first);
  EXPECT_TRUE(connector->delivered.empty());
  // Nothing of the first reply is left in the buffer.
  receive(kReply, second, SLPGW_RECEIVE_COMPLETE);
  // The 40 bytes received for the first transaction must have been dropped, or the second reply
  // would not parse without error.
  ASSERT_EQ(connector->delivered.size(), 1u);
  EXPECT_FALSE(connector->delivered[0].hasError()) << connector->delivered[0].getErrorDescription();
}

TEST_F(SLPGWConnectorTest, RequestDataSendsTheDocumentForTheRequest) {
  const struct {
    std::uint32_t techMask;
    bool withAccessPoint;
  } cases[] = {{0x01, true}, {0x3E, false}};
  // Mask 0x01 puts the access point into the sent document; 0x3E leaves bit 0 clear, and the
  // document carries no access point.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.techMask);
    renew();
    ASSERT_EQ(start(PositioningRequest::KivoPdAllowed, c.techMask).code, 0);
    const std::uint32_t id = connector->transactionId();
    const guint timer = connector->replyTimerId();
    gw.calls.clear();

    // The gateway pulls the document with RequestData, and the connector answers with a single
    // SendData marked last.
    gw.observer->RequestData(id);
    EXPECT_THAT(gw.calls, ElementsAre("SendData " + std::to_string(id)));
    EXPECT_EQ(gw.sentLast, 1);
    EXPECT_THAT(gw.sent, StartsWith("<?xml"));
    EXPECT_THAT(gw.sent, HasSubstr("<SLP-POS version=\"3.0\""));
    EXPECT_EQ(gw.sent.find("<wlan mac=\"00:1c:f0:5f:d8:99\"") != std::string::npos,
              c.withAccessPoint);
    // The exchange goes on: the reply is still awaited.
    EXPECT_TRUE(connector->delivered.empty());
    EXPECT_EQ(connector->transactionId(), id);
    EXPECT_EQ(connector->replyTimerId(), timer);
  }
}

TEST_F(SLPGWConnectorTest, ReplyIsCollectedAndParsedOnceComplete) {
  const std::string reply = kReply;
  // Cut inside names and attributes, so only the parts in order make the reply.
  const std::string a = reply.substr(0, 50);
  const std::string b = reply.substr(50, 120);
  const std::string c = reply.substr(170);
  struct Chunk {
    int status;
    std::string bytes;
  };
  // Only bytes arriving with RECEIVE_ONGOING or RECEIVE_COMPLETE join the buffer; the junk sent
  // under other statuses would break the document if it got in. A COMPLETE with no bytes ends a
  // buffer that is already full.
  const struct {
    const char* name;
    std::vector<Chunk> chunks;
  } cases[] = {
      {"three parts",
       {{SLPGW_RECEIVE_ONGOING, a}, {SLPGW_RECEIVE_ONGOING, b}, {SLPGW_RECEIVE_COMPLETE, c}}},
      {"other statuses dropped",
       {{SLPGW_RECEIVE_ONGOING, a},
        {SLPGW_RECEIVE_END_OF_MIME, "<junk/>"},
        {SLPGW_RECEIVE_ONGOING, b},
        {SLPGW_ERR_CONNECTION_LOST, "<junk/>"},
        {SLPGW_RECEIVE_COMPLETE, c}}},
      {"empty end after the data",
       {{SLPGW_RECEIVE_ONGOING, a},
        {SLPGW_RECEIVE_ONGOING, b},
        {SLPGW_RECEIVE_ONGOING, c},
        {SLPGW_RECEIVE_COMPLETE, ""}}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    renew();
    ASSERT_EQ(start().code, 0);
    const std::uint32_t id = connector->transactionId();
    for (const Chunk& chunk : test.chunks) {
      // Nothing is delivered before the COMPLETE chunk.
      EXPECT_TRUE(connector->delivered.empty());
      receive(chunk.bytes, id, chunk.status);
    }
    ASSERT_EQ(connector->delivered.size(), 1u);
    const PositioningResponse& response = connector->delivered[0];
    EXPECT_FALSE(response.hasError()) << response.getErrorDescription();
    ASSERT_TRUE(response.isPositionValid());
    EXPECT_DOUBLE_EQ(response.getPosition().latitude(), 60.1699);
    EXPECT_DOUBLE_EQ(response.getPosition().longitude(), 24.9384);
    EXPECT_EQ(connector->transactionId(), 0u);
    EXPECT_EQ(connector->replyTimerId(), 0u);

    lateCallbacks(id);
    // After delivery the held id is 0, so callbacks carrying 0 must not match it either.
    lateCallbacks(0);
    EXPECT_EQ(connector->delivered.size(), 1u);
  }
}

// Parse outcomes are delivered as ordinary responses: unreadable XML as code 51 with the reader's
// text, and a server error status as code 54 carrying the status string. Neither response has a
// valid position.
TEST_F(SLPGWConnectorTest, ParserOutcomesAreDeliveredAsTheyAre) {
  const struct {
    const char* reply;
    int code;
    const char* text;
  } cases[] = {
      {"this is not XML at all", 51, "Error reading XML from MIME part"},
      {"<SimpleLocationProtocol><SlpResponse status=\"ok\"><result href=\"cid:p\" oid=\"1\"/>"
       "</SlpResponse><SLP-POS version=\"3.0\"><positioningResponse>"
       "<err status=\"Server.PositionNotFound\"/></positioningResponse></SLP-POS>"
       "</SimpleLocationProtocol>",
       54, "Server.PositionNotFound"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    renew();
    ASSERT_EQ(start().code, 0);
    receive(c.reply, connector->transactionId(), SLPGW_RECEIVE_COMPLETE);
    ASSERT_EQ(connector->delivered.size(), 1u);
    EXPECT_EQ(connector->delivered[0].getErrorCode(), c.code);
    EXPECT_EQ(connector->delivered[0].getErrorDescription(), c.text);
    EXPECT_FALSE(connector->delivered[0].isPositionValid());
    EXPECT_EQ(connector->replyTimerId(), 0u);
  }
}

// Each failure path delivers one response with code 55 and its own text, then clears the
// transaction and the timer so that late callbacks have no effect.
TEST_F(SLPGWConnectorTest, FailuresEndTheExchangeWithError55) {
  const struct {
    const char* name;
    std::function<void(std::uint32_t id)> act;
    const char* text;
  } cases[] = {
      {"ErrorCallback",
       [this](std::uint32_t id) { gw.observer->ErrorCallback(SLPGW_ERR_REMOTE_SERVER_DOWN, id); },
       "ERROR: SLPGW called ErrorCallback() status: 2203 SLPGW_ERR_REMOTE_SERVER_DOWN"},
      {"zero-length end, nothing received",
       [this](std::uint32_t id) { receive("", id, SLPGW_RECEIVE_COMPLETE); },
       "SLPGWConnector: SLPGW ReceiveData() ERROR: Zero bytes returned indicating end of data, "
       "but buffer still empty"},
      {"SendData fails",
       [this](std::uint32_t id) {
         // The send failure is scripted before the gateway asks for the document.
         gw.sendResult = SLPGW_ERR_CONNECTION_LOST;
         gw.observer->RequestData(id);
       },
       "SLPGWConnector::SLPGWObserverImpl::RequestData() SLPGW API sendData() returned error, "
       "returning error for request "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    renew();
    ASSERT_EQ(start().code, 0);
    const std::uint32_t id = connector->transactionId();
    c.act(id);
    ASSERT_EQ(connector->delivered.size(), 1u);
    EXPECT_EQ(connector->delivered[0].getErrorCode(), 55);
    EXPECT_EQ(connector->delivered[0].getErrorDescription(), c.text);
    EXPECT_EQ(connector->transactionId(), 0u);
    EXPECT_EQ(connector->replyTimerId(), 0u);

    lateCallbacks(id);
    EXPECT_EQ(connector->delivered.size(), 1u);
  }
}

TEST_F(SLPGWConnectorTest, CallbacksForAnotherTransactionChangeNothing) {
  ASSERT_EQ(start().code, 0);
  const std::uint32_t id = connector->transactionId();
  const guint timer = connector->replyTimerId();
  gw.calls.clear();
  // Both a different id and 0 are tried while a real transaction is still open.
  for (const std::uint32_t other : {id + 1, 0u}) {
    SCOPED_TRACE(other);
    receive("<junk>", other, SLPGW_RECEIVE_ONGOING);
    lateCallbacks(other);
  }
  EXPECT_TRUE(gw.calls.empty());  // nothing sent
  EXPECT_TRUE(connector->delivered.empty());
  EXPECT_EQ(connector->transactionId(), id);
  EXPECT_EQ(connector->replyTimerId(), timer);

  // The buffer did not take the foreign bytes either.
  receive(kReply, id, SLPGW_RECEIVE_COMPLETE);
  // The full reply parses to a valid position only if none of the foreign bytes entered the
  // buffer.
  ASSERT_EQ(connector->delivered.size(), 1u);
  EXPECT_TRUE(connector->delivered[0].isPositionValid())
      << connector->delivered[0].getErrorDescription();
}

TEST_F(SLPGWConnectorTest, ReplyTimeOut) {
  set(kTimeoutKey, "20");
  ASSERT_EQ(start().code, 0);
  const std::uint32_t id = connector->transactionId();
  // runUntil drives the main loop until the 20 ms timeout has delivered its response.
  ASSERT_TRUE(runUntil([this] { return !connector->delivered.empty(); }));

  ASSERT_EQ(connector->delivered.size(), 1u);
  EXPECT_EQ(connector->delivered[0].getErrorCode(), 55);
  EXPECT_EQ(connector->delivered[0].getErrorDescription(),
            "ERROR Timeout when waiting reply from SLPGW");
  // On timeout the transaction is cancelled and the gateway deleted, with no Disconnect in
  // between.
  EXPECT_THAT(gw.calls,
              ElementsAre("Connect", "PrepareToSend", "Cancel " + std::to_string(id), "delete"));
  EXPECT_EQ(connector->transactionId(), 0u);
  EXPECT_EQ(connector->replyTimerId(), 0u);

  // The gateway is gone; a late callback must not reach for it.
  lateCallbacks(id);
  EXPECT_EQ(connector->delivered.size(), 1u);

  gw.calls.clear();
  // The next start connects a fresh gateway.
  ASSERT_EQ(start().code, 0);
  EXPECT_THAT(gw.calls, ElementsAre("Connect", "PrepareToSend"));
}

TEST_F(SLPGWConnectorTest, DestroyingStopsTheTimerAndReleasesTheGateway) {
  ASSERT_EQ(start().code, 0);
  const guint timer = connector->replyTimerId();
  ASSERT_NE(timer, 0u);
  gw.calls.clear();
  connector.reset();
  // Destroying an active connector removes its timer from the default main context and disconnects
  // and deletes the gateway.
  EXPECT_EQ(g_main_context_find_source_by_id(nullptr, timer), nullptr);
  EXPECT_THAT(gw.calls, ElementsAre("Disconnect", "delete"));
}

TEST_F(SLPGWConnectorTest, ReplyTimeoutDefault) {
  const struct {
    const char* value;  // null = missing
    unsigned int ms;
  } cases[] = {
      {nullptr, 10000}, {"abc", 10000}, {"0", 10000}, {"-5", 10000}, {"2500", 2500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(missing)");
    // The key is erased first because set() with null would leave the previous row's value in
    // place.
    SLPGWConnector::getConfiguration().erase(kTimeoutKey);
    set(kTimeoutKey, c.value);
    // Missing, unparsable, zero and negative values all give the 10000 ms default, while a
    // positive value such as 2500 is taken as it is.
    EXPECT_EQ(SLPGWConnector::replyTimeoutMs(), c.ms);
  }
}

}  // namespace
