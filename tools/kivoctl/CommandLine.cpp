/*
 * Turns kivoctl's argv into an Invocation and builds its help text. parseCommandLine walks the
 * arguments once, sorting them into options and positionals. It then looks the first positional up
 * in kCommands and checks the chosen options and the operand count against that row's flags. Each
 * rejection in this file is thrown through usageError, so it ends with the wrong-usage status.
 * usage reads the same table, so a row added to kCommands shows up both in the lookup and in the
 * help listing, in table order.
 */
#include "CommandLine.h"

#include <gio/gio.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "Commands.h"
#include "Failure.h"
#include "base/CHandle.h"

namespace kivoctl {
namespace {

// maxOperands value meaning no upper limit: no size_t count is greater than SIZE_MAX, so the
// operand check in parseCommandLine can never fail on the high side.
constexpr std::size_t kAny = SIZE_MAX;

// Fields follow Command's order: name, operand synopsis, min and max operands, takesTech,
// takesNetwork, printsXml, printsPosition, summary, details, run. For example, convert takes 0 or
// 1 operands, accepts --network, --xml and --geojson, but not --tech.
const Command kCommands[] = {
    {"position", "", 0, 0, true, true, true, true, "ask kivod where the handset is now",
     "Asks kivod for the current position (currentPosition): from a valid last known\n"
     "position, its local position cache or the location server, as the network\n"
     "usage allows.\n",
     runPosition},
    {"last", "", 0, 0, true, false, true, true, "the last known position",
     "Prints the newest last known position (lastKnownPosition) of any of the\n"
     "technologies, however old it is.\n",
     runLast},
    {"measurements", "", 0, 0, true, false, true, false, "what the radios hear now",
     "Prints the current radio measurements (currentMeasurements): one row per WLAN\n"
     "access point, cell and neighbour cell.\n",
     runMeasurements},
    {"convert", "[FILE|-]", 0, 1, false, true, true, true,
     "the position of a measurements document",
     "Reads a measurements document (the XML that 'kivoctl measurements' gets from\n"
     "kivod) from FILE, or from standard input for - or no FILE, and asks kivod\n"
     "for its position (convertToPosition).\n",
     runConvert},
    {"settings", "[KEY]", 0, 1, false, false, false, false, "kivod's settings, or one of them",
     "Prints every setting (getSettings), one 'KEY  VALUE' line each, or only the\n"
     "value of KEY. A KEY that kivod does not have is an error (status 2).\n",
     runSettings},
    {"set", "KEY VALUE", 2, 2, false, false, false, false, "change a setting (root only)",
     "Sends the setSetting signal, then reads the settings back until KEY holds\n"
     "VALUE. When it does not (kivod ignored or refused the signal), says so and\n"
     "ends with status 1. A KEY that kivod does not have yet is added.\n",
     runSet},
    {"cancel", "SERIAL...", 1, kAny, false, false, false, false,
     "send cancel (kivod drops only the sender's own calls)",
     "Sends the cancel signal with the serials given. kivod drops only queued\n"
     "calls of the connection that sends it, and kivoctl's connection has none:\n"
     "the command checks that kivod takes the signal.\n",
     runCancel},
    {"log", "PATH|off", 1, 1, false, false, false, false,
     "trace into PATH, or stop tracing (root only)",
     "Sends setLogFile: kivod (and its gateway library) trace into PATH, which must\n"
     "be absolute; 'off', /dev/null or \"\" switch the trace off.\n",
     runLog},
    {"kml", "PATH", 1, 1, false, false, false, false, "write the KML track into PATH (root only)",
     "Sends setKmlFile: kivod writes a KML placemark of every position it answers\n"
     "into PATH, which must be absolute. Ignored once the track file is open.\n",
     runKml},
    {"shutdown", "", 0, 0, false, false, false, false, "stop kivod in order (root only)",
     "Sends the Shutdown signal and waits until kivod has left the bus.\n", runShutdown},
};

// Linear search by exact, case-sensitive name; nullptr when nothing matches, which
// parseCommandLine reports as an unknown command.
const Command* findCommand(std::string_view name) {
  for (const Command& command : kCommands) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

// Every command-line rejection goes through here, so it carries kExitUsage (status 2 in the help
// text).
Failure usageError(const std::string& message) {
  return Failure(kExitUsage, message);
}

// A named mask, or a number: decimal, or hex after 0x/0X. For example, "0x3E" drops its prefix and
// parses "3E" in base 16 to 62, the same as "cells". A sign, a value above 32 bits or trailing
// characters such as "12z" give nullopt.
std::optional<std::uint32_t> parseMask(std::string_view text) {
  if (text == "wlan") return kTechWlan;
  if (text == "cell") return kTechCell;
  if (text == "ecell") return kTechCellWithNeighbours;
  if (text == "cells") return kTechAnyCell;
  if (text == "any") return kTechAny;
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint32_t mask = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), mask, base);
  // The empty check also catches a bare "0x" and the empty parts left by "wlan,," or a trailing
  // comma.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return mask;
}

// "wlan,cell" and the like: the union of the parts.
std::uint32_t parseTech(std::string_view text) {
  // Splits on commas and ORs the parts together, e.g. "wlan,ecell" gives 0x01 | 0x04 = 0x05. One
  // bad part rejects the whole option, and the message quotes the full text rather than that part.
  std::uint32_t mask = 0;
  std::string_view rest = text;
  while (true) {
    const auto comma = rest.find(',');
    const auto part = parseMask(rest.substr(0, comma));
    if (!part) {
      throw usageError("--tech wants wlan, cell, ecell, cells, any or a mask, got: " +
                       std::string(text));
    }
    mask |= *part;
    // npos means this was the last part; otherwise skip past the comma and parse the next one.
    if (comma == std::string_view::npos) return mask;
    rest.remove_prefix(comma + 1);
  }
}

// The names are case-sensitive; any, free and none map to the usage numbers kivod takes, and
// default maps to kNetworkByConfiguration.
std::int32_t parseNetwork(std::string_view text) {
  if (text == "any") return 1;
  if (text == "free") return 2;
  if (text == "none") return 3;
  if (text == "default") return kNetworkByConfiguration;
  throw usageError("--network wants any, free, none or default, got: " + std::string(text));
}

// g_ascii_strtod reads '.' as the decimal point whatever the locale. The check rejects an empty
// value, trailing text, inf or nan, zero or less, and anything over INT32_MAX milliseconds.
std::chrono::milliseconds parseTimeout(const std::string& text) {
  char* end = nullptr;
  const double seconds = g_ascii_strtod(text.c_str(), &end);
  // GDBus takes the time-out in milliseconds as an int.
  if (text.empty() || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 ||
      seconds * 1000 > INT32_MAX) {
    throw usageError("--timeout wants a positive number of seconds, got: " + text);
  }
  // Rounds to the nearest millisecond, with a floor of 1: "1.5" gives 1500 ms, while "0.0004"
  // passes the positive check but rounds to 0, so it becomes 1 ms.
  return std::chrono::milliseconds(std::max<std::int64_t>(1, std::llround(seconds * 1000)));
}

// system and session are kept as names. Anything else must be an address GIO accepts; the GError
// only receives GIO's reason and is freed by the handle without being shown.
std::string parseBus(const std::string& text) {
  if (text == "system" || text == "session") return text;
  kivo::CHandle<GError, g_error_free> error;
  if (!g_dbus_is_supported_address(text.c_str(), kivo::outParam(error))) {
    throw usageError("--bus wants system, session or a D-Bus address, got: " + text);
  }
  return text;
}

// A negative number is an operand ("set KEY -1"), not an option.
bool isOption(std::string_view arg) {
  // A lone "-" is also positional, so convert's "-" for standard input reaches the operands. "--"
  // counts as an option here and is handled in the loop.
  return arg.size() > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9');
}

}  // namespace

