// Malformed and hostile messages for every method and signal kivod handles,
// with what kivod must answer to each, and a way to send a batch of them
// and gather the answers. Shared by the hostile-client tests and the
// bad-input benchmark.
#pragma once

#include <dbus/dbus.h>

#include <chrono>
#include <string>
#include <vector>

#include "Harness.h"

namespace kivotest {

// What kivod must do with one hostile message.
enum class Expect {
  kError,     // a method call: exactly one error reply
  kOneReply,  // a method call kivod may take as it is: exactly one reply of any kind
  kSilence,   // a signal kivod drops: no reply at all
  kRefusal,   // a signal kivod refuses: exactly one kivod error with `code`
};

struct HostileCase {
  std::string name;
  // Never sent itself: each sending is a copy with a serial of its own.
  Message message;
  Expect expect;
  std::string code;  // kRefusal only: "(41) " or "(42) "
  // From a user other than root: a signal kivod would act on whatever its
  // arguments (stop, restart the trace) is only refused for them.
  bool asNobody = false;
};

// Hostile measurement texts for convertToPosition: a DOCTYPE, entity
// expansion, external entities and DTDs, 5000-deep nesting, a 1 MB value,
// broken documents.
std::vector<std::pair<std::string, std::string>> hostileMeasurementTexts();

// Every case, for every method and signal.
std::vector<HostileCase> hostileCases();

// What came back for one sent message.
struct Outcome {
  int replies = 0;
  int errors = 0;
  std::string firstErrorText;  // kivod's error text, or the error's name
};

// Sends a copy of each message from client, then gathers replies until every
// method call has had one and then for settle longer, so that a second reply
// or a late refusal would be seen; the outcomes are in the order of cases.
// unexpected counts replies to none of them. Gives up at deadline.
std::vector<Outcome> sendAndGather(Client& client, const std::vector<const HostileCase*>& cases,
                                   std::chrono::milliseconds deadline,
                                   std::chrono::milliseconds settle, int& unexpected);

// Whether outcome is what c expects; a reason otherwise.
bool meets(const HostileCase& c, const Outcome& outcome, std::string& why);

}  // namespace kivotest
