// The location server's reply, read as the gateway connector hands it over:
// SLPResponse::ParseXml, which reads the SLP-POS part again through
// PositioningResponse::initialize and the data library's position text.
// Whatever the reply, exactly one outcome comes back: a position without
// an error, or an error without a position.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "slp/PositioningResponse.h"
#include "slp/SLPResponse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  // One parser for every reply, as the connector keeps one.
  static SLPResponse parser;
  const PositioningResponse response = parser.ParseXml(reply);
  const bool position = response.isPositionValid();
  kivofuzz::expect(position != response.hasError(),
                   position ? "a reply with a position carries no error"
                            : "a reply without a position carries an error",
                   response.getErrorDescription());
  if (response.hasError()) {
    kivofuzz::expect(response.getErrorCode() != 0, "an error has a code",
                     response.getErrorDescription());
  }
  return 0;
}
