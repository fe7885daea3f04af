// Names of the SLP gateway library's result codes (errors and receive
// states), as traces and error descriptions show them. The request queue
// names the codes with which the gateway refuses to start an exchange; the
// connector names those of its callbacks.
#pragma once

#include <string>
#include <string_view>

// The code's name, such as "SLPGW_ERR_REMOTE_SERVER_DOWN" for 2203; empty
// for a code the gateway does not define.
std::string_view slpGwErrorName(int code);

// "SLPGW error " + code, followed by a blank and the name when the code has
// one: the description of a gateway failure that has no text of its own.
std::string slpGwErrorText(int code);
