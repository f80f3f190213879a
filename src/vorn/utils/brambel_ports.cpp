// Utils: the port reader shared by peers, edges and set-configuration documents.
#include "vorn/base/shown.hpp"
#include "vorn/base/text.hpp"
#include "vorn/utils/brambel_ports.hpp"

namespace vorn::utils {

namespace {

// Turns a port given as JSON or text into an integer from 1 to 65535, or into the text a rule will
// carry. Text is reduced to its bare digits by decimal_digits, and both read_port overloads end in
// in_range, so the limits sit in one place. read_opening_port builds on these and also separates
// an absent port from a refused one.
constexpr long long kHighestPort = 65535;

std::optional<int> in_range(long long value) {
  if (value < 1 || value > kHighestPort) return std::nullopt;
  return static_cast<int>(value);
}

// The digits of a decimal text as read_port reads it (blanks and '+' gone),
// or none for any other text.
std::optional<std::string_view> decimal_digits(std::string_view text) {
  // Blanks go before the '+', so " +80 " gives "80" but "+ 80" gives none. The result is a view
  // into the caller's text and must not outlive it.
  text = text::trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return text;
}

// A decimal side of a range without its leading zeros ("0" stays "0").
std::string canonical_side(std::string_view side) {
  std::optional<std::string_view> digits = decimal_digits(side);
  if (!digits) return std::string(side);
  // "010" becomes "10" and "000" becomes "0". The size is not checked, so "070000" becomes
  // "70000".
  std::size_t first = digits->find_first_not_of('0');
  return first == std::string_view::npos ? "0" : std::string(digits->substr(first));
}

}  // namespace

std::optional<int> read_port(std::string_view text) {
  std::optional<std::string_view> digits = decimal_digits(text);
  if (!digits) return std::nullopt;
  long long value = 0;
  for (char c : *digits) {
    value = value * 10 + (c - '0');
    // Leading zeros keep the value at 0; anything past the range stays past it.
    if (value > kHighestPort) value = kHighestPort + 1;
  }
  return in_range(value);
}

std::optional<int> read_port(const Json& value) {
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    // Compared while still unsigned, so the cast only sees values that fit.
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
  // A float lands here, even 0.0, so read_opening_port refuses it.
  return false;
}

OpeningPort read_opening_port(const Json& value) {
  using Kind = OpeningPort::Kind;
  if (port_is_absent(value)) return {Kind::none, ""};
  if (value.is_array() || value.is_object()) return {Kind::refused, ""};
  // 0 to 65535 in canonical decimal: every value iptables takes as one port.
  const auto decimal = [](std::string digits) {
    return digits.size() <= 5 && std::stol(digits) <= kHighestPort ? OpeningPort{Kind::number, std::move(digits)}
                                                                   : OpeningPort{Kind::text, std::move(digits)};
  };
  if (value.is_number_integer()) {
    std::string digits = value.dump();
    return digits.front() == '-' ? OpeningPort{Kind::text, std::move(digits)} : decimal(std::move(digits));
  }
  // true and a fraction go on in their text form ("True", "22.5").
  if (!value.is_string()) return {Kind::text, scalar_text(value)};
  const std::string& text = value.get_ref<const std::string&>();
  // A text with blanks goes on as it is given, for iptables to judge: only
  // the leading zeros of plain digits are the system's to mend.
  if (text.find_first_of(" \t\n\v\f\r") != std::string::npos) return {Kind::text, text};
  if (decimal_digits(text)) return decimal(canonical_side(text));
  std::size_t colon = text.find(':');
  if (colon == std::string::npos) return {Kind::text, text};
  std::string_view whole(text);
  return {Kind::text, canonical_side(whole.substr(0, colon)) + ":" + canonical_side(whole.substr(colon + 1))};
}

}  // namespace vorn::utils
