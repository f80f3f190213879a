#include "vorn/utils/brambel_ports.hpp"

#include <gtest/gtest.h>

namespace vorn::utils {
namespace {

// The size of the value decides, not the number of digits: a long run of zeros before 80 still
// gives 80, while 99999999999999999999 must give nothing instead of wrapping.
TEST(ReadPort, ReadsIntegersAndDecimalTextsInRange) {
  const struct {
    const char* json;
    std::optional<int> port;
  } cases[] = {
      {"80", 80},          {"1", 1},           {"65535", 65535},     {"0", std::nullopt},
      {"65536", std::nullopt}, {"-22", std::nullopt}, {"18446744073709551615", std::nullopt},
      {"22.5", std::nullopt}, {"22.0", std::nullopt}, {"true", std::nullopt}, {"false", std::nullopt},
      {"null", std::nullopt}, {"{}", std::nullopt}, {"[80]", std::nullopt},
      {R"("80")", 80},     {R"("010")", 10},   {R"(" +22 ")", 22},   {R"("\t443\n")", 443},
      {R"("0000000000000000000080")", 80},     {R"("65535")", 65535},
      {R"("0")", std::nullopt}, {R"("65536")", std::nullopt}, {R"("99999999999999999999")", std::nullopt},
      {R"("")", std::nullopt}, {R"("  ")", std::nullopt}, {R"("+")", std::nullopt},
      {R"("-22")", std::nullopt}, {R"("+ 22")", std::nullopt}, {R"("++22")", std::nullopt},
      {R"("22 80")", std::nullopt}, {R"("0x50")", std::nullopt}, {R"("abc")", std::nullopt},
      {R"("22.5")", std::nullopt}, {R"("1_000")", std::nullopt}, {R"("٣")", std::nullopt},
  };
  for (const auto& c : cases) {
    Json value = Json::parse(c.json);
    EXPECT_EQ(read_port(value), c.port) << c.json;
    // A text row also goes through the overload that takes a plain string, and both must agree.
    // "010" gives 10, so a leading zero does not mean octal.
    if (value.is_string()) {
      EXPECT_EQ(read_port(value.get<std::string>()), c.port) << c.json;
    }
  }
}

// Absent is narrower than invalid: the number 0 is absent, but the text "0" and the floating-point
// 0.0 are values that were given and are wrong.
TEST(PortIsAbsent, OnlyNullFalseZeroAndTheEmptyText) {
  const struct {
    const char* json;
    bool absent;
  } cases[] = {
      {"null", true}, {"false", true}, {"0", true}, {R"("")", true},
      {R"("0")", false}, {"true", false}, {"22", false}, {R"("22")", false}, {"0.0", false},
      {"[]", false}, {"{}", false}, {R"(" ")", false},
  };
  for (const auto& c : cases) EXPECT_EQ(port_is_absent(Json::parse(c.json)), c.absent) << c.json;
}

TEST(ReadOpeningPort, PortsInCanonicalDecimalOtherScalarsInTheirTextFormContainersRefused) {
  using Kind = OpeningPort::Kind;
  const struct {
    const char* json;
    Kind kind;
    const char* text;
  } cases[] = {
      // no port match
      {"null", Kind::none, ""}, {"false", Kind::none, ""}, {"0", Kind::none, ""}, {R"("")", Kind::none, ""},
      // a port iptables takes, 0 to 65535, in canonical decimal
      {"22", Kind::number, "22"}, {"65535", Kind::number, "65535"}, {R"("22")", Kind::number, "22"},
      {R"("010")", Kind::number, "10"}, {R"("+0443")", Kind::number, "443"},
      {R"("0000000000000000000080")", Kind::number, "80"}, {R"("0")", Kind::number, "0"},
      {R"("000")", Kind::number, "0"}, {R"("65535")", Kind::number, "65535"},
      // a decimal number past 65535 or below 0, for iptables to refuse
      {R"("65536")", Kind::text, "65536"}, {R"("0099999999999999999999")", Kind::text, "99999999999999999999"},
      {"65536", Kind::text, "65536"}, {"-1", Kind::text, "-1"},
      {"18446744073709551615", Kind::text, "18446744073709551615"},
      // true and fractions in their text form
      {"true", Kind::text, "True"}, {"22.5", Kind::text, "22.5"}, {"22.0", Kind::text, "22.0"},
      {"0.0", Kind::text, "0.0"}, {"1e20", Kind::text, "1e+20"},
      // containers
      {"{}", Kind::refused, ""}, {"[]", Kind::refused, ""}, {"[80]", Kind::refused, ""},
      {R"({"port": 22})", Kind::refused, ""},
      // any other text goes on; decimal sides of a range lose their leading zeros
      {R"("ssh")", Kind::text, "ssh"}, {R"("8000:8100")", Kind::text, "8000:8100"},
      {R"("010:020")", Kind::text, "10:20"}, {R"("+010:0")", Kind::text, "10:0"},
      {R"("000:00")", Kind::text, "0:0"}, {R"(":0100")", Kind::text, ":100"}, {R"("0100:")", Kind::text, "100:"},
      {R"(":")", Kind::text, ":"}, {R"("ssh:080")", Kind::text, "ssh:80"}, {R"("010:020:030")", Kind::text, "10:020:030"},
      {R"("070000:1")", Kind::text, "70000:1"}, {R"("0x50")", Kind::text, "0x50"}, {R"("22-23")", Kind::text, "22-23"},
      // a text with blanks, as it is given
      {R"(" 22 ")", Kind::text, " 22 "}, {R"(" +0443 ")", Kind::text, " +0443 "}, {R"("22\t")", Kind::text, "22\t"},
      {R"(" 010 :0")", Kind::text, " 010 :0"},
      {R"("22 80")", Kind::text, "22 80"}, {R"("-1")", Kind::text, "-1"}, {R"("--flush")", Kind::text, "--flush"},
      {R"("!")", Kind::text, "!"},
  };
  for (const auto& c : cases) {
    const OpeningPort port = read_opening_port(Json::parse(c.json));
    EXPECT_EQ(port.kind, c.kind) << c.json;
    EXPECT_EQ(port.text, c.text) << c.json;
  }
}

}  // namespace
}  // namespace vorn::utils
