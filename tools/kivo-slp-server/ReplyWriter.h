// The reply documents of the location server. The handset's reader knows a
// fixed set of element names and treats every node, end tags included, as
// meaningful, so these are written by hand in exactly one shape.
#pragma once

#include <string>
#include <string_view>

#include "PositionFinder.h"

namespace kivoslp {

class ReplyWriter {
 public:
  // SlpResponse "ok" and the position in a cep68 element.
  static std::string position(const Fix& fix);
  // SlpResponse "ok" and an err element with "Server.PositionNotFound".
  static std::string positionNotFound();
  // Only an SlpResponse with the given status, such as "Client.InvalidData".
  static std::string status(std::string_view status);

  // Replies a handset must refuse, each holding a position that only its
  // hostile part spoils: 16 MiB of text beside it, 5000 levels of nesting
  // around it, and a DTD whose entities expand a billionfold or point at a
  // local file and at the network.
  static std::string huge();
  static std::string deep();
  static std::string entities();
};

}  // namespace kivoslp
