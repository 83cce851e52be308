/*
 * Tests the update path from feed text to the words of the offer. parseAppcast turns the XML into
 * items, compareVersions orders their versions, and newestUpdate picks the item to offer over the
 * running build. GioUpdater is then run against a loopback server, reporting its findings through
 * one callback and failures through another. Finally, updateOfferOf turns an outcome into dialog
 * texts.
 */
#include "appcast.h"
#include "platform_gtk.h"

#include "support/loopback_http_server.h"

#include <gtest/gtest.h>

#include <future>

namespace vellari::host {
namespace {

// The newest build, 47, sits in the middle, so taking simply the first or last item would fail.
// The items also differ in where their version stands: in child elements, in enclosure attributes,
// or in both.
constexpr const char* kFeed = R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle">
  <channel>
    <title>vellari</title>
    <item>
      <title>Version 1.2.3</title>
      <sparkle:version>45</sparkle:version>
      <sparkle:shortVersionString>1.2.3</sparkle:shortVersionString>
      <enclosure url="https://downloads.example/vellari-1.2.3.dmg" length="10" type="application/octet-stream"/>
    </item>
    <item>
      <title>Version 1.4.0</title>
      <sparkle:releaseNotesLink>https://downloads.example/notes/1.4.0.html</sparkle:releaseNotesLink>
      <enclosure url="https://downloads.example/vellari-1.4.0.dmg" sparkle:version="47" sparkle:shortVersionString="1.4.0"/>
    </item>
    <item>
      <title><![CDATA[Version 1.3.0 & fixes]]></title>
      <link>https://downloads.example/1.3.0</link>
      <sparkle:version>46</sparkle:version>
      <sparkle:shortVersionString>1.3.0</sparkle:shortVersionString>
      <enclosure url="file:///Applications/evil.app" sparkle:version="46"/>
    </item>
  </channel>
</rss>)";

TEST(Appcast, ItemsWithVersionsAndWebAddressesOnly) {
  auto items = parseAppcast(kFeed);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].title, "Version 1.2.3");
  EXPECT_EQ(items[0].version, "45");
  EXPECT_EQ(items[0].shortVersion, "1.2.3");
  EXPECT_EQ(items[0].downloadUrl, "https://downloads.example/vellari-1.2.3.dmg");
  EXPECT_EQ(items[1].version, "47");
  EXPECT_EQ(items[1].shortVersion, "1.4.0");
  EXPECT_EQ(items[1].releaseNotesUrl, "https://downloads.example/notes/1.4.0.html");
  EXPECT_EQ(items[2].title, "Version 1.3.0 & fixes");
  // The file address is never offered; the item's web page is.
  EXPECT_EQ(items[2].downloadUrl, "https://downloads.example/1.3.0");
  // An item that is never closed and a well-formed document that is no feed both throw, whereas a
  // channel without items is valid and gives an empty list.
  EXPECT_THROW(parseAppcast("<rss><channel><item></channel></rss>"), std::runtime_error);
  EXPECT_THROW(parseAppcast("<html><body>moved</body></html>"), std::runtime_error);
  EXPECT_TRUE(parseAppcast("<rss><channel/></rss>").empty());
}

TEST(Appcast, VersionOrder) {
  struct Case {
    const char *a, *b;
    int sign;
  };
  const Case cases[] = {
      {"1.2", "1.2.1", -1}, {"1.10", "1.9", 1},  {"2.0b1", "2.0", -1}, {"2.0b1", "2.0.1", -1},
      {"2.0b2", "2.0b1", 1}, {"1.02", "1.2", 0}, {"46", "45", 1},      {"100", "99", 1},
      {"1.0", "1.0", 0},    {"", "1", -1},      {"1-rc1", "1", -1},    {"1.2.3", "1.2.3.0", -1},
  };
  for (const auto& c : cases) {
    int got = compareVersions(c.a, c.b);
    // Reduces the result to -1, 0 or 1, because only its sign matters here. The swapped call below
    // must give the opposite sign.
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
    int back = compareVersions(c.b, c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.sign) << c.b << " vs " << c.a;
  }
}

