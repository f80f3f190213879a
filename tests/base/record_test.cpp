/*
 * Checks that records declared with VORN_RECORD are built from JSON, turned back into it, and
 * refuse bad input with the path of the value at fault. Outer holds a vector of Inner, so one
 * record covers required and optional fields, lists and nested records. Text passes through j into
 * Outer::from; dict gives the JSON for the way back, and the failure table reads
 * ValidationError::field.
 */
#include "vorn/base/record.hpp"

#include <gtest/gtest.h>

namespace vorn {
namespace {

struct Inner {
  std::int64_t port = 0;
  std::string kind;
  VORN_RECORD(Inner, port, kind)
};

struct Outer {
  std::string name;
  std::optional<std::string> note;
  std::vector<std::string> values;
  std::optional<std::vector<std::string>> extra;
  std::vector<Inner> inner;
  VORN_RECORD(Outer, name, note, values, extra, inner)
};

Json j(const char* text) { return Json::parse(text); }

TEST(RecordBase, BuildsAndConvertsFromMapping) {
  // Unknown keys such as "junk" are ignored, and numbers are accepted for text: 12 becomes "12"
  // and 5 becomes "5". An optional ends up empty whether its key is null, like note, or absent,
  // like extra.
  Outer o = Outer::from(j(R"({"inner": [{"kind": "k", "port": 7}], "junk": 1, "values": ["a", 5],
                              "name": 12, "note": null})"));
  EXPECT_EQ(o.name, "12");
  EXPECT_FALSE(o.note);
  EXPECT_EQ(o.values, (std::vector<std::string>{"a", "5"}));
  EXPECT_FALSE(o.extra);
  ASSERT_EQ(o.inner.size(), 1u);
  EXPECT_EQ(o.inner[0].port, 7);
  EXPECT_EQ(o.inner[0].kind, "k");
}

TEST(RecordBase, DictListsEveryFieldInOrderWithNulls) {
  Outer o{.name = "n", .values = {"v"}, .inner = {{.port = 1, .kind = "x"}}};
  EXPECT_EQ(o.dict().dump(),
            R"({"name":"n","note":null,"values":["v"],"extra":null,"inner":[{"port":1,"kind":"x"}]})");
  EXPECT_EQ(Outer::from(o.dict()), o);
}

TEST(RecordBase, FailuresNameTheField) {
  struct Case {
    const char* input;
    const char* field;
  };
  // Paths count list elements from 0 and join members with a dot, so a null second value gives
  // values[1]. The conversion is one-way: a number passes as text, but the text "1" is refused for
  // port.
  const Case cases[] = {
      {R"({"values": [], "inner": []})", "name"},                              // missing
      {R"({"name": null, "values": [], "inner": []})", "name"},                // null required
      {R"({"name": ["a"], "values": [], "inner": []})", "name"},               // array for text
      {R"({"name": {}, "values": [], "inner": []})", "name"},                  // object for text
      {R"({"name": "n", "values": "a", "inner": []})", "values"},              // text for list
      {R"({"name": "n", "values": ["a", null], "inner": []})", "values[1]"},   // null element
      {R"({"name": "n", "note": [], "values": [], "inner": []})", "note"},     // optional, wrong type
      {R"({"name": "n", "values": [], "extra": "a", "inner": []})", "extra"},  // optional list
      {R"({"name": "n", "values": [], "inner": [{"port": 1}]})", "inner[0].kind"},
      {R"({"name": "n", "values": [], "inner": [{"port": "1", "kind": "k"}]})", "inner[0].port"},
      {R"({"name": "n", "values": [], "inner": [5]})", "inner[0]"},
  };
  for (const auto& c : cases) {
    try {
      Outer::from(j(c.input));
      ADD_FAILURE() << "accepted " << c.input;
    } catch (const ValidationError& e) {
      EXPECT_EQ(e.field(), c.field) << c.input;
    }
  }
}

}  // namespace
}  // namespace vorn
