#include "ReplyWriter.h"

#include <charconv>

namespace kivoslp {
namespace {

constexpr std::string_view kOpen = "<SimpleLocationProtocol>\n";
constexpr std::string_view kClose = "</SimpleLocationProtocol>\n";

// Shortest text that reads back to the same double.
std::string decimal(double value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

std::string okWith(std::string_view inner) {
  std::string out(kOpen);
  out +=
      "  <SlpResponse status=\"ok\">\n"
      "    <result href=\"cid:pos-1\" oid=\"1\"/>\n"
      "  </SlpResponse>\n"
      "  <SLP-POS version=\"3.0\">\n"
      "    <positioningResponse>\n"
      "      ";
  out += inner;
  out +=
      "\n"
      "    </positioningResponse>\n"
      "  </SLP-POS>\n";
  out += kClose;
  return out;
}

}  // namespace

std::string ReplyWriter::position(const Fix& fix) {
  return okWith("<pos><cep68 lat=\"" + decimal(fix.position.latitude) + "\" lon=\"" +
                decimal(fix.position.longitude) + "\" acc=\"" + decimal(fix.position.accuracy) +
                "\" tech=\"" + std::to_string(fix.tech) + "\"/></pos>");
}

std::string ReplyWriter::positionNotFound() {
  return okWith("<err status=\"Server.PositionNotFound\"/>");
}

std::string ReplyWriter::status(std::string_view status) {
  std::string out(kOpen);
  out += "  <SlpResponse status=\"";
  out += status;
  out += "\"/>\n";
  out += kClose;
  return out;
}

}  // namespace kivoslp
