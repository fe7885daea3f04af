/*
 * Builds malformed and hostile D-Bus messages for kivod, each paired with the answer it must get,
 * then sends batches of them and tallies the replies. Small closures (Append) each append one
 * argument or container to a message iterator, and build runs them in order on a fresh method call
 * or signal. hostileCases crosses argument lists with member names to make the cases.
 * sendAndGather sends a copy of each case, then an Introspect call as a marker, and counts replies
 * by serial until every method call is answered and a settle period has passed. meets then checks
 * each Outcome against its case's Expect.
 */
#include "HostileMessages.h"

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <utility>

namespace kivotest {
namespace {

// Destination for every signal built here and for the call built without an interface.
constexpr const char* kDestination = "com.zarel.location.kivod";
constexpr std::size_t kMegabyte = 1024 * 1024;

using Append = std::function<void(DBusMessageIter*)>;

// The string argument is passed as the address of a const char*, and libdbus copies the text into
// the message, so text only has to live for the call.
void appendString(DBusMessageIter* iter, const std::string& text) {
  const char* value = text.c_str();
  dbus_message_iter_append_basic(iter, DBUS_TYPE_STRING, &value);
}

// The closure holds its own copy of value, so &value stays valid however many times the closure is
// run.
template <typename T>
Append basic(int type, T value) {
  return
      [type, value](DBusMessageIter* iter) { dbus_message_iter_append_basic(iter, type, &value); };
}

Append string(std::string text) {
  return [text = std::move(text)](DBusMessageIter* iter) { appendString(iter, text); };
}

// An array of signature `element` holding what fill appends.
Append array(const char* element, Append fill) {
  // An empty fill gives an array with no elements that still declares the element signature.
  return [element, fill](DBusMessageIter* iter) {
    DBusMessageIter inner;
    dbus_message_iter_open_container(iter, DBUS_TYPE_ARRAY, element, &inner);
    if (fill) fill(&inner);
    dbus_message_iter_close_container(iter, &inner);
  };
}

// Unlike array, fill is called without a check here, so it must not be empty.
Append variant(const char* signature, Append fill) {
  return [signature, fill](DBusMessageIter* iter) {
    DBusMessageIter inner;
    dbus_message_iter_open_container(iter, DBUS_TYPE_VARIANT, signature, &inner);
    fill(&inner);
    dbus_message_iter_close_container(iter, &inner);
  };
}

// Arrays in arrays to the depth the bus allows, a u at the bottom.
Append nestedArrays(int depth) {
  // Depth 0 is the bare u itself. For depth 2 the outer array declares "au", the next declares
  // "u", and then a u of 7 is appended, giving "aau" in all; depth 32 gives 32 a's before the u.
  if (depth == 0) return basic<dbus_uint32_t>(DBUS_TYPE_UINT32, 7);
  // Held in a shared_ptr so that the c_str passed to open_container stays valid in every copy of
  // the closure.
  auto signature = std::make_shared<std::string>(std::string(depth - 1, 'a') + "u");
  return [depth, signature](DBusMessageIter* iter) {
    DBusMessageIter inner;
    dbus_message_iter_open_container(iter, DBUS_TYPE_ARRAY, signature->c_str(), &inner);
    nestedArrays(depth - 1)(&inner);
    dbus_message_iter_close_container(iter, &inner);
  };
}

Append structOf(Append fill) {
  return [fill](DBusMessageIter* iter) {
    DBusMessageIter inner;
    // Struct containers take no signature when opened, so nullptr is passed.
    dbus_message_iter_open_container(iter, DBUS_TYPE_STRUCT, nullptr, &inner);
    fill(&inner);
    dbus_message_iter_close_container(iter, &inner);
  };
}

// A file descriptor travels beside the message; kivod must close what it
// did not ask for.
Append fileDescriptor() {
  return [](DBusMessageIter* iter) {
    // O_CLOEXEC keeps the descriptor out of any child process this test starts.
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    dbus_message_iter_append_basic(iter, DBUS_TYPE_UNIX_FD, &fd);
    close(fd);  // the message holds a duplicate
  };
}

// Arguments are appended in vector order, so the order of the Append list is the argument order on
// the wire.
Message build(Message message, const std::vector<Append>& arguments) {
  DBusMessageIter iter;
  dbus_message_iter_init_append(message.get(), &iter);
  for (const Append& argument : arguments) argument(&iter);
  return message;
}

Message method(const char* interface, const char* member, const std::vector<Append>& arguments) {
  return build(Client::newCall(kPath, interface, member), arguments);
}

// Addressed to kivod: a broadcast would depend on its match rules.
Message signal(const char* interface, const char* member, const std::vector<Append>& arguments) {
  // The destination is set after the signal is created and before any arguments are appended.
  Message message = Client::newSignal(kPath, interface, member);
  dbus_message_set_destination(message.get(), kDestination);
  return build(std::move(message), arguments);
}

// One megabyte of c, the size of every large string and byte payload here.
std::string megabyteOf(char c) {
  return std::string(kMegabyte, c);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> hostileMeasurementTexts() {
  std::string lol = "<!DOCTYPE measurements [<!ENTITY lol \"lol\">";
  // Each entity lolN holds ten references to the level below it, so &lol9; would expand to 10^9
  // copies of "lol".
  for (int i = 1; i <= 9; ++i) {
    lol += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) lol += i == 1 ? "&lol;" : "&lol" + std::to_string(i - 1) + ";";
    lol += "\">";
  }
  lol += "]><measurements><wlan mac=\"&lol9;\" powRx=\"-60\"/></measurements>";
  std::string deep = "<measurements>";
  // The 5000 opening and 5000 closing tags balance, so the only hostile thing about this document
  // is its depth.
  for (int i = 0; i < 5000; ++i) deep += "<wlan>";
  for (int i = 0; i < 5000; ++i) deep += "</wlan>";
  deep += "</measurements>";
  // The first text of each pair becomes part of the case name, after "convertToPosition: ".
  return {
      {"DOCTYPE", "<!DOCTYPE measurements><measurements/>"},
      {"entity expansion", lol},
      {"external entity",
       "<!DOCTYPE measurements [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
       "<measurements><wlan mac=\"&x;\" powRx=\"-60\"/></measurements>"},
      {"external DTD",
       "<!DOCTYPE measurements SYSTEM \"http://127.0.0.1:1/measurements.dtd\"><measurements/>"},
      {"5000-deep nesting", deep},
      {"1 MB attribute", "<measurements><wlan mac=\"" + megabyteOf('A') + "\"/></measurements>"},
      {"unterminated", "<measurements><wlan mac=\"00:1c:f0:5f:d8:99\""},
      {"not XML", "}{ not a document"},
      {"empty", ""},
  };
}

std::vector<HostileCase> hostileCases() {
  std::vector<HostileCase> cases;
  // Built once; each string() closure that uses it keeps its own copy.
  const std::string megabyte = megabyteOf('x');

  // What a positioning method gets instead of its arguments; each is
  // refused before any work.
  const std::vector<std::pair<std::string, std::vector<Append>>> wrongArguments = {
      {"no arguments", {}},
      {"strings", {string("1"), string("1"), string("0"), string("0")}},
      {"1 MB string", {string(megabyte)}},
      {"int64", {basic<dbus_int64_t>(DBUS_TYPE_INT64, 1)}},
      {"double", {basic<double>(DBUS_TYPE_DOUBLE, 1.0)}},
      {"variant of the right type", {variant("u", basic<dbus_uint32_t>(DBUS_TYPE_UINT32, 1))}},
      {"struct", {structOf(basic<dbus_uint32_t>(DBUS_TYPE_UINT32, 1))}},
      {"32-deep arrays", {nestedArrays(32)}},
      {"1 MB byte array",
       {array("y",
              [](DBusMessageIter* iter) {
                // Static, so the megabyte buffer is built once, outlives the closure, and is
                // shared by every copy of it; append_fixed_array takes the address of the data
                // pointer.
                static const std::string bytes(kMegabyte, '\x01');
                const char* data = bytes.data();
                dbus_message_iter_append_fixed_array(iter, DBUS_TYPE_BYTE, &data,
                                                     static_cast<int>(bytes.size()));
              })}},
      {"file descriptor", {fileDescriptor()}},
  };
  // Short builders named after the D-Bus type codes they append.
  const auto u = [](dbus_uint32_t v) { return basic<dbus_uint32_t>(DBUS_TYPE_UINT32, v); };
  const auto i = [](dbus_int32_t v) { return basic<dbus_int32_t>(DBUS_TYPE_INT32, v); };
  const auto q = [](dbus_uint16_t v) { return basic<dbus_uint16_t>(DBUS_TYPE_UINT16, v); };
  // Right types with a value kivod refuses, and one argument too many:
  // libdbus ignores the extra one, so the value check must answer.
  const std::vector<std::pair<const char*, std::vector<Append>>> tooMany = {
      {"currentPosition", {u(1), i(99), q(0), q(0), string("extra")}},
      {"lastKnownPosition", {u(1), q(7), q(0), string("extra")}},
      {"convertToPosition", {string("<measurements"), i(1), q(0), q(0), string("extra")}},
  };
  // Only the first of each method's arguments, so a short argument list must still get an error.
  const std::vector<std::pair<const char*, std::vector<Append>>> firstOnly = {
      {"currentPosition", {u(1)}},
      {"lastKnownPosition", {u(1)}},
      {"convertToPosition", {string("<measurements/>")}},
  };
  // Four members times the ten wrongArguments entries gives 40 cases, all expecting one error
  // reply.
  for (const char* member :
       {"currentPosition", "lastKnownPosition", "currentMeasurements", "convertToPosition"}) {
    for (const auto& [what, arguments] : wrongArguments) {
      cases.push_back({std::string(member) + ": " + what,
                       method(kIface, member, arguments),
                       Expect::kError,
                       {}});
    }
  }
  for (const auto& [member, arguments] : tooMany) {
    cases.push_back({std::string(member) + ": one argument too many",
                     method(kIface, member, arguments),
                     Expect::kError,
                     {}});
  }
  for (const auto& [member, arguments] : firstOnly) {
    cases.push_back({std::string(member) + ": first argument only",
                     method(kIface, member, arguments),
                     Expect::kError,
                     {}});
  }
  // A cell-only request with nothing heard is answered at once, whatever
  // follows its arguments.
  cases.push_back({"currentMeasurements: one argument too many",
                   method(kIface, "currentMeasurements", {u(2), string(megabyte)}),
                   Expect::kOneReply,
                   {}});
  // Every argument after the text has a valid type, so only the measurement text can cause the
  // error.
  for (const auto& [what, text] : hostileMeasurementTexts()) {
    cases.push_back({"convertToPosition: " + what,
                     method(kIface, "convertToPosition", {string(text), i(1), q(0), q(0)}),
                     Expect::kError,
                     {}});
  }
  // Methods without arguments take extra ones as they come.
  cases.push_back({"getSettings: 1 MB string",
                   method(kIface, "getSettings", {string(megabyte)}),
                   Expect::kOneReply,
                   {}});
  // Extra arguments on an argument-free method of the introspectable interface must still get
  // exactly one reply.
  cases.push_back({"Introspect: arguments",
                   method(kIntrospectable, "Introspect", {u(1), i(2)}),
                   Expect::kOneReply,
                   {}});
  // Signals called as methods, and no interface at all: nobody handles them.
  for (const char* member : {"cancel", "setSetting", "Shutdown"}) {
    // Each of these member names is sent as a method call with one u, and each must get an error.
    cases.push_back({std::string(member) + " as a method call",
                     method(kIface, member, {u(1)}),
                     Expect::kError,
                     {}});
  }
  {
    // Built directly with a null interface, so the call carries only the member name.
    Message call(dbus_message_new_method_call(kDestination, kPath, nullptr, "currentPosition"));
    cases.push_back({"currentPosition without an interface",
                     build(std::move(call), {u(1)}),
                     Expect::kError,
                     {}});
  }

  // cancel: anyone may send it; anything but serials is refused with 41.
  const std::vector<std::pair<std::string, std::vector<Append>>> badCancels = {
      {"no arguments", {}},
      {"string", {string("1")}},
      {"1 MB string", {string(megabyte)}},
      {"array of strings", {array("s", string("1"))}},
      {"array of int32", {array("i", i(1))}},
      {"variant holding a string", {array("v", variant("s", string("1")))}},
      {"variant holding a variant", {array("v", variant("v", variant("u", u(1))))}},
      {"array of arrays", {array("au", array("u", u(1)))}},
      {"32-deep arrays", {nestedArrays(32)}},
      {"file descriptor", {fileDescriptor()}},
  };
  // Each malformed cancel must get exactly one error whose text starts with "(41) ".
  for (const auto& [what, arguments] : badCancels) {
    cases.push_back(
        {"cancel: " + what, signal(kIface, "cancel", arguments), Expect::kRefusal, "(41) "});
  }
  // A well-formed cancel listing serials this client never used must get no reply at all.
  cases.push_back({"cancel: 100000 serials nobody sent",
                   signal(kIface, "cancel",
                          {array("u",
                                 [](DBusMessageIter* iter) {
                                   // 100000 uint32 values make a 400000-byte payload, built once
                                   // because it is static.
                                   static const std::vector<dbus_uint32_t> serials(100000, 4242);
                                   const dbus_uint32_t* data = serials.data();
                                   dbus_message_iter_append_fixed_array(
                                       iter, DBUS_TYPE_UINT32, &data,
                                       static_cast<int>(serials.size()));
                                 })}),
                   Expect::kSilence,
                   {}});
  // Valid serials followed by a megabyte string still get no reply.
  cases.push_back({"cancel: one argument too many",
                   signal(kIface, "cancel", {array("u", u(4242)), string(megabyte)}),
                   Expect::kSilence,
                   {}});

  // setSetting drops what it cannot read without a word.
  const std::vector<std::pair<std::string, std::vector<Append>>> badSettings = {
      {"no arguments", {}},
      {"int32", {i(1)}},
      {"key only", {string("lps/hostile")}},
      {"int32 value", {string("lps/hostile"), i(1)}},
      {"1 MB key alone", {string(megabyte)}},
  };
  // Every unreadable setSetting expects silence, so no code is given.
  for (const auto& [what, arguments] : badSettings) {
    cases.push_back(
        {"setSetting: " + what, signal(kIface, "setSetting", arguments), Expect::kSilence, {}});
  }
  // The trace and KML paths: anything but one absolute path is refused.
  for (const char* member : {"setLogFile", "setKmlFile"}) {
    // Rebuilt for each member: four cases each, eight in all, each expecting a refusal starting
    // with "(41) ".
    const std::vector<std::pair<std::string, std::vector<Append>>> badPaths = {
        {"no arguments", {}},
        {"int32", {i(1)}},
        {"relative path", {string("hostile.log")}},
        {"1 MB relative path", {string(megabyte)}},
    };
    for (const auto& [what, arguments] : badPaths) {
      cases.push_back({std::string(member) + ": " + what, signal(kIface, member, arguments),
                       Expect::kRefusal, "(41) "});
    }
  }
  // Only setKmlFile is tried with an empty path.
  cases.push_back({"setKmlFile: empty path", signal(kIface, "setKmlFile", {string("")}),
                   Expect::kRefusal, "(41) "});

  // Root-only signals without arguments act on any argument list: from
  // another user they are refused, whatever they carry.
  for (const auto& [interface, member] : std::vector<std::pair<const char*, const char*>>{
           {kIface, "Shutdown"},
           {kIface, "restartLogging"},
           {"com.zarel.sysw.signal", "shutdown_ind"},
       }) {
    // The fifth field sets asNobody, so the signal is sent as another user and must be refused
    // with "(42) ".
    cases.push_back({std::string(member) + ": 1 MB string from another user",
                     signal(interface, member, {string(megabyte)}), Expect::kRefusal, "(42) ",
                     true});
  }
  // The same signal name's sibling carries a megabyte string, but no reply is expected.
  cases.push_back({"save_unsaved_data_ind: arguments",
                   signal("com.zarel.sysw.signal", "save_unsaved_data_ind", {string(megabyte)}),
                   Expect::kSilence,
                   {}});
  // The platform services' signals from a client that does not own their
  // names, and a NameOwnerChanged posing as the bus.
  cases.push_back({"radio_states_ind: string from a stranger",
                   signal("com.zarel.rdo.signal", "radio_states_ind", {string(megabyte)}),
                   Expect::kSilence,
                   {}});
  // A well-typed payload from a sender that does not own the name must still change nothing and
  // draw no reply.
  cases.push_back({"radio_states_ind: radios off from a stranger",
                   signal("com.zarel.rdo.signal", "radio_states_ind", {u(0)}),
                   Expect::kSilence,
                   {}});
  cases.push_back(
      {"settingMessage: strings from a stranger",
       signal("com.zarel.dazozodirize.kivo", "settingMessage", {string("129"), string("0")}),
       Expect::kSilence,
       {}});
  // Sent by an ordinary client with the bus interface's name, so it must not be taken as coming
  // from the bus.
  cases.push_back({"NameOwnerChanged from a client",
                   signal(DBUS_INTERFACE_DBUS, "NameOwnerChanged",
                          {string("com.zarel.rdo"), string(""), string(":1.9999")}),
                   Expect::kSilence,
                   {}});
  // Method names as signals: nobody handles them.
  cases.push_back({"currentPosition as a signal",
                   signal(kIface, "currentPosition", {u(1), i(1), q(0), q(0)}),
                   Expect::kSilence,
                   {}});
  // Cases come out in the order they were pushed; callers select and order them by pointer.
  return cases;
}

std::vector<Outcome> sendAndGather(Client& client, const std::vector<const HostileCase*>& cases,
                                   std::chrono::milliseconds deadline,
                                   std::chrono::milliseconds settle, int& unexpected) {
  // One Outcome per case, at the same index as the case.
  std::vector<Outcome> outcomes(cases.size());
  std::map<dbus_uint32_t, std::size_t> bySerial;
  DBusConnection* connection = client.connection();
  for (std::size_t n = 0; n < cases.size(); ++n) {
    // Each send is a copy with its own serial, so the case's message stays unsent and can be
    // reused. A failed copy or send leaves no bySerial entry, so a method case stays at zero
    // replies until the deadline.
    Message copy(dbus_message_copy(cases[n]->message.get()));
    dbus_uint32_t serial = 0;
    if (copy && dbus_connection_send(connection, copy.get(), &serial)) bySerial[serial] = n;
  }
  // kivod answers in the order it reads: once this is answered, so is every
  // signal before it.
  Message sync = Client::newCall(kPath, kIntrospectable, "Introspect");
  dbus_uint32_t syncSerial = 0;
  // Sent after every case, so its reply marks the point where all earlier messages have been read.
  dbus_connection_send(connection, sync.get(), &syncSerial);
  bool synced = false;
  // Pushes the queued messages out before any reading starts.
  dbus_connection_flush(connection);

  // False until the marker is answered. After that it is true once every method-call case has at
  // least one reply; signal cases never hold it back.
  auto methodsAnswered = [&] {
    if (!synced) return false;
    for (std::size_t n = 0; n < cases.size(); ++n) {
      const bool isCall =
          dbus_message_get_type(cases[n]->message.get()) == DBUS_MESSAGE_TYPE_METHOD_CALL;
      if (isCall && outcomes[n].replies == 0) return false;
    }
    return true;
  };
  const auto giveUp = Clock::now() + deadline;
  std::optional<Clock::time_point> settled;
  // Ends at the deadline, or at the end of the settle window once one has started.
  while (Clock::now() < giveUp && (!settled || Clock::now() < *settled)) {
    // Blocks up to 10 ms for I/O, then drains everything that arrived.
    dbus_connection_read_write(connection, 10);
    while (DBusMessage* raw = dbus_connection_pop_message(connection)) {
      Message reply(raw);
      const int type = dbus_message_get_type(reply.get());
      // Only replies are tallied; incoming signals and calls are skipped.
      if (type != DBUS_MESSAGE_TYPE_METHOD_RETURN && type != DBUS_MESSAGE_TYPE_ERROR) continue;
      const dbus_uint32_t serial = dbus_message_get_reply_serial(reply.get());
      // The marker's first reply sets synced. Its serial is not in bySerial, so any second reply
      // to it is counted as unexpected.
      if (serial == syncSerial && !synced) {
        synced = true;
        continue;
      }
      const auto found = bySerial.find(serial);
      if (found == bySerial.end()) {
        ++unexpected;
        continue;
      }
      Outcome& outcome = outcomes[found->second];
      ++outcome.replies;
      if (type == DBUS_MESSAGE_TYPE_ERROR) {
        ++outcome.errors;
        // Only the first error's text is kept; if it has no text, its error name is kept instead.
        if (outcome.firstErrorText.empty()) {
          const std::string text = errorText(reply.get());
          outcome.firstErrorText = text.empty() ? errorName(reply.get()) : text;
        }
      }
    }
    // The settle window starts once and is not extended. For example, if all calls are answered at
    // 200 ms with a settle of 500 ms, gathering runs to 700 ms unless the deadline comes first.
    if (!settled && methodsAnswered()) settled = Clock::now() + settle;
  }
  return outcomes;
}

bool meets(const HostileCase& c, const Outcome& outcome, std::string& why) {
  switch (c.expect) {
    case Expect::kError:
      // Exactly one reply and it is an error; two error replies fail this check.
      if (outcome.replies == 1 && outcome.errors == 1) return true;
      why = "wanted one error reply";
      break;
    case Expect::kOneReply:
      if (outcome.replies == 1) return true;
      why = "wanted one reply";
      break;
    case Expect::kSilence:
      if (outcome.replies == 0) return true;
      why = "wanted no reply";
      break;
    case Expect::kRefusal:
      if (outcome.replies == 1 && outcome.errors == 1 &&
          outcome.firstErrorText.rfind(c.code, 0) == 0) {
        return true;
      }
      why = "wanted one refusal " + c.code;
      break;
  }
  // The error text is cut to 120 characters so a long text cannot swamp the message.
  why += ", got " + std::to_string(outcome.replies) + " replies (" +
         std::to_string(outcome.errors) + " errors) " + outcome.firstErrorText.substr(0, 120);
  return false;
}

}  // namespace kivotest
