// The list scanner against the full parse: over awkward and broken texts,
// every answer and every error must be the one that parse_json and a walk
// over the parsed records give.
#include "vorn/base/json_scan.hpp"

#include <gtest/gtest.h>

#include <random>
#include <typeinfo>

#include "vorn/base/errors.hpp"

namespace vorn {
namespace {

using namespace std::string_literals;

using Absent = ListScan::Absent;
using Stop = ListScan::Stop;

// The keys that the scans are asked to index. Generated records also hold other keys, which the
// scanner has to pass over.
const std::vector<std::string> kKeys = {"host", "name", "id"};

// The walks the callers make over a parsed list today.
Stop reference_find_first(const Json& list, const std::string& key, const Json& wanted, Absent absent) {
  // The first record that decides ends the walk. For [1, {"host": "x"}] and the wanted host "x"
  // the answer is not_object at 0, although record 1 would match.
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Json& record = list[i];
    if (!record.is_object()) return {Stop::Kind::not_object, i};
    auto it = record.find(key);
    if (it == record.end()) {
      if (absent == Absent::stops) return {Stop::Kind::missing, i};
      // A record without the key counts as holding null, so it matches only when null is wanted;
      // with any other wanted value the walk goes on.
      if (absent == Absent::as_null && wanted.is_null()) return {Stop::Kind::match, i};
      continue;
    }
    // Json equality compares numbers by value across integer and floating forms, so a wanted 1
    // also matches a stored 1.0 or 1e0.
    if (*it == wanted) return {Stop::Kind::match, i};
  }
  // The default Stop stands for no match. Its kind and index are both compared with the scanner's,
  // so the scanner must return the same defaults.
  return {};
}

// The values a test may look for: those the records hold and a few others.
std::vector<Json> wanted_values(const Json& list) {
  // One or more values of each JSON kind, so that comparisons across kinds are tried too: 1 and
  // 1.0 are equal, while true and 1 are not.
  std::vector<Json> wanted = {nullptr, "", "a", "10.0.0.1", 1, 1.0, 0, true, Json::array(), Json::object()};
  if (!list.is_array()) return wanted;
  for (const Json& record : list) {
    if (!record.is_object()) {
      // An element that is not an object is itself looked for, to show that it is not taken for a
      // record's value.
      wanted.push_back(record);
      continue;
    }
    for (const std::string& key : kKeys) {
      auto it = record.find(key);
      if (it != record.end()) wanted.push_back(*it);
    }
  }
  return wanted;
}

// Joins the exception's type and message, so two failures compare equal only when both agree. An
// empty result means that the step did not throw.
std::string failure_of(const std::function<void()>& step) {
  try {
    step();
  } catch (const std::exception& e) {
    return std::string(typeid(e).name()) + ": " + e.what();
  }
  return "";
}

// Compares everything a ListScan answers with the full parse of `text`.
void expect_same_as_full_parse(const std::string& text) {
  SCOPED_TRACE(::testing::PrintToString(text));
  Json tree;
  // Both sides get the same source name because it is part of the error message.
  const std::string parse_failure = failure_of([&] { tree = parse_json(text, "/lists/peers.json"); });
  std::optional<ListScan> scan;
  const std::string scan_failure = failure_of([&] { scan.emplace(text, "/lists/peers.json", kKeys); });
  // The ASSERT forms return from this function only; a caller that loops over texts goes on unless
  // it checks for failures itself.
  ASSERT_EQ(scan_failure, parse_failure);
  // Both sides refused the text in the same way, so there is no scan to question.
  if (!parse_failure.empty()) return;

  ASSERT_EQ(scan->is_array(), tree.is_array());
  // A top level that is not an array must report size 0, even for an object with members. The
  // sizes must agree before the loops below use them as index bounds.
  ASSERT_EQ(scan->size(), tree.is_array() ? tree.size() : 0u);
  EXPECT_EQ(scan->document(), tree);
  if (!tree.is_array()) return;
  bool all_objects = true;
  const std::vector<Json> wanted = wanted_values(tree);
  for (std::size_t i = 0; i < tree.size(); ++i) {
    const Json& record = tree[i];
    SCOPED_TRACE("record " + std::to_string(i));
    ASSERT_EQ(scan->is_object(i), record.is_object());
    all_objects = all_objects && record.is_object();
    EXPECT_EQ(scan->record(i), record);
    for (const std::string& key : kKeys) {
      SCOPED_TRACE(key);
      // Guards the calls of at() below, which would throw for a missing key or a record that is
      // not an object.
      const bool held = record.is_object() && record.contains(key);
      EXPECT_EQ(scan->has(i, key), held);
      const std::optional<Json> value = scan->value(i, key);
      EXPECT_EQ(value.has_value(), held);
      if (held && value) {
        EXPECT_EQ(*value, record.at(key));
      }
      // text() answers only for strings: a key holding null or a number is present for has() but
      // gives no text.
      const std::optional<std::string> text_value = scan->text(i, key);
      EXPECT_EQ(text_value.has_value(), held && record.at(key).is_string());
      if (held && text_value && record.at(key).is_string()) {
        EXPECT_EQ(*text_value, record.at(key).get<std::string>());
      }
      for (const Json& w : wanted) {
        const bool equal = held && record.at(key) == w;
        // By default a missing key equals nothing, not even null. Under as_null it equals null,
        // but only in an object: for {"name": "y"}, "host" and null, the first call is false and
        // the second true; for the element 1 both are false.
        EXPECT_EQ(scan->equals(i, key, w), equal) << w.dump();
        EXPECT_EQ(scan->equals(i, key, w, Absent::as_null),
                  equal || (record.is_object() && !held && w.is_null())) << w.dump();
      }
    }
  }
  // Also covers the empty list, where the expected answer is true.
  EXPECT_EQ(scan->all_objects(), all_objects);
  for (const std::string& key : kKeys) {
    for (const Json& w : wanted) {
      for (Absent absent : {Absent::stops, Absent::skipped, Absent::as_null}) {
        const Stop want = reference_find_first(tree, key, w, absent);
        const Stop got = scan->find_first(key, w, absent);
        // The enum is compared as int so that a mismatch prints readable numbers.
        EXPECT_EQ(static_cast<int>(got.kind), static_cast<int>(want.kind)) << key << " " << w.dump();
        EXPECT_EQ(got.index, want.index) << key << " " << w.dump();
      }
    }
  }
}

// The flag is false for three outcomes: a malformed text, a top level that is not an array, and a
// valid text that the scanner hands to the full parse. The nesting cases mark one such limit: 255
// levels are scanned, 256 are not. For numbers, 1e307 is scanned and 1e308 is handed over. A
// change of these limits shows up here even when the answers stay equal.
TEST(ListScan, AnswersAndErrorsEqualTheFullParseOverAwkwardTexts) {
  struct Case {
    std::string text;
    bool scanned;  // the scanner decides itself (no full parse)
  } cases[] = {
      // Plain lists, whitespace, empty ones.
      {R"([{"host": "10.0.0.1", "name": "a"}, {"host": null, "name": "b"}])", true},
      {" \t\r\n[ \n{ \"host\" :\"x\" , \"name\"\t:\r\"y\" } \n] \n", true},
      {"[]", true},
      {" [ ] ", true},
      {"[{}]", true},
      {"[{}, {}, {\"host\": \"h\"}]", true},
      // Escapes: the decoded text is compared, in values and in keys.
      {R"([{"host": "10.0.0.1\/24"}, {"host": "a\"b\\c\b\f\n\r\t"}])", true},
      {R"([{"h\u006fst": "\u0031\u0030.0.0.1"}, {"\u0068ost": "x", "host": "y"}])", true},
      {R"([{"host": "\u00e9t\u00C9"}, {"host": "\ud834\udd1e"}, {"host": "\uD83D\uDE00"}])", true},
      {R"([{"host": "\u0000"}, {"host": "a\u0000b", "name": "\u001f"}])", true},
      {"[{\"host\": \"P\xc3\xa7" "a \xf0\x9d\x84\x9e\"}, {\"host\": \"P\\u00e7a \\ud834\\udd1e\"}]", true},
      {"[{\"n\xc3\xa3me\": 1, \"name\": \"\xe2\x82\xac\"}]", true},
      {"[{\"host\": \"\x7f\"}]", true},
      // Repeated keys: the last one holds, as in the parsed tree.
      {R"([{"host": "a", "host": "b"}, {"host": "b", "name": 1, "host": null}])", true},
      {R"([{"host": "a", "h\u006fst": "c"}, {"name": {"host": "inner"}}])", true},
      // Numbers in every form, also where a text is looked for.
      {R"([{"host": 1}, {"host": -0}, {"host": 0}, {"host": 1.0}, {"host": 1e0}, {"host": 10E-1}])", true},
      {R"([{"id": 1e3, "host": -1.5e+2}, {"id": 1000, "host": 18446744073709551615}])", true},
      {R"([{"id": 18446744073709551616}, {"id": -9223372036854775809}, {"id": 1e307}, {"id": 1e-400}])", true},
      {R"([{"id": 1e308}])", false},  // fits, decided by the full parse
      {"[{\"id\": 1" + std::string(300, '0') + "}]", true},
      {"[{\"id\": 0." + std::string(400, '0') + "1e308}]", true},
      {R"([{"id": 1e400}])", false},
      {R"([{"id": -1.5e999, "host": "x"}])", false},
      {"[{\"id\": 1" + std::string(400, '7') + "}]", false},
      {R"([{"id": 17976931348623157e292}])", false},  // fits, decided by the full parse
      {R"([{"id": 1.8e308}])", false},
      // Truth values, nesting, elements that are not objects.
      {R"([{"host": true, "name": false, "id": [1, {"host": "deep"}, []]}])", true},
      {R"([1, "host", null, [], {"host": "x"}, true])", true},
      {R"(["x", {"name": "y"}])", true},
      {R"([{"host": {"a": [{"b": null}]}, "name": []}])", true},
      {"[" + std::string(254, '[') + std::string(254, ']') + "]", true},
      {"[{\"host\": " + std::string(254, '[') + std::string(254, ']') + "}]", false},
      {std::string(256, '[') + std::string(256, ']'), false},
      {std::string(257, '[') + std::string(257, ']'), false},
      // A top level that is not an array.
      {R"({"host": "x"})", false},
      {R"("text")", false},
      {"null", false},
      {"1", false},
      {"\xef\xbb\xbf[{\"host\": \"x\"}]", false},
      // Malformed texts.
      {"", false},
      {" ", false},
      {"[", false},
      {"[{", false},
      {"[{\"host\"", false},
      {"[{\"host\":", false},
      {"[{\"host\": \"x\"", false},
      {"[{\"host\": \"x\"}", false},
      {"[{\"host\": \"x\"},]", false},
      {"[,]", false},
      {"[{\"host\": \"x\",}]", false},
      {"[{\"host\" \"x\"}]", false},
      {"[{host: \"x\"}]", false},
      {"[{'host': 'x'}]", false},
      {"[{\"host\": \"x\"}] x", false},
      {"[{\"host\": \"x\"}][]", false},
      {"[{\"host\": \"x\"}]\f", false},
      {"[{\"host\": \"x\"}]\0"s, false},
      {"[{\"host\": \"a\nb\"}]", false},
      {"[{\"host\": \"a\tb\"}]", false},
      {"[{\"host\": \"\\x\"}]", false},
      {"[{\"host\": \"\\u12\"}]", false},
      {"[{\"host\": \"\\u12G4\"}]", false},
      {"[{\"host\": \"\\ud800\"}]", false},
      {"[{\"host\": \"\\ud800\\u0041\"}]", false},
      {"[{\"host\": \"\\udc00\"}]", false},
      {"[{\"host\": \"\\ud800\\ud800\"}]", false},
      {"[{\"id\": 01}]", false},
      {"[{\"id\": 1.}]", false},
      {"[{\"id\": .5}]", false},
      {"[{\"id\": +1}]", false},
      {"[{\"id\": -}]", false},
      {"[{\"id\": 1e}]", false},
      {"[{\"id\": 1e+}]", false},
      {"[{\"id\": 1.5.3}]", false},
      {"[{\"id\": 0x10}]", false},
      {"[{\"id\": NaN}]", false},
      {"[{\"id\": Infinity}]", false},
      {"[{\"id\": tru}]", false},
      {"[{\"id\": truex}]", false},
      {"[{\"id\": nul}]", false},
      {"[{\"id\": /* */ 1}]", false},
      // Bytes that are not UTF-8: DecodeError, as from the full parse.
      {"[{\"host\": \"\xff\"}]", false},
      {"[{\"host\": \"\xc3\"}]", false},
      {"[{\"host\": \"\xc0\xaf\"}]", false},
      {"[{\"host\": \"\xed\xa0\x80\"}]", false},
      {"[{\"host\": \"\xf4\x90\x80\x80\"}]", false},
      {"[{\"host\": \"x\"}, \xc3\xa9]", false},
      {"[{\"host\": \"x\"}] \xff", false},
  };
  for (const Case& c : cases) {
    expect_same_as_full_parse(c.text);
    std::optional<ListScan> scan;
    // A throw leaves the optional empty, which counts as not scanned. The error itself has already
    // been compared above.
    try {
      scan.emplace(c.text, "f", kKeys);
    } catch (const std::exception&) {
    }
    EXPECT_EQ(scan && scan->scanned(), c.scanned) << ::testing::PrintToString(c.text);
  }
}

