/*
 * Carries out each kivoctl command against kivod through KivodConnection. position, last,
 * measurements and convert call a method, take its one-string reply, and either print it raw for
 * --xml or parse it and format it as text, JSON or GeoJSON. The other commands send a signal: set
 * then polls the settings to confirm, and shutdown waits for kivod to leave the bus. Operand and
 * input checks run before requireKivod, so bad input ends with the usage status even when kivod
 * cannot be reached.
 */
#include "Commands.h"

#include <glib.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "Failure.h"
#include "Formats.h"

namespace kivoctl {
namespace {

using namespace std::chrono_literals;

// set reads the settings back this long at most: kivod stores a setting as
// it reads the signal, so the first read normally shows it.
constexpr auto kSetConfirmation = 2s;

// Wall-clock seconds: g_get_real_time's microseconds divided down, truncating. The formatters get
// this as the current time.
std::int64_t now() {
  return g_get_real_time() / G_USEC_PER_SEC;
}

// --geojson wins over --json, but parseCommandLine already lets at most one of the two be set.
OutputFormat formatOf(const Invocation& invocation) {
  if (invocation.geojson) return OutputFormat::kGeoJson;
  return invocation.json ? OutputFormat::kJson : OutputFormat::kText;
}

void print(const std::string& text) {
  std::cout << text << std::flush;
}

// kivod's text as it came, ending in one line break.
void printLine(const std::string& text) {
  print(text.ends_with('\n') ? text : text + "\n");
}

// The one string of a reply: kivod's positions and measurements.
std::string textOf(const VariantPtr& reply, const char* member) {
  // The type must be exactly (s) before the "&s" get, which borrows the string from inside reply;
  // it is copied into the returned std::string while reply is still alive.
  if (!g_variant_is_of_type(reply.get(), G_VARIANT_TYPE("(s)"))) {
    throw Failure(kExitDaemonError, std::string("kivod answered ") + member + " with " +
                                        g_variant_get_type_string(reply.get()) +
                                        " instead of one string");
  }
  const char* text = nullptr;
  g_variant_get(reply.get(), "(&s)", &text);
  return text;
}

int printPosition(const Invocation& invocation, const VariantPtr& reply, const char* member) {
  const std::string text = textOf(reply, member);
  if (invocation.xml) {
    printLine(text);
    return kExitOk;
  }
  KivoPosition position;
  // The message quotes at most the first 200 characters of the answer.
  if (position.internalize(text) != KIVO_DATA_OK) {
    throw Failure(kExitDaemonError, std::string("kivod's answer to ") + member +
                                        " is not a position: " + text.substr(0, 200));
  }
  print(formatPosition(position, formatOf(invocation), now()));
  return kExitOk;
}

std::uint32_t techOf(const Invocation& invocation) {
  return invocation.tech.value_or(kTechAny);
}

std::int32_t networkOf(const Invocation& invocation) {
  return invocation.network.value_or(kNetworkByConfiguration);
}

// Turns internalize's codes into reasons; any code not listed reads "unreadable".
const char* dataErrorText(int rc) {
  switch (rc) {
    case KIVO_DATA_NOT_WELL_FORMED: return "not well-formed XML, or a DTD";
    case KIVO_DATA_UNKNOWN_ELEMENT: return "an element that is not a measurement";
    case KIVO_DATA_UNKNOWN_ATTRIBUTE: return "an unknown attribute";
    case KIVO_DATA_BAD_VALUE: return "a value out of range";
    default: return "unreadable";
  }
}

// An empty path or "-" reads standard input. A file is read in binary mode, so its bytes reach the
// UTF-8 and document checks unchanged.
std::string readInput(const std::string& path) {
  std::ostringstream text;
  if (path.empty() || path == "-") {
    text << std::cin.rdbuf();
    if (std::cin.bad()) throw Failure(kExitUsage, "cannot read standard input");
    return text.str();
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure(kExitUsage, "cannot read " + path);
  text << in.rdbuf();
  return text.str();
}

// setLogFile and setKmlFile: kivod refuses a relative path, since it would
// land wherever the daemon's working directory is; say so before asking.
void requireAbsolute(const std::string& path) {
  if (!g_path_is_absolute(path.c_str())) {
    throw Failure(kExitUsage, "PATH must be absolute, got: " + path);
  }
}

}  // namespace

// Arguments are tech, network usage and two 16-bit zeros; --tech and --network default to any and
// the configured usage.
int runPosition(const Invocation& invocation, KivodConnection& kivod) {
  kivod.requireKivod();
  const auto reply = kivod.call(
      "currentPosition", g_variant_new("(uiqq)", techOf(invocation), networkOf(invocation), 0, 0));
  return printPosition(invocation, reply, "currentPosition");
}

int runLast(const Invocation& invocation, KivodConnection& kivod) {
  kivod.requireKivod();
  // The first 16-bit argument must be 1; kivod refuses anything else.
  const auto reply =
      kivod.call("lastKnownPosition", g_variant_new("(uqq)", techOf(invocation), 1, 0));
  return printPosition(invocation, reply, "lastKnownPosition");
}

// --xml prints kivod's document as it came. Otherwise it is parsed, and a parse failure counts as
// kivod's fault (daemon error status), unlike convert, where the input is the user's.
int runMeasurements(const Invocation& invocation, KivodConnection& kivod) {
  kivod.requireKivod();
  const auto reply = kivod.call("currentMeasurements", g_variant_new("(u)", techOf(invocation)));
  const std::string text = textOf(reply, "currentMeasurements");
  if (invocation.xml) {
    printLine(text);
    return kExitOk;
  }
  KivoMeasurements measurements;
  if (const int rc = measurements.internalize(text); rc != KIVO_DATA_OK) {
    throw Failure(kExitDaemonError,
                  std::string("kivod's measurements are unreadable: ") + dataErrorText(rc));
  }
  print(formatMeasurements(measurements, formatOf(invocation), now()));
  return kExitOk;
}

// The document is read and checked before kivod is contacted, so a bad file is named with the
// usage status even when kivod is not running.
int runConvert(const Invocation& invocation, KivodConnection& kivod) {
  const std::string path = invocation.operands.empty() ? "-" : invocation.operands.front();
  const std::string source = path == "-" ? "standard input" : path;
  const std::string text = readInput(path);
  // Checked here with the same reader kivod uses, so that a bad document is
  // named before kivod answers it with a bare badRequest.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    throw Failure(kExitUsage, source + " is not UTF-8 text");
  }
  KivoMeasurements measurements;
  if (const int rc = measurements.internalize(text); rc != KIVO_DATA_OK) {
    throw Failure(kExitUsage, source + " is not a measurements document: " + dataErrorText(rc));
  }
  kivod.requireKivod();
  const auto reply = kivod.call("convertToPosition",
                                g_variant_new("(siqq)", text.c_str(), networkOf(invocation), 0, 0));
  return printPosition(invocation, reply, "convertToPosition");
}

// With KEY, prints only its bare value, or with --json a one-entry settings object. The first
// entry with that name is used.
int runSettings(const Invocation& invocation, KivodConnection& kivod) {
  kivod.requireKivod();
  Settings settings = kivod.settings();
  if (invocation.operands.empty()) {
    print(formatSettings(settings, formatOf(invocation)));
    return kExitOk;
  }
  const std::string& key = invocation.operands.front();
  for (const auto& entry : settings) {
    if (entry.first != key) continue;
    print(invocation.json ? formatSettings({entry}, OutputFormat::kJson) : entry.second + "\n");
    return kExitOk;
  }
  throw Failure(kExitUsage, "kivod has no setting " + key + " (see kivoctl settings)");
}

// Both operands exist because the parser enforces exactly two for set.
int runSet(const Invocation& invocation, KivodConnection& kivod) {
  const std::string& key = invocation.operands[0];
  const std::string& value = invocation.operands[1];
  if (key.empty()) throw Failure(kExitUsage, "KEY must not be empty");
  kivod.requireKivod();
  kivod.sendSignal("setSetting", g_variant_new("(ss)", key.c_str(), value.c_str()));
  // The signal has no answer of its own: the settings tell whether it took.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::min<std::chrono::milliseconds>(kSetConfirmation, kivod.timeout());
  std::optional<std::string> seen;
  while (true) {
    // Cleared each round, so a key missing from this read reports "still not set". If the name
    // appears more than once, the last entry counts.
    seen.reset();
    for (const auto& [name, current] : kivod.settings()) {
      if (name == key) seen = current;
    }
    // An empty optional never equals the value, so an unset key keeps polling until the deadline.
    if (seen == value) return kExitOk;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(50ms);
  }
  const std::string was = seen ? "still \"" + *seen + "\"" : "still not set";
  throw Failure(kExitDaemonError,
                key + " is " + was + ", not \"" + value + "\": kivod did not take the new value");
}

// Every serial is parsed before anything is sent. from_chars refuses a sign, so "-1" (kept as an
// operand by isOption) fails here, and the builder is cleared before the throw.
int runCancel(const Invocation& invocation, KivodConnection& kivod) {
  GVariantBuilder serials;
  g_variant_builder_init(&serials, G_VARIANT_TYPE("au"));
  for (const auto& text : invocation.operands) {
    std::uint32_t serial = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), serial);
    if (ec != std::errc() || end != text.data() + text.size()) {
      g_variant_builder_clear(&serials);
      throw Failure(kExitUsage, "SERIAL must be a number from 0 to 4294967295, got: " + text);
    }
    g_variant_builder_add(&serials, "u", serial);
  }
  kivod.requireKivod();
  kivod.sendSignal("cancel", g_variant_new("(au)", &serials));
  return kExitOk;
}

