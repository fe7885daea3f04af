/*
 * Tests the SLP gateway end to end against an in-process libsoup HTTP server on a loopback port,
 * whose URL reaches the gateway through SLPGW_SERVER_URL. SlpGwTest owns the server and a gateway
 * and RecordingObserver pair that resetGateway rebuilds. The observer answers each RequestData by
 * calling SendData with a body built from the transaction id, and logs every callback as an Event.
 * A test calls prepare, turns the main loop with runUntil until the observer hears the transaction
 * end, and then compares the events with what the server handler stored in received. Before a
 * transaction starts, a test shapes the server's answer through replyStatus, replyBody, echo and
 * holdCount.
 */
#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "SlpGw.h"
#include "TestUtil.h"
#include "base/CHandle.h"

namespace {

using kivotest::runUntil;
using kivotest::ScopedEnv;
using kivotest::ScratchDir;
using kivotest::slurp;
using kivotest::spit;

// Content type sent with every transaction and checked against the Content-Type header the server
// saw; its length is passed as std::string(kXmlType).size(), without the terminator.
constexpr const char* kXmlType = "text/xml; charset=\"UTF-8\"";

// soup_server_get_uris hands out both the list and the URIs in it.
using UriList = kivo::CHandle<GSList, [](GSList* uris) {
  // The cast lets g_uri_unref serve as the per-element destroy function, so the elements and the
  // list are released together.
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
}>;

// One callback as heard. code is 0 for RequestData, and bytes is filled only for ReceiveData.
struct Event {
  enum Kind { kRequestData, kReceiveData, kError } kind;
  std::uint32_t id;
  int code;  // ReceiveData status or error code
  std::string bytes;
};

// A client: records what it hears and answers RequestData with its body.
class RecordingObserver : public SlpGwObserver {
 public:
  SlpGw* gateway = nullptr;
  // The client's own reaction, run inside the callback before the answer.
  std::function<void(const Event&)> react;

  // record runs first, so react sees the request before any body is sent. With gateway null, as
  // after a test deletes it, nothing is sent. The flag is cleared only after SendData returns, so
  // any callback made from inside SendData is flagged as nested.
  void RequestData(std::uint32_t id) override {
    record({Event::kRequestData, id, 0, {}});
    const std::string body = bodyFor(id);
    if (gateway != nullptr) {
      sendResult = gateway->SendData(reinterpret_cast<const unsigned char*>(body.data()),
                                     body.size(), 1, id);
    }
    m_inCallback = false;
  }
  void ReceiveData(const unsigned char* data, std::uint32_t length, std::uint32_t id,
                   int status) override {
    // On failure ASSERT_NE returns from this callback at once, and the event is not recorded.
    ASSERT_NE(data, nullptr);
    record({Event::kReceiveData, id, status,
            std::string(reinterpret_cast<const char*>(data), length)});
    m_inCallback = false;
  }
  void ConnectionStatusChanged(std::uint32_t) override {}
  void ErrorCallback(int code, std::uint32_t id) override {
    record({Event::kError, id, code, {}});
    m_inCallback = false;
  }

  static std::string bodyFor(std::uint32_t id) {
    return "<request id=\"" + std::to_string(id) + "\"/>";
  }