TEST(ListScan, ThrowsWhatTheFullParseThrows) {
  struct Case {
    std::string text, message;
  } cases[] = {
      {"[{\"host\": \"x\"},\n {\"host\": 1e400}]", "Invalid JSON in /p.json: line 2 column 11: number out of range"},
      {"[{\"host\": \"x\"},\n {\"host\" \"y\"}]", "Invalid JSON in /p.json: line 2 column 12"},
      {"[{\"host\": \"x\"}", "Invalid JSON in /p.json: line 1 column 15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      ListScan scan(c.text, "/p.json", {"host"});
      // Reached only when the constructor did not throw. An exception of another type is not
      // caught here and fails the test as well.
      ADD_FAILURE() << "scanned";
    } catch (const JsonError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Bytes that are not UTF-8 raise DecodeError, a different type from the JsonError of malformed
  // JSON.
  EXPECT_THROW(ListScan("[{\"host\": \"\xff\"}]", "/p.json", {"host"}), DecodeError);
}

TEST(ListScan, AKeyNotAskedForIsRefused) {
  ListScan scan("[{\"host\": \"x\", \"port\": 1}]", "f", {"host"});
  // The key is in the record but was not given to the constructor, so the scan throws rather than
  // answer false. The index 1 below is the first one past a list of one record.
  EXPECT_THROW(scan.has(0, "port"), std::invalid_argument);
  EXPECT_THROW(scan.is_object(1), std::out_of_range);
}

// A memo answers from its kept scan only for the same source, bytes and
// keys; any other read is scanned afresh, with its own answers.
TEST(ScanMemo, AKeptScanAnswersOnlyForTheSameSourceBytesAndKeys) {
  const std::string source = "/lists/kept.json";
  const std::string before = R"([{"host": "10.0.0.1", "name": "a"}, {"host": "10.0.0.2"}])";
  // Same length as the text before it, so a memo that compared only sizes would wrongly give the
  // kept scan.
  const std::string after = R"([{"host": "10.0.0.1", "name": "b"}, {"host": "10.0.0.3"}])";
  ScanMemo memo;
  // This copy lives to the end of the test and holds on to its text. A later scan's bytes
  // therefore cannot land at the same address by chance, which the address comparisons below rely
  // on.
  const ListScan first = memo.scan(before, source, {"host"});
  EXPECT_TRUE(first.equals(1, "host", "10.0.0.2"));
  const ListScan again = memo.scan(before, source, {"host"});
  EXPECT_EQ(&again.bytes(), &first.bytes());  // the kept scan answered
  EXPECT_TRUE(again.equals(1, "host", "10.0.0.2"));
  EXPECT_EQ(again.record(0), Json::parse(before)[0]);

  const ListScan changed = memo.scan(after, source, {"host"});
  EXPECT_NE(&changed.bytes(), &first.bytes());
  EXPECT_FALSE(changed.equals(1, "host", "10.0.0.2"));
  EXPECT_TRUE(changed.equals(1, "host", "10.0.0.3"));
  // Only the keys differ from the read before, in number and in order.
  const ListScan other_keys = memo.scan(after, source, {"name", "host"});
  EXPECT_NE(&other_keys.bytes(), &changed.bytes());
  EXPECT_TRUE(other_keys.equals(0, "name", "b"));
  EXPECT_FALSE(other_keys.has(1, "name"));
  // Bytes and keys are unchanged here; the source alone must be enough to call for a new scan.
  const ListScan other_source = memo.scan(after, "/lists/other.json", {"name", "host"});
  EXPECT_NE(&other_source.bytes(), &other_keys.bytes());
  // A read that the full parse answers is not kept, and a scan it follows
  // is not taken for it.
  EXPECT_EQ(memo.scan("\xEF\xBB\xBF[1]", source, {"host"}).scanned(), false);
  EXPECT_EQ(memo.scan("[1]", source, {"host"}).size(), 1u);

  // While every read takes the full parse, the memo keeps and gives nothing.
  const ListScan kept = memo.scan(before, source, {"host"});
  // This switch is static and holds for later scans in the process, so it has to be set back below
  // or the tests that follow would run without the scanner.
  ListScan::set_full_parse_only(true);
  const ListScan parsed = memo.scan(before, source, {"host"});
  EXPECT_FALSE(parsed.scanned());
  EXPECT_TRUE(parsed.equals(1, "host", "10.0.0.2"));
  ListScan::set_full_parse_only(false);
  // The same address as before the switch: the reads in between neither replaced nor dropped the
  // kept scan.
  EXPECT_EQ(&memo.scan(before, source, {"host"}).bytes(), &kept.bytes());
}

// Small documents built from awkward pieces, some of them then cut short or
// with one byte changed: the same answers and errors as the full parse.
class DocumentMaker {
 public:
  // A fixed seed gives the same documents on each run of one build. Another standard library or
  // compiler may give others, because the distribution's algorithm and the order in which operands
  // of + are evaluated are not fixed by the language.
  explicit DocumentMaker(std::uint32_t seed) : random_(seed) {}

  std::string document() {
    std::string text = space() + "[" + space();
    const int records = pick(6);
    for (int r = 0; r < records; ++r) {
      if (r) text += "," + space();
      // About one element in eight is a free value, mostly a scalar, so that lists with elements
      // other than objects turn up regularly.
      text += pick(8) == 0 ? value(2) : record();
      text += space();
    }
    text += "]" + space();
    // Three cases in four alter the text. Even an unaltered one may be refused, since the scalars
    // include a lone surrogate and an out-of-range number.
    switch (pick(4)) {
      case 0:
        // The cut may fall anywhere from 0 to the full length, so an empty text and an uncut one
        // are both possible.
        text = text.substr(0, pick(static_cast<int>(text.size()) + 1));
        break;
      case 1:
        if (!text.empty()) text[pick(static_cast<int>(text.size()))] = byte();
        break;
      case 2:
        // The added 1 lets the byte also land after the last character.
        text.insert(static_cast<std::size_t>(pick(static_cast<int>(text.size()) + 1)), 1, byte());
        break;
      default:
        break;
    }
    return text;
  }

 private:
  // Gives 0 to n - 1. n must be at least 1, since the distribution needs a range that is not
  // reversed.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

  template <std::size_t N>
  std::string one_of(const char* const (&items)[N]) {
    return items[pick(static_cast<int>(N))];
  }

  std::string space() {
    // Repeated entries act as weights: three of the seven are empty, so most of the whitespace
    // kinds stay rarer than none at all.
    static const char* const spaces[] = {"", "", "", " ", "\n", "\t", "\r\n  "};
    return one_of(spaces);
  }

  char byte() {
    // Structural characters shift where values begin and end, and the bytes from \x80 upwards
    // mostly break the UTF-8.
    static const char bytes[] = {'"', '\\', ',', ':', ']', '}', '[', '{', 'u', '0', 'e', '-', '.', ' ',
                                 '\n', '\x01', '\x7f', '\xc3', '\xa9', '\x80', '\xff', 'n', '/'};
    // The array is built from single characters without a terminating zero, so its size is exactly
    // the number of choices.
    return bytes[pick(sizeof bytes)];
  }

  std::string key() {
    static const char* const keys[] = {"\"host\"", "\"name\"", "\"id\"", "\"h\\u006fst\"", "\"na\\u006De\"",
                                       "\"hostx\"", "\"\"", "\"ips\"", "\"n\xc3\xa3me\"", "\"host\\u0000\""};
    return one_of(keys);
  }

  std::string scalar() {
    // Holds several spellings of one value, such as 1, 1.0, 1e0 and 10e-1, or a letter written
    // plainly and as an escape, so equality must rest on the decoded value and not on the bytes.
    static const char* const scalars[] = {
        "\"10.0.0.1\"", "\"a\"", "\"\"", "\"a\\\"b\"", "\"\\/x\"", "\"\\u00e9\"", "\"\xc3\xa9\"",
        "\"\\ud834\\udd1e\"", "\"\xf0\x9d\x84\x9e\"", "\"\\u0061\"", "\"tab\\t\"", "\"\\\\\"", "null",
        "true", "false", "0", "-0", "1", "1.0", "1e0", "10e-1", "-1.5E+2", "1e400", "18446744073709551616",
        "9223372036854775807", "-9223372036854775808", "0.5", "2", "\"\\ud800\"", "1e308", "1E-999"};
    return one_of(scalars);
  }

  std::string value(int depth) {
    // The depth test ends the recursion: from depth 1 at most three containers nest, and at depth
    // 4 only scalars are left. Below that limit about one value in three is a container.
    if (depth > 3 || pick(3) != 0) return scalar();
    std::string text;
    const int items = pick(3);
    if (pick(2) == 0) {
      text = "[";
      for (int i = 0; i < items; ++i) text += (i ? "," + space() : "") + value(depth + 1);
      return text + "]";
    }
    text = "{";
    // Inner objects draw from the same keys as the records, so a nested "host" must not be taken
    // for the record's own.
    for (int i = 0; i < items; ++i) text += (i ? "," + space() : "") + key() + ":" + space() + value(depth + 1);
    return text + "}";
  }

  std::string record() {
    std::string text = "{" + space();
    // Up to four members whose keys are drawn independently, so repeated keys occur, and the last
    // one has to hold.
    const int members = pick(5);
    for (int m = 0; m < members; ++m) {
      if (m) text += "," + space();
      text += key() + space() + ":" + space() + value(1) + space();
    }
    return text + "}";
  }

  std::mt19937 random_;
};

TEST(ListScan, GeneratedDocumentsGiveTheFullParsesAnswersAndErrors) {
  DocumentMaker maker(20240611);
  int scanned = 0;
  for (int n = 0; n < 20000; ++n) {
    const std::string text = maker.document();
    expect_same_as_full_parse(text);
    // Stops at the first text that differs; otherwise one fault could report thousands of
    // failures, as the helper's ASSERTs do not end this loop.
    if (::testing::Test::HasFailure()) break;
    try {
      // Scans the text a second time only to count it. Refused texts throw and are not counted.
      if (ListScan(text, "f", kKeys).scanned()) ++scanned;
    } catch (const std::exception&) {
    }
  }
  // The loop must exercise the scanner itself, not only the fallback.
  EXPECT_GT(scanned, 4000);
}

}  // namespace
}  // namespace vorn
