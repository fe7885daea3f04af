// The four positioning methods end to end: a private bus, the real daemon,
// replayed radio data.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <map>
#include <thread>

#include "Harness.h"

namespace kivotest {
namespace {

constexpr const char* kError = "com.zarel.location.kivod.Error";
constexpr const char* kNoServer = "http://127.0.0.1:1/slp";
constexpr const char* kServerDown =
    "(55) serverError Description: ERROR: SLPGW called ErrorCallback() status: 2203 "
    "SLPGW_ERR_REMOTE_SERVER_DOWN";

const std::string kWlan =
    "<wlan mac=\"00:1c:f0:5f:d8:99\" powRx=\"-61\" ts=\"1765550000\"/>"
    "<wlan mac=\"00:1c:f0:5f:d8:9a\" powRx=\"-70\" ts=\"1765550000\"/>";
const std::string kGsm =
    "<gCell mcc=\"244\" mnc=\"5\" lac=\"1234\" cid=\"5678\" rxLev=\"40\" tA=\"3\" "
    "ts=\"1765550000\"/>";

std::string measurements(const std::string& elements) {
  return "<measurements>" + elements + "</measurements>";
}

// A position saved as the "lps/lkp" key of the defaults file.
std::string escaped(const std::string& xml) {
  std::string out;
  for (char c : xml) {
    if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (c == '"')
      out += "&quot;";
    else
      out += c;
  }
  return out;
}

std::string posText(std::uint32_t tech, std::int64_t ts) {
  return "<pos lat=\"60.1699\" lon=\"24.9384\" acc=\"35\" tech=\"" + std::to_string(tech) +
         "\" ts=\"" + std::to_string(ts) + "\"></pos>";
}

class PositioningTest : public DaemonTest {
 protected:
  void SetUp() override {
    replay = output.path() + "/radio.xml";
    writeFile(replay, measurements(kWlan + kGsm));
  }

  std::unique_ptr<Daemon> run(const std::vector<std::string>& args = {}) {
    root.setRdMode(true);
    trace = output.path() + "/trace.log";
    std::vector<std::string> all{"--tracefile", trace};
    all.insert(all.end(), args.begin(), args.end());
    // Nothing listens there: every server exchange fails fast.
    return startOwning(all, {"KIVO_RADIO_REPLAY=" + replay, "KIVO_RADIO_SCAN_DELAY_MS=50",
                             "SLPGW_SERVER_URL=" + std::string(kNoServer)});
  }

  static Message currentPosition(std::uint32_t mask, std::int32_t usage) {
    return currentPositionCall(mask, usage);
  }
  static Message lastKnownPosition(std::uint32_t mask, dbus_uint16_t first) {
    return lastKnownPositionCall(mask, first);
  }
  static Message currentMeasurements(std::uint32_t mask) { return currentMeasurementsCall(mask); }
  static Message convert(const std::string& text, std::int32_t usage) {
    return convertToPositionCall(text, usage);
  }

  // The framework's push of a setting; kivod takes it only from the owner
  // of the framework's name, which the client becomes.
  void setting(dbus_int32_t id, dbus_int32_t value) {
    client().requestName("com.zarel.dazozodirize.kivo");
    Message signal = Client::newSignal("/com/zarel/dazozodirize/kivo",
                                       "com.zarel.dazozodirize.kivo", "settingMessage");
    dbus_message_append_args(signal.get(), DBUS_TYPE_INT32, &id, DBUS_TYPE_INT32, &value,
                             DBUS_TYPE_INVALID);
    client().send(std::move(signal));
  }

  std::string log() const { return readFile(trace); }

