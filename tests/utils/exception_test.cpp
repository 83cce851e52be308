/*
 * Pins how an AppException renders itself as display text, as what() and as JSON, and which codes
 * shouldReportToSentry holds back. The text has one layout: the code in brackets, the message,
 * then a Data line if data was given. No fixture or shared state is involved; the cases compare
 * exact strings, so a change of spacing or key order fails them.
 */
#include "utils/exception.h"

#include <gtest/gtest.h>

namespace vellari {
namespace {

TEST(AppException, WithoutAMessageFallsBackToTheCode) {
  Json data = Json::object();
  data["a"] = 1;
  AppException e("x", std::nullopt, data);
  EXPECT_EQ(e.errorMessage(), "error_app_x");
  EXPECT_EQ(e.toString(), "AppException: [x] error_app_x\nData: {a: 1}");
  EXPECT_STREQ(e.what(), e.toString().c_str());
  EXPECT_EQ(e.toJson().dump(), R"({"message":"error_app_x","code":"x","data":{"a":1}})");

  // An empty message counts as a missing one. Without data the Data line disappears from the text,
  // while the JSON keeps the key with null.
  AppException empty("y", std::string(), std::nullopt);
  EXPECT_EQ(empty.errorMessage(), "error_app_y");
  EXPECT_EQ(empty.toString(), "AppException: [y] error_app_y");
  EXPECT_EQ(empty.toJson().dump(), R"({"message":"error_app_y","code":"y","data":null})");
}

TEST(AppException, KeepsAGivenMessage) {
  AppException e("sync_remote_service_err", "upload failed");
  EXPECT_EQ(e.errorMessage(), "upload failed");
  EXPECT_EQ(e.toString(), "AppException: [sync_remote_service_err] upload failed");
  EXPECT_EQ(e.message(), "upload failed");
  EXPECT_FALSE(e.data().has_value());
}

TEST(AppException, OnlyTheTwoQuietCodesAreNotReported) {
  // Codes match whole and by case: 1003 is quiet, 10030 is reported.
  const std::pair<const char*, bool> cases[] = {
      {"sync_channel_notConfigured", false}, {"1003", false},   {"sync_remote_service_err", true},
      {"system", true},                      {"1009", true},    {"unauthorized", true},
      {"sync_channel_notconfigured", true},  {"10030", true},
  };
  for (const auto& [code, report] : cases) {
    EXPECT_EQ(AppException(code).shouldReportToSentry(), report) << code;
  }
}

TEST(MapToDisplayString, WritesMapsTheWayErrorTextsShowThem) {
  Json data = Json::parse(
      R"({"stage":"pages","path":"a/b.json","statusCode":404,"byteLength":1.5,"ok":true,)"
      R"("cause":null,"ids":[1,"p1"],"inner":{"k":"v"},"empty":{},"none":[]})");
  EXPECT_EQ(mapToDisplayString(data),
            "{stage: pages, path: a/b.json, statusCode: 404, byteLength: 1.5, ok: true, "
            "cause: null, ids: [1, p1], inner: {k: v}, empty: {}, none: []}");
  AppException e("sync_remote_payload_err", "bad", data);
  // toJson returns the data as JSON, not in the unquoted display form.
  EXPECT_EQ(e.toJson()["data"], data);
}

}  // namespace
}  // namespace vellari
