#include "vorn/utils/ports.hpp"

#include <gtest/gtest.h>

namespace vorn::utils {
namespace {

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
    if (value.is_string()) {
      EXPECT_EQ(read_port(value.get<std::string>()), c.port) << c.json;
    }
  }
}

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

}  // namespace
}  // namespace vorn::utils