  std::vector<Event> eventsOf(std::uint32_t id) const {
    std::vector<Event> found;
    for (const Event& event : events) {
      if (event.id == id) found.push_back(event);
    }
    return found;
  }
  // A transaction counts as finished on its first error, or on a ReceiveData that carries
  // SLPGW_RECEIVE_COMPLETE.
  bool finished(std::uint32_t id) const {
    for (const Event& event : events) {
      if (event.id == id && (event.kind == Event::kError || event.code == SLPGW_RECEIVE_COMPLETE)) {
        return true;
      }
    }
    return false;
  }
  // The reply bytes of a transaction that was asked for its data, checking
  // that they came in chunks of at most maxChunk bytes and then its end.
  std::string reply(std::uint32_t id, std::size_t maxChunk) const {
    std::string bytes;
    const std::vector<Event> heard = eventsOf(id);
    // Index 0 is skipped because it is the RequestData event. For a 0-byte reply the list is
    // RequestData and a single COMPLETE event, which gives an empty result. Every event between
    // them must be ONGOING.
    for (std::size_t i = 1; i < heard.size(); ++i) {
      EXPECT_EQ(heard[i].kind, Event::kReceiveData);
      EXPECT_EQ(heard[i].code,
                i + 1 == heard.size() ? SLPGW_RECEIVE_COMPLETE : SLPGW_RECEIVE_ONGOING);
      EXPECT_LE(heard[i].bytes.size(), maxChunk);
      bytes += heard[i].bytes;
    }
    return bytes;
  }

  std::vector<Event> events;
  int sendResult = -1;
  bool nested = false;  // a callback came from inside another one

 private:
  // If a callback arrives before the previous one has returned, m_inCallback is still set and
  // nested is raised. react runs after the push, so events already holds the event that react is
  // given.
  void record(const Event& event) {
    if (m_inCallback) nested = true;
    m_inCallback = true;
    events.push_back(event);
    if (react) react(event);
  }
  bool m_inCallback = false;
};

// What the in-process location server saw.
struct ServerRequest {
  std::string method;
  std::string path;
  std::string contentType;
  std::string body;
};

class SlpGwTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_server.reset(soup_server_new(nullptr, nullptr));
    soup_server_add_handler(m_server.get(), nullptr, &SlpGwTest::handle, this, nullptr);
    kivo::CHandle<GError, g_error_free> error;
    const bool listening = soup_server_listen_local(m_server.get(), 0, SOUP_SERVER_LISTEN_IPV4_ONLY,
                                                    kivo::outParam(error));
    // gtest streams the message only when the assertion fails, and error is set only in that case.
    ASSERT_TRUE(listening) << error->message;
    const UriList uris(soup_server_get_uris(m_server.get()));
    const int port = g_uri_get_port(static_cast<GUri*>(uris->data));
    // Tests that override the variable after the gateway exists still reach their own URL, so the
    // gateway reads it when a transaction is prepared.
    m_url = std::make_unique<ScopedEnv>(
        "SLPGW_SERVER_URL", ("http://127.0.0.1:" + std::to_string(port) + "/slp").c_str());
    resetGateway();
  }

  void TearDown() override {
    gateway.reset();
    m_server.reset();
  }

  // Called once per case, so no state is carried over. The old gateway is destroyed before the
  // observer it points to is replaced. The params are rebuilt from scratch with the observer
  // pointer and the content type.
  void resetGateway() {
    gateway.reset(SlpGwFactory::createSlpGw(1));
    ASSERT_NE(gateway, nullptr);
    observer = std::make_unique<RecordingObserver>();
    observer->gateway = gateway.get();
    params = SlpGwRequestParam();
    params.setPtrAttribute(ESlpGwAttrObserver, observer.get());
    params.setStringAttribute(ESlpGwAttrContentType, kXmlType, std::string(kXmlType).size());
  }

  // EXPECT, not ASSERT: on failure the id comes back as 0 and the test goes on.
  std::uint32_t prepare() {
    std::uint32_t id = 0;
    EXPECT_EQ(gateway->PrepareToSend(id, params), SLPGW_OK);
    return id;
  }

  // One transaction through a fresh gateway, run to its end. Whatever an
  // abandoned transaction might still have said has had its chance by then.
  void runAnotherExchange() {
    // The client here sets no content type and runs against the server's current settings. Waiting
    // for its end turns the main loop for a full exchange.
    std::unique_ptr<SlpGw> other(SlpGwFactory::createSlpGw(1));
    RecordingObserver client;
    client.gateway = other.get();
    SlpGwRequestParam otherParams;
    otherParams.setPtrAttribute(ESlpGwAttrObserver, &client);
    std::uint32_t id = 0;
    ASSERT_EQ(other->PrepareToSend(id, otherParams), SLPGW_OK);
    ASSERT_TRUE(runUntil([&] { return client.finished(id); }));
  }

  // Registered for every path. Each request is stored before the handler chooses how to answer.
  // The copy of the body is taken so that echo can reply with it.
  static void handle(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*,
                     gpointer self) {
    auto& test = *static_cast<SlpGwTest*>(self);
    SoupMessageBody* body = soup_server_message_get_request_body(message);
    const char* type = soup_message_headers_get_one(
        soup_server_message_get_request_headers(message), "Content-Type");
    test.received.push_back({soup_server_message_get_method(message), path, type ? type : "",
                             std::string(body->data, body->length)});
    if (test.holdCount > 0) {
      // A server that never answers.
      --test.holdCount;
      // A paused message is never resumed, so this request never gets an answer.
      soup_server_message_pause(message);
      return;
    }
    soup_server_message_set_status(message, test.replyStatus, nullptr);
    const std::string reply = test.echo ? test.received.back().body : test.replyBody;
    // SOUP_MEMORY_COPY is needed because reply is a local string that goes away when the handler
    // returns.
    soup_server_message_set_response(message, "text/xml", SOUP_MEMORY_COPY, reply.data(),
                                     reply.size());
  }

  std::unique_ptr<SlpGw> gateway;
  std::unique_ptr<RecordingObserver> observer;
  SlpGwRequestParam params;

  std::vector<ServerRequest> received;
  guint replyStatus = SOUP_STATUS_OK;
  std::string replyBody = "<reply/>";
  bool echo = false;
  int holdCount = 0;  // requests left unanswered, for good

 private:
  kivo::CHandle<SoupServer, g_object_unref> m_server;
  std::unique_ptr<ScopedEnv> m_url;
};

