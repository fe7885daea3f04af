// Positions from the location server, end to end: the real daemon, the
// reference server and the HTTP gateway, over a private bus.
#include <filesystem>

#include "Harness.h"
#include "ServerFixture.h"

namespace kivotest {
namespace {

TEST_F(LocationServerTest, ServerPositionBecomesTheLastKnownPosition) {
  setDefaults();
  auto slp = server();
  auto daemon = run(slp->url(), kWlan + kGsm);

  Message first = client().call(currentPosition(1), 15s);
  ASSERT_TRUE(first);
  ASSERT_EQ(dbus_message_get_type(first.get()), DBUS_MESSAGE_TYPE_METHOD_RETURN)
      << errorText(first.get());
  const std::string position = firstString(first.get());
  EXPECT_NE(position.find("tech=\"1\""), std::string::npos) << position;
  EXPECT_NE(position.find("lat=\"60.17"), std::string::npos) << position;
  EXPECT_EQ(lastPositionType(), "3");

  Message second = client().call(currentPosition(1), 15s);
  ASSERT_TRUE(second);
  EXPECT_EQ(firstString(second.get()), position);
  EXPECT_EQ(lastPositionType(), "1");
}

// Without its bus the daemon stops in order and says so: the exit status
// lets the service manager restart it, and what it learnt is saved.
TEST_F(LocationServerTest, LosingTheBusEndsTheDaemonInOrder) {
  setDefaults();
  auto slp = server();
  auto daemon = run(slp->url(), kWlan);
  Message answer = client().call(currentPosition(1), 15s);
  ASSERT_TRUE(answer);
  const std::string position = firstString(answer.get());
  ASSERT_NE(position.find("lat=\"60.17"), std::string::npos) << errorText(answer.get());

  bus.kill();
  EXPECT_EQ(daemon->waitExit(5s), 1);
  EXPECT_NE(daemon->err().find("kivod / daemon exit -- ponvexd exception: Exception "
                               "(major.minor) 47.0: error: connection to the system bus lost"),
            std::string::npos)
      << daemon->err();
  EXPECT_NE(readFile(trace).find("MainLoop::shutdownComponents() ->"), std::string::npos);

  // On a bus of its own, a new daemon knows the position.
  PrivateBus second;
  std::vector<std::string> env{"KIVOD_ROOT=" + root.path(),
                               "DBUS_SYSTEM_BUS_ADDRESS=" + second.address(), "LANG=C"};
  Daemon restarted({}, env, output.path());
  Client other(second.address());
  ASSERT_TRUE(other.waitForOwner(kName, 10s)) << restarted.err();
  Message known = other.call(lastKnownPositionCall(1, 1));
  ASSERT_TRUE(known);
  EXPECT_EQ(firstString(known.get()), position) << errorText(known.get());
}

TEST_F(LocationServerTest, RequestDocumentsAsTheServerReceivesThem) {
  setDefaults();
  const std::string recorded = output.path() + "/recorded";
  auto slp = server({"--record", recorded});
  struct Case {
    std::string radio;
    std::uint32_t mask;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {kWlan, 1, {"<wlan "}},
      {kGsm, 4, {"<geranCell ", "<geranNMR "}},
      {kWcdma, 4, {"<utra-fddCell ", "<utra-fddCMR ", "<utra-fddIFMR "}},
  };
  int count = 0;
  for (const Case& c : cases) {
    // Each scan must reach the server: forget the positions of the last run.
    std::filesystem::remove(root.file("/usr/share/kivo/lkps"));
    auto daemon = run(slp->url(), c.radio);
    client().call(currentPosition(c.mask), 15s);
    daemon->stop();
    ++count;
    const std::string path = recorded + "/000" + std::to_string(count) + ".xml";
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(path); }, 5s)) << path << "\n"
                                                                            << readFile(trace);
    const std::string document = readFile(path);
    EXPECT_NE(document.find("<SLP-POS version=\"3.0\" "
                            "xmlns=\"http://schemas.zarel.com/slp-pos/3.0\""),
              std::string::npos)
        << document;
    for (const auto& part : c.expected) {
      EXPECT_NE(document.find(part), std::string::npos) << part << " in " << document;
    }
  }
}

