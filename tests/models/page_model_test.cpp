// The page record: JSON form, attached files, and the sync merge.
#include "models/page_model.h"

#include "constants/page.h"
#include "utils/time.h"

#include <gtest/gtest.h>

namespace vellari {
namespace {

// Decodes a literal through fromMap, so a change to the required keys breaks the tests that start
// here. The sample has no snapshot, and its utime is one day after its ctime.
PageModel sample() {
  return PageModel::fromMap(Json::parse(
      R"({"id":"p","uid":"u","pid":null,"pined":false,"type":"doc","content":{"a":1},
          "content_snapshot":null,"text_content":null,"external":null,
          "ctime":"2024-01-01 00:00:00","utime":"2024-01-02 00:00:00"})"));
}

// A null value and an absent key are different cases: pid is null in the sample and survives the
// round trip, while a missing uid is an error.
TEST(PageModelTest, MapFormKeepsKeysNullsAndRequiresFields) {
  auto p = sample();
  EXPECT_EQ(p.toJson(),
            R"({"id":"p","uid":"u","pid":null,"pined":false,"type":"doc","content":{"a":1},"content_snapshot":null,"text_content":null,"external":null,"ctime":"2024-01-01 00:00:00","utime":"2024-01-02 00:00:00"})");
  EXPECT_EQ(PageModel::fromJson(p.toJson()), p);
  auto m = p.toMap();
  m.erase("uid");
  EXPECT_THROW(PageModel::fromMap(m), MapperException);
  m = p.toMap();
  // The number 1 is not read as true; pined has to be a JSON boolean.
  m["pined"] = 1;
  EXPECT_THROW(PageModel::fromMap(m), MapperException);
}

TEST(PageModelTest, ExtractsEachReferencedAssetOnce) {
  PageModel p = sample();
  // The walk goes into nested arrays and accepts img as well as url, with or without the vellari:
  // scheme and for another pageId. Skipped are the repeated a1, http and https addresses even with
  // the same path, an empty assetId, and an entry whose filename is not a string. That leaves a1
  // and c.
  p.content = Json::parse(R"({"data":[
      {"type":"image","url":"/_vellari_pagelocalfile?pageId=p&assetId=a1","filename":"x.png"},
      {"type":"file","url":"/_vellari_pagelocalfile?pageId=p&assetId=a1"},
      {"nested":[[{"type":"title","img":"vellari:/_vellari_pagelocalfile?pageId=q&assetId=c"}]]},
      {"type":"image","url":"https://example.com/_vellari_pagelocalfile?assetId=r"},
      {"type":"image","url":"http://127.0.0.1:8080/_vellari_pagelocalfile?assetId=h"},
      {"type":"image","url":"/_vellari_pagelocalfile?pageId=p&assetId="},
      {"type":"file","url":"/_vellari_pagelocalfile?assetId=bad","filename":7}]})");
  auto assets = p.extractAssetsFromContent();
  ASSERT_EQ(assets.size(), 2u);
  EXPECT_EQ(assets[0].id, "a1");
  EXPECT_EQ(assets[0].name, "x.png");
  EXPECT_EQ(assets[0].size, "0");
  EXPECT_EQ(assets[1].id, "c");
  // Without a filename the id stands in as the name.
  EXPECT_EQ(assets[1].name, "c");
  EXPECT_EQ(p.extractAssetIdsFromContent(), (std::vector<std::string>{"a1", "c"}));
  // A reference skipped for its file name does not count as seen: the id
  // is taken from a later one.
  p.content = Json::parse(R"({"data":[
      {"type":"file","url":"/_vellari_pagelocalfile?assetId=z","filename":7},
      {"type":"image","url":"/_vellari_pagelocalfile?assetId=y"},
      {"type":"file","url":"/_vellari_pagelocalfile?assetId=z"},
      {"type":"file","url":"/_vellari_pagelocalfile?assetId=y","filename":"n"}]})");
  std::vector<std::string> ids;
  for (const PageAssetModel& asset : p.extractAssetsFromContent()) ids.push_back(asset.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"y", "z"}));
  EXPECT_EQ(p.extractAssetIdsFromContent(), ids);
  // The first accepted reference fixes the name: y came without a filename, so the later "n" does
  // not replace it.
  EXPECT_EQ(p.extractAssetsFromContent()[0].name, "y");
}

TEST(PageModelTest, EmptyPageHasFreshContentAndTimes) {
  auto p = PageModel::createEmptyPage();
  EXPECT_EQ(p.id.size(), 16u);
  EXPECT_EQ(p.content, genEmptyPageContent());
  EXPECT_EQ(p.content.dump(), R"({"titleConfig":{"title":""},"data":[]})");
  // A fresh page starts with an empty object here, not null.
  EXPECT_EQ(p.external, Json::object());
  EXPECT_EQ(p.ctime, p.utime);
  EXPECT_EQ(toString(TWindowType::secdocs), "TWindowType.secdocs");
}

TEST(PageModelTest, MergeTakesTheNewerSidesFieldsAndANewTime) {
  auto local = sample();
  local.content_snapshot = Json::parse(R"({"a":1,"b":1})");
  local.content = Json::parse(R"({"a":2,"b":1})");
  local.text_content = "local";
  // Copying local first gives both sides the same utime and the same snapshot, which sets up the
  // tie below.
  auto server = local;
  server.uid = "other";
  server.content = Json::parse(R"({"a":1,"b":3})");
  server.text_content = "server";
  server.pined = true;

  // Equal times count as local.
  auto merged = local.mergerFromServer(server);
  // The snapshot is the common base: a went from 1 to 2 locally and b from 1 to 3 on the server,
  // so both edits survive. The snapshot is then cleared.
  EXPECT_EQ(merged.content, Json::parse(R"({"a":2,"b":3})"));
  EXPECT_EQ(merged.text_content, "local");
  EXPECT_FALSE(merged.pined);
  EXPECT_EQ(merged.content_snapshot, std::nullopt);
  EXPECT_GT(compareTime(merged.utime, local.utime), 0);

  server.utime = "2999-01-01 00:00:00";  // a server clock far ahead
  merged = local.mergerFromServer(server);
  // The local uid stays even when the server's side is newer.
  EXPECT_EQ(merged.uid, "u");
  EXPECT_EQ(merged.text_content, "server");
  EXPECT_TRUE(merged.pined);
  // The new time must also pass the server's, so it becomes the server's time plus one second.
  EXPECT_EQ(merged.utime, "2999-01-01 00:00:01");
  server.utime = "not a time";
  EXPECT_ANY_THROW(local.mergerFromServer(server));
}

}  // namespace
}  // namespace vellari
