// Utils: the port reader shared by peers, edges and set-configuration documents.
#include "vorn/base/text.hpp"
#include "vorn/utils/ports.hpp"

namespace vorn::utils {

namespace {

constexpr long long kHighestPort = 65535;

std::optional<int> in_range(long long value) {
  if (value < 1 || value > kHighestPort) return std::nullopt;
  return static_cast<int>(value);
}

}  // namespace

std::optional<int> read_port(std::string_view text) {
  text = text::trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Leading zeros keep the value at 0; anything past the range stays past it.
    if (value > kHighestPort) value = kHighestPort + 1;
  }
  return in_range(value);
}

std::optional<int> read_port(const Json& value) {
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    return number > static_cast<std::uint64_t>(kHighestPort) ? std::nullopt
                                                              : in_range(static_cast<long long>(number));
  }
  if (value.is_number_integer()) return in_range(value.get<std::int64_t>());
  if (value.is_string()) return read_port(std::string_view(value.get_ref<const std::string&>()));
  return std::nullopt;
}

bool port_is_absent(const Json& value) {
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_number_integer()) return value.get<std::int64_t>() == 0;
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  return false;
}

}  // namespace vorn::utils
