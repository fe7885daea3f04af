/*
 * Unit tests for ConfHandler. They cover loading a file and which keys survive each kind of error,
 * routing keys into settings maps by prefix, observer notifications, numeric reads with defaults,
 * writing a file and reading it back, and loading the shipped defaults. Tests load files through
 * load(), which writes the text to a scratch file and turns the thrown std::string into a return
 * value. Values are read through static getValue calls rather than through the instance, and each
 * case uses its own key prefix.
 */
#include <gtest/gtest.h>

#include <limits>

#include "TestUtil.h"
#include "config/ConfHandler.h"

namespace {

using kivotest::ScratchDir;
using kivotest::slurp;
using kivotest::spit;

// Keeps the key of every notification in arrival order, so tests can compare exact sequences,
// repeats included.
struct Recorder : ConfObserver {
  std::vector<std::string> keys;
  void confValueChanged(const std::string& key) override { keys.push_back(key); }
};

// The key comes before the value; the loader refuses the reverse order, as the case with value
// first shows.
std::string item(const std::string& key, const std::string& value) {
  return "<item><key>" + key + "</key><value>" + value + "</value></item>";
}

class ConfHandlerTest : public ::testing::Test {
 protected:
  // Returns the thrown message, or an empty string on success. The file is always conf.xml in the
  // scratch directory, so messages that name the path can be compared exactly.
  std::string load(const std::string& text) {
    const std::string path = dir.file("conf.xml");
    spit(path, text);
    try {
      conf.internalizeConf(path);
    } catch (const std::string& error) {
      return error;
    }
    return {};
  }
  ScratchDir dir;
  ConfHandler conf;
};

TEST_F(ConfHandlerTest, FileErrorsAndWhatStaysLoaded) {
  struct Case {
    std::string text;
    std::string error;                // empty: loads
    std::vector<std::string> loaded;  // keys present afterwards
  };
  const std::string items = "Parse XML error -- malformed document, invalid tag-name: items";
  const std::string keyValue =
      "Parse XML error -- malformed document key or value not found from item-node!item";
  // The cases run in order on one handler. An unknown tag ends loading at that point, so keys
  // before it stay loaded and keys after it do not. A wrong root element gives only ": " followed
  // by the path. Markup libxml2 cannot read, or a DTD that declares entities, gives the "Can't
  // parse" message.
  const std::vector<Case> cases = {
      {"<kivoconfig/>", "", {}},
      {"<kivoconfig>" + item("t1/a", "1") + "<!-- note -->" + item("t1/b", "2") + "</kivoconfig>",
       "",
       {"t1/a", "t1/b"}},
      {"<kivoconfig>" + item("t2/a", "1") + "<items/>" + item("t2/b", "2") + "</kivoconfig>",
       items,
       {"t2/a"}},
      {"<kivoconfig><item><value>1</value><key>t3/a</key></item></kivoconfig>", keyValue, {}},
      {"<kivoconfig><item><key>t4/a</key></item></kivoconfig>", keyValue, {}},
      {"<other/>", ": " + dir.file("conf.xml"), {}},
      {"<kivoconfig>", "Can't parse document for reading: " + dir.file("conf.xml"), {}},
      // Only white space is skipped between an item's children, not a comment.
      {"<kivoconfig><item><!-- c --><key>t5/a</key><value>1</value></item></kivoconfig>",
       keyValue,
       {}},
      // Text is every descendant's, entities and character data decoded, pieces
      // of nothing but white space left out.
      {"<kivoconfig>" + item("t6/&amp;&lt;<![CDATA[<&>]]>", "1") +
           item("t6/b<!-- c --> <i> </i>\n", "2") + "</kivoconfig>",
       "",
       {"t6/&<<&>", "t6/b"}},
      {"<!DOCTYPE kivoconfig><kivoconfig>" + item("t7/a", "1") + "</kivoconfig>", "", {"t7/a"}},
      // Entities beyond the predefined ones are never expanded, nor loaded.
      {"<!DOCTYPE kivoconfig [<!ENTITY e 't8/a'>]><kivoconfig>" + item("&e;", "1") +
           "</kivoconfig>",
       "Can't parse document for reading: " + dir.file("conf.xml"),
       {}},
      {"<!DOCTYPE kivoconfig [<!ENTITY e SYSTEM '" + dir.file("conf.xml") + "'>]><kivoconfig>" +
           item("t8/&e;", "1") + "</kivoconfig>",
       "Can't parse document for reading: " + dir.file("conf.xml"),
       {}},
      // libxml2 would stop at the zero and take the file.
      {std::string("<kivoconfig/>\0<x>", 17),
       "Can't parse document for reading: " + dir.file("conf.xml"),
       {}},
  };
  // A case's expected keys are checked right after its own load.
  for (const Case& c : cases) {
    EXPECT_EQ(load(c.text), c.error) << c.text;
    for (const auto& key : c.loaded) EXPECT_NO_THROW(ConfHandler::getValue(key)) << key;
  }
  // t2/b followed the invalid items tag in the third case, so loading stopped before reaching it.
  EXPECT_THROW(ConfHandler::getValue("t2/b"), std::string);
  // A missing file fails before any parsing, with its own message.
  try {
    conf.internalizeConf(dir.file("missing.xml"));
    FAIL();
  } catch (const std::string& error) {
    EXPECT_EQ(error, "Can't open file for reading: " + dir.file("missing.xml"));
  }
}

TEST_F(ConfHandlerTest, KeysAreRoutedByPrefix) {
  SettingsMap lps, slp, rest;
  conf.routePrefix("lps", &lps);
  conf.routePrefix("slp", &slp);
  conf.setDefaultRoute(&rest);
  // A key goes to a route only when the prefix is followed by a slash: "slp-pos/" starts with
  // "slp" but falls to the default map, and so does a key with no slash.
  const std::vector<std::pair<std::string, SettingsMap*>> cases = {
      {"lps/route_test", &lps},       {"slp/route_test", &slp}, {"slp-pos/route_test", &rest},
      {"rollback/route_test", &rest}, {"route_test", &rest},
  };
  for (const auto& [key, owner] : cases) {
    conf.addKey(key, "v");
    EXPECT_EQ(owner->count(key), 1u) << key;
    // The key must land in exactly one map, never copied into a second one.
    const auto holders = lps.count(key) + slp.count(key) + rest.count(key);
    EXPECT_EQ(holders, 1u) << key;
  }
}

TEST_F(ConfHandlerTest, ObserversHearEveryChangeInOrder) {
  Recorder first, second;
  conf.addObserver(&first);
  conf.addObserver(&second);
  // Registering the same observer twice makes it hear each change twice. A null observer is
  // accepted and does not break notification.
  conf.addObserver(&first);
  conf.addObserver(nullptr);
  conf.addKey("obs/a", "1");
  EXPECT_EQ(first.keys, (std::vector<std::string>{"obs/a", "obs/a"}));
  EXPECT_EQ(second.keys, (std::vector<std::string>{"obs/a"}));

  // One removal takes out both registrations of first, since its count stays 2 while the load's
  // key still reaches second. This also shows that keys loaded from a file notify observers.
  conf.removeObserver(&first);
  load("<kivoconfig>" + item("obs/b", "2") + "</kivoconfig>");
  EXPECT_EQ(first.keys.size(), 2u);
  EXPECT_EQ(second.keys.back(), "obs/b");
  conf.removeObserver(&second);
}

TEST_F(ConfHandlerTest, NumbersWithDefaults) {
  // Read as stream extraction reads them: the leading number, clamped to the
  // type's limits; the default when the text starts with no number.
  const struct {
    const char* value;  // null: key missing
    int asInt;
    float asFloat;
  } cases[] = {
      {"15", 15, 15.0f},
      {"15.5", 15, 15.5f},
      {" 7x", 7, 7.0f},
      {"3000000000", 2147483647, 3e9f},
      {"-3000000000", -2147483647 - 1, -3e9f},
      {"1e40", 1, std::numeric_limits<float>::max()},
      {"-1e40", -1, std::numeric_limits<float>::lowest()},
      {"fast", 20, 7.0f},
      {"", 20, 7.0f},
      {nullptr, 20, 7.0f},
  };
  // For example, "1e40" reads as int 1 because extraction stops at the 'e', while as a float it
  // overflows and clamps to the largest float.
  for (const auto& c : cases) {
    const std::string key = std::string("num/") + (c.value ? c.value : "missing");
    // A null value means the key is never added, so both reads fall back to their defaults.
    if (c.value != nullptr) conf.addKey(key, c.value);
    EXPECT_EQ(ConfHandler::getIntValue(key, 20), c.asInt) << key;
    EXPECT_FLOAT_EQ(ConfHandler::getFloatValue(key, 7.0f), c.asFloat) << key;
  }
  // The defaults the cache and the scan time-out rely on when nothing is set.
  EXPECT_EQ(ConfHandler::getIntValue("rollback/max_size_cl", 200), 200);
}

TEST_F(ConfHandlerTest, ExternalizedFileReadsBack) {
  conf.addKey("ext/markup", "a<b & c>d \"q\"");
  conf.addKey("ext/plain", "1500");
  const std::string path = dir.file("out.xml");
  conf.externalizeConf(path);
  const std::string written = slurp(path);
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written.back(), '\0');  // the stored text keeps its terminator
  // The written layout is fixed: a tab before item, two tabs before key and value, each on its own
  // line.
  EXPECT_NE(
      written.find("\t<item>\n\t\t<key>ext/plain</key>\n\t\t<value>1500</value>\n\t</item>\n"),
      std::string::npos);
  // Only the markup characters become references; quotes stay as they are.
  EXPECT_NE(written.find("<value>a&lt;b &amp; c&gt;d \"q\"</value>"), std::string::npos)
      << written;

  // The value is changed after writing, so the reload shows that the file's value replaces the one
  // in memory.
  conf.addKey("ext/markup", "changed");
  // The trailing NUL is dropped before reloading, because a zero inside the text makes the load
  // fail.
  spit(path, written.substr(0, written.size() - 1));
  load(slurp(path));
  EXPECT_EQ(ConfHandler::getValue("ext/markup"), "a<b & c>d \"q\"");
}

TEST_F(ConfHandlerTest, ShippedDefaultsFileLoads) {
  // KIVOD_SOURCE_DIR comes from the build and points at the source tree holding the shipped file.
  EXPECT_EQ(load(slurp(std::string(KIVOD_SOURCE_DIR) + "/data/kivod.schemas")), "");
  EXPECT_EQ(ConfHandler::getIntValue("lps/wlan_scan_cxm2_session_timeout", 0), 5000);
  EXPECT_GT(ConfHandler::getIntValue("slp/slpgwconnectiontimeout", 0), 0);
  // Keys the shipped file does not define make getValue throw rather than return a default.
  for (const char* absent : {"lps/disable_rollback", "fakeScanResults", "lps/clear_rollback"}) {
    EXPECT_THROW(ConfHandler::getValue(absent), std::string) << absent;
  }
}

}  // namespace
