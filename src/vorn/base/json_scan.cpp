#include "vorn/base/json_scan.hpp"

#include <atomic>
#include <memory>
#include <stdexcept>

#include "vorn/base/text.hpp"

namespace vorn {

namespace {

// Thrown inside the scanner where it cannot decide: the full parse answers.
struct Undecided {};

std::atomic<bool> full_parse_only{false};

bool is_space(char c) {
  // Most bytes the scanner looks at are above the blank: one test rules them out.
  return static_cast<unsigned char>(c) <= ' ' && (c == ' ' || c == '\t' || c == '\n' || c == '\r');
}

// A byte that a string token holds as it is: anything from the blank up to
// DEL except the quote and the backslash. Control characters, escapes and
// the lead bytes of UTF-8 sequences take the slow path.
bool plain_byte(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, unsigned int cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

unsigned int hex4(const char* p) {
  return static_cast<unsigned int>((hex_value(p[0]) << 12) | (hex_value(p[1]) << 8) | (hex_value(p[2]) << 4) |
                                   hex_value(p[3]));
}

// The text of a string token already checked by the scanner (quotes
// included), its escapes decoded.
std::string decode(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  const char* p = token.data() + 1;
  const char* end = token.data() + token.size() - 1;
  while (p < end) {
    char c = *p++;
    if (c != '\\') {
      out += c;
      continue;
    }
    c = *p++;
    switch (c) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        unsigned int cp = hex4(p);
        p += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          const unsigned int low = hex4(p + 2);
          p += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default: out += c; break;  // '"', '\\', '/'
    }
  }
  return out;
}

}  // namespace

// One pass over the text: checks the grammar as the parser does and records
// the elements of the top-level array and the values of the asked keys.
class ListScanner {
 public:
  ListScanner(ListScan& scan, ListScan::Index& index)
      : scan_(scan), index_(index), p_(scan.text_->data()), begin_(p_), end_(p_ + scan.text_->size()) {}

  void run() {
    skip_space();
    // A byte-order mark, a top level that is not an array and an empty
    // text are left to the full parse.
    if (p_ == end_ || *p_ != '[') throw Undecided{};
    if (!opens_empty(']')) {
      do {
        element();
      } while (another(']'));
    }
    skip_space();
    if (p_ != end_) throw Undecided{};
    scan_.is_array_ = true;
    scan_.count_ = index_.elements.size();
  }

 private:
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

  void skip_space() {
    while (p_ < end_ && is_space(*p_)) ++p_;
  }

  // From the opening bracket of a container: true when it closes at once
  // (both consumed).
  bool opens_empty(char close) {
    ++p_;
    skip_space();
    if (p_ == end_ || *p_ != close) return false;
    ++p_;
    return true;
  }

  // After an item of a container: true when a comma announces another one
  // (consumed, with the blanks after it), false at the closing `close`.
  bool another(char close) {
    skip_space();
    if (p_ == end_) throw Undecided{};
    if (*p_ == ',') {
      ++p_;
      skip_space();
      return true;
    }
    if (*p_ != close) throw Undecided{};
    ++p_;
    return false;
  }

  void expect(char c) {
    if (p_ == end_ || *p_ != c) throw Undecided{};
    ++p_;
  }

  // One element of the top-level array (depth 2 when it opens a container).
  void element() {
    ListScan::Element element;
    element.span.begin = offset();
    const std::size_t keys = scan_.keys_.size();
    index_.fields.resize(index_.fields.size() + keys);
    if (p_ < end_ && *p_ == '{') {
      element.object = true;
      record(index_.fields.size() - keys);
    } else {
      value(2);
    }
    element.span.end = offset();
    index_.elements.push_back(element);
  }

  // A record: its members' values are checked, those of the asked keys
  // noted (the last of a repeated key holds, as in the parsed tree).
  void record(std::size_t fields) {
    if (opens_empty('}')) return;
    do {
      if (p_ == end_ || *p_ != '"') throw Undecided{};
      const std::size_t key_begin = offset();
      const bool escaped = string();
      const std::string_view key_token(begin_ + key_begin, offset() - key_begin);
      skip_space();
      expect(':');
      skip_space();
      ListScan::Field field;
      field.span.begin = offset();
      field.kind = value(3);
      field.span.end = offset();
      note(fields, key_token, escaped, field);
    } while (another('}'));
  }

  void note(std::size_t fields, std::string_view key_token, bool escaped, const ListScan::Field& field) {
    const std::vector<std::string>& keys = scan_.keys_;
    if (keys.empty()) return;
    const std::string_view raw = key_token.substr(1, key_token.size() - 2);
    std::string decoded;
    if (escaped) decoded = decode(key_token);
    const std::string_view key = escaped ? std::string_view(decoded) : raw;
    for (std::size_t k = 0; k < keys.size(); ++k)
      if (keys[k] == key) index_.fields[fields + k] = field;
  }

