// kivo-slp-server end to end: the real binary on a free port, requests
// POSTed over a plain socket, replies read back as documents.
#include <arpa/inet.h>
#include <fcntl.h>
#include <glib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <map>

#include "Harness.h"
#include "base/CHandle.h"

namespace kivotest {
namespace {
namespace fs = std::filesystem;

// A client socket, closed at the end of the scope.
class Connection {
 public:
  // A failed socket() or connect() is only remembered: send() then returns false, and exchange()
  // gives no reply. SOCK_CLOEXEC keeps the descriptor out of any process started later.
  explicit Connection(int port) : m_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_connected = connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Connection() { close(m_fd); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool send(const std::string& method, const std::string& path, const std::string& body) {
    // Connection: close asks the server to end the connection after its reply, and that close is
    // how receive() tells the reply is complete.
    const std::string request = method + " " + path +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Content-Type: text/xml; charset=\"UTF-8\"\r\n"
                                "Content-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                body;
    std::size_t sent = 0;
    // ::send may write only part of the request, hence the loop; MSG_NOSIGNAL turns a peer that
    // has closed into an error return instead of SIGPIPE ending the test.
    while (m_connected && sent < request.size()) {
      const ssize_t n = ::send(m_fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return m_connected;
  }

  // What arrives until the server closes the connection or timeout passes.
  struct Received {
    std::string bytes;
    bool closed = false;
  };
  // Collects bytes until read reports end of stream or an error (closed is true), or until the
  // deadline passes (closed stays false with whatever arrived).
  Received receive(std::chrono::milliseconds timeout) {
    Received received;
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd fd{m_fd, POLLIN, 0};
      // duration_cast rounds down, so 0.6 ms left would become a 0 timeout that returns at once
      // and spins; the extra millisecond makes poll wait past the deadline instead.
      if (poll(&fd, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
      char buffer[4096];
      const ssize_t n = read(m_fd, buffer, sizeof buffer);
      if (n <= 0) {
        received.closed = true;
        break;
      }
      received.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return received;
  }

 private:
  int m_fd;
  bool m_connected = false;
};

struct HttpReply {
  int status = 0;
  std::string contentType;
  std::string body;
};

// Gives nothing unless the request went out, the server closed within 10 s and a blank line ended
// the head. Content-Length is not read: the body is whatever came before the close.
std::optional<HttpReply> exchange(int port, const std::string& body,
                                  const std::string& method = "POST",
                                  const std::string& path = "/slp") {
  Connection connection(port);
  if (!connection.send(method, path, body)) return std::nullopt;
  const auto received = connection.receive(10s);
  const auto end = received.bytes.find("\r\n\r\n");
  if (!received.closed || end == std::string::npos) return std::nullopt;
  HttpReply reply;
  // The status is the number after the first space, e.g. "HTTP/1.1 405 Method Not Allowed" gives
  // 405.
  reply.status = std::stoi(received.bytes.substr(received.bytes.find(' ') + 1));
  // The head keeps the CRLF ending its last field, so each field, the last included, is found as
  // "\r\nName: " and ends at the next "\r\n".
  const std::string head = received.bytes.substr(0, end + 2);
  const std::string field = "\r\nContent-Type: ";
  if (const auto at = head.find(field); at != std::string::npos) {
    const auto start = at + field.size();
    reply.contentType = head.substr(start, head.find("\r\n", start) - start);
  }
  reply.body = received.bytes.substr(end + 4);
  return reply;
}

// The elements of a reply in document order, read with GLib's strict
// markup parser; nothing when the text is not a well-formed document.
struct Element {
  std::string name;
  std::map<std::string, std::string> attributes;
};

// Only start tags are collected, with their attributes. With flags 0 GLib's parser is strict: a
// syntax error, or an element still open when end_parse runs, gives nullopt.
std::optional<std::vector<Element>> elements(const std::string& text) {
  GMarkupParser parser{};
  parser.start_element = [](GMarkupParseContext*, const gchar* name, const gchar** names,
                            const gchar** values, gpointer out, GError**) {
    Element element{name, {}};
    // names and values are parallel arrays ending in a null pointer.
    for (; *names; ++names, ++values) element.attributes[*names] = *values;
    static_cast<std::vector<Element>*>(out)->push_back(std::move(element));
  };
  std::vector<Element> out;
  kivo::CHandle<GMarkupParseContext, g_markup_parse_context_free> context(
      g_markup_parse_context_new(&parser, GMarkupParseFlags(0), &out, nullptr));
  if (!g_markup_parse_context_parse(context.get(), text.data(), static_cast<gssize>(text.size()),
                                    nullptr) ||
      !g_markup_parse_context_end_parse(context.get(), nullptr)) {
    return std::nullopt;
  }
  return out;
}

// The first element of that name in document order, or nullptr; tests that expect a single element
// of a name rely on it coming first.
const Element* find(const std::vector<Element>& all, const std::string& name) {
  for (const auto& element : all) {
    if (element.name == name) return &element;
  }
  return nullptr;
}

// A request document in the handset's form, without and with its XML
// declaration.
std::string document(const std::string& fp) {
  return "<SLP-POS version=\"3.0\" xmlns=\"http://kivo.invalid/slp-pos/3.0\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
         "<positioningRequest><fp rid=\"1\">" +
         fp + "</fp></positioningRequest></SLP-POS>\n";
}
// Tests that put a DOCTYPE between the declaration and the root combine kDeclaration with
// document() themselves.
const std::string kDeclaration = "<?xml version=\"1.0\"?>\n";
std::string request(const std::string& fp) {
  return kDeclaration + document(fp);
}

std::string wlan(const std::string& mac, int powRx) {
  return "<wlan mac=\"" + mac + "\" powRx=\"" + std::to_string(powRx) + "\"/>";
}

// The handset writes mnc="5" while kMap's key is g244:05:1234:5678; a match shows the server
// treats the padded code as the same network.
const std::string kGsm =
    "<geranCell mcc=\"244\" mnc=\"5\" lac=\"1234\" cid=\"5678\" rxLev=\"40\"/>";
const std::string kGsmWithNeighbour =
    "<geranCell mcc=\"244\" mnc=\"5\" lac=\"1234\" cid=\"5678\" tA=\"3\" rxLev=\"40\">"
    "<geranNMR bsic=\"20\" bcch=\"100\" rxLev=\"30\"/></geranCell>";
const std::string kWcdma = "<utra-fddCell mcc=\"244\" mnc=\"5\" lac=\"1234\" uc-id=\"833615\"/>";
// Neighbour measurements under the serving cell; the cell test expects them to turn tech 2 into 4.
const std::string kWcdmaWithNeighbour =
    "<utra-fddCell mcc=\"244\" mnc=\"5\" lac=\"1234\" uc-id=\"833615\">"
    "<utra-fddCMR uarfcn_dl=\"10613\" utraCarrierRssi=\"40\">"
    "<utra-fddIFMR p-cpich=\"86\" uc-id=\"833616\" ecn0=\"27\" rscp=\"11\" pathloss=\"146\"/>"
    "</utra-fddCMR></utra-fddCell>";

// Keys written the way a person might: upper-case hex and a padded network
// code, which the server reads as the handset's forms.
const std::string kMap =
    "kind,key,lat,lon,acc\n"
    "# access points\n"
    "wlan,00:00:00:00:00:01,60.0,24.0,20\n"
    "wlan,00:00:00:00:00:02,60.1,24.2,40\n"
    "wlan,AA:BB:CC:DD:EE:FF,61.0,25.0,10\n"
    "wlan,00:11:22:33:44:55:66:77,59.5,23.5,15\n"
    "wlan,00:00:00:00:0e:01,10.0,179.99,10\n"
    "wlan,00:00:00:00:0e:02,10.0,-179.99,10\n"
    "cell,g244:05:1234:5678,60.1699,24.9384,35\n"
    "cell,w244:5:1234:833615,60.2,24.8,600.5\n";

class SlpServerTest : public ::testing::Test {
 protected:
  // Starts the server on a free port with kMap and the given extra arguments.
  LocationServer& start(const std::vector<std::string>& extra = {}) {
    // map.csv is rewritten on each start, so every test begins from kMap.
    writeFile(dir.file("map.csv"), kMap);
    std::vector<std::string> args{"--listen", "127.0.0.1:0", "--map", dir.file("map.csv")};
    args.insert(args.end(), extra.begin(), extra.end());
    server = std::make_unique<LocationServer>(args, dir.path());
    // Both output streams are shown, since a server that never listens may explain itself on
    // either.
    EXPECT_TRUE(server->waitListening()) << server->process().out() << server->process().err();
    return *server;
  }

  // POSTs a body and returns the reply's elements; fails the test unless
  // the answer is HTTP 200 with one XML document.
  std::vector<Element> ask(const std::string& body) {
    const auto reply = exchange(server->port(), body);
    if (!reply) {
      ADD_FAILURE() << "no HTTP reply";
      return {};
    }
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->contentType, "text/xml; charset=\"UTF-8\"");
    auto parsed = elements(reply->body);
    if (!parsed) ADD_FAILURE() << "reply is not a document: " << reply->body;
    // An unparsable reply gives no elements, so each later find() returns nullptr and the case's
    // ASSERT stops it.
    return parsed.value_or(std::vector<Element>{});
  }

  TempDir dir;
  std::unique_ptr<LocationServer> server;
};

// The reply documents are read by the handset's strict reader, which knows
// each element and sees every node: their shape is fixed to the character.
TEST_F(SlpServerTest, RepliesHaveTheirExactShape) {
  start();
  const std::string okHead =
      "<SimpleLocationProtocol>\n"
      "  <SlpResponse status=\"ok\">\n"
      "    <result href=\"cid:pos-1\" oid=\"1\"/>\n"
      "  </SlpResponse>\n"
      "  <SLP-POS version=\"3.0\">\n"
      "    <positioningResponse>\n";
  const std::string okTail =
      "    </positioningResponse>\n"
      "  </SLP-POS>\n"
      "</SimpleLocationProtocol>\n";
  // Each reply is fixed in full; the position case reports the map's values for kGsm, with tech 2
  // for a cell answer.
  const struct {
    const char* what;
    std::string body;
    std::string reply;
  } cases[] = {
      {"position", request(kGsm),
       okHead +
           "      <pos><cep68 lat=\"60.1699\" lon=\"24.9384\" acc=\"35\" tech=\"2\"/></pos>\n" +
           okTail},
      {"not found", request(""),
       okHead + "      <err status=\"Server.PositionNotFound\"/>\n" + okTail},
      {"unreadable", "no xml",
       "<SimpleLocationProtocol>\n"
       "  <SlpResponse status=\"Client.InvalidData\"/>\n"
       "</SimpleLocationProtocol>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto reply = exchange(server->port(), c.body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->contentType, "text/xml; charset=\"UTF-8\"");
    // Whole-body equality fixes indentation, attribute order and the final newline as well as the
    // values.
    EXPECT_EQ(reply->body, c.reply);
  }
}

// Weights are linear received power: 20 dB louder pulls 100 times harder.
TEST_F(SlpServerTest, KnownAccessPointsGiveTheirPowerWeightedCentroid) {
  start();
  const std::string ap1 = "00:00:00:00:00:01", ap2 = "00:00:00:00:00:02";
  // Worked example for "20 dB louder": 20 dB is a power ratio of 100, so lat = (100·60.0 +
  // 60.1)/101 ≈ 60.00099 and acc = ceil((100·20 + 40)/101) = ceil(20.198) = 21. Equal power gives
  // plain means: 60.05, 24.1 and (20 + 40)/2 = 30.
  const struct {
    const char* what;
    std::string fp;
    double lat, lon, acc;
  } cases[] = {
      {"equal power: midpoint", wlan(ap1, -60) + wlan(ap2, -60), 60.05, 24.1, 30},
      {"20 dB louder", wlan(ap1, -40) + wlan(ap2, -60), (100 * 60.0 + 60.1) / 101,
       (100 * 24.0 + 24.2) / 101, std::ceil((100 * 20.0 + 40) / 101)},
      {"an AP heard twice counts once, at its stronger reading",
       wlan(ap1, -40) + wlan(ap1, -50) + wlan(ap2, -60), (100 * 60.0 + 60.1) / 101,
       (100 * 24.0 + 24.2) / 101, std::ceil((100 * 20.0 + 40) / 101)},
      {"unknown APs and a known cell are left out",
       wlan("02:00:00:00:00:99", -30) + wlan(ap1, -75) + kGsm, 60.0, 24.0, 20},
      {"upper-case key in the map", wlan("aa:bb:cc:dd:ee:ff", -50), 61.0, 25.0, 10},
      {"64-bit MAC", wlan("00:11:22:33:44:55:66:77", -50), 59.5, 23.5, 15},
      {"across the antimeridian", wlan("00:00:00:00:0e:01", -50) + wlan("00:00:00:00:0e:02", -50),
       10.0, 180.0, 10},
  };
  // The unknown-AP case still answers from the one known AP (tech 1), with its map values 60.0,
  // 24.0 and 20, ignoring the known cell. The antimeridian case gives 180, not the 0 a plain mean
  // of 179.99 and -179.99 would give.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto reply = ask(request(c.fp));
    const Element* cep68 = find(reply, "cep68");
    ASSERT_TRUE(cep68);
    const auto& at = cep68->attributes;
    EXPECT_NEAR(std::stod(at.at("lat")), c.lat, 1e-9);
    // remainder() folds the difference into [-180, 180], so a reply of -180 matches the expected
    // 180.
    EXPECT_NEAR(std::remainder(std::stod(at.at("lon")) - c.lon, 360.0), 0.0, 1e-9);
    // acc is compared as integer text; the expected value was already rounded up, so the cast only
    // drops ".0".
    EXPECT_EQ(at.at("acc"), std::to_string(static_cast<int>(c.acc)));
    EXPECT_EQ(at.at("tech"), "1");
  }
}

// Without a known access point the serving cell (the first cell element)
// answers; neighbours make it ECELL. Anything less is not found.
TEST_F(SlpServerTest, ServingCellAnswersWhenNoAccessPointIsKnown) {
  start();
  const std::string unknownGsm = "<geranCell mcc=\"244\" mnc=\"5\" lac=\"1234\" cid=\"1\"/>";
  // The WCDMA map accuracy 600.5 is reported as "601", rounded up. The known WCDMA cell after an
  // unknown GSM cell is not found, since only the first cell element is the serving one.
  const struct {
    const char* what;
    std::string fp;
    const char* tech;  // nullptr: Server.PositionNotFound
    double lat, lon;
    const char* acc;
  } cases[] = {
      {"GSM", kGsm, "2", 60.1699, 24.9384, "35"},
      {"GSM with neighbour", kGsmWithNeighbour, "4", 60.1699, 24.9384, "35"},
      {"WCDMA", kWcdma, "2", 60.2, 24.8, "601"},
      {"WCDMA with neighbour", kWcdmaWithNeighbour, "4", 60.2, 24.8, "601"},
      {"unknown APs", wlan("02:00:00:00:00:99", -40) + kGsm, "2", 60.1699, 24.9384, "35"},
      {"unknown cell", unknownGsm, nullptr, 0, 0, ""},
      {"known cell after an unknown serving cell", unknownGsm + kWcdma, nullptr, 0, 0, ""},
      {"GSM without cell id",
       "<geranCell mcc=\"244\" mnc=\"5\" lac=\"1234\" cid=\"\" rxLev=\"40\"/>", nullptr, 0, 0, ""},
      {"WCDMA without location area", "<utra-fddCell mcc=\"244\" mnc=\"5\" uc-id=\"833615\"/>",
       nullptr, 0, 0, ""},
      {"location area only", "<geranLocationArea mcc=\"244\" mnc=\"5\" lac=\"1234\"/>", nullptr, 0,
       0, ""},
      {"nothing heard", "", nullptr, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto reply = ask(request(c.fp));
    ASSERT_TRUE(find(reply, "SlpResponse"));
    // Not found is still an ok response; the failure is carried by an err element inside it.
    EXPECT_EQ(find(reply, "SlpResponse")->attributes.at("status"), "ok");
    const Element* cep68 = find(reply, "cep68");
    const Element* err = find(reply, "err");
    if (!c.tech) {
      EXPECT_FALSE(cep68);
      ASSERT_TRUE(err);
      EXPECT_EQ(err->attributes.at("status"), "Server.PositionNotFound");
      continue;
    }
    EXPECT_FALSE(err);
    ASSERT_TRUE(cep68);
    // Exact equality works because the expected numbers are the same decimal text as the map's
    // coordinates.
    EXPECT_EQ(std::stod(cep68->attributes.at("lat")), c.lat);
    EXPECT_EQ(std::stod(cep68->attributes.at("lon")), c.lon);
    EXPECT_EQ(cep68->attributes.at("acc"), c.acc);
    EXPECT_EQ(cep68->attributes.at("tech"), c.tech);
  }
}

// Unreadable requests get Client.InvalidData and no SLP-POS; that covers
// documents that try to pull in entities, which must never be resolved.
TEST_F(SlpServerTest, UnreadableRequestsAreInvalidData) {
  start();
  const std::string ap = wlan("00:00:00:00:00:01", -50);
  const struct {
    const char* what;
    std::string body;
  } cases[] = {
      {"empty body", ""},
      {"not XML", "hello"},
      {"cut short", request(ap).substr(0, 120)},
      {"another root", "<positioningRequest><fp rid=\"1\">" + ap + "</fp></positioningRequest>"},
      {"no fp", "<SLP-POS version=\"3.0\"><positioningRequest/></SLP-POS>"},
      {"external entity", kDeclaration +
                              "<!DOCTYPE SLP-POS [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>" +
                              document("&x;")},
      {"entity feeding a MAC", kDeclaration +
                                   "<!DOCTYPE SLP-POS [<!ENTITY m \"00:00:00:00:00:01\">]>" +
                                   document("<wlan mac=\"&m;\" powRx=\"-50\"/>")},
      {"MAC of another shape", request(wlan("00:00:00:00:01", -50))},
      {"powRx beyond 8 bits", request(wlan("00:00:00:00:00:01", -129))},
      {"powRx not a number", request("<wlan mac=\"00:00:00:00:00:01\" powRx=\"-50dBm\"/>")},
      {"wlan without powRx", request("<wlan mac=\"00:00:00:00:00:01\"/>")},
      {"cell id beyond 16 bits",
       request("<geranCell mcc=\"244\" mnc=\"5\" lac=\"1234\" cid=\"65536\"/>")},
      {"unknown element", request(ap + "<gps lat=\"60\"/>")},
  };
  // Each body is sent as given, so cases without kDeclaration test the server's reading of bare
  // documents.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto reply = ask(c.body);
    ASSERT_TRUE(find(reply, "SlpResponse"));
    EXPECT_EQ(find(reply, "SlpResponse")->attributes.at("status"), "Client.InvalidData");
    // No SLP-POS element at all, not merely one that is empty.
    EXPECT_FALSE(find(reply, "SLP-POS"));
  }
}

TEST_F(SlpServerTest, RecordKeepsEveryBodyInNumberedFiles) {
  // Numbering goes on after what an earlier run left.
  const std::string records = dir.file("records");
  // A file already in the directory: the next body goes to 0003, one past it, and this file is
  // left unchanged.
  writeFile(records + "/0002.xml", "earlier run");
  start({"--record", records});
  const std::string bodies[] = {request(kGsm), "not a document"};
  // The second body is not XML yet is recorded all the same.
  for (const auto& body : bodies) ASSERT_TRUE(exchange(server->port(), body));
  EXPECT_EQ(readFile(records + "/0002.xml"), "earlier run");
  EXPECT_EQ(readFile(records + "/0003.xml"), bodies[0]);
  EXPECT_EQ(readFile(records + "/0004.xml"), bodies[1]);
  // Exactly three files: the earlier one and one per request, nothing else written there.
  EXPECT_EQ(std::distance(fs::directory_iterator(records), fs::directory_iterator()), 3);
}

TEST_F(SlpServerTest, NotFoundModeAnswersOnlyTheStatus) {
  start({"--mode", "not-found"});
  const auto reply = ask(request(wlan("00:00:00:00:00:01", -50)));
  // Only the root SimpleLocationProtocol and SlpResponse, so no SLP-POS follows the status.
  ASSERT_EQ(reply.size(), 2u);
  EXPECT_EQ(reply[1].name, "SlpResponse");
  EXPECT_EQ(reply[1].attributes.at("status"), "Server.PositionNotFound");
}

TEST_F(SlpServerTest, GarbageModeAnswersBytesThatAreNotXml) {
  start({"--mode", "garbage"});
  const auto reply = exchange(server->port(), request(kGsm));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_FALSE(reply->body.empty());
  // nullopt: GLib's strict parser rejects the body as a document.
  EXPECT_FALSE(elements(reply->body));
}

// The request is taken (and recorded) but nothing comes back; stopping the
// server with the request still open is a clean exit.
TEST_F(SlpServerTest, SilentModeNeverAnswers) {
  const std::string records = dir.file("records");
  start({"--mode", "silent", "--record", records});
  Connection connection(server->port());
  ASSERT_TRUE(connection.send("POST", "/slp", request(kGsm)));
  // The record file shows the request was taken before the silence is judged, so an empty reply is
  // not just a slow start.
  ASSERT_TRUE(waitFor([&] { return fs::exists(records + "/0001.xml"); }, 10s));
  const auto received = connection.receive(300ms);
  EXPECT_EQ(received.bytes, "");
  // Still open after 300 ms: the server neither answers nor hangs up.
  EXPECT_FALSE(received.closed);
  // Stopping with the connection still open must exit with status 0.
  EXPECT_EQ(server->process().stop(), 0);
}

TEST_F(SlpServerTest, OnlyPostToSlpIsTheService) {
  start();
  // A GET to /slp gives 405 and a POST to another path gives 404, so the method and the path are
  // checked separately.
  const auto get = exchange(server->port(), "", "GET");
  const auto elsewhere = exchange(server->port(), request(kGsm), "POST", "/other");
  ASSERT_TRUE(get && elsewhere);
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(elsewhere->status, 404);
}

TEST_F(SlpServerTest, StopsWithStatusZeroOnTermAndInt) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    // Each signal gets a fresh server; the new start() replaces the server that was stopped.
    start();
    EXPECT_EQ(server->process().stop(sig), 0);
  }
}

TEST_F(SlpServerTest, BadArgumentsAndMapsExitWithTwo) {
  const std::string header = "kind,key,lat,lon,acc\n";
  // An existing regular file, so --record pointing at it must fail.
  writeFile(dir.file("file"), "");
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string map;  // written to map.csv and passed with --map when not empty
  } cases[] = {
      {"unknown argument", {"--verbose"}, ""},
      {"missing value", {"--listen"}, ""},
      {"no port", {"--listen", "127.0.0.1"}, ""},
      {"port out of range", {"--listen", "127.0.0.1:65536"}, ""},
      {"host name", {"--listen", "localhost:0"}, ""},
      {"unknown mode", {"--mode", "loud"}, ""},
      {"missing map", {"--map", dir.file("absent.csv")}, ""},
      {"record into a file", {"--record", dir.file("file")}, ""},
      {"map without header", {}, "wlan,00:00:00:00:00:01,60,24,20\n"},
      {"latitude beyond 90", {}, header + "wlan,00:00:00:00:00:01,90.5,24,20\n"},
      {"no accuracy", {}, header + "wlan,00:00:00:00:00:01,60,24,0\n"},
      {"short cell key", {}, header + "cell,g244:5:1234,60,24,500\n"},
      {"unknown kind", {}, header + "gps,x,60,24,500\n"},
      {"missing field", {}, header + "wlan,00:00:00:00:00:01,60,24\n"},
      {"same key twice", {}, header + "cell,g244:5:1:2,60,24,500\ncell,g244:05:1:2,61,24,500\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto args = c.args;
    // Each run first gets a valid listen address, so the exit comes from the case's own arguments
    // or map.
    args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
    if (!c.map.empty()) {
      writeFile(dir.file("map.csv"), c.map);
      args.insert(args.end(), {"--map", dir.file("map.csv")});
    }
    // Started as a plain Daemon, since LocationServer would wait for a port that never opens.
    Daemon process(KIVO_SLP_SERVER_BINARY, args, {}, dir.path());
    // Status 2, a message on stderr and nothing on stdout, for every case.
    EXPECT_EQ(process.waitExit(), 2);
    EXPECT_NE(process.err(), "");
    EXPECT_EQ(process.out(), "");
  }
}

}  // namespace
}  // namespace kivotest
