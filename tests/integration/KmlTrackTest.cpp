// The KML track end to end: kivod started with "--kmldebug" writes one
// placemark per position it answers, labelled with where the answer came
// from, and a daemon killed outright leaves a track that map tools read.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>

#include "Harness.h"
#include "ServerFixture.h"

namespace kivotest {
namespace {

constexpr const char* kTrack = "/home/user/MyDocs/location_logs/kivod.kml";

// Well-formed XML whose root is the kml element of KML 2.2.
bool isKml(const std::string& path) {
  kivo::CHandle<xmlDoc, xmlFreeDoc> doc(xmlReadFile(
      path.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!doc) return false;
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  return root != nullptr && std::string(reinterpret_cast<const char*>(root->name)) == "kml" &&
         root->ns != nullptr &&
         std::string(reinterpret_cast<const char*>(root->ns->href)) ==
             "http://www.opengis.net/kml/2.2";
}

// An attribute of a position text, in the 6 significant digits of the track.
std::string coordinate(const std::string& position, const std::string& name) {
  const auto at = position.find(" " + name + "=\"");
  if (at == std::string::npos) return "";
  const auto start = at + name.size() + 3;
  std::ostringstream out;
  out << std::stod(position.substr(start, position.find('"', start) - start));
  return out.str();
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

TEST_F(LocationServerTest, KmlTrackOfServerAndCacheAnswersSurvivesAKill) {
  setDefaults();
  std::filesystem::create_directories(root.file("/home/user/MyDocs/location_logs"));
  const std::string track = root.file(kTrack);
  auto slp = server();
  auto daemon = run(slp->url(), kWlan, {}, {"--kmldebug"});

  // The same measurements twice: the server's answer, then the cache's.
  const std::string measurements = "<measurements>" + kWlan + "</measurements>";
  std::string position;
  for (const char* type : {"3", "2"}) {
    Message reply = client().call(convert(measurements), 15s);
    ASSERT_TRUE(reply) << type;
    ASSERT_EQ(dbus_message_get_type(reply.get()), DBUS_MESSAGE_TYPE_METHOD_RETURN)
        << errorText(reply.get());
    ASSERT_EQ(lastPositionType(), type);
    position = firstString(reply.get());
  }

  // The placemark is written before the reply is sent: no wait needed.
  const std::string text = readFile(track);
  ASSERT_TRUE(isKml(track)) << text;
  const auto fromServer = text.find("<description> PosType: [ WLAN ] PosTech: [ SRV ] ");
  EXPECT_NE(fromServer, std::string::npos) << text;
  EXPECT_NE(text.find("<description> PosType: [ WLAN ] PosTech: [ RB ] ", fromServer),
            std::string::npos)
      << text;
  const std::string where = "<coordinates>" + coordinate(position, "lon") + "," +
                            coordinate(position, "lat") + ",0</coordinates>";
  EXPECT_EQ(count(text, where), 2u) << where << " in " << text;

  daemon->signal(SIGKILL);
  EXPECT_EQ(daemon->waitExit(5s), -SIGKILL);
  EXPECT_TRUE(isKml(track));
  EXPECT_EQ(readFile(track), text);

  // Without the option the daemon answers and leaves the track alone.
  daemon = run(slp->url(), kWlan);
  Message reply = client().call(convert(measurements), 15s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(firstString(reply.get()).find("<pos "), 0u) << errorText(reply.get());
  EXPECT_EQ(daemon->stop(), 0);
  EXPECT_EQ(readFile(track), text);
}

// "setKmlFile" switches the track on without the option, into the file it
// names.
TEST_F(LocationServerTest, SetKmlFileStartsTheTrackInThatFile) {
  setDefaults();
  auto slp = server();
  auto daemon = run(slp->url(), kWlan);
  const std::string track = output.path() + "/track.kml";
  Message signal = Client::newSignal(kPath, kIface, "setKmlFile");
  const char* path = track.c_str();
  dbus_message_append_args(signal.get(), DBUS_TYPE_STRING, &path, DBUS_TYPE_INVALID);
  client().send(std::move(signal));
  Message reply = client().call(convert("<measurements>" + kWlan + "</measurements>"), 15s);
  ASSERT_TRUE(reply);
  ASSERT_EQ(dbus_message_get_type(reply.get()), DBUS_MESSAGE_TYPE_METHOD_RETURN)
      << errorText(reply.get());
  EXPECT_TRUE(isKml(track)) << readFile(track);
  EXPECT_EQ(count(readFile(track), "<Placemark>"), 1u) << readFile(track);
}

}  // namespace
}  // namespace kivotest