  // Any value at nesting `depth` (the level a container opened here has).
  ListScan::Kind value(std::size_t depth) {
    if (p_ == end_) throw Undecided{};
    switch (*p_) {
      case '"':
        return string() ? ListScan::Kind::escaped_text : ListScan::Kind::plain_text;
      case '{':
        container(depth, '}');
        return ListScan::Kind::other;
      case '[':
        container(depth, ']');
        return ListScan::Kind::other;
      case 'n':
        literal("null");
        return ListScan::Kind::null;
      case 't':
        literal("true");
        return ListScan::Kind::other;
      case 'f':
        literal("false");
        return ListScan::Kind::other;
      default:
        number();
        return ListScan::Kind::other;
    }
  }

  void container(std::size_t depth, char close) {
    // The parser refuses more than kJsonNestingLimit levels; at the limit
    // the full parse decides.
    if (depth >= kJsonNestingLimit) throw Undecided{};
    const bool object = close == '}';
    if (opens_empty(close)) return;
    do {
      if (object) {
        if (p_ == end_ || *p_ != '"') throw Undecided{};
        string();
        skip_space();
        expect(':');
        skip_space();
      }
      value(depth + 1);
    } while (another(close));
  }

  void literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
      throw Undecided{};
    p_ += word.size();
  }

  // A number as the grammar has it. One that may not fit a double (the
  // parser refuses those) is left to the full parse: a value below
  // 10^308 always fits.
  void number() {
    if (*p_ == '-') ++p_;
    if (p_ == end_) throw Undecided{};
    long whole_digits = 0;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && is_digit(*p_)) {
        ++p_;
        ++whole_digits;
      }
    } else {
      throw Undecided{};
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) throw Undecided{};
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    long exponent = 0;
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      bool negative = false;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) negative = *p_++ == '-';
      if (p_ == end_ || !is_digit(*p_)) throw Undecided{};
      while (p_ < end_ && is_digit(*p_)) {
        if (exponent < 1000000) exponent = exponent * 10 + (*p_ - '0');
        ++p_;
      }
      if (negative) exponent = -exponent;
    }
    if (whole_digits + exponent > 308) throw Undecided{};
  }

  // A string token from its opening quote; true when it holds an escape.
  bool string() {
    ++p_;
    bool escaped = false;
    while (true) {
      while (p_ < end_ && plain_byte(*p_)) ++p_;
      if (p_ == end_) throw Undecided{};
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return escaped;
      }
      if (c == '\\') {
        escaped = true;
        escape();
      } else if (c < 0x20) {
        throw Undecided{};
      } else if (c >= 0x80) {
        utf8();
      } else {
        ++p_;
      }
    }
  }

  void escape() {
    ++p_;
    if (p_ == end_) throw Undecided{};
    switch (*p_) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        ++p_;
        return;
      case 'u':
        break;
      default:
        throw Undecided{};
    }
    ++p_;
    const unsigned int cp = code_unit();
    if (cp >= 0xDC00 && cp <= 0xDFFF) throw Undecided{};
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') throw Undecided{};
      p_ += 2;
      const unsigned int low = code_unit();
      if (low < 0xDC00 || low > 0xDFFF) throw Undecided{};
    }
  }

  unsigned int code_unit() {
    if (end_ - p_ < 4) throw Undecided{};
    for (int k = 0; k < 4; ++k)
      if (hex_value(p_[k]) < 0) throw Undecided{};
    const unsigned int cp = hex4(p_);
    p_ += 4;
    return cp;
  }

  // One well-formed UTF-8 sequence of two to four bytes (no overlong form,
  // no surrogate, nothing above U+10FFFF).
  void utf8() {
    const std::size_t len = text::utf8_sequence_length({p_, static_cast<std::size_t>(end_ - p_)}, 0);
    if (len < 2) throw Undecided{};
    p_ += len;
  }

  ListScan& scan_;
  ListScan::Index& index_;
  const char* p_;
  const char* begin_;
  const char* end_;
};

void ListScan::set_full_parse_only(bool on) {
  full_parse_only.store(on, std::memory_order_relaxed);
  KeptDocument::set_used(!on);
}

ListScan::ListScan(std::string text, const std::string& source, std::vector<std::string> keys)
    : text_(std::make_shared<const std::string>(std::move(text))), source_(source), keys_(std::move(keys)) {
  if (!full_parse_only.load(std::memory_order_relaxed)) {
    try {
      Index index;
      ListScanner(*this, index).run();
      index_ = std::make_shared<const Index>(std::move(index));
      return;
    } catch (const Undecided&) {
    }
  }
  is_array_ = false;
  count_ = 0;
  tree_ = parse_json(*text_, source);
  is_array_ = tree_->is_array();
  count_ = is_array_ ? tree_->size() : 0;
}

