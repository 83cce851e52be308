// The folder record: creation, JSON form and the sync merge.
#include "models/folder_model.h"

#include "utils/time.h"

#include <gtest/gtest.h>

namespace vellari {
namespace {

FolderModel folder(std::string utime, std::optional<Json> external) {
  FolderModel f;
  f.id = "f";
  f.uid = "u";
  f.title = "t";
  f.ctime = "2024-01-01 00:00:00";
  f.utime = std::move(utime);
  f.external = std::move(external);
  return f;
}

TEST(FolderModelTest, CreateDefaultsTitleAndPin) {
  auto f = FolderModel::createNewFolder(std::nullopt, std::nullopt, std::nullopt, "u");
  EXPECT_EQ(f.title, "");
  EXPECT_FALSE(f.pined);
  EXPECT_EQ(f.id.size(), 36u);
  EXPECT_EQ(f.toJson().substr(f.toJson().find("\"uid\"")),
            R"("uid":"u","title":"","pined":false,"children":null,"pid":null,"external":null,"ctime":")" +
                f.ctime + R"(","utime":")" + f.utime + "\"}");
  EXPECT_EQ(FolderModel::fromJson(f.toJson()), f);
}

TEST(FolderModelTest, MergeLaysServerExternalOverLocal) {
  auto local = folder("2024-01-01 00:00:00", Json::parse(R"({"a":1,"b":2})"));
  auto server = folder("2024-01-02 00:00:00", Json::parse(R"({"b":3})"));
  server.title = "server";
  auto merged = local.mergerFromServer(server);
  EXPECT_EQ(merged.external, Json::parse(R"({"a":1,"b":3})"));
  EXPECT_EQ(merged.title, "server");
  // "a" exists only locally: the merge must travel back to the server.
  EXPECT_GT(compareTime(merged.utime, server.utime), 0);

  // When the server's copy holds everything, its time stands.
  auto covered = folder("2024-01-01 00:00:00", Json::parse(R"({"b":2})"));
  EXPECT_EQ(covered.mergerFromServer(server).utime, server.utime);
  // The local side newer (or equal): unchanged.
  EXPECT_EQ(server.mergerFromServer(local), server);
}

}  // namespace
}  // namespace vellari
