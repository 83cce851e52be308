/*
 * Checks that WebviewResultModel writes both error and data, as null when unset, that a failed
 * result survives encoding and decoding, and that a non-text error throws MapperException.
 */
#include "models/webview_result_model.h"

#include <gtest/gtest.h>

namespace vellari {
namespace {

TEST(WebviewResultModelTest, MapAlwaysHoldsBothKeys) {
  WebviewResultModel ok{std::nullopt, Json::parse(R"({"x":1})")};
  EXPECT_EQ(ok.toJson(), R"({"error":null,"data":{"x":1}})");
  WebviewResultModel failed{"page not found", nullptr};
  EXPECT_EQ(failed.toJson(), R"({"error":"page not found","data":null})");
  EXPECT_EQ(WebviewResultModel::fromJson(failed.toJson()), failed);
  EXPECT_THROW(WebviewResultModel::fromJson(R"({"error":1})"), MapperException);
}

}  // namespace
}  // namespace vellari