TEST(Appcast, NewestUpdateAboveTheRunningBuild) {
  auto items = parseAppcast(kFeed);
  // Builds 46 and 47 are both above the running 45, and the higher one wins. An equal build, as in
  // the next check, is no update.
  auto newest = newestUpdate(items, "1.2.3", "45");
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->shortVersion, "1.4.0");
  EXPECT_FALSE(newestUpdate(items, "1.4.0", "47"));
  EXPECT_FALSE(newestUpdate(items, "9.0", "100"));
  // With no build number in the item, the short versions are compared instead: 1.3 is above 1.2.3,
  // but not above itself, whatever the running build is.
  std::vector<AppcastItem> shortOnly = {{"a", "", "1.3", "https://d.example/a", ""}};
  EXPECT_TRUE(newestUpdate(shortOnly, "1.2.3", "45"));
  EXPECT_FALSE(newestUpdate(shortOnly, "1.3", "45"));
}

// The updater itself against a feed served on the loopback interface.
class UpdaterTest : public ::testing::Test {
 protected:
  // The server's handler reads body_ at each request, so a test can replace the feed between two
  // checks.
  UpdaterTest()
      : feed_([this](const test::LoopbackRequest& req) {
          if (req.path() == "/appcast.xml") return test::LoopbackResponse::text(body_, 200, "application/xml");
          if (req.path() == "/moved") return test::LoopbackResponse::redirect(302, "/appcast.xml");
          return test::LoopbackResponse::text("missing", 404);
        }),
        updater_(
            [this](const UpdateOutcome& outcome, std::function<void()> shown) {
              // Takes the place of the dialog: the outcome is recorded for the test, and the
              // updater's continuation is called straight away.
              shown_.push_back(outcome);
              shown();
            },
            "1.2.3", "45") {}

  // Runs one check and gives its failure code, or "" on success.
  std::string check(const std::string& path, bool background = false) {
    // The check reports through a callback, so the promise turns it into a plain return value.
    // Waiting on the future also keeps the locals captured by reference alive until the callback
    // has run, which must happen exactly once per check.
    std::promise<std::string> result;
    updater_.setFeedUrl(feed_.url(path), [](std::exception_ptr) {});
    updater_.checkForUpdates(background, [&](std::exception_ptr e) {
      std::string code;
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const platform::PlatformError& p) {
          code = p.code();
        }
      }
      result.set_value(code);
    });
    return result.get_future().get();
  }

  // Members are built in this order and destroyed in reverse. The feed text therefore exists
  // before the server that hands it out, and the updater goes first, while the server and the list
  // its callback fills are still there.
  std::string body_ = kFeed;
  test::LoopbackHttpServer feed_;
  std::vector<UpdateOutcome> shown_;
  GioUpdater updater_;
};

TEST_F(UpdaterTest, OffersTheNewestVersionsDownloadPage) {
  EXPECT_EQ(check("/appcast.xml"), "");
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].kind, UpdateOutcome::Kind::available);
  EXPECT_EQ(shown_[0].item.shortVersion, "1.4.0");
  EXPECT_EQ(shown_[0].item.downloadUrl, "https://downloads.example/vellari-1.4.0.dmg");
  EXPECT_EQ(shown_[0].currentVersion, "1.2.3");
  // The 302 answer is followed to the same feed, which gives a second outcome.
  EXPECT_EQ(check("/moved"), "");
  EXPECT_EQ(shown_.size(), 2u);
  // Only the feed was fetched: nothing was downloaded.
  for (const auto& r : feed_.requests()) {
    EXPECT_TRUE(r.path() == "/appcast.xml" || r.path() == "/moved") << r.target;
  }
}

TEST_F(UpdaterTest, UpToDateIsShownOnlyInTheForeground) {
  // Build 45 equals the running one, so there is nothing to offer. The sparkle prefix is not
  // declared in this feed, and it is still read without an error.
  body_ = R"(<rss><channel><item><sparkle:version>45</sparkle:version></item></channel></rss>)";
  EXPECT_EQ(check("/appcast.xml", true), "");
  EXPECT_TRUE(shown_.empty());
  EXPECT_EQ(check("/appcast.xml"), "");
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].kind, UpdateOutcome::Kind::upToDate);
}