// Each byte depends on its position, so a chunk that is dropped, repeated or out of order changes
// the result. Byte 0 is '\0' and byte 1 is 31, so embedded zero bytes are covered too.
std::string patternedBytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + i / 251) % 256);
  return bytes;
}

TEST_F(SlpGwTest, PostsTheBodyAndHandsTheReplyOverInChunks) {
  struct Case {
    // 4096 is expected when the attribute is unset.
    std::uint32_t maxChunk;  // 0: attribute unset
    std::size_t replySize;
    std::size_t expectedChunk;
  };
  const std::vector<Case> cases = {
      {0, 10000, 4096}, {7, 30, 7}, {7, 14, 7}, {7, 0, 7}, {1, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "maxChunk " << c.maxChunk << ", reply " << c.replySize);
    resetGateway();
    received.clear();
    if (c.maxChunk != 0) params.setUIntAttribute(ESlpGwAttrMaxChunk, c.maxChunk);
    replyBody = patternedBytes(c.replySize);

    const std::uint32_t id = prepare();
    ASSERT_TRUE(runUntil([&] { return observer->finished(id); }));
    EXPECT_EQ(observer->sendResult, SLPGW_OK);
    EXPECT_FALSE(observer->nested);

    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].path, "/slp");
    EXPECT_EQ(received[0].contentType, kXmlType);
    EXPECT_EQ(received[0].body, RecordingObserver::bodyFor(id));

    const std::vector<Event> heard = observer->eventsOf(id);
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard[0].kind, Event::kRequestData);
    // RequestData, one event per chunk, and one final event. For example, 10000 bytes in 4096-byte
    // chunks makes 3 chunks and 5 events. 14 bytes in 7-byte chunks makes exactly 2 chunks, with
    // no empty extra one, and 4 events. 0 bytes makes 2 events.
    EXPECT_EQ(heard.size(), 2 + (c.replySize + c.expectedChunk - 1) / c.expectedChunk);
    // Written with == instead of EXPECT_EQ so that a failure does not print the 10000-byte bodies.
    EXPECT_TRUE(observer->reply(id, c.expectedChunk) == replyBody);
  }
}

