/*
 * Converts single JSON values into the two scalar field types, text and signed 64-bit integer, and
 * throws ValidationError with the field's name when a value does not fit.
 */
#include "vorn/base/record.hpp"

namespace vorn::record {

// The integer 42 is accepted as the text "42", while 4.5 and true are refused.
void read(const Json& value, std::string& out, const std::string& field) {
  if (value.is_string()) {
    out = value.get<std::string>();
  } else if (value.is_number_integer()) {
    // Both signed and unsigned JSON integers become their decimal text.
    out = value.dump();
  } else if (value.is_null()) {
    throw ValidationError(field, "none is not an allowed value");
  } else {
    throw ValidationError(field, "str type expected");
  }
}

void read(const Json& value, std::int64_t& out, const std::string& field) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    // Compared as unsigned, before the cast: 9223372036854775808 is refused here, where the cast
    // would make it negative.
    if (v > static_cast<std::uint64_t>(INT64_MAX)) throw ValidationError(field, "integer out of range");
    out = static_cast<std::int64_t>(v);
  } else if (value.is_number_integer()) {
    out = value.get<std::int64_t>();
  } else if (value.is_null()) {
    throw ValidationError(field, "none is not an allowed value");
  } else {
    throw ValidationError(field, "value is not a valid integer");
  }
}

}  // namespace vorn::record