// Neighbours the daemon judges invalid (a BSIC above 63, a pathloss of
// 210) never reach the server; their valid siblings do.
TEST_F(LocationServerTest, OnlyValidatedMeasurementsReachTheServer) {
  setDefaults();
  const std::string recorded = output.path() + "/recorded";
  auto slp = server({"--record", recorded});
  auto daemon = run(slp->url(), kWlan);
  const std::string measurements =
      "<measurements>"
      "<gCell mcc=\"244\" mnc=\"5\" lac=\"1234\" cid=\"5678\" rxLev=\"40\">"
      "<nmr bcch=\"100\" bsic=\"20\" rxLev=\"30\" lac=\"1234\" cid=\"5679\"/>"
      "<nmr bcch=\"101\" bsic=\"70\" rxLev=\"31\" lac=\"1234\" cid=\"5680\"/></gCell>"
      "<wCell mcc=\"244\" mnc=\"5\" lac=\"1234\" ucid=\"833615\">"
      "<nmr ucid=\"833616\" psc=\"86\" uarfcn=\"10613\" rssi=\"40\" pathloss=\"100\"/>"
      "<nmr ucid=\"833617\" psc=\"87\" uarfcn=\"10613\" rssi=\"41\" pathloss=\"210\"/>"
      "</wCell></measurements>";
  ASSERT_TRUE(client().call(convert(measurements), 15s));
  const std::string path = recorded + "/0001.xml";
  ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(path); }, 5s)) << readFile(trace);
  const std::string document = readFile(path);
  for (const char* kept : {"cid=\"5679\"", "uc-id=\"833616\""}) {
    EXPECT_NE(document.find(kept), std::string::npos) << kept << " in " << document;
  }
  for (const char* dropped :
       {"cid=\"5680\"", "bsic=\"70\"", "uc-id=\"833617\"", "p-cpich=\"87\""}) {
    EXPECT_EQ(document.find(dropped), std::string::npos) << dropped << " in " << document;
  }
}

TEST_F(LocationServerTest, ServerFailuresLeaveTheDaemonServing) {
  setDefaults();
  struct Case {
    std::string mode;  // empty: no server at all
    std::string text;  // the error text expected, or its start
  };
  const Case cases[] = {
      {"", "(55) serverError Description: ERROR: SLPGW called ErrorCallback() status: 2203"},
      {"silent", "(55) serverError Description: ERROR Timeout when waiting reply from SLPGW"},
      {"not-found", "(54) positionNotFound Description: Server.PositionNotFound"},
      {"garbage", "(51) protocolError Description: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Each case must reach its server: forget the answers of the last one.
    std::filesystem::remove(root.file("/home/user/.kivo/private/mb"));
    std::unique_ptr<LocationServer> slp;
    std::string url = "http://127.0.0.1:1/slp";
    if (!c.mode.empty()) {
      slp = server({"--mode", c.mode});
      url = slp->url();
    }
    auto daemon = run(url, kWlan);
    const auto begin = Clock::now();
    Message reply = client().call(currentPosition(1), 15s);
    const auto took = Clock::now() - begin;
    ASSERT_TRUE(reply);
    EXPECT_EQ(errorText(reply.get()).rfind(c.text, 0), 0u) << errorText(reply.get());
    // Only the silent server makes the caller wait for the reply time-out.
    if (c.mode != "silent") {
      EXPECT_LT(took, std::chrono::milliseconds(kReplyTimeoutMs));
    }

    // The next request is served as usual.
    Message next = client().call(currentPosition(1), 15s);
    ASSERT_TRUE(next);
    EXPECT_EQ(errorText(next.get()).rfind(c.text, 0), 0u) << errorText(next.get());
    EXPECT_TRUE(daemon->running());
    daemon->stop();
  }
}

TEST_F(LocationServerTest, RoamingOnlyWithOnlyTheHomeKeyIsRefused) {
  setDefaults({{"slp/pddefault_home_connection_accepted", "1"},
               {"slp/pddefault_free_connection_accepted", "0"},
               {"slp/pddefault_roaming_connection_accepted", "0"}});
  auto slp = server();
  auto daemon = run(slp->url(), kWlan, {"SLPGW_CONNECTION_STATUS=5"});  // OPEN | ROAMING
  Message reply = client().call(currentPosition(1, 4), 15s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(errorText(reply.get()),
            "(43) networkError Description: Not suitable connection available with given network "
            "usage parameters");
}

}  // namespace
}  // namespace kivotest
