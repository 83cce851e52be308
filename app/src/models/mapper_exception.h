// The decoding error of the records' JSON mapping: a required key is missing
// or a value has the wrong JSON kind.
#pragma once

#include <stdexcept>
#include <string>

namespace vellari {

class MapperException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;

  // "Failed to decode (Type).field: Parameter field is missing."
  static MapperException missing(const std::string& type, const std::string& field) {
    return MapperException("Failed to decode (" + type + ")." + field + ": Parameter " + field + " is missing.");
  }
  // "Failed to decode (Type).field: Expected a value of type Expected, but got type Actual."
  static MapperException wrongType(const std::string& type, const std::string& field, const std::string& expected,
                                   const std::string& actual) {
    return MapperException("Failed to decode (" + type + ")." + field + ": Expected a value of type " + expected +
                           ", but got type " + actual + ".");
  }
};

}  // namespace vellari