// Options may come before or after the command; after "--", everything is positional. Long options
// take a value as "--name=value" or as the next argument.
Invocation parseCommandLine(int argc, char** argv) {
  Invocation invocation;
  std::vector<std::string> positional;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (optionsEnded || !isOption(arg)) {
      positional.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    std::string_view name = arg;
    std::optional<std::string> value;
    // Only long options split at '='. "-h=x" keeps its whole text as the name and ends as an
    // unknown option.
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = std::string(arg.substr(eq + 1));
    }
    // Rejects a value given to a flag, e.g. "--json=1". Repeating a flag is harmless.
    auto flag = [&](bool& target) {
      if (value) throw usageError(std::string(name) + " takes no value");
      target = true;
    };
    // The next argument is taken even when it looks like an option: "--bus --json" makes "--json"
    // the bus value, which parseBus then rejects.
    auto takeValue = [&]() -> std::string {
      if (value) return *value;
      if (i + 1 >= argc) throw usageError(std::string(name) + " needs a value");
      return argv[++i];
    };
    // A repeated value option is parsed again each time, and the last one wins.
    if (name == "--help" || name == "-h") {
      flag(invocation.help);
    } else if (name == "--version") {
      flag(invocation.version);
    } else if (name == "--json") {
      flag(invocation.json);
    } else if (name == "--geojson") {
      flag(invocation.geojson);
    } else if (name == "--xml") {
      flag(invocation.xml);
    } else if (name == "--bus") {
      invocation.bus = parseBus(takeValue());
    } else if (name == "--timeout") {
      invocation.timeout = parseTimeout(takeValue());
    } else if (name == "--tech") {
      invocation.tech = parseTech(takeValue());
    } else if (name == "--network") {
      invocation.network = parseNetwork(takeValue());
    } else {
      throw usageError("unknown option " + std::string(arg) + " (see kivoctl --help)");
    }
  }

  // The first positional is the command, wherever it stands among the options; the remaining
  // positionals are its operands, in order.
  if (!positional.empty()) {
    invocation.command = findCommand(positional.front());
    if (invocation.command == nullptr) {
      throw usageError("unknown command " + positional.front() + " (see kivoctl --help)");
    }
    invocation.operands.assign(positional.begin() + 1, positional.end());
  }
  // Returns before the per-command checks, so "kivoctl set --help" works without set's operands.
  // An unknown command still fails above, because the lookup comes first.
  if (invocation.help || invocation.version) return invocation;
  const Command* command = invocation.command;
  if (command == nullptr) throw usageError("no command given (see kivoctl --help)");

  // Options the command does not take are refused one by one, naming the command, e.g. "no --tech
  // for settings".
  const std::string which = std::string(" for ") + command->name;
  if (invocation.tech && !command->takesTech) throw usageError("no --tech" + which);
  if (invocation.network && !command->takesNetwork) throw usageError("no --network" + which);
  if (invocation.geojson && !command->printsPosition) throw usageError("no --geojson" + which);
  if (invocation.xml && !command->printsXml) throw usageError("no --xml" + which);
  // Runs after the per-command checks, so "settings --xml --json" reports "no --xml for settings"
  // first.
  if (int(invocation.json) + int(invocation.geojson) + int(invocation.xml) > 1) {
    throw usageError("--json, --geojson and --xml exclude each other");
  }
  const std::size_t count = invocation.operands.size();
  // For example, "set KEY" has 1 operand, below the minimum of 2, and gives "usage: kivoctl set
  // KEY VALUE (see kivoctl set --help)". Commands with an empty synopsis get no extra space.
  if (count < command->minOperands || count > command->maxOperands) {
    throw usageError(std::string("usage: kivoctl ") + command->name +
                     (*command->operands != '\0' ? " " : "") + command->operands +
                     " (see kivoctl " + command->name + " --help)");
  }
  for (const auto& operand : invocation.operands) {
    // D-Bus carries UTF-8 only.
    if (!g_utf8_validate(operand.data(), static_cast<gssize>(operand.size()), nullptr)) {
      throw usageError("arguments must be UTF-8 text");
    }
  }
  return invocation;
}

