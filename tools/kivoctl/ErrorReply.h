// What an error reply means to a kivoctl user: kivod's own errors
// ("com.zarel.location.kivod.Error", "(54) positionNotFound Description:
// ...") become "positionNotFound (54): ..."; the bus's answers for a name
// nobody owns, a call nobody answered or a message the policy refused are
// said in words.
#pragma once

#include <string>

#include "Failure.h"

namespace kivoctl {

struct ErrorContext {
  std::string member;   // the method or signal that was answered
  std::string busName;  // "the system bus", "the session bus", "the bus at ADDRESS"
};

Failure failureOfErrorReply(const std::string& errorName, const std::string& text,
                            const ErrorContext& context);

// text on one line: line breaks and tabs become blanks.
std::string oneLine(std::string text);

}  // namespace kivoctl