// "off" becomes the empty path, as does "" itself; an empty path skips the absolute-path check.
// /dev/null passes that check unchanged.
int runLog(const Invocation& invocation, KivodConnection& kivod) {
  std::string path = invocation.operands.front();
  if (path == "off") path.clear();
  if (!path.empty()) requireAbsolute(path);
  kivod.requireKivod();
  kivod.sendSignal("setLogFile", g_variant_new("(s)", path.c_str()));
  return kExitOk;
}

int runKml(const Invocation& invocation, KivodConnection& kivod) {
  const std::string& path = invocation.operands.front();
  requireAbsolute(path);
  kivod.requireKivod();
  kivod.sendSignal("setKmlFile", g_variant_new("(s)", path.c_str()));
  return kExitOk;
}

// stopping=true is passed with Shutdown; the command succeeds only once waitUntilGone reports
// kivod gone, and otherwise names the bus it is still on.
int runShutdown(const Invocation& /*invocation*/, KivodConnection& kivod) {
  kivod.requireKivod();
  kivod.sendSignal("Shutdown", nullptr, /*stopping=*/true);
  if (!kivod.waitUntilGone()) {
    throw Failure(kExitDaemonError, "kivod took Shutdown but is still on " + kivod.busName());
  }
  return kExitOk;
}

}  // namespace kivoctl
