/*
 * Turns a D-Bus error reply, given as its error name and first string argument, into a Failure
 * with an exit status and a one-line message. kivod's own errors are parsed into code, name and
 * description, and some codes get a stock description when none came. The bus's answers for an
 * unowned name or a missing reply give kExitUnreachable; access refusals and every other error
 * give kExitDaemonError.
 */
#include "ErrorReply.h"

#include <optional>
#include <string_view>

namespace kivoctl {
namespace {

constexpr const char* kKivodError = "com.zarel.location.kivod.Error";

// kivod leaves the description out where the code says it all; say what it
// means for the request at hand.
std::string defaultDescription(int code, const ErrorContext& context) {
  // Codes other than 41 and 42 get no description, so their message is only the name and the code.
  switch (code) {
    case 41: return "kivod refused the arguments of " + context.member;
    case 42: return "only root may send " + context.member + " to kivod";
    default: return {};
  }
}

struct KivodError {
  std::string code;
  std::string name;
  std::string description;
};

// "(code) name" with " Description: text" after it or nothing.
std::optional<KivodError> parseKivodError(std::string_view text) {
  const auto close = text.find(") ");
  // For "(54) positionNotFound Description: x", close is 3, the code "54", the name
  // "positionNotFound" and the description "x". A close above 10 is refused, so a code has at most
  // nine digits and std::stoi below cannot overflow; close 1 would mean an empty code.
  if (!text.starts_with('(') || close == std::string_view::npos || close == 1 || close > 10) {
    return std::nullopt;
  }
  KivodError error;
  error.code = text.substr(1, close - 1);
  if (error.code.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 2);
  // The name ends at the first blank, and whatever follows must start with the description marker:
  // a bare name is accepted, extra words are not.
  const auto blank = rest.find(' ');
  error.name = rest.substr(0, blank);
  if (error.name.empty()) return std::nullopt;
  if (blank != std::string_view::npos) {
    constexpr std::string_view kDescription = " Description: ";
    rest = rest.substr(blank);
    if (!rest.starts_with(kDescription)) return std::nullopt;
    error.description = rest.substr(kDescription.size());
  }
  return error;
}

}  // namespace

std::string oneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

Failure failureOfErrorReply(const std::string& errorName, const std::string& text,
                            const ErrorContext& context) {
  if (errorName == kKivodError) {
    if (auto error = parseKivodError(text)) {
      if (error->description.empty()) {
        error->description = defaultDescription(std::stoi(error->code), context);
      }
      std::string line = error->name + " (" + error->code + ")";
      if (!error->description.empty()) line += ": " + error->description;
      return Failure(kExitDaemonError, oneLine(line));
    }
    // kivod's error text that does not parse is shown whole.
    return Failure(kExitDaemonError, oneLine("kivod: " + text));
  }
  if (errorName == "org.freedesktop.DBus.Error.ServiceUnknown" ||
      errorName == "org.freedesktop.DBus.Error.NameHasNoOwner") {
    return Failure(kExitUnreachable, "kivod is not running on " + context.busName);
  }
  if (errorName == "org.freedesktop.DBus.Error.NoReply") {
    return Failure(kExitUnreachable, "kivod did not answer " + context.member);
  }
  if (errorName == "org.freedesktop.DBus.Error.AccessDenied") {
    return Failure(kExitDaemonError,
                   oneLine(context.busName + " refused " + context.member + ": " + text));
  }
  return Failure(kExitDaemonError, oneLine(context.member + ": " + errorName + ": " + text));
}

}  // namespace kivoctl