// Each failing status gives exactly RequestData and then one error, with no ReceiveData before it.
// A 204 counts as a failure as well.
TEST_F(SlpGwTest, FailedExchangesReportTheirCause) {
  const std::vector<std::pair<guint, int>> cases = {
      {SOUP_STATUS_NOT_FOUND, SLPGW_ERR_SERVER_NOT_FOUND},
      {SOUP_STATUS_FORBIDDEN, SLPGW_ERR_SERVER_PERMISSION_DENIED},
      {SOUP_STATUS_UNAUTHORIZED, SLPGW_ERR_SERVER_PERMISSION_DENIED},
      {SOUP_STATUS_INTERNAL_SERVER_ERROR, SLPGW_ERR_GENERAL},
      {SOUP_STATUS_SERVICE_UNAVAILABLE, SLPGW_ERR_GENERAL},
      {SOUP_STATUS_NO_CONTENT, SLPGW_ERR_GENERAL},
  };
  for (const auto& [status, code] : cases) {
    SCOPED_TRACE(status);
    resetGateway();
    replyStatus = status;
    const std::uint32_t id = prepare();
    ASSERT_TRUE(runUntil([&] { return observer->finished(id); }));
    const std::vector<Event> heard = observer->eventsOf(id);
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[1].kind, Event::kError);
    EXPECT_EQ(heard[1].code, code);
    EXPECT_FALSE(observer->nested);
  }
}

TEST_F(SlpGwTest, ServerNotListeningIsRemoteServerDown) {
  // A port that was free a moment ago and has nobody listening on it.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  close(fd);
  // This overrides the fixture's URL only for this test. The fixture's gateway still picks it up
  // because the URL is read at prepare.
  ScopedEnv url("SLPGW_SERVER_URL",
                ("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/slp").c_str());

  const std::uint32_t id = prepare();
  ASSERT_TRUE(runUntil([&] { return observer->finished(id); }));
  const std::vector<Event> heard = observer->eventsOf(id);
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[1].kind, Event::kError);
  EXPECT_EQ(heard[1].code, SLPGW_ERR_REMOTE_SERVER_DOWN);
  EXPECT_EQ(observer->sendResult, SLPGW_OK);  // the failure comes later, from the main loop
  EXPECT_FALSE(observer->nested);
}

// echo makes each reply carry its own request body, so a reply handed to the wrong id would show
// up.
TEST_F(SlpGwTest, TransactionsStartFromTheMainLoopAndKeepTheirOwnReplies) {
  echo = true;
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(prepare());
  // Ids start at 1 and count up by one per transaction.
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(observer->events.empty()) << "a callback from inside PrepareToSend";

  ASSERT_TRUE(runUntil([&] {
    for (std::uint32_t id : ids) {
      if (!observer->finished(id)) return false;
    }
    return true;
  }));
  for (std::uint32_t id : ids) EXPECT_EQ(observer->reply(id, 4096), RecordingObserver::bodyFor(id));
  EXPECT_FALSE(observer->nested);

  // A finished transaction is gone, and its id is not handed out again.
  EXPECT_EQ(gateway->Cancel(ids[0]), SLPGW_ERR_NOT_FOUND);
  // Id 1 is free again, yet the counter moves on to 7.
  EXPECT_EQ(prepare(), 7u);
}

// The params given to Connect are kept. A later PrepareToSend with empty params still reaches the
// observer, and the request still carries the content type from Connect.
TEST_F(SlpGwTest, ConnectParamsServeAsDefaults) {
  ASSERT_EQ(gateway->Connect(params), SLPGW_OK);
  EXPECT_EQ(gateway->Connect(params), SLPGW_ERR_ALREADY_CONNECTED);
  std::uint32_t id = 0;
  ASSERT_EQ(gateway->PrepareToSend(id, SlpGwRequestParam()), SLPGW_OK);
  ASSERT_TRUE(runUntil([&] { return observer->finished(id); }));
  EXPECT_EQ(observer->reply(id, 4096), replyBody);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].contentType, kXmlType);

  // Without Connect's defaults nobody would hear the transaction.
  ASSERT_EQ(gateway->Disconnect(), SLPGW_OK);
  // After Disconnect, empty params carry no observer, so the transaction is refused.
  EXPECT_EQ(gateway->PrepareToSend(id, SlpGwRequestParam()), SLPGW_ERR_INVALID_ARGUMENTS);
}

