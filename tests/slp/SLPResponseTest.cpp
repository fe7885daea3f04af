/*
 * Tests for SLPResponse::ParseXml, which reads a server reply into a PositioningResponse holding
 * either a position or an error code with its description. Replies are built from small fragments
 * wrapped in the SimpleLocationProtocol envelope and the SLP-POS part, so that statuses and faults
 * can be placed at different depths. The cases cover reading a position and the result reference,
 * mapping status strings to error codes at each depth, structural faults, input libxml2 cannot or
 * must not read, reuse of one parser, and PositioningResponse::initialize called on a part
 * directly. Every failing case expects no position and, where checked, nothing printed on stderr.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MeasurementFixtures.h"
#include "slp/PositioningResponse.h"
#include "slp/SLPResponse.h"

namespace {

constexpr const char* kServerReply = kivotest::kServerPositionReply;
// A minimal successful status block; the position or err must come from elsewhere in the reply.
constexpr const char* kOk =
    R"(<SlpResponse status="ok"><result href="cid:pos-1" oid="1"/></SlpResponse>)";
constexpr const char* kCep68 =
    R"(<pos><cep68 lat="60.1699" lon="24.9384" acc="35" tech="1"/></pos>)";

std::string envelope(const std::string& content) {
  return "<SimpleLocationProtocol>" + content + "</SimpleLocationProtocol>";
}

// Wraps content in an SLP-POS part with the version attribute, the way a position or part-level
// error is sent.
std::string slpPos(const std::string& positioningResponse) {
  return "<SLP-POS version=\"3.0\"><positioningResponse>" + positioningResponse +
         "</positioningResponse></SLP-POS>";
}

// Bundles the parse result with the parser's own error text and whatever was written to stderr
// while parsing.
struct Parsed {
  PositioningResponse response;
  std::string errorText;  // what libxml2 said
  std::string stderrText;
};

// Stderr is captured only around ParseXml, so the tests can assert that libxml2 diagnostics are
// kept off the console.
Parsed parse(const std::string& reply) {
  SLPResponse parser;
  ::testing::internal::CaptureStderr();
  PositioningResponse response = parser.ParseXml(reply);
  std::string stderrText = ::testing::internal::GetCapturedStderr();
  return {response, parser.errorText(), stderrText};
}

TEST(SLPResponseTest, ReadsThePosition) {
  SLPResponse parser;
  const PositioningResponse response = parser.ParseXml(kServerReply);
  EXPECT_FALSE(response.hasError()) << response.getErrorDescription();
  ASSERT_TRUE(response.isPositionValid());
  EXPECT_DOUBLE_EQ(response.getPosition().latitude(), 60.1699);
  EXPECT_DOUBLE_EQ(response.getPosition().longitude(), 24.9384);
  EXPECT_DOUBLE_EQ(response.getPosition().horizontalAccuracy(), 35);
  EXPECT_EQ(response.getPosition().technologyMask(), 1u);
  // Only nonzero is checked, since the stamp comes from the clock at parse time.
  EXPECT_NE(response.getPosition().timestamp(), 0u);  // stamped on arrival
  // The reference is expected without its "cid:" prefix.
  EXPECT_EQ(parser.reference(), "pos-1");
}

// Both replies must parse to the same valid position, whatever the surrounding form.
TEST(SLPResponseTest, AcceptsEquivalentForms) {
  const std::vector<std::string> replies = {
      // Declaration, a namespace on the part, result written with an end tag.
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" +
          envelope("<SlpResponse status=\"ok\"><result href=\"cid:p\" oid=\"7\"></result>"
                   "</SlpResponse><SLP-POS xmlns=\"http://schemas.zarel.com/slp-pos/3.0\" "
                   "version=\"3.0\"><positioningResponse><pos><cep68 lat=\"60.1699\" "
                   "lon=\"24.9384\" acc=\"35\" tech=\"1\" alt=\"12\"></cep68></pos>"
                   "</positioningResponse></SLP-POS>"),
      // No envelope at all: a status outside it is not looked at.
      "<SlpResponse status=\"Server.SystemFailure\">" + slpPos(kCep68) + "</SlpResponse>",
  };
  for (const std::string& reply : replies) {
    const Parsed parsed = parse(reply);
    EXPECT_FALSE(parsed.response.hasError()) << parsed.response.getErrorDescription();
    EXPECT_TRUE(parsed.response.isPositionValid()) << reply;
    EXPECT_DOUBLE_EQ(parsed.response.getPosition().latitude(), 60.1699);
  }
}

TEST(SLPResponseTest, StatusCodes) {
  struct Case {
    const char* status;
    int code;
  };
  // Several statuses share a code: all Client errors other than NotAuthorized give 51, and
  // ResourceShortage, SystemFailure and TimeOut all give 55.
  const Case table[] = {
      {"Client.ProtocolError", 51},
      {"Client.InvalidData", 51},
      {"Client.VersionNotSupported", 51},
      {"Client.NotAuthorized", 56},
      {"Server.PositionNotFound", 54},
      {"Server.ResourceShortage", 55},
      {"Server.PositioningMethodNotSupported", 53},
      {"Server.SystemFailure", 55},
      {"Server.TimeOut", 55},
      {"Server.Unspecified", 57},
  };
  for (const Case& c : table) {
    const std::string status = c.status;
    // The same status is tried on SlpResponse, in an err inside SLP-POS, and in an err directly in
    // the envelope; all three must give the same code and keep the status as the description.
    const struct {
      const char* where;
      std::string reply;
    } placements[] = {
        {"in SlpResponse", envelope("<SlpResponse status=\"" + status + "\"/>")},
        {"in SLP-POS", envelope(kOk + slpPos("<err status=\"" + status + "\"/>"))},
        {"in the envelope", envelope(std::string(kOk) + "<err status=\"" + status + "\"/>")},
    };
    for (const auto& placement : placements) {
      SCOPED_TRACE(status + " " + placement.where);
      const Parsed parsed = parse(placement.reply);
      EXPECT_TRUE(parsed.response.hasError());
      EXPECT_EQ(parsed.response.getErrorCode(), c.code);
      EXPECT_EQ(parsed.response.getErrorDescription(), status);
      EXPECT_FALSE(parsed.response.isPositionValid());
    }
  }

  // A status the table does not know.
  const Parsed inSlpResponse = parse(envelope("<SlpResponse status=\"Server.Bogus\"/>"));
  EXPECT_EQ(inSlpResponse.response.getErrorCode(), 57);
  EXPECT_EQ(inSlpResponse.response.getErrorDescription(), "Server.Bogus");
  const Parsed inSlpPos = parse(envelope(kOk + slpPos("<err status=\"Server.Bogus\"/>")));
  EXPECT_EQ(inSlpPos.response.getErrorCode(), 57);
  EXPECT_EQ(inSlpPos.response.getErrorDescription(), "Server.Bogus");
  const Parsed inEnvelope = parse(envelope(std::string(kOk) + "<err status=\"Server.Bogus\"/>"));
  EXPECT_EQ(inEnvelope.response.getErrorCode(), 51);
  EXPECT_EQ(inEnvelope.response.getErrorDescription(),
            "improper 'status' attribute value: Server.Bogus");

  // "ok" is not an error status: the converter falls back to 57 and the resolver throws.
  EXPECT_EQ(SLPResponse::convertStatusToErrorCode("ok"), 57);
  EXPECT_THROW(SLPResponse::resolveSLPstatus("ok"), PonvexException);
}

TEST(SLPResponseTest, BrokenEnvelopeOrPart) {
  const std::string ok = kOk;
  struct Case {
    std::string reply;
    int code;
    std::string message;
  };
  // Each row is a reply, the code expected, and the exact description; comments and CDATA count as
  // unknown elements.
  const Case cases[] = {
      {envelope("<SlpResponse/>"), 51, "'status' attribute not found from element 'SlpResponse'"},
      {envelope("<SlpResponse status=\"ok\"><result oid=\"1\"/></SlpResponse>" + slpPos(kCep68)),
       51, "'href' attribute not found from element 'result'"},
      {envelope("<SlpResponse status=\"ok\"><result href=\"cid:\"/></SlpResponse>" +
                slpPos(kCep68)),
       51, "The 'href' attribute from element 'result' has invalid value: 'cid:'"},
      {envelope("<SlpResponse status=\"ok\"><result href=\"ci\"/></SlpResponse>" + slpPos(kCep68)),
       51, "The 'href' attribute from element 'result' has invalid value: 'ci'"},
      {envelope(ok + "<!-- note -->" + slpPos(kCep68)), 51, "unknown SLP element:#comment"},
      {envelope(ok + slpPos("<![CDATA[x]]>" + std::string(kCep68))), 51,
       "unknown SLP element:#cdata-section"},
      // Read only after the position: it must not survive the failure.
      {envelope(ok + slpPos(std::string(kCep68) + "<speed v=\"3\"/>")), 51,
       "unknown SLP element:speed"},
      {envelope(ok + "<err/>"), 51, "'status' attribute not found from element 'err'"},
      {envelope(ok + slpPos("<err/>")), 57, "'status' attribute not found from element 'err'"},
      {envelope(ok + slpPos("<pos><cep68 lat=\"95\" lon=\"24\" acc=\"35\" tech=\"1\"/></pos>")), 51,
       "Error when internalizing data to KivoPosition"},
      // An error beside a position: the error stands, the position goes.
      {envelope(ok + slpPos("<pos><cep68 lat=\"60\" lon=\"24\" atc=\"35\"/></pos>" +
                            std::string(kCep68))),
       51, "Error when internalizing data to KivoPosition"},
      {envelope(ok + slpPos(kCep68) + "<err status=\"Server.PositionNotFound\"/>"), 54,
       "Server.PositionNotFound"},
      {envelope(ok + slpPos("")), 51, "No 'cep68' or 'err' element in SLP-POS part"},
      {envelope(ok + "<SLP-POS version=\"3.0\"/>"), 51,
       "No 'cep68' or 'err' element in SLP-POS part"},
      {envelope(ok), 51, "No position or error in SLP response"},
      {envelope(""), 51, "No position or error in SLP response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    const Parsed parsed = parse(c.reply);
    EXPECT_TRUE(parsed.response.hasError());
    EXPECT_EQ(parsed.response.getErrorCode(), c.code);
    EXPECT_EQ(parsed.response.getErrorDescription(), c.message);
    EXPECT_FALSE(parsed.response.isPositionValid());
    // No case may print anything to stderr.
    EXPECT_EQ(parsed.stderrText, "");
  }
}

// UTF-16LE with a byte-order mark, so that no byte sequence spells the
// markup out.
std::string utf16(const std::string& ascii) {
  // Each ASCII character is followed by a zero byte after the FF FE mark.
  std::string out = "\xff\xfe";
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

TEST(SLPResponseTest, UnreadableOrHostileReplies) {
  const std::string reply = kServerReply;
  // Declares an external entity pointing at a local file; the reply must fail rather than pull the
  // file in.
  const std::string entityDecl =
      "<!DOCTYPE SimpleLocationProtocol [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>";
  std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE SimpleLocationProtocol [<!ENTITY l0 \"ha\">";
  // Nine levels of ten references each, so l9 would expand to 10^9 copies of "ha"; the parse must
  // fail rather than expand it.
  for (int i = 1; i <= 9; ++i) {
    laughs += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) laughs += "&l" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  laughs += "]>" + envelope(std::string(kOk) + slpPos("<err status=\"&l9;\"/>"));

  const struct {
    const char* name;
    std::string reply;
  } cases[] = {
      {"garbage", "this is not XML at all"},
      {"empty", ""},
      {"binary", std::string("\x00\x01\xfe\xff<", 5)},
      {"truncated inside the part", reply.substr(0, reply.find("lat="))},
      {"truncated after the part", reply.substr(0, reply.find("</SLP-POS>") + 10)},
      {"trailing element", reply + "<SimpleLocationProtocol/>"},
      {"undeclared entity", envelope(std::string(kOk) + "&x;")},
      {"invalid UTF-8", envelope("<SlpResponse status=\"\xc3\x28\"/>")},
      {"unknown encoding",
       "<?xml version=\"1.0\" encoding=\"x-no-such-charset\"?>" + envelope(kOk)},
      {"external entity", entityDecl + envelope(std::string(kOk) + "&x;")},
      {"external DTD",
       "<!DOCTYPE SimpleLocationProtocol SYSTEM \"http://127.0.0.1:9/slp.dtd\">" + reply},
      {"entity bomb", laughs},
      // The encoding layer's complaints come without a parser context.
      {"UCS-4 byte order", std::string("\0<\0\0", 4)},
      {"bytes the declared encoding cannot convert",
       "<?xml version=\"1.0\" encoding=\"EUC-JP\"?>" + envelope("\xa8/")},
      {"DOCTYPE in UTF-16",
       utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + entityDecl + envelope("&x;"))},
  };
  // Every case must fail with the same code and description, leave a non-empty libxml2 message in
  // errorText, and print nothing to stderr.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed parsed = parse(c.reply);
    EXPECT_TRUE(parsed.response.hasError());
    EXPECT_EQ(parsed.response.getErrorCode(), 51);
    EXPECT_EQ(parsed.response.getErrorDescription(), "Error reading XML from MIME part");
    EXPECT_EQ(parsed.response.getLastError().getErrorCode(), 51);
    EXPECT_FALSE(parsed.response.isPositionValid());
    EXPECT_NE(parsed.errorText, "");
    EXPECT_EQ(parsed.stderrText, "");
  }
}

// After a failed parse, the same parser must read a good reply and clear its error text.
TEST(SLPResponseTest, ParserCanBeReused) {
  SLPResponse parser;
  EXPECT_TRUE(parser.ParseXml("<broken").hasError());
  EXPECT_NE(parser.errorText(), "");
  const PositioningResponse response = parser.ParseXml(kServerReply);
  EXPECT_FALSE(response.hasError());
  EXPECT_TRUE(response.isPositionValid());
  EXPECT_EQ(parser.errorText(), "");
}

// initialize returns true for a part that holds a position or an err, and false with code 51 for
// an empty part or text that is not XML.
TEST(SLPResponseTest, InitializeReadsPositionOrErrorFromThePart) {
  PositioningResponse position;
  EXPECT_TRUE(position.initialize(
      slpPos("<pos><cep68 lat=\"1.5\" lon=\"-2.25\" acc=\"40\" tech=\"2\"/></pos>")));
  EXPECT_FALSE(position.hasError());
  EXPECT_DOUBLE_EQ(position.getPosition().longitude(), -2.25);
  EXPECT_EQ(position.getPosition().technologyMask(), 2u);

  PositioningResponse notFound;
  EXPECT_TRUE(notFound.initialize(slpPos("<err status=\"Server.PositionNotFound\"/>")));
  EXPECT_EQ(notFound.getErrorCode(), 54);
  EXPECT_EQ(notFound.getErrorDescription(), "Server.PositionNotFound");

  for (const std::string& text : {slpPos(""), std::string("not xml")}) {
    PositioningResponse nothing;
    EXPECT_FALSE(nothing.initialize(text)) << text;
    EXPECT_TRUE(nothing.hasError());
    EXPECT_EQ(nothing.getErrorCode(), 51);
  }
}

}  // namespace
