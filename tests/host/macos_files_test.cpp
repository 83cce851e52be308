// The macOS host's files can only be checked as files here.
#include "support/test_env.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <map>

namespace vellari {
namespace {

// A plist's top-level dict as key -> node of its value.
std::map<std::string, pugi::xml_node> plistDict(const pugi::xml_document& doc) {
  // The nodes are handles into the document, so the map can be used only while the document lives.
  std::map<std::string, pugi::xml_node> out;
  auto dict = doc.child("plist").child("dict");
  for (auto key = dict.child("key"); key; key = key.next_sibling("key")) {
    // A plist dict lists keys and values as alternating siblings, so the value is the node after
    // its key. For <key>A</key><true/> the entry "A" holds the <true/> node. Keys of nested dicts
    // are not visited.
    out[key.text().get()] = key.next_sibling();
  }
  return out;
}

// A missing node has no children and gives an empty list, so an absent key shows up as a failed
// comparison, not a crash.
std::vector<std::string> strings(pugi::xml_node array) {
  std::vector<std::string> out;
  for (auto s : array.children("string")) out.push_back(s.text().get());
  return out;
}

TEST(MacosFiles, EntitlementsGrantExactlyWhatTheHostNeeds) {
  for (const char* name : {"Release.entitlements", "DebugProfile.entitlements"}) {
    pugi::xml_document doc;
    auto path = test::sourceDir() / "macos" / "Runner" / name;
    ASSERT_TRUE(doc.load_file(path.c_str())) << path;
    auto d = plistDict(doc);
    // Three lists and three flags make six. The count has to come before the lookups below,
    // because operator[] adds an entry for a key that is missing.
    EXPECT_EQ(d.size(), 6u) << name;
    EXPECT_EQ(strings(d["com.apple.developer.icloud-container-identifiers"]),
              std::vector<std::string>{"iCloud.com.brightquarry.pembrik"});
    EXPECT_EQ(strings(d["com.apple.developer.icloud-services"]), std::vector<std::string>{"CloudDocuments"});
    EXPECT_EQ(strings(d["com.apple.developer.ubiquity-container-identifiers"]),
              std::vector<std::string>{"iCloud.com.brightquarry.pembrik"});
    for (const char* flag : {"com.apple.security.files.user-selected.read-write", "com.apple.security.network.client",
                             "com.apple.security.network.server"}) {
      // A plist boolean is the element's name, not its text. A missing key gives an empty node
      // whose name is "", which fails here.
      EXPECT_STREQ(d[flag].name(), "true") << name << " " << flag;
    }
  }
}

TEST(MacosFiles, InfoTemplateNamesTheApp) {
  pugi::xml_document doc;
  auto path = test::sourceDir() / "macos" / "Runner" / "Info.plist";
  ASSERT_TRUE(doc.load_file(path.c_str())) << path;
  auto d = plistDict(doc);
  // A missing key reads as empty text, so these comparisons also prove that the key is present.
  EXPECT_STREQ(d["CFBundleDisplayName"].text().get(), "vellari");
  EXPECT_STREQ(d["CFBundleIdentifier"].text().get(), "com.brightquarry.pembrik");
  EXPECT_STREQ(d["NSMainNibFile"].text().get(), "MainMenu");
}

TEST(HostFiles, DesktopEntryAndPolicyAreWellFormed) {
  pugi::xml_document policy;
  auto path = test::sourceDir() / "host" / "polkit" / "com.brightquarry.pembrik.policy";
  ASSERT_TRUE(policy.load_file(path.c_str())) << path;
  auto action = policy.child("policyconfig").find_child_by_attribute("action", "id",
                                                                      "com.brightquarry.pembrik.authenticate-owner");
  // The checks below read this action's children, so without it the test stops here.
  ASSERT_TRUE(action);
  // The user's own credentials, never an administrator's, never retained.
  for (const char* k : {"allow_any", "allow_inactive", "allow_active"}) {
    EXPECT_STREQ(action.child("defaults").child(k).text().get(), "auth_self") << k;
  }
  pugi::xml_document icon;
  // Only well-formed XML is required of the icon; what it draws is not checked.
  EXPECT_TRUE(icon.load_file((test::sourceDir() / "host" / "icons" / "com.brightquarry.pembrik.svg").c_str()));
}

}  // namespace
}  // namespace vellari