TEST_F(SlpGwTest, RefusesWhatItCannotCarry) {
  {
    ScopedEnv url("SLPGW_SERVER_URL", "not a url");
    std::uint32_t id = 0;
    // The fixture's URL comes back when this scope ends, before the next prepare.
    EXPECT_EQ(gateway->PrepareToSend(id, params), SLPGW_ERR_SERVER_NOT_FOUND);
  }
  const std::uint32_t id = prepare();
  // body holds five bytes with its terminator; the SendData calls below pass 4 so the terminator
  // is not sent.
  const unsigned char body[] = "<x/>";
  // Going by the checks in this test, a third argument of 0 is refused, null data is refused, an
  // unknown id is not found, and a second body for the same id is a general error.
  EXPECT_EQ(gateway->SendData(body, 4, 0, id), SLPGW_ERR_INVALID_ARGUMENTS);
  EXPECT_EQ(gateway->SendData(nullptr, 4, 1, id), SLPGW_ERR_INVALID_ARGUMENTS);
  EXPECT_EQ(gateway->SendData(body, 4, 1, id + 1), SLPGW_ERR_NOT_FOUND);
  EXPECT_EQ(gateway->SendData(body, 4, 1, id), SLPGW_OK);
  EXPECT_EQ(gateway->SendData(body, 4, 1, id), SLPGW_ERR_GENERAL);

  // The body came before it was asked for: RequestData is not made at all.
  ASSERT_TRUE(runUntil([&] { return observer->finished(id); }));
  EXPECT_EQ(observer->eventsOf(id)[0].kind, Event::kReceiveData);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].body, "<x/>");
}

// Cancel and deleting the gateway, at each stage of a transaction and from
// inside the client's own callbacks: nothing is heard afterwards.
TEST_F(SlpGwTest, NothingFollowsCancelOrDelete) {
  // eventsBefore is how many events the observer holds when the transaction is abandoned, and it
  // must hold exactly that many afterwards. kInRequestData abandons from inside RequestData before
  // the body goes out. kInFirstChunk abandons from inside the first ONGOING chunk.
  enum Stage { kBeforeRequestData, kServerSilent, kInRequestData, kInFirstChunk };
  enum Action { kCancel, kDelete };
  struct Case {
    Stage stage;
    Action action;
    std::size_t eventsBefore;
  };
  const std::vector<Case> cases = {
      {kBeforeRequestData, kCancel, 0}, {kBeforeRequestData, kDelete, 0},
      {kServerSilent, kCancel, 1},      {kServerSilent, kDelete, 1},
      {kInRequestData, kCancel, 1},     {kInRequestData, kDelete, 1},
      {kInFirstChunk, kCancel, 2},      {kInFirstChunk, kDelete, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "stage " << c.stage << ", action " << c.action);
    resetGateway();
    received.clear();
    // With 2-byte chunks, the default 8-byte "<reply/>" comes in 4 chunks, so more chunks would
    // follow the first.
    params.setUIntAttribute(ESlpGwAttrMaxChunk, 2);  // several chunks would follow
    holdCount = c.stage == kServerSilent ? 1 : 0;
    std::uint32_t id = 0;
    int cancelResult = -1;
    const auto abandon = [&] {
      if (c.action == kCancel) {
        cancelResult = gateway->Cancel(id);
      } else {
        // Cleared before the reset, so that a RequestData still on the stack skips SendData
        // instead of calling the deleted gateway.
        observer->gateway = nullptr;
        gateway.reset();
      }
    };
    observer->react = [&](const Event& event) {
      if ((c.stage == kInRequestData && event.kind == Event::kRequestData) ||
          (c.stage == kInFirstChunk && event.code == SLPGW_RECEIVE_ONGOING)) {
        abandon();
      }
    };

    id = prepare();
    // No loop turn has happened yet, so this also shows that RequestData is not called from inside
    // PrepareToSend.
    if (c.stage == kBeforeRequestData) abandon();
    if (c.stage == kServerSilent) {
      // Once the server holds the request, its body has been sent, so RequestData is the one event
      // heard.
      ASSERT_TRUE(runUntil([&] { return !received.empty(); }));
      abandon();
    }
    if (c.stage == kInRequestData || c.stage == kInFirstChunk) {
      ASSERT_TRUE(runUntil([&] { return observer->events.size() == c.eventsBefore; }));
    }
    runAnotherExchange();

    EXPECT_EQ(observer->events.size(), c.eventsBefore);
    if (c.action == kCancel) {
      EXPECT_EQ(cancelResult, SLPGW_OK);
      // Cancel is checked only in the cancel cases, where the gateway still exists; the id is gone
      // after the first Cancel.
      EXPECT_EQ(gateway->Cancel(id), SLPGW_ERR_NOT_FOUND);
    }
  }
}

