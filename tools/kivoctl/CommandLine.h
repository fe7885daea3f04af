// kivoctl's command line: global options anywhere, one command and its
// operands, and the options each command takes. Everything is checked
// before the bus is touched, so that a typo ends with status 2 and a reason.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kivoctl {

struct Invocation;
class KivodConnection;

// One command: its name, what it takes, its help, and what runs it.
struct Command {
  const char* name;
  const char* operands;  // synopsis of the operands, "" for none
  std::size_t minOperands;
  std::size_t maxOperands;  // SIZE_MAX: any number
  bool takesTech;
  bool takesNetwork;
  bool printsXml;       // --xml applies: kivod answers with XML
  bool printsPosition;  // --geojson applies
  const char* summary;  // one line for kivoctl --help
  const char* details;  // the rest of kivoctl COMMAND --help
  int (*run)(const Invocation&, KivodConnection&);
};

struct Invocation {
  const Command* command = nullptr;  // nullptr: none given
  std::vector<std::string> operands;
  std::string bus = "system";
  std::chrono::milliseconds timeout{30000};
  bool json = false;
  bool geojson = false;
  bool xml = false;
  bool help = false;
  bool version = false;
  std::optional<std::uint32_t> tech;
  std::optional<std::int32_t> network;
};

// Throws Failure(kExitUsage) with the reason.
Invocation parseCommandLine(int argc, char** argv);

// kivoctl --help, or kivoctl COMMAND --help.
std::string usage(const Command* command);

// The technology masks and network usages by name, as --tech and --network
// take them.
inline constexpr std::uint32_t kTechWlan = 0x01;
inline constexpr std::uint32_t kTechCell = 0x02;
inline constexpr std::uint32_t kTechCellWithNeighbours = 0x04;
inline constexpr std::uint32_t kTechAnyCell = 0x3E;
inline constexpr std::uint32_t kTechAny = kTechWlan | kTechAnyCell;
inline constexpr std::int32_t kNetworkByConfiguration = 4;

}  // namespace kivoctl
