// The KML track, read back with libxml2 while the writer still holds the
// file open: what a reader finds after a crash at that moment.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "TestUtil.h"
#include "base/CHandle.h"
#include "core/KMLLog.h"

namespace {

namespace fs = std::filesystem;
using kivotest::ScratchDir;
using kivotest::slurp;
using kivotest::spit;

constexpr const char* kKmlNamespace = "http://www.opengis.net/kml/2.2";

struct Placemark {
  std::string name;
  std::string description;
  std::string coordinates;
};

// The element children of node, each required to be in the KML namespace;
// nothing when one is not.
std::optional<std::vector<const xmlNode*>> kmlChildren(const xmlNode* node) {
  std::vector<const xmlNode*> children;
  for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
    if (child->type != XML_ELEMENT_NODE) continue;
    if (child->ns == nullptr ||
        std::string(reinterpret_cast<const char*>(child->ns->href)) != kKmlNamespace) {
      return std::nullopt;
    }
    children.push_back(child);
  }
  return children;
}

std::string nameOf(const xmlNode* node) {
  return reinterpret_cast<const char*>(node->name);
}

std::string textOf(const xmlNode* node) {
  std::string text;
  for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
    if (child->type == XML_TEXT_NODE) text += reinterpret_cast<const char*>(child->content);
  }
  return text;
}

