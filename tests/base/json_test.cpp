/*
 * Pins the JSON reader and writers to exact bytes, messages and positions. Documents go through
 * parse_json and come back through dump_indented or dump_one_line, so lost key order or a 443.0
 * turned into 443 shows up as different text. The one-line writer is also compared with
 * reference_one_line over a broad set of values. Reader tests separate JsonError, for syntax,
 * range and depth, from DecodeError, for malformed UTF-8. The last test drives KeptDocument
 * through a sequence whose steps depend on what earlier ones left behind, so their order matters.
 */
#include "vorn/base/json.hpp"

#include <gtest/gtest.h>

#include "vorn/base/errors.hpp"
#include "vorn/base/files.hpp"
#include "support/reference_one_line.hpp"

#include <unistd.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace vorn {
namespace {

// Packs the layout's edge cases together: a two-byte and a four-byte UTF-8 character, empty
// containers at several depths, an integer beside an equal float, and keys out of alphabetical
// order.
const char* kDocument = R"({"list": [{"name": "Pça 𝄞", "type": "hash:net", "values": [], "ssh": [{"dstport": 443, "target": "ACCEPT", "protocol": "tcp"}, {"dstport": 443.0}]}], "z": {}, "a": {"b": [[], {}]}})";

// Output is pure ASCII, so U+1D11E, beyond the 16-bit range, must appear as the surrogate pair
// d834 dd1e. Empty containers stay closed on one line instead of being broken open.
TEST(JsonWriters, IndentedLayoutIsByteExact) {
  Json doc = parse_json(kDocument, "doc");
  EXPECT_EQ(dump_indented(doc, 2),
            "{\n"
            "  \"list\": [\n"
            "    {\n"
            "      \"name\": \"P\\u00e7a \\ud834\\udd1e\",\n"
            "      \"type\": \"hash:net\",\n"
            "      \"values\": [],\n"
            "      \"ssh\": [\n"
            "        {\n"
            "          \"dstport\": 443,\n"
            "          \"target\": \"ACCEPT\",\n"
            "          \"protocol\": \"tcp\"\n"
            "        },\n"
            "        {\n"
            "          \"dstport\": 443.0\n"
            "        }\n"
            "      ]\n"
            "    }\n"
            "  ],\n"
            "  \"z\": {},\n"
            "  \"a\": {\n"
            "    \"b\": [\n"
            "      [],\n"
            "      {}\n"
            "    ]\n"
            "  }\n"
            "}");
}

TEST(JsonWriters, IndentOfFour) {
  Json doc = parse_json(R"({"k": [1, {}], "e": []})", "doc");
  EXPECT_EQ(dump_indented(doc, 4), "{\n    \"k\": [\n        1,\n        {}\n    ],\n    \"e\": []\n}");
}

TEST(JsonWriters, OneLineLayoutIsByteExact) {
  Json doc = parse_json(kDocument, "doc");
  EXPECT_EQ(dump_one_line(doc),
            R"({"list": [{"name": "P\u00e7a \ud834\udd1e", "type": "hash:net", "values": [], "ssh": )"
            R"([{"dstport": 443, "target": "ACCEPT", "protocol": "tcp"}, {"dstport": 443.0}]}], )"
            R"("z": {}, "a": {"b": [[], {}]}})");
  EXPECT_EQ(dump_one_line(Json::array()), "[]");
  EXPECT_EQ(dump_one_line(Json("a\"b\n")), R"("a\"b\n")");
}

using test::reference_one_line;

TEST(JsonWriters, OneLineLayoutIsTheLibrarysOwnOverAwkwardValues) {
  std::string every_ascii;
  for (int c = 0; c < 0x80; ++c) every_ascii += static_cast<char>(c);
  // Strings here include malformed UTF-8, which both writers must treat alike. The NUL is built
  // with a count because a plain literal would end at it, and one literal is split so that the hex
  // escape does not swallow the following "a".
  std::vector<Json> values = {
      nullptr, true, false, 0, -0, 1, -1, 42u,
      std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
      std::numeric_limits<std::uint64_t>::max(), 0.0, -0.0, 1.0, 443.0, 1.5, 1e308, 1e-300, 0.1,
      std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
      "", "plain text", "10.0.0.1/24", "a/b", "~", " ", "\x7f", "a\"b", "a\\b", "\n\r\t\b\f", std::string(1, '\0'),
      "\x01\x1f", "P\xc3\xa7" "a", "\xe2\x82\xac", "\xf0\x9d\x84\x9e", "\xef\xbf\xbf", "\xff", "a\xc3", "\xc0\xaf",
      "\xed\xa0\x80", every_ascii, Json::array(), Json::object(), Json::binary({1, 2}),
  };
  // Puts each ASCII character between ordinary ones, so an escape in the middle of a text is
  // covered as well as one standing alone.
  for (int c = 0; c < 0x80; ++c) values.push_back(std::string("k") + static_cast<char>(c) + "v");
  Json all_keys = Json::object();
  Json nested = Json::array();
  for (const Json& v : values) {
    // Strings are used as keys too, since keys need the same escaping as values.
    if (v.is_string()) all_keys[v.get<std::string>()] = v;
    nested.push_back(Json::array({v, Json::object({{"k", v}})}));
  }
  // Added only after the loop: growing the vector while iterating over it would invalidate the
  // loop's reference.
  values.push_back(all_keys);
  values.push_back(nested);
  values.push_back(parse_json(kDocument, "doc"));
  for (const Json& v : values) {
    SCOPED_TRACE(reference_one_line(v));
    EXPECT_EQ(dump_one_line(v), reference_one_line(v));
  }
}

TEST(JsonReader, KeepsKeyOrder) {
  Json doc = parse_json(R"({"z": 1, "a": 2, "m": 3})", "doc");
  std::string keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys += it.key();
  // A container that sorted its keys would give "amz".
  EXPECT_EQ(keys, "zam");
}

TEST(JsonReader, SyntaxErrorNamesLineAndColumnWithoutQuotingText) {
  try {
    parse_json("{\n  \"token\": \"SECRETVALUE\",\n  oops\n}", "/etc/x.json");
    FAIL() << "no error";
  } catch (const JsonError& e) {
    EXPECT_EQ(e.source(), "/etc/x.json");
    // Positions count from 1: two spaces precede the bad word on the third line.
    EXPECT_EQ(e.line(), 3u);
    EXPECT_EQ(e.column(), 3u);
    std::string what = e.what();
    EXPECT_NE(what.find("/etc/x.json"), std::string::npos);
    EXPECT_EQ(what.find("SECRET"), std::string::npos);
    EXPECT_EQ(what.find("oops"), std::string::npos);
  }
}

TEST(JsonReader, ANumberTooLargeForTheLibraryIsAJsonErrorAtItsStart) {
  // The library's own failure quotes the digits; ours names the place only.
  struct Case {
    std::string text, message;
  } cases[] = {
      {"[1e400]", "Invalid JSON in doc: line 1 column 2: number out of range"},
      {"{\"dstport\":\n  -1.5e999, \"token\": \"SECRET\"}", "Invalid JSON in doc: line 2 column 3: number out of range"},
      {"[1" + std::string(400, '7') + "]", "Invalid JSON in doc: line 1 column 2: number out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parse_json(c.text, "doc");
      ADD_FAILURE() << "parsed";
    } catch (const JsonError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Large is not the same as out of range: 18446744073709551616 is one more than the largest
  // unsigned 64-bit integer, so it is read as a double and loses its exact digits.
  EXPECT_EQ(dump_one_line(parse_json("[1e308, 18446744073709551616]", "doc")), "[1e+308, 1.8446744073709552e+19]");
}

TEST(JsonReader, EmptyTextIsJsonErrorAndBadUtf8IsDecodeError) {
  EXPECT_THROW(parse_json("", "f"), JsonError);
  EXPECT_THROW(parse_json("{\"a\": \"\xff\"}", "f"), DecodeError);
  EXPECT_THROW(parse_json("\"\xed\xa0\x80\"", "f"), DecodeError);  // encoded surrogate
  EXPECT_THROW(parse_json("\"\xc0\xaf\"", "f"), DecodeError);      // overlong
  // A valid four-byte sequence must still pass, so the checks above cannot be met by refusing all
  // high bytes.
  EXPECT_NO_THROW(parse_json("\"\xf0\x9d\x84\x9e\"", "f"));
}

TEST(JsonNesting, DeeperThanTheLimitIsAJsonErrorWithItsPosition) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  } cases[] = {
      {"100,000 arrays", std::string(100000, '[') + std::string(100000, ']'),
       "Invalid JSON in doc: line 1 column 257: nested deeper than 256 levels"},
      {"objects and arrays", "{\"a\":\n" + [] {
         std::string t;
         // Each repeat is 7 characters and opens two levels. With the outer object as level 1,
         // repeat 128 reaches level 257 at its bracket, column 128 * 7 = 896.
         for (int i = 0; i < 100000; ++i) t += "{\"k\": [";
         return t;
       }(), "Invalid JSON in doc: line 2 column 896: nested deeper than 256 levels"},
      {"unclosed and deep", std::string(300, '{'), "Invalid JSON in doc: line 1 column 257: nested deeper than 256 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parse_json(c.text, "doc");
      ADD_FAILURE() << "parsed";
    } catch (const JsonError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(JsonNesting, UpToTheLimitParsesAndBracketsInTextsDoNotCount) {
  const std::string deepest = std::string(256, '[') + std::string(256, ']');
  EXPECT_EQ(dump_one_line(parse_json(deepest, "doc")), deepest);
  // The escaped quote must not end the string for the depth count. The decoded value has 1000
  // brackets, one quote and three braces, hence 1004.
  const Json text = parse_json("{\"k\": \"" + std::string(1000, '[') + "\\\"{{{\"}", "doc");
  EXPECT_EQ(text["k"].get<std::string>().size(), 1004u);
}

TEST(JsonNesting, ReadingADeepFileIsRefused) {
  // A writable array, because mkstemp fills in the final characters of the name in place.
  char tmpl[] = "/tmp/vorn-json-XXXXXX";
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  replace_file(tmpl, "{\"unused\": " + std::string(100000, '[') + std::string(100000, ']') + "}");
  EXPECT_THROW(read_json_file(tmpl), JsonError);
  ::unlink(tmpl);
}

// The kept tree is handed out once, and only for the path and the bytes that
// were written there; while documents are not kept, nothing is kept or given.
TEST(KeptDocument, IsTakenOnceForThePathAndBytesWritten) {
  const std::string path = "/lists/written.json";
  KeptDocument kept;
  EXPECT_FALSE(kept.take_with_numbers_as_given(path, "[1]"));
  // The kept tree differs from the text on purpose, to show where an answer
  // comes from.
  kept.keep(path, "[1]", Json::array({2}));
  EXPECT_FALSE(kept.take_with_numbers_as_given("/lists/other.json", "[1]"));
  // Kept afresh so that the next check fails on the bytes alone, whatever the take with the wrong
  // path left.
  kept.keep(path, "[1]", Json::array({2}));
  EXPECT_FALSE(kept.take_with_numbers_as_given(path, "[1] "));
  // The mismatch just before has dropped the tree, so even the right bytes now get nothing.
  EXPECT_FALSE(kept.take_with_numbers_as_given(path, "[1]"));  // the bytes changed in between
  kept.keep(path, "[1]", Json::array({2}));
  // A later keep replaces the earlier one; there is a single slot, not one per text.
  kept.keep(path, "[3]", Json::array({4}));
  EXPECT_FALSE(kept.take_with_numbers_as_given(path, "[1]"));
  kept.keep(path, "[3]", Json::array({4}));
  // Getting 4 where the text says 3 proves that the answer is the kept tree and not a fresh parse.
  EXPECT_EQ(kept.take_with_numbers_as_given(path, "[3]"), Json::array({4}));
  EXPECT_FALSE(kept.take_with_numbers_as_given(path, "[3]"));

  kept.keep(path, "[1]", Json::array({2}));
  KeptDocument::set_used(false);
  EXPECT_FALSE(kept.take_with_numbers_as_given(path, "[1]"));
  // Kept while switched off, so switching on again must not bring this tree or the previous one
  // back.
  kept.keep(path, "[1]", Json::array({2}));
  // The switch belongs to the class, not to this object, so turning it on again also restores it
  // for tests that run later in the process.
  KeptDocument::set_used(true);
  EXPECT_FALSE(kept.take_with_numbers_as_given(path, "[1]"));
}

}  // namespace
}  // namespace vorn