ListScan ScanMemo::scan(std::string text, const std::string& source, std::vector<std::string> keys) {
  const bool memo = !full_parse_only.load(std::memory_order_relaxed) && !bench_device_off("memo");
  if (memo) {
    std::shared_ptr<const ListScan> last;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      last = last_;
    }
    if (last && last->source_ == source && last->keys_ == keys && *last->text_ == text) return *last;
  }
  ListScan fresh(std::move(text), source, std::move(keys));
  // Only a scan that the scanner decided is kept: one that the full parse
  // answered holds a whole tree.
  if (memo && fresh.scanned()) {
    auto kept = std::make_shared<const ListScan>(fresh);
    std::lock_guard<std::mutex> guard(mutex_);
    last_ = std::move(kept);
  }
  return fresh;
}

std::size_t ListScan::key_index(std::string_view key) const {
  for (std::size_t k = 0; k < keys_.size(); ++k)
    if (keys_[k] == key) return k;
  throw std::invalid_argument("ListScan: the key \"" + std::string(key) + "\" was not asked for");
}

const ListScan::Field& ListScan::field(std::size_t i, std::size_t key) const {
  return index_->fields[i * keys_.size() + key];
}

const Json& ListScan::element(std::size_t i) const { return (*tree_)[i]; }

bool ListScan::is_object(std::size_t i) const {
  if (i >= count_) throw std::out_of_range("ListScan: no element " + std::to_string(i));
  return tree_ ? element(i).is_object() : index_->elements[i].object;
}

bool ListScan::all_objects() const {
  if (!is_array_) return false;
  for (std::size_t i = 0; i < count_; ++i)
    if (!is_object(i)) return false;
  return true;
}

bool ListScan::has(std::size_t i, std::string_view key) const {
  const std::size_t k = key_index(key);
  if (!is_object(i)) return false;
  if (tree_) return element(i).contains(keys_[k]);
  return field(i, k).kind != Kind::absent;
}

bool ListScan::equals(std::size_t i, std::string_view key, const Json& wanted, Absent absent) const {
  const std::size_t k = key_index(key);
  if (!is_object(i)) return false;
  if (tree_) {
    const Json& record = element(i);
    auto it = record.find(keys_[k]);
    if (it == record.end()) return absent == Absent::as_null && wanted.is_null();
    return *it == wanted;
  }
  const Field& f = field(i, k);
  switch (f.kind) {
    case Kind::absent:
      return absent == Absent::as_null && wanted.is_null();
    case Kind::null:
      return wanted.is_null();
    case Kind::plain_text: {
      if (!wanted.is_string()) return false;
      const std::string_view token = slice(f.span);
      return token.substr(1, token.size() - 2) == wanted.get_ref<const std::string&>();
    }
    case Kind::escaped_text:
      return wanted.is_string() && decode(slice(f.span)) == wanted.get_ref<const std::string&>();
    case Kind::other:
      break;
  }
  // A number, a truth value, an array or an object: compared as parsed.
  if (wanted.is_string() || wanted.is_null()) return false;
  return Json::parse(slice(f.span)) == wanted;
}

std::optional<Json> ListScan::value(std::size_t i, std::string_view key) const {
  const std::size_t k = key_index(key);
  if (!is_object(i)) return std::nullopt;
  if (tree_) {
    const Json& record = element(i);
    auto it = record.find(keys_[k]);
    if (it == record.end()) return std::nullopt;
    return *it;
  }
  const Field& f = field(i, k);
  switch (f.kind) {
    case Kind::absent:
      return std::nullopt;
    case Kind::null:
      return Json(nullptr);
    case Kind::plain_text: {
      const std::string_view token = slice(f.span);
      return Json(std::string(token.substr(1, token.size() - 2)));
    }
    case Kind::escaped_text:
      return Json(decode(slice(f.span)));
    case Kind::other:
      break;
  }
  return Json::parse(slice(f.span));
}

std::optional<std::string> ListScan::text(std::size_t i, std::string_view key) const {
  const std::size_t k = key_index(key);
  if (!is_object(i)) return std::nullopt;
  if (tree_) {
    const Json& record = element(i);
    auto it = record.find(keys_[k]);
    if (it == record.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }
  const Field& f = field(i, k);
  if (f.kind == Kind::plain_text) {
    const std::string_view token = slice(f.span);
    return std::string(token.substr(1, token.size() - 2));
  }
  if (f.kind == Kind::escaped_text) return decode(slice(f.span));
  return std::nullopt;
}

ListScan::Stop ListScan::find_first(std::string_view key, const Json& wanted, Absent absent) const {
  for (std::size_t i = 0; i < count_; ++i) {
    if (!is_object(i)) return {Stop::Kind::not_object, i};
    if (absent == Absent::stops && !has(i, key)) return {Stop::Kind::missing, i};
    if (equals(i, key, wanted, absent)) return {Stop::Kind::match, i};
  }
  return {};
}

Json ListScan::record(std::size_t i) const {
  if (i >= count_) throw std::out_of_range("ListScan: no element " + std::to_string(i));
  if (tree_) return element(i);
  return Json::parse(slice(index_->elements[i].span));
}

Json ListScan::document() const {
  if (tree_) return *tree_;
  return Json::parse(*text_);
}

}  // namespace vorn