  std::string replay;
  std::string trace;
};

TEST_F(PositioningTest, CurrentMeasurementsFromReplayedRadios) {
  auto daemon = run();
  // Cell data is at hand: answered from the store with the serving cell.
  Message cell = client().call(currentMeasurements(2));
  ASSERT_TRUE(cell);
  const std::string cellText = firstString(cell.get());
  EXPECT_NE(cellText.find("<gCell mcc=\"244\" mnc=\"5\" lac=\"1234\" cid=\"5678\""),
            std::string::npos)
      << cellText;
  EXPECT_EQ(cellText.find("<wlan"), std::string::npos);

  // WLAN needs a scan first; the reply comes when the scan has delivered.
  Message wlan = client().call(currentMeasurements(1));
  ASSERT_TRUE(wlan);
  const std::string wlanText = firstString(wlan.get());
  EXPECT_NE(wlanText.find("mac=\"00:1c:f0:5f:d8:99\""), std::string::npos) << wlanText;
  EXPECT_NE(wlanText.find("mac=\"00:1c:f0:5f:d8:9a\""), std::string::npos) << wlanText;
  EXPECT_NE(log().find("RequestManager::wlanScanResultsCallback() WLAN results received: 2"),
            std::string::npos);
}

TEST_F(PositioningTest, CellMaskWithoutCellDataIsRefused) {
  writeFile(replay, measurements(kWlan));
  auto daemon = run();
  Message reply = client().call(currentMeasurements(2));
  ASSERT_TRUE(reply);
  EXPECT_EQ(errorName(reply.get()), kError);
  EXPECT_EQ(errorText(reply.get()),
            "(45) informationShortage Description: RequestManager::processRequest() Measurements "
            "are not available for given given technlogies");
}

TEST_F(PositioningTest, ScanThatDeliversNothingEndsAtTheTimeOut) {
  root.setDefaults(defaultsWith({{"lps/wlan_scan_cxm2_session_timeout", "200"}}));
  writeFile(replay, measurements(kWlan));
  root.setRdMode(true);
  trace = output.path() + "/trace.log";
  auto daemon = startOwning({"--tracefile", trace},
                            {"KIVO_RADIO_REPLAY=" + replay, "KIVO_RADIO_SCAN_DELAY_MS=60000"});
  Message reply = client().call(currentMeasurements(1), 10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(errorText(reply.get()),
            "(45) informationShortage Description: RequestManager::processRequest() Measurements "
            "couldn't be collected with given technlogies");
  EXPECT_NE(log().find("wlanScanTimeoutCallback() <-"), std::string::npos);
}

TEST_F(PositioningTest, LastKnownPosition) {
  // Far older than any expiry time: still the last known position.
  root.setDefaults(defaultsWith({{"lps/lkp", escaped(posText(2, 1000000000))}}));
  auto daemon = run();
  Message stored = client().call(lastKnownPosition(2, 1));
  ASSERT_TRUE(stored);
  EXPECT_EQ(dbus_message_get_type(stored.get()), DBUS_MESSAGE_TYPE_METHOD_RETURN);
  EXPECT_NE(firstString(stored.get()).find("lat=\"60.1699\""), std::string::npos);

  Message none = client().call(lastKnownPosition(1, 1));
  ASSERT_TRUE(none);
  EXPECT_EQ(errorText(none.get()),
            "(46) notPositioned Description: Last known position with technology 1 doesn't exist");

  Message bad = client().call(lastKnownPosition(2, 0));
  ASSERT_TRUE(bad);
  EXPECT_EQ(errorText(bad.get()), "(41) badRequest");
}

TEST_F(PositioningTest, LastKnownPositionsSurviveARestart) {
  const std::string shipped = readFile(root.file("/usr/share/kivo/kivod.schemas"));
  root.setDefaults(defaultsWith({{"lps/lkp", escaped(posText(2, 1000000000))}}));
  auto first = run();
  first->signal(SIGTERM);
  ASSERT_EQ(first->waitExit(10s), 0);
  const std::string saved = readFile(root.file("/usr/share/kivo/lkps"));
  EXPECT_FALSE(saved.empty());
  EXPECT_EQ(saved.find("60.1699"), std::string::npos) << "the file is encrypted";

  root.setDefaults(shipped);  // nothing seeded this time
  auto second = run();
  Message reply = client().call(lastKnownPosition(2, 1));
  ASSERT_TRUE(reply);
  EXPECT_NE(firstString(reply.get()).find("lat=\"60.1699\""), std::string::npos)
      << errorText(reply.get());
}

TEST_F(PositioningTest, CurrentPositionFromAValidLastKnownPosition) {
  root.setDefaults(defaultsWith({{"lps/lkp", escaped(posText(1, std::time(nullptr)))},
                                 {"lps/lastknownposition_expire_timer", "3600"}}));
  auto daemon = run();
  Message reply = client().call(currentPosition(1, 1));
  ASSERT_TRUE(reply);
  EXPECT_NE(firstString(reply.get()).find("lat=\"60.1699\""), std::string::npos);
  EXPECT_NE(log().find("LPSInit::handlePositioningRequest() LastKnownPosition is valid, "
                       "returning cached position"),
            std::string::npos);
}

TEST_F(PositioningTest, CurrentPositionErrors) {
  auto daemon = run();
  struct Case {
    std::uint32_t mask;
    std::int32_t usage;
    std::string text;
  };
  const Case cases[] = {
      {1, 5, "(41) badRequest"},
      {64, 1,
       "(45) informationShortage Description: Offline mode is on, measurements not available"},
      {2, 3,
       "(44) networkDisabled Description: PdNotAllowed is set: Network connection not allowed"},
      {2, 1, kServerDown},
  };
  for (const Case& c : cases) {
    Message reply = client().call(currentPosition(c.mask, c.usage));
    ASSERT_TRUE(reply) << c.text;
    EXPECT_EQ(errorText(reply.get()), c.text);
  }
  // Too few arguments.
  Message call = Client::newCall(kPath, kIface, "currentPosition");
  dbus_uint32_t mask = 1;
  dbus_message_append_args(call.get(), DBUS_TYPE_UINT32, &mask, DBUS_TYPE_INVALID);
  Message reply = client().call(std::move(call));
  ASSERT_TRUE(reply);
  EXPECT_EQ(errorText(reply.get()), "(41) badRequest");
  EXPECT_TRUE(daemon->running());
}

TEST_F(PositioningTest, UserSwitchesAndConversionMask) {
  auto daemon = run();
  setting(129, 0);  // cell positioning off
  // The mask of a conversion comes from the measurements alone: WLAN only
  // passes the cell switch and goes on to the server.
  Message wlanOnly = client().call(convert(measurements(kWlan), 9));
  ASSERT_TRUE(wlanOnly);
  EXPECT_EQ(errorText(wlanOnly.get()), kServerDown);
  Message cellOnly = client().call(convert(measurements(kGsm), 1));
  ASSERT_TRUE(cellOnly);
  EXPECT_EQ(errorText(cellOnly.get()),
            "(45) informationShortage Description: Offline mode is on, measurements not available");

  Message unreadable = client().call(convert("<measurements><bogus/></measurements>", 1));
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(errorText(unreadable.get()), "(41) badRequest");

  setting(130, 0);  // and WLAN off: nothing is left
  Message none = client().call(currentPosition(3, 1));
  ASSERT_TRUE(none);
  EXPECT_EQ(errorText(none.get()),
            "(45) informationShortage Description: Offline mode is on, measurements not available");
}

// A setting sent with "setSetting" holds from the next request on.
TEST_F(PositioningTest, SetSettingSwitchesCellPositioningForTheNextRequest) {
  auto daemon = run();
  Message before = client().call(currentPosition(2, 1));
  ASSERT_TRUE(before);
  EXPECT_EQ(errorText(before.get()), kServerDown);

  Message signal = Client::newSignal(kPath, kIface, "setSetting");
  const char* key = "lps/cell_positioning_enabled";
  const char* value = "0";
  dbus_message_append_args(signal.get(), DBUS_TYPE_STRING, &key, DBUS_TYPE_STRING, &value,
                           DBUS_TYPE_INVALID);
  client().send(std::move(signal));
  Message after = client().call(currentPosition(2, 1));
  ASSERT_TRUE(after);
  EXPECT_EQ(errorText(after.get()),
            "(45) informationShortage Description: Offline mode is on, measurements not available");
}

TEST_F(PositioningTest, RadiosOffRefusesCurrentPosition) {
  // A mode-control peer that says the radios are off.
  Client peer(bus.address());
  ASSERT_TRUE(peer.requestName("com.zarel.rdo"));
  std::atomic<bool> stop{false};
  std::thread answering([&] {
    while (!stop) {
      peer.pump(20ms, [&](DBusMessage* m) {
        if (!dbus_message_is_method_call(m, "com.zarel.rdo.request", "get_radio_states"))
          return false;
        Message answer(dbus_message_new_method_return(m));
        dbus_uint32_t word = 0;
        dbus_message_append_args(answer.get(), DBUS_TYPE_UINT32, &word, DBUS_TYPE_INVALID);
        peer.send(std::move(answer));
        return true;
      });
    }
  });
  auto daemon = run();
  stop = true;
  answering.join();
  for (bool position : {true, false}) {
    Message reply = client().call(position ? currentPosition(2, 1) : currentMeasurements(2));
    ASSERT_TRUE(reply);
    EXPECT_EQ(
        errorText(reply.get()),
        "(45) informationShortage Description: Offline mode is on, measurements not available");
  }
}

// A mode-control peer owning "com.zarel.rdo" that answers the start-up
// query with word, then is driven by the test.
class ModeControl {
 public:
  ModeControl(const std::string& address, dbus_uint32_t word) : peer(address) {
    EXPECT_TRUE(peer.requestName("com.zarel.rdo"));
    answering = std::thread([this, word] {
      while (!stop) {
        peer.pump(20ms, [&](DBusMessage* m) {
          if (!dbus_message_is_method_call(m, "com.zarel.rdo.request", "get_radio_states"))
            return false;
          Message answer(dbus_message_new_method_return(m));
          dbus_message_append_args(answer.get(), DBUS_TYPE_UINT32, &word, DBUS_TYPE_INVALID);
          peer.send(std::move(answer));
          return true;
        });
      }
    });
  }
  ~ModeControl() { quiet(); }
  // Stops answering; the peer is the test's from now on.
  void quiet() {
    stop = true;
    if (answering.joinable()) answering.join();
  }

  Client peer;

 private:
  std::atomic<bool> stop{false};
  std::thread answering;
};

Message radioStatesSignal() {
  return Client::newSignal("/com/zarel/rdo/signal", "com.zarel.rdo.signal", "radio_states_ind");
}

Message radioStatesWord(dbus_uint32_t word) {
  Message signal = radioStatesSignal();
  dbus_message_append_args(signal.get(), DBUS_TYPE_UINT32, &word, DBUS_TYPE_INVALID);
  return signal;
}

// The master radio switch follows the service's "radio_states_ind": without
// the master bit requests are refused as offline, with it they go on; a
// malformed word, or a word from anyone but the service, changes nothing.
TEST_F(PositioningTest, RadioStatesFollowTheModeControlService) {
  root.setDefaults(defaultsWith({{"lps/lkp", escaped(posText(1, std::time(nullptr)))},
                                 {"lps/lastknownposition_expire_timer", "3600"}}));
  ModeControl service(bus.address(), 1);
  auto daemon = run();
  service.quiet();
  Client& peer = service.peer;
  const std::string offline =
      "(45) informationShortage Description: Offline mode is on, measurements not available";
  auto answerTo = [](Client& asking) {
    Message reply = asking.call(currentPositionCall(2, 1));
    return errorText(reply.get());
  };
  EXPECT_EQ(answerTo(peer), kServerDown);

  peer.send(radioStatesWord(14));  // every radio on, but not the master bit
  EXPECT_EQ(answerTo(peer), offline);
  // What needs no radio still works: a valid last known position, and a
  // conversion of measurements the caller brings.
  Message known = peer.call(currentPositionCall(1, 1));
  EXPECT_NE(firstString(known.get()).find("lat=\"60.1699\""), std::string::npos)
      << errorText(known.get());
  Message converted = peer.call(convert(measurements(kGsm), 1));
  EXPECT_EQ(errorText(converted.get()), kServerDown);

  Message stranger = radioStatesWord(1);
  dbus_message_set_destination(stranger.get(), kIface);
  client().send(std::move(stranger));
  client().send(radioStatesWord(1));
  EXPECT_EQ(answerTo(client()), offline) << "a stranger switched the radios on";

  Message text = radioStatesSignal();
  const char* word = "1";
  dbus_message_append_args(text.get(), DBUS_TYPE_STRING, &word, DBUS_TYPE_INVALID);
  peer.send(std::move(text));
  EXPECT_EQ(answerTo(peer), offline);

  peer.send(radioStatesWord(1));
  EXPECT_EQ(answerTo(peer), kServerDown);
  EXPECT_NE(log().find("DBusHandler::onRdoSignal() Error parsing RDO signal, doing nothing"),
            std::string::npos);
}

// A service that owns its name but never answers delays start-up by its
// 3 s time-out, after which the radios count as on.
TEST_F(PositioningTest, SilentModeControlServiceLeavesTheRadiosOn) {
  Client silent(bus.address());
  ASSERT_TRUE(silent.requestName("com.zarel.rdo"));
  auto daemon = run();
  Message reply = client().call(currentPositionCall(2, 1));
  EXPECT_EQ(errorText(reply.get()), kServerDown);
  EXPECT_NE(log().find("DBusHandler::isRadiosEnabled() reply is null"), std::string::npos);
}

// "cancel" with serials of the sender's own queued calls drops them without
// a reply; the same serial from another connection names nobody's call
// there; an array of variants cancels up to its first element that is no
// serial, which gets 41.
TEST_F(PositioningTest, CancelDropsTheSendersQueuedCallsOnly) {
  root.setRdMode(true);
  trace = output.path() + "/trace.log";
  // A long scan keeps the first call running while the others queue.
  auto daemon = startOwning({"--tracefile", trace},
                            {"KIVO_RADIO_REPLAY=" + replay, "KIVO_RADIO_SCAN_DELAY_MS=700",
                             "SLPGW_SERVER_URL=" + std::string(kNoServer)});
  DBusConnection* connection = client().connection();
  auto sendCall = [&] {
    Message call = currentMeasurements(1);
    dbus_uint32_t serial = 0;
    EXPECT_TRUE(dbus_connection_send(connection, call.get(), &serial));
    return serial;
  };
  std::vector<dbus_uint32_t> serials;
  for (int i = 0; i < 5; ++i) serials.push_back(sendCall());
  // Answered behind the five: all of them are queued by now.
  ASSERT_TRUE(client().call("/", "org.freedesktop.DBus.Introspectable", "Introspect"));

  auto cancel = [](std::vector<dbus_uint32_t> ids) {
    Message signal = Client::newSignal(kPath, kIface, "cancel");
    DBusMessageIter args, array;
    dbus_message_iter_init_append(signal.get(), &args);
    dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "u", &array);
    for (dbus_uint32_t id : ids) dbus_message_iter_append_basic(&array, DBUS_TYPE_UINT32, &id);
    dbus_message_iter_close_container(&args, &array);
    return signal;
  };
  Client other(bus.address());
  other.send(cancel({serials[1]}));
  ASSERT_TRUE(other.call("/", "org.freedesktop.DBus.Introspectable", "Introspect"));

  client().send(cancel({serials[3], serials[4]}));
  Message mixed = Client::newSignal(kPath, kIface, "cancel");
  {
    DBusMessageIter args, array, variant;
    dbus_message_iter_init_append(mixed.get(), &args);
    dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "v", &array);
    dbus_message_iter_open_container(&array, DBUS_TYPE_VARIANT, "u", &variant);
    dbus_message_iter_append_basic(&variant, DBUS_TYPE_UINT32, &serials[2]);
    dbus_message_iter_close_container(&array, &variant);
    const char* text = "x";
    dbus_message_iter_open_container(&array, DBUS_TYPE_VARIANT, "s", &variant);
    dbus_message_iter_append_basic(&variant, DBUS_TYPE_STRING, &text);
    dbus_message_iter_close_container(&array, &variant);
    dbus_message_iter_close_container(&args, &array);
  }
  dbus_uint32_t mixedSerial = 0;
  ASSERT_TRUE(dbus_connection_send(connection, mixed.get(), &mixedSerial));
  // An empty array cancels nothing and is no error; a serial outside an
  // array is one.
  dbus_uint32_t emptySerial = 0;
  ASSERT_TRUE(dbus_connection_send(connection, cancel({}).get(), &emptySerial));
  Message single = Client::newSignal(kPath, kIface, "cancel");
  dbus_message_append_args(single.get(), DBUS_TYPE_UINT32, &serials[0], DBUS_TYPE_INVALID);
  dbus_uint32_t singleSerial = 0;
  ASSERT_TRUE(dbus_connection_send(connection, single.get(), &singleSerial));
  // Queued behind the survivors: once it is answered, any of the cancelled
  // calls would have been answered before it.
  const dbus_uint32_t last = sendCall();
  dbus_connection_flush(connection);

