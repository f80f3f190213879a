#include "vorn/base/json.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>

#include "vorn/base/errors.hpp"
#include "vorn/base/files.hpp"
#include "vorn/base/text.hpp"

namespace vorn {

namespace {

// Offset of the first byte that breaks UTF-8, or npos.
std::size_t invalid_utf8_at(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = text::utf8_sequence_length(text, i);
    if (len == 0) return i;
    i += len;
  }
  return std::string_view::npos;
}

}  // namespace

void check_utf8(std::string_view text, const std::string& source) {
  std::size_t bad = invalid_utf8_at(text);
  if (bad != std::string_view::npos) throw DecodeError(source, bad);
}

namespace {

// Line and column (both from 1, columns in characters) of byte `at`.
std::pair<std::size_t, std::size_t> position_of(std::string_view text, std::size_t at) {
  if (at > text.size()) at = text.size();
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return {line, column};
}

// Offset of the bracket that opens level kJsonNestingLimit + 1, or npos.
// Brackets inside strings do not count; the text is scanned once, without
// recursion, before the parser builds anything.
std::size_t too_deep_at(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kJsonNestingLimit) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::string_view::npos;
}

}  // namespace

namespace {

// Finds where the parser stops on `text`: a second, SAX-only pass made only
// after a failure, so that every error of the library, not only its syntax
// errors, gets a line and column without its text being quoted.
class ErrorLocator : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::json::exception& error) override {
    found = true;
    // A syntax error is placed on its failing character; a value the
    // library cannot hold (a number out of range) on the value's start.
    if (dynamic_cast<const nlohmann::json::parse_error*>(&error)) {
      offset = position == 0 ? 0 : position - 1;
    } else {
      offset = position >= last_token.size() ? position - last_token.size() : 0;
      reason = "number out of range";
    }
    return false;
  }

  bool found = false;
  std::size_t offset = 0;
  std::string reason;
};

}  // namespace

Json parse_json(std::string_view text, const std::string& source) {
  check_utf8(text, source);
  std::size_t deep = too_deep_at(text);
  if (deep != std::string_view::npos) {
    auto [line, column] = position_of(text, deep);
    throw JsonError(source, line, column,
                    "nested deeper than " + std::to_string(kJsonNestingLimit) + " levels");
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception&) {
    // The library's own text may quote the document (a number's digits,
    // the token at fault): only the position is kept.
    ErrorLocator locator;
    Json::sax_parse(text.begin(), text.end(), &locator);
    auto [line, column] = position_of(text, locator.found ? locator.offset : text.size());
    throw JsonError(source, line, column, locator.reason);
  }
}

std::string read_utf8_file(const std::string& path, std::size_t max_bytes) {
  std::string text = read_file(path, max_bytes);
  check_utf8(text, path);
  return text;
}

Json read_json_file(const std::string& path, std::size_t max_bytes) {
  return parse_json(read_file(path, max_bytes), path);
}

std::string dump_indented(const Json& value, int indent) { return value.dump(indent, ' ', true); }

namespace {

// True for a text the writer puts between quotes as it stands: printable
// ASCII without a quote or a backslash.
bool plain_text(const std::string& text) {
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7E || c == '"' || c == '\\') return false;
  }
  return true;
}

void write_text(const std::string& text, std::string& out) {
  if (plain_text(text)) {
    out += '"';
    out += text;
    out += '"';
  } else {
    out += Json(text).dump(-1, ' ', true, Json::error_handler_t::replace);
  }
}

template <typename Integer>
void write_integer(Integer value, std::string& out) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

void write_one_line(const Json& value, std::string& out) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& member : value.get_ref<const Json::object_t&>()) {
        if (!first) out += ", ";
        first = false;
        write_text(member.first, out);
        out += ": ";
        write_one_line(member.second, out);
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value.get_ref<const Json::array_t&>()) {
        if (!first) out += ", ";
        first = false;
        write_one_line(element, out);
      }
      out += ']';
      break;
    }
    case Json::value_t::string:
      write_text(value.get_ref<const std::string&>(), out);
      break;
    case Json::value_t::number_integer:
      write_integer(value.get<Json::number_integer_t>(), out);
      break;
    case Json::value_t::number_unsigned:
      write_integer(value.get<Json::number_unsigned_t>(), out);
      break;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::null:
      out += "null";
      break;
    default:
      // Floating-point numbers (and anything else) as the library writes them.
      out += value.dump(-1, ' ', true, Json::error_handler_t::replace);
      break;
  }
}

}  // namespace

std::string dump_one_line(const Json& value) {
  std::string out;
  write_one_line(value, out);
  return out;
}

bool holds_nothing(const Json& value) {
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_number()) return value == 0;
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  return value.empty();
}

namespace {

std::atomic<bool> documents_kept{true};

bool keeping() { return documents_kept.load(std::memory_order_relaxed) && !bench_device_off("kept"); }

}  // namespace

void KeptDocument::keep(const std::string& path, std::string text, Json tree) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!keeping()) {
    tree_.reset();
    return;
  }
  path_ = path;
  text_ = std::move(text);
  tree_ = std::move(tree);
}

std::optional<Json> KeptDocument::take_with_numbers_as_given(const std::string& path, std::string_view text) {
  std::lock_guard<std::mutex> guard(mutex_);
  std::optional<Json> tree;
  if (keeping() && tree_ && path_ == path && text_ == text) tree = std::move(tree_);
  tree_.reset();
  text_.clear();
  return tree;
}

void KeptDocument::set_used(bool on) { documents_kept.store(on, std::memory_order_relaxed); }

bool bench_device_off(std::string_view device) {
  const char* off = std::getenv("VORN_BENCH_OFF");
  if (!off) return false;
  const std::string_view list(off);
  for (std::size_t start = 0; start <= list.size();) {
    const std::size_t end = std::min(list.find(',', start), list.size());
    if (list.substr(start, end - start) == device) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace vorn