TEST_F(UpdaterTest, UnreadableFeedsFailTheCheck) {
  // The 404 answer and the unparsable body, served with status 200, have separate codes, so a
  // missing feed can be told from a broken one.
  EXPECT_EQ(check("/nothing-here.xml"), "update_feed_unreachable");
  body_ = "<html>not a feed";
  EXPECT_EQ(check("/appcast.xml"), "update_feed_invalid");
  // Nothing listens on this port, so the connection itself fails. check() only builds addresses on
  // the running server, hence the promise written out here.
  test::ClosedPort closed;
  std::promise<std::string> refused;
  updater_.setFeedUrl(closed.url("/appcast.xml"), [](std::exception_ptr) {});
  updater_.checkForUpdates(false, [&](std::exception_ptr e) { refused.set_value(e ? "failed" : ""); });
  EXPECT_EQ(refused.get_future().get(), "failed");
  // None of the failed checks reached the display callback; they were reported through the
  // completion callback alone, even in the foreground.
  EXPECT_TRUE(shown_.empty());
  std::promise<bool> badFeed;
  // An address that is not a web address is refused by setFeedUrl's own callback, before any check
  // is started.
  updater_.setFeedUrl("file:///etc/passwd", [&](std::exception_ptr e) { badFeed.set_value(e != nullptr); });
  EXPECT_TRUE(badFeed.get_future().get());
}

// The offer's texts in the language the host was given, with the names and
// versions put in (and not scanned again).
TEST(UpdateOffer, SaysWhatWasFoundInTheGivenLanguage) {
  platform::HostTexts zh;
  zh.updateAvailableTitle = "有新版本可用";
  zh.updateAvailableBody = "{name} {version} 已发布，您当前的版本是 {current}。";
  zh.updateDownloadFrom = "下载地址：";
  zh.updateLater = "稍后";
  zh.updateOpenPage = "打开下载页面";
  zh.upToDateTitle = "已是最新版本";
  zh.upToDateBody = "{name} {current} 已是最新版本。";
  zh.dialogOk = "确定";

  UpdateOutcome available;
  available.kind = UpdateOutcome::Kind::available;
  available.item.version = "140";
  available.item.shortVersion = "1.4.0";
  available.item.downloadUrl = "https://downloads.example/v.dmg";
  available.currentVersion = "1.2.3";
  UpdateOutcome noPage = available;
  noPage.item.downloadUrl.clear();
  noPage.item.shortVersion.clear();
  UpdateOutcome upToDate;
  // The kind is left at its default, which the last two rows show to be the up-to-date one.
  upToDate.currentVersion = "1.2.3";

  struct Case {
    const UpdateOutcome& outcome;
    platform::HostTexts texts;
    std::string appName;
    UpdateOffer want;
  };
  // Empty texts fall back to the English defaults. An offer is dismissed with the "later" label
  // and an up-to-date notice with the OK label; an empty openLabel means that there is no page to
  // open.
  const Case cases[] = {
      {available, {}, "vellari",
       {"A new version is available",
        "vellari 1.4.0 is available; you have 1.2.3.\n\nDownload it from:\nhttps://downloads.example/v.dmg", "Later",
        "Open download page"}},
      {available, zh, "vellari",
       {"有新版本可用", "vellari 1.4.0 已发布，您当前的版本是 1.2.3。\n\n下载地址：\nhttps://downloads.example/v.dmg", "稍后",
        "打开下载页面"}},
      // Without a page there is nothing to open; the build number stands in
      // for a missing version text; a name with braces stays as it is.
      {noPage, zh, "{version}", {"有新版本可用", "{version} 140 已发布，您当前的版本是 1.2.3。", "稍后", ""}},
      {upToDate, {}, "vellari", {"You're up to date", "vellari 1.2.3 is the newest version.", "OK", ""}},
      {upToDate, zh, "vellari", {"已是最新版本", "vellari 1.2.3 已是最新版本。", "确定", ""}},
  };
  for (const auto& c : cases) {
    UpdateOffer got = updateOfferOf(c.outcome, c.texts, c.appName);
    EXPECT_EQ(got.heading, c.want.heading);
    EXPECT_EQ(got.body, c.want.body);
    EXPECT_EQ(got.dismissLabel, c.want.dismissLabel);
    EXPECT_EQ(got.openLabel, c.want.openLabel);
  }
}

}  // namespace
}  // namespace vellari::host