// The placemarks of a KML 2.2 document, or nothing when the file is not
// one: not well-formed, another root or namespace, anything but placemarks
// in its one Document.
std::optional<std::vector<Placemark>> readTrack(const std::string& path) {
  kivo::CHandle<xmlDoc, xmlFreeDoc> doc(xmlReadFile(
      path.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!doc) return std::nullopt;
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (root == nullptr || nameOf(root) != "kml" || root->ns == nullptr ||
      std::string(reinterpret_cast<const char*>(root->ns->href)) != kKmlNamespace) {
    return std::nullopt;
  }
  const auto documents = kmlChildren(root);
  if (!documents || documents->size() != 1 || nameOf(documents->front()) != "Document") {
    return std::nullopt;
  }
  std::vector<Placemark> placemarks;
  const auto items = kmlChildren(documents->front());
  if (!items) return std::nullopt;
  for (const xmlNode* item : *items) {
    const auto parts = kmlChildren(item);
    if (nameOf(item) != "Placemark" || !parts) return std::nullopt;
    Placemark placemark;
    for (const xmlNode* part : *parts) {
      if (nameOf(part) == "name") placemark.name = textOf(part);
      if (nameOf(part) == "description") placemark.description = textOf(part);
      if (nameOf(part) != "Point") continue;
      const auto point = kmlChildren(part);
      if (!point || point->size() != 1 || nameOf(point->front()) != "coordinates") {
        return std::nullopt;
      }
      placemark.coordinates = textOf(point->front());
    }
    placemarks.push_back(placemark);
  }
  return placemarks;
}

mode_t permissions(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

class KMLLogTest : public ::testing::Test {
 protected:
  KMLLogTest() { kml.setFileName(path); }

  ScratchDir dir;
  std::string path = dir.file("track.kml");
  KMLLog kml;
};

TEST_F(KMLLogTest, EveryPlacemarkLeavesAWholeKmlDocument) {
  struct Case {
    std::uint32_t mask;
    std::uint32_t source;
    double latitude;
    double longitude;
    const char* description;
    const char* coordinates;  // longitude first, 6 significant digits
  };
  const Case cases[] = {
      {0x01, 3, 51.507412, -0.127758, " PosType: [ WLAN ] PosTech: [ SRV ] ",
       "-0.127758,51.5074,0"},
      {0x03, 2, 60.1699, 24.9384, " PosType: [ WLAN ] PosTech: [ RB ] ", "24.9384,60.1699,0"},
      {0x02, 1, -33.8688, 151.2093, " PosType: [ CELL ] PosTech: [ LKP ] ", "151.209,-33.8688,0"},
      {0x04, 0, 1.5, -2.25, " PosType: [ ECELL ] PosTech: [ UNSET ] ", "-2.25,1.5,0"},
      {0x30, 3, 0, 0, " PosType: [ COUNTRY ] PosTech: [ SRV ] ", "0,0,0"},
      {0x18, 3, 0, 0, " PosType: [ NETWORK ] PosTech: [ SRV ] ", "0,0,0"},
      {0x08, 3, 0, 0, " PosType: [ LAC ] PosTech: [ SRV ] ", "0,0,0"},
      {0x00, 4, 0, 0, " PosType: [  ] PosTech: [ UNSET ] ", "0,0,0"},
  };
  const std::regex name(R"(kivod \d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
  std::size_t written = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    kml.writePlacemark(c.mask, c.source, c.latitude, c.longitude);
    ++written;
    const auto track = readTrack(path);
    ASSERT_TRUE(track) << slurp(path);
    ASSERT_EQ(track->size(), written);
    EXPECT_TRUE(std::regex_match(track->back().name, name)) << track->back().name;
    EXPECT_EQ(track->back().description, c.description);
    EXPECT_EQ(track->back().coordinates, c.coordinates);
  }
}

// The text that map tools and field testers read, byte for byte; closing
// the writer adds nothing after the closing tags.
TEST_F(KMLLogTest, FileText) {
  {
    KMLLog own;
    own.setFileName(dir.file("own.kml"));
    own.writePlacemark(0x01, 3, 51.507412, -0.127758);
    own.writePlacemark(0x02, 2, 60.1699, 24.9384);
  }
  const std::string text = std::regex_replace(
      slurp(dir.file("own.kml")), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"), "TIME");
  EXPECT_EQ(text,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<kml xmlns=\"http://www.opengis.net/kml/2.2\">\n"
            "<Document>\n"
            "<Placemark>\n<name>kivod TIME</name>\n"
            "<description> PosType: [ WLAN ] PosTech: [ SRV ] </description>\n"
            "<Point>\n<coordinates>-0.127758,51.5074,0</coordinates>\n</Point>\n"
            "</Placemark>\n"
            "<Placemark>\n<name>kivod TIME</name>\n"
            "<description> PosType: [ CELL ] PosTech: [ RB ] </description>\n"
            "<Point>\n<coordinates>24.9384,60.1699,0</coordinates>\n</Point>\n"
            "</Placemark>\n"
            "</Document>\n"
            "</kml>\n");
}

TEST_F(KMLLogTest, PositionWithoutCoordinatesWritesNothing) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const std::pair<double, double> missing[] = {
      {kNaN, kNaN}, {kNaN, 24.9}, {60.1, kNaN}, {kInf, 24.9}, {60.1, -kInf}};
  for (const auto& [latitude, longitude] : missing) kml.writePlacemark(1, 3, latitude, longitude);
  // Not even an empty track: no placemark, no file.
  EXPECT_FALSE(fs::exists(path));

  kml.writePlacemark(1, 3, 60.1, 24.9);
  const std::string one = slurp(path);
  for (const auto& [latitude, longitude] : missing) kml.writePlacemark(1, 3, latitude, longitude);
  EXPECT_EQ(slurp(path), one);
}

// The first file opened stays the track; an older track at the path is
// replaced, not continued or left with its tail.
TEST_F(KMLLogTest, FirstFileIsKept) {
  {
    KMLLog earlierRun;
    earlierRun.setFileName(path);
    for (int i = 0; i < 5; ++i) earlierRun.writePlacemark(1, 3, 60 + i, 24);
  }
  const std::string other = dir.file("other.kml");
  kml.writePlacemark(1, 3, 51.5, -0.1);
  kml.setFileName(other);
  kml.writePlacemark(2, 2, 51.6, -0.2);

  EXPECT_FALSE(fs::exists(other));
  const auto track = readTrack(path);
  ASSERT_TRUE(track) << slurp(path);
  ASSERT_EQ(track->size(), 2u);
  EXPECT_EQ(track->at(0).coordinates, "-0.1,51.5,0");
  EXPECT_EQ(track->at(1).coordinates, "-0.2,51.6,0");
}

// Until a file could be opened the name may still change: the placemarks
// of a missing directory are lost, the track starts with the next one.
TEST_F(KMLLogTest, UnopenableFileLosesOnlyItsPlacemarks) {
  kml.setFileName(dir.file("missing/track.kml"));
  kml.writePlacemark(1, 3, 60.1, 24.9);
  EXPECT_FALSE(fs::exists(dir.file("missing")));
  kml.setFileName(path);
  kml.writePlacemark(1, 2, 60.2, 24.8);
  const auto track = readTrack(path);
  ASSERT_TRUE(track) << slurp(path);
  ASSERT_EQ(track->size(), 1u);
  EXPECT_EQ(track->front().coordinates, "24.8,60.2,0");
}

TEST_F(KMLLogTest, TrackIsPrivate) {
  const mode_t oldMask = umask(022);
  {
    KMLLog created;
    created.setFileName(dir.file("new.kml"));
    created.writePlacemark(1, 3, 60.1, 24.9);
  }
  // A track left readable by an older run is not kept readable.
  spit(path, "old");
  chmod(path.c_str(), 0644);
  kml.writePlacemark(1, 3, 60.1, 24.9);
  umask(oldMask);

  EXPECT_EQ(permissions(dir.file("new.kml")), 0600u);
  EXPECT_EQ(permissions(path), 0600u);
}

// Whatever sits at the path in place of a regular file is left alone,
// whether a link (to a file or to nothing), a FIFO (which must not block
// the writer) or a directory.
TEST_F(KMLLogTest, WritesOnlyARegularFileOfItsOwn) {
  const std::string target = dir.file("target");
  struct Case {
    const char* what;
    void (*make)(const std::string& at, const std::string& target);
  };
  const Case cases[] = {
      {"link to a file",
       [](const std::string& at, const std::string& target) {
         spit(target, "keep");
         fs::create_symlink(target, at);
       }},
      {"link to nothing",
       [](const std::string& at, const std::string& target) { fs::create_symlink(target, at); }},
      {"FIFO", [](const std::string& at, const std::string&) { mkfifo(at.c_str(), 0600); }},
      {"directory", [](const std::string& at, const std::string&) { fs::create_directory(at); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(path);
    fs::remove(target);
    c.make(path, target);
    const fs::file_type kind = fs::symlink_status(path).type();

    KMLLog writer;
    writer.setFileName(path);
    writer.writePlacemark(1, 3, 60.1, 24.9);

    EXPECT_EQ(fs::symlink_status(path).type(), kind);
    if (fs::exists(target)) {
      EXPECT_EQ(slurp(target), "keep");
    }
    if (kind == fs::file_type::directory) {
      EXPECT_TRUE(fs::is_empty(path));
    }
  }
}

// A placemark that does not fit (here: the file size limit, as a full disk
// would do) is taken back whole, and the track goes on once there is room.
TEST_F(KMLLogTest, PlacemarkThatDoesNotFitLeavesTheTrackWhole) {
  kml.writePlacemark(1, 3, 60.1, 24.9);
  kml.writePlacemark(1, 3, 60.2, 24.8);
  const std::string before = slurp(path);

  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Room for part of a placemark, not for all of it.
  const rlimit tight{static_cast<rlim_t>(before.size() + 40), old.rlim_max};
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
  kml.writePlacemark(1, 3, 60.3, 24.7);
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);

  EXPECT_EQ(slurp(path), before);
  kml.writePlacemark(1, 3, 60.4, 24.6);
  const auto track = readTrack(path);
  ASSERT_TRUE(track) << slurp(path);
  ASSERT_EQ(track->size(), 3u);
  EXPECT_EQ(track->back().coordinates, "24.6,60.4,0");
}

}  // namespace
