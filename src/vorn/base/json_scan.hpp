// Tests on a few keys of the records of a JSON list (an array of objects)
// without building the tree of the whole document.
//
// A ListScan reads the whole text once, checks it as the parser would and
// keeps, for each element of the top-level array, where it lies and where
// the values of the asked keys lie. Whatever the scanner cannot decide for
// certain (any error, a byte-order mark, a top level that is not an array, a
// number that may not fit a double, nesting at the limit) goes to parse_json
// instead, so a ListScan throws exactly what parse_json throws for the same
// text, and each answer below is the one the parsed tree gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/base/json.hpp"

// Everything declared below is part of the library's interface.
#pragma GCC visibility push(default)

namespace vorn {

class ListScan {
 public:
  // What a lookup makes of a record without the key.
  enum class Absent {
    stops,    // find_first stops there (Stop::Kind::missing); equals() is false
    skipped,  // the record never matches
    as_null,  // the key counts as holding null
  };

  // Where find_first stopped: the first record, in order, that is not an
  // object, that lacks the key (Absent::stops), or whose value equals the
  // wanted one; `none` when no record did.
  struct Stop {
    enum class Kind { none, match, not_object, missing };
    Kind kind = Kind::none;
    std::size_t index = 0;
  };

  // Reads `text` (DecodeError, JsonError: exactly those of parse_json(text,
  // source)). `keys` are the record keys the tests below may ask about.
  ListScan(std::string text, const std::string& source, std::vector<std::string> keys);

  // True when the top level is an array.
  bool is_array() const { return is_array_; }
  // The number of elements of the top-level array (0 when it is not one).
  std::size_t size() const { return count_; }
  bool is_object(std::size_t i) const;
  // True when every element is an object (and the top level an array).
  bool all_objects() const;

  // Whether record i is an object holding `key`.
  bool has(std::size_t i, std::string_view key) const;
  // Whether the value of `key` in record i equals `wanted` as JSON values
  // compare (1 equals 1.0, a text equals the same text). A record that is
  // not an object never matches; one without the key matches only with
  // Absent::as_null and a null `wanted`.
  bool equals(std::size_t i, std::string_view key, const Json& wanted, Absent absent = Absent::stops) const;
  // The value of `key` in record i; nothing when the record is not an
  // object or has no such key.
  std::optional<Json> value(std::size_t i, std::string_view key) const;
  // The value of `key` in record i when it is a text.
  std::optional<std::string> text(std::size_t i, std::string_view key) const;

  Stop find_first(std::string_view key, const Json& wanted, Absent absent = Absent::stops) const;

  // Element i as the full parse gives it.
  Json record(std::size_t i) const;
  // The whole document as parse_json gives it (parsed now: for the callers
  // that go on to change and rewrite it).
  Json document() const;
  // The text that was scanned.
  const std::string& bytes() const { return *text_; }

  // False when the answers come from the full parse (the scanner could not
  // decide); for tests and measurements.
  bool scanned() const { return !tree_; }

  // While set, every ListScan of the process takes the full parse at once,
  // no ScanMemo answers and no KeptDocument keeps anything, so a test can run
  // an operation both ways and compare what it gives.
  static void set_full_parse_only(bool on);

 private:
  enum class Kind : std::uint8_t { absent, null, plain_text, escaped_text, other };
  struct Span {
    std::size_t begin = 0, end = 0;
  };
  struct Field {
    Span span;
    Kind kind = Kind::absent;
  };
  struct Element {
    Span span;
    bool object = false;
  };

  friend class ListScanner;
  friend class ScanMemo;

  std::size_t key_index(std::string_view key) const;
  const Field& field(std::size_t i, std::size_t key) const;
  std::string_view slice(Span span) const { return std::string_view(*text_).substr(span.begin, span.end - span.begin); }
  const Json& element(std::size_t i) const;

  // Where the elements and the asked values lie, as the scanner found them.
  struct Index {
    std::vector<Element> elements;
    std::vector<Field> fields;  // keys_.size() a record
  };

  // Shared with the copies of this scan, never changed.
  std::shared_ptr<const std::string> text_;
  std::string source_;
  std::vector<std::string> keys_;
  std::shared_ptr<const Index> index_;  // null where the full parse answers
  std::optional<Json> tree_;   // the full parse, where the scanner gave up
  bool is_array_ = false;
  std::size_t count_ = 0;
};

// The last scan of one list file, held by the code that reads that file
// again and again (a batch whose every step reads the whole list): a scan of
// the same source, bytes and keys shares the kept one's answers instead of
// being made again, so that reading a file that has not changed costs a
// comparison. One scan at a time, whatever its source.
class ScanMemo {
 public:
  // A ListScan of `text`, with exactly the answers and errors of
  // ListScan(text, source, keys).
  ListScan scan(std::string text, const std::string& source, std::vector<std::string> keys);

 private:
  std::mutex mutex_;
  std::shared_ptr<const ListScan> last_;
};

}  // namespace vorn

#pragma GCC visibility pop
