/*
 * Builds the server's reply documents as plain strings. Position and not-found replies go through
 * okWith, which wraps their inner text in a fixed SlpResponse and SLP-POS envelope; status writes
 * only an SlpResponse. huge, deep and entities put the same fixed cep68 element inside content
 * that a handset's parser must refuse.
 */
#include "ReplyWriter.h"

#include <charconv>

namespace kivoslp {
namespace {

constexpr std::string_view kOpen = "<SimpleLocationProtocol>\n";
constexpr std::string_view kClose = "</SimpleLocationProtocol>\n";

// Shortest text that reads back to the same double.
std::string decimal(double value) {
  // The shortest round-trip text of a double is at most 24 characters, so 32 bytes cannot run out.
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// inner goes on its own line, indented to sit under positioningResponse.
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
  // tech is written as a decimal number, so kTechWlan | kTechCell gives "3".
  return okWith("<pos><cep68 lat=\"" + decimal(fix.position.latitude) + "\" lon=\"" +
                decimal(fix.position.longitude) + "\" acc=\"" + decimal(fix.position.accuracy) +
                "\" tech=\"" + std::to_string(fix.tech) + "\"/></pos>");
}

std::string ReplyWriter::positionNotFound() {
  return okWith("<err status=\"Server.PositionNotFound\"/>");
}

namespace {

constexpr std::string_view kHelsinki =
    "<cep68 lat=\"60.1699\" lon=\"24.9384\" acc=\"35\" tech=\"1\"/>";

}  // namespace

std::string ReplyWriter::huge() {
  return okWith("<pos>" + std::string(16 * 1024 * 1024, 'x') + std::string(kHelsinki) + "</pos>");
}

std::string ReplyWriter::deep() {
  constexpr int kDepth = 5000;
  std::string inner;
  // Each level adds "<pos>" and "</pos>", 5 + 6 = 11 bytes, so this reserve covers the whole nest
  // in one allocation.
  inner.reserve(kDepth * 11 + kHelsinki.size());
  for (int i = 0; i < kDepth; ++i) inner += "<pos>";
  inner += kHelsinki;
  for (int i = 0; i < kDepth; ++i) inner += "</pos>";
  return okWith(inner);
}

std::string ReplyWriter::entities() {
  std::string dtd =
      "<!DOCTYPE SimpleLocationProtocol [\n"
      "  <!ENTITY lol \"lol\">\n";
  // Each lolN holds ten references to the level below, so lol9 expands to 10^9 copies of "lol".
  for (int i = 1; i <= 9; ++i) {
    dtd += "  <!ENTITY lol" + std::to_string(i) + " \"";
    const std::string previous = i == 1 ? "&lol;" : "&lol" + std::to_string(i - 1) + ";";
    for (int j = 0; j < 10; ++j) dtd += previous;
    dtd += "\">\n";
  }
  dtd +=
      "  <!ENTITY file SYSTEM \"file:///etc/passwd\">\n"
      "  <!ENTITY net SYSTEM \"http://127.0.0.1:1/entity\">\n"
      "]>\n";
  std::string reply = okWith("<pos>&lol9;&file;&net;" + std::string(kHelsinki) + "</pos>");
  // A DOCTYPE must come before the root element, so it is put in front of the finished reply.
  return dtd + reply;
}

// status is copied into the attribute exactly as given.
std::string ReplyWriter::status(std::string_view status) {
  std::string out(kOpen);
  out += "  <SlpResponse status=\"";
  out += status;
  out += "\"/>\n";
  out += kClose;
  return out;
}

}  // namespace kivoslp