TEST_F(SlpGwTest, CancelledExchangesGiveUpTheirConnections) {
  // libsoup opens at most two connections to one server: two stalled
  // exchanges that were never really dropped would block the third.
  holdCount = 2;
  const std::uint32_t first = prepare();
  const std::uint32_t second = prepare();
  ASSERT_TRUE(runUntil([&] { return received.size() == 2; }));
  EXPECT_EQ(gateway->Cancel(first), SLPGW_OK);
  EXPECT_EQ(gateway->Cancel(second), SLPGW_OK);

  const std::uint32_t third = prepare();
  ASSERT_TRUE(runUntil([&] { return observer->finished(third); }));
  EXPECT_EQ(observer->reply(third, 4096), replyBody);
  // The reply "<reply/>" fits in one 4096-byte chunk, so the third transaction hears one chunk and
  // then its end.
  EXPECT_EQ(observer->events.size(), 5u);  // RequestData for each, the third's chunk and end
}

TEST_F(SlpGwTest, ConnectionStatusComesFromTheEnvironment) {
  // In these cases, unset, empty, non-numeric and negative text give 3. Decimal and 0x-prefixed
  // hex are read as numbers, and 0 is kept.
  const std::vector<std::pair<const char*, std::uint32_t>> cases = {
      {nullptr, 3}, {"", 3}, {"5", 5}, {"0", 0}, {"0x4", 4}, {"roaming", 3}, {"-1", 3},
  };
  for (const auto& [text, expected] : cases) {
    ScopedEnv status("SLPGW_CONNECTION_STATUS", text);
    EXPECT_EQ(gateway->ConnectionStatus(), expected) << (text ? text : "(unset)");
  }
}

TEST_F(SlpGwTest, TracesAreAppendedToTheTraceFile) {
  ScratchDir dir;
  const std::string file = dir.file("slpgw.log");
  spit(file, "earlier line\n");
  ScopedEnv trace("SLPGWAPI_TRACEFILE", file.c_str());
  replyStatus = SOUP_STATUS_NOT_FOUND;
  const std::uint32_t id = prepare();
  ASSERT_TRUE(runUntil([&] { return observer->finished(id); }));

  const std::string text = slurp(file);
  // rfind from position 0 checks that the file still starts with its earlier content, so traces
  // are appended and the file is not truncated.
  EXPECT_EQ(text.rfind("earlier line\n", 0), 0u);
  EXPECT_NE(text.find("PrepareToSend(): transaction 1"), std::string::npos) << text;
  // 2101 is SLPGW_ERR_SERVER_NOT_FOUND, the code the 404 set above maps to. 1 is this gateway's
  // first transaction id.
  EXPECT_NE(text.find("ErrorCallback(2101, 1)"), std::string::npos) << text;
}

}  // namespace