  std::vector<dbus_uint32_t> answered;
  std::map<dbus_uint32_t, std::string> refusals;
  ASSERT_TRUE(waitFor(
      [&] {
        dbus_connection_read_write(connection, 10);
        while (DBusMessage* raw = dbus_connection_pop_message(connection)) {
          Message message(raw);
          const dbus_uint32_t to = dbus_message_get_reply_serial(raw);
          if (to == mixedSerial || to == emptySerial || to == singleSerial) {
            refusals[to] = errorText(raw);
          } else if (dbus_message_get_type(raw) == DBUS_MESSAGE_TYPE_METHOD_RETURN) {
            answered.push_back(dbus_message_get_reply_serial(raw));
          }
        }
        return !answered.empty() && answered.back() == last;
      },
      15s));
  EXPECT_EQ(answered, (std::vector<dbus_uint32_t>{serials[0], serials[1], last}));
  EXPECT_EQ(refusals, (std::map<dbus_uint32_t, std::string>{{mixedSerial, "(41) badRequest"},
                                                            {singleSerial, "(41) badRequest"}}));
}

// All (key, value) entries of a getSettings reply, in order.
std::vector<std::pair<std::string, std::string>> allSettings(Client& asking) {
  Message reply = asking.call(kPath, kIface, "getSettings");
  return settingsOf(reply.get());
}

// The location framework's four settings: asked for at start-up in the
// order of their ids, then taken from its "settingMessage" pushes when the
// value is 0 or 1 and the id is one of the four.
TEST_F(PositioningTest, FrameworkSettingsAreAskedForAndApplied) {
  root.setDefaults(defaultsWith({{"slp/pddefault_home_connection_accepted", "0"}}));
  Client framework(bus.address());
  ASSERT_TRUE(framework.requestName("com.zarel.dazozodirize.kivo"));
  auto daemon = run();
  std::vector<dbus_int32_t> asked;
  ASSERT_TRUE(waitFor(
      [&] {
        framework.pump(10ms, [&](DBusMessage* m) {
          dbus_int32_t id = 0;
          if (dbus_message_is_method_call(m, "com.zarel.dazozodirize.kivo", "request") &&
              dbus_message_get_args(m, nullptr, DBUS_TYPE_INT32, &id, DBUS_TYPE_INVALID)) {
            asked.push_back(id);
          }
          return true;
        });
        return asked.size() >= 4;
      },
      5s));
  EXPECT_EQ(asked, (std::vector<dbus_int32_t>{129, 130, 131, 132}));

  auto push = [&](dbus_int32_t id, dbus_int32_t value) {
    Message signal = Client::newSignal("/com/zarel/dazozodirize/kivo",
                                       "com.zarel.dazozodirize.kivo", "settingMessage");
    dbus_message_append_args(signal.get(), DBUS_TYPE_INT32, &id, DBUS_TYPE_INT32, &value,
                             DBUS_TYPE_INVALID);
    framework.send(std::move(signal));
  };
  const auto before = allSettings(framework);
  ASSERT_FALSE(before.empty());
  push(129, 2);
  push(129, -1);
  push(200, 1);
  EXPECT_EQ(allSettings(framework), before);

  push(131, 1);
  const auto after = allSettings(framework);
  EXPECT_NE(
      std::find(after.begin(), after.end(),
                std::pair<std::string, std::string>("slp/pddefault_home_connection_accepted", "1")),
      after.end());

  Message wlan = framework.call(currentPosition(1, 1));
  EXPECT_EQ(errorText(wlan.get()), kServerDown);
  push(130, 0);
  wlan = framework.call(currentPosition(1, 1));
  EXPECT_EQ(errorText(wlan.get()),
            "(45) informationShortage Description: Offline mode is on, measurements not available");
}

TEST_F(PositioningTest, RequestsInFlightAreAnsweredInArrivalOrder) {
  auto daemon = run();
  DBusConnection* bus = client().connection();
  // The first waits for a scan; the others queue behind it.
  std::vector<dbus_uint32_t> sent;
  for (int i = 0; i < 3; ++i) {
    Message call = currentMeasurements(1);
    dbus_uint32_t serial = 0;
    ASSERT_TRUE(dbus_connection_send(bus, call.get(), &serial));
    sent.push_back(serial);
  }
  dbus_connection_flush(bus);
  std::vector<dbus_uint32_t> answered;
  ASSERT_TRUE(waitFor(
      [&] {
        dbus_connection_read_write(bus, 10);
        while (DBusMessage* raw = dbus_connection_pop_message(bus)) {
          Message message(raw);
          if (dbus_message_get_type(raw) == DBUS_MESSAGE_TYPE_METHOD_RETURN) {
            answered.push_back(dbus_message_get_reply_serial(raw));
          }
        }
        return answered.size() == sent.size();
      },
      10s));
  EXPECT_EQ(answered, sent);
}

}  // namespace
}  // namespace kivotest
