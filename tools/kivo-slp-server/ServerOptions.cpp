/*
 * Turns argv into ServerOptions and refuses any unknown flag, missing value or malformed value
 * with a message. Flags may be written "--name VALUE" or "--name=VALUE", and a later flag
 * overwrites an earlier one of the same name. --help is only recorded, not acted on here.
 * parseListen splits ADDR:PORT and checks the address through GIO, parseMode maps mode words to
 * AnswerMode, and serverUsage returns the help text.
 */
#include "ServerOptions.h"

#include <gio/gio.h>

#include <charconv>
#include <string_view>

#include "base/CHandle.h"

namespace kivoslp {
namespace {

// g_inet_address_new_from_string accepts only numeric IPv4 or IPv6 text, so a host name such as
// "localhost" is refused.
bool isNumericAddress(const std::string& text) {
  kivo::CHandle<GInetAddress, g_object_unref> address(g_inet_address_new_from_string(text.c_str()));
  return address != nullptr;
}

// "ADDR:PORT" or "[IPV6]:PORT"; the port is the part after the last colon.
bool parseListen(std::string_view text, ServerOptions& options) {
  // Splitting at the last colon turns "[::1]:8642" into "[::1]" and "8642", and the brackets are
  // stripped next. An unbracketed "::1:8642" also splits into "::1" and 8642.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = text.substr(0, colon);
  const std::string_view portText = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned int port = 0;
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // "8642x", an empty port and "70000" are refused; port 0 passes.
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
      port > 65535) {
    return false;
  }
  std::string address(host);
  if (!isNumericAddress(address)) return false;
  // Options change only after both parts pass, so a refused --listen leaves earlier values in
  // place.
  options.address = std::move(address);
  options.port = static_cast<std::uint16_t>(port);
  return true;
}

std::optional<AnswerMode> parseMode(std::string_view text) {
  if (text == "map") return AnswerMode::kMap;
  if (text == "garbage") return AnswerMode::kGarbage;
  if (text == "silent") return AnswerMode::kSilent;
  if (text == "not-found") return AnswerMode::kNotFound;
  if (text == "slow") return AnswerMode::kSlow;
  if (text == "drop") return AnswerMode::kDrop;
  if (text == "huge") return AnswerMode::kHuge;
  if (text == "deep") return AnswerMode::kDeep;
  if (text == "entities") return AnswerMode::kEntities;
  return std::nullopt;
}

}  // namespace

std::optional<ServerOptions> parseServerOptions(int argc, char** argv, std::string& error) {
  ServerOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      continue;
    }
    // Both "--name VALUE" and "--name=VALUE".
    std::string_view name = arg;
    std::optional<std::string_view> value;
    // Only arguments starting with "--" are split at '='. "-x=1" stays whole and is reported as
    // unknown, and "--map=" yields an empty value.
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    if (name != "--listen" && name != "--map" && name != "--record" && name != "--mode" &&
        name != "--delay-ms") {
      error = "unknown argument: " + std::string(arg);
      return std::nullopt;
    }
    // Without '=', the next argument is taken whatever it looks like, so in "--map --mode" the
    // text "--mode" becomes the file name.
    if (!value) {
      if (i + 1 >= argc) {
        error = std::string(name) + " needs a value";
        return std::nullopt;
      }
      value = argv[++i];
    }
    if (name == "--listen") {
      if (!parseListen(*value, options)) {
        error = "--listen wants a numeric ADDR:PORT, got: " + std::string(*value);
        return std::nullopt;
      }
    } else if (name == "--mode") {
      const auto mode = parseMode(*value);
      if (!mode) {
        error = "unknown --mode: " + std::string(*value);
        return std::nullopt;
      }
      options.mode = *mode;
    } else if (name == "--delay-ms") {
      unsigned int delay = 0;
      // An unsigned from_chars refuses a '-' sign, and a value too large for unsigned int gives
      // result_out_of_range, which is refused.
      const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), delay);
      if (value->empty() || ec != std::errc() || end != value->data() + value->size()) {
        error = "--delay-ms wants a number of milliseconds, got: " + std::string(*value);
        return std::nullopt;
      }
      options.delayMs = delay;
    } else if (value->empty()) {
      error = std::string(name) + " needs a non-empty value";
      return std::nullopt;
    } else if (name == "--map") {
      options.mapPath = *value;
    } else {
      options.recordDir = *value;
    }
  }
  return options;
}

// Returns the help text, with program as the name shown in the usage line.
std::string serverUsage(const char* program) {
  return std::string("Usage: ") + program +
         " [--listen ADDR:PORT] [--map FILE] [--record DIR] [--mode MODE] [--delay-ms MS]\n"
         "\n"
         "Answers SLP-POS requests, POSTed to /slp, from a radio map.\n"
         "\n"
         "  --listen ADDR:PORT  numeric address and port (default 127.0.0.1:8642);\n"
         "                      port 0 picks a free one\n"
         "  --map FILE          CSV radio map with the header kind,key,lat,lon,acc\n"
         "                      (kind wlan: key is a MAC; kind cell: g<mcc>:<mnc>:<lac>:<cid>\n"
         "                      or w<mcc>:<mnc>:<lac>:<ucid>)\n"
         "  --record DIR        keep every request body as DIR/0001.xml, 0002.xml, ...\n"
         "  --mode MODE         how to answer; all but map exist to test clients:\n"
         "                        map        position from the radio map (default)\n"
         "                        not-found  status Server.PositionNotFound only\n"
         "                        garbage    HTTP 200 with bytes that are not XML\n"
         "                        silent     never answer, keep the connection open\n"
         "                        slow       the map's answer after --delay-ms\n"
         "                        drop       half of the map's answer, then close\n"
         "                        huge       a position reply holding 16 MiB of text\n"
         "                        deep       a position reply nested 5000 deep\n"
         "                        entities   a position reply with a DTD declaring\n"
         "                                   nested and external entities\n"
         "  --delay-ms MS       slow mode's wait before answering (default 3000)\n";
}

}  // namespace kivoslp