// With nullptr, the general help listing all commands; otherwise one command's synopsis, details
// and the options it accepts, followed by the global options.
std::string usage(const Command* command) {
  const std::string global =
      "Global options:\n"
      "  --bus system|session|ADDRESS  the bus kivod is on (default: system, which\n"
      "                                is $DBUS_SYSTEM_BUS_ADDRESS when set)\n"
      "  --timeout SECONDS             longest wait for an answer (default 30)\n"
      "  --json                        print JSON instead of text\n"
      "  -h, --help                    print help (after a command: its help)\n"
      "  --version                     print kivoctl's version\n";
  if (command == nullptr) {
    std::string text =
        "Usage: kivoctl [OPTION...] COMMAND [ARGUMENT...]\n"
        "\n"
        "Asks and steers kivod, the network-positioning daemon, over D-Bus.\n"
        "\n"
        "Commands:\n";
    for (const Command& c : kCommands) {
      std::string head = std::string("  ") + c.name;
      if (*c.operands != '\0') head += std::string(" ") + c.operands;
      // Pads the name column to 24 characters, or 2 past its end if longer: "  cancel SERIAL..."
      // is 18 characters and becomes 24.
      head.resize(std::max<std::size_t>(head.size() + 2, 24), ' ');
      text += head + c.summary + "\n";
    }
    return text + "\n" + global +
           "\n"
           "Exit status: 0 done, 1 kivod (or the bus) refused or failed, 2 wrong usage,\n"
           "3 kivod not reachable (no bus, not running, no answer in time).\n"
           "See kivoctl(1).\n";
  }
  std::string text = std::string("Usage: kivoctl [OPTION...] ") + command->name;
  if (command->takesTech) text += " [--tech TECH]";
  if (command->takesNetwork) text += " [--network USAGE]";
  if (*command->operands != '\0') text += std::string(" ") + command->operands;
  text += std::string("\n\n") + command->details;
  // In the table, each row with printsPosition also sets printsXml, so the --geojson line never
  // appears without this heading.
  if (command->takesTech || command->takesNetwork || command->printsXml) {
    text += "\nOptions:\n";
  }
  if (command->takesTech) {
    text +=
        "  --tech TECH      wlan (1), cell (2), ecell (4, cell with neighbours), cells\n"
        "                   (0x3E, any cell), any (0x3F, the default), a number, or a\n"
        "                   comma-separated list of these\n";
  }
  if (command->takesNetwork) {
    text +=
        "  --network USAGE  any: any connection; free: free connections only; none: no\n"
        "                   network; default: as kivod is configured (the default)\n";
  }
  if (command->printsPosition) {
    text += "  --geojson        print the position as a GeoJSON Feature (RFC 7946)\n";
  }
  if (command->printsXml) text += "  --xml            print kivod's answer as it came, in XML\n";
  return text + "\n" + global;
}

}  // namespace kivoctl
