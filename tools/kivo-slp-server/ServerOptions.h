// The command line of kivo-slp-server, parsed and checked before anything
// is opened, so that a typo ends the program with status 2 and a reason.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kivoslp {

// How the server answers. Everything but kMap exists to let the daemon's
// tests meet a broken or unhelpful server.
enum class AnswerMode {
  kMap,       // position from the radio map
  kGarbage,   // HTTP 200 with bytes that are not XML
  kSilent,    // take the request and never answer
  kNotFound,  // SlpResponse status "Server.PositionNotFound", nothing else
  kSlow,      // the map's answer, but only after delayMs
  kDrop,      // half of the map's answer, then the connection is closed
  kHuge,      // a position reply carrying 16 MiB of text
  kDeep,      // a position reply nested 5000 elements deep
  kEntities,  // a position reply with a DTD: entity expansion, external entities
};

struct ServerOptions {
  std::string address = "127.0.0.1";  // numeric IPv4 or IPv6 address
  std::uint16_t port = 8642;          // 0: let the system pick one
  std::string mapPath;                // empty: an empty map
  std::string recordDir;              // empty: keep nothing
  AnswerMode mode = AnswerMode::kMap;
  unsigned int delayMs = 3000;  // slow mode's wait before answering
  bool help = false;
};

// Parses argv; on failure returns nothing and says why in error.
std::optional<ServerOptions> parseServerOptions(int argc, char** argv, std::string& error);

// The text printed for --help and after a bad argument.
std::string serverUsage(const char* program);

}  // namespace kivoslp
