// A provider's configuration keys as one table of rows, read once into the
// provider's typed options when its client is built.
#pragma once

#include "plugins/common/config_reader.h"
#include "utils/text.h"

#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace vellari {

// One key of a provider's configuration: the aliases it is read under
// (ConfigReader's rules: the first alias whose trimmed text is non-empty
// wins) and the field of `Options` it fills. A text field is required; an
// optional text stays empty when no alias gives a value; a switch is true
// when the value, lower-cased, is "true" (readBool), empty when absent.
template <class Options>
struct ConfigKey {
  using Required = std::string Options::*;
  using Optional = std::optional<std::string> Options::*;
  using Switch = std::optional<bool> Options::*;

  std::vector<std::string> aliases;
  std::variant<Required, Optional, Switch> field;
};

template <class Options>
using ConfigTable = std::vector<ConfigKey<Options>>;

// Fills `options` from the configuration row by row, in the table's order;
// the first required row without a value raises reader.missing(its aliases),
// so that the order of the rows decides which missing key is named.
template <class Options>
void readConfigTable(const ConfigReader& reader, const ConfigTable<Options>& table, Options& options) {
  for (const auto& row : table) {
    std::visit(
        [&](auto member) {
          using Member = decltype(member);
          if constexpr (std::is_same_v<Member, typename ConfigKey<Options>::Required>) {
            options.*member = reader.readRequiredString(row.aliases);
          } else if constexpr (std::is_same_v<Member, typename ConfigKey<Options>::Optional>) {
            options.*member = reader.readOptionalString(row.aliases);
          } else {
            const std::optional<std::string> text = reader.readOptionalString(row.aliases);
            options.*member = text ? std::optional<bool>(toLowerAscii(*text) == "true") : std::nullopt;
          }
        },
        row.field);
  }
}

// The options of `table` read from `config`; a missing required key raises
// ConfigStateError with `missingKeysMessage` ("{keys}": the aliases joined
// by "/").
template <class Options>
Options readConfigOptions(const Json& config, const ConfigTable<Options>& table, std::string missingKeysMessage) {
  const ConfigReader reader(config, std::move(missingKeysMessage));
  Options options;
  readConfigTable(reader, table, options);
  return options;
}

}  // namespace vellari
