#include "vorn/utils/brambel_list_file.hpp"

#include "vorn/base/errors.hpp"
#include "vorn/base/files.hpp"

namespace vorn::utils::list_file {

std::optional<Json> read_lenient(const std::string& path) {
  if (!exists(path)) return std::nullopt;
  const std::string text = read_utf8_file(path);
  if (text.empty()) return std::nullopt;
  Json parsed = parse_json(text, path);
  if (parsed.is_null()) return std::nullopt;
  return parsed;
}

bool has_no_elements(const Json& value, const std::string& path) {
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return value.empty();
  throw Error("List in " + path + " is " + std::string(value.type_name()) + ", not an array");
}

}  // namespace vorn::utils::list_file
