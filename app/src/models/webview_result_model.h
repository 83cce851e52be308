// The reply to every command of the web application.
#pragma once

#include "models/page_asset_model.h"

#include <optional>
#include <string>

namespace vellari {

struct WebviewResultModel {
  // Null on success.
  std::optional<std::string> error;
  // Null on failure.
  Json data;

  static WebviewResultModel fromMap(const Json& map);
  static WebviewResultModel fromJson(const std::string& text);
  // {"error": ..., "data": ...}: both keys always, "error" first.
  Json toMap() const;
  std::string toJson() const;
  std::string toString() const;
  std::size_t hashCode() const;
  bool operator==(const WebviewResultModel&) const = default;
};

struct WebviewResultModelMapper {
  static WebviewResultModel fromMap(const Json& map) { return WebviewResultModel::fromMap(map); }
  static WebviewResultModel fromJson(const std::string& text) {
    return WebviewResultModel::fromJson(text);
  }
};

}  // namespace vellari
