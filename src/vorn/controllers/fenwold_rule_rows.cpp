#include <string_view>

#include "vorn/base/json.hpp"
#include "vorn/controllers/rule_rows.hpp"

namespace vorn::controllers {

namespace {

// A text as a JSON string. Printable ASCII other than the quote and the
// backslash stands as it is; anything else goes through the JSON writer, so
// escapes and the replacement of bytes that are not UTF-8 stay its own.
void append_text(std::string& out, const std::string& value) {
  for (unsigned char c : value) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      out += dump_one_line(Json(value));
      return;
    }
  }
  out += '"';
  out += value;
  out += '"';
}

void append_row(std::string& out, const RuleRow& row) {
  // The keys and their order are those of RuleRow's dict().
  std::apply(
      [&](const auto&... field) {
        bool first = true;
        auto one = [&](const auto& f) {
          out += first ? "{\"" : ", \"";
          first = false;
          out += f.name;
          out += "\": ";
          append_text(out, row.*(f.member));
        };
        (one(field), ...);
      },
      RuleRow::fields());
  out += '}';
}

}  // namespace

std::string rows_one_line(const std::vector<RuleRow>& rows) {
  std::string out;
  out.reserve(rows.size() * 256 + 2);
  out += '[';
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) out += ", ";
    append_row(out, rows[i]);
  }
  out += ']';
  return out;
}

}  // namespace vorn::controllers
