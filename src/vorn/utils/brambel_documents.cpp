// Utils: reading and updating the set-configuration documents, and the JSON
// forms of their records.
#include "vorn/base/console.hpp"
#include "vorn/base/errors.hpp"
#include "vorn/base/files.hpp"
#include "vorn/base/json.hpp"
#include "vorn/utils/brambel.hpp"
#include "vorn/utils/brambel_documents.hpp"

namespace vorn::utils {

namespace {

// The update works on the document as parsed, so it can only go on when the
// shape it changes is there; anything else stops it before it writes.
void require_group_list(const Json& document, const std::string& path) {
  if (!document.is_object() || !document.contains("list"))
    throw Error("Set-configuration document " + path + " is not an object with a \"list\" member");
  const Json& list = document["list"];
  if (!list.is_array())
    throw Error("Set-configuration document " + path + ": \"list\" is not an array");
  for (const auto& group : list)
    if (!group.is_object())
      throw Error("Set-configuration document " + path + ": \"list\" holds a group that is not an object");
}

bool holds_text(const Json& values, const std::string& text) {
  for (const auto& value : values)
    if (value.is_string() && value.get_ref<const std::string&>() == text) return true;
  return false;
}

}  // namespace

Json Utils::load_config(const std::string& mode) {
  const std::string path = Utils::get_config_path(mode);
  if (!exists(path)) {
    say_warning("[WARN] Arquivo de configuração não encontrado: " + path);
    return empty_document();
  }
  // A directory, an unreadable file or bytes that are not UTF-8 are not a
  // JSON syntax error: they go up to the caller.
  const std::string text = read_file(path);
  Json document;
  try {
    document = parse_json(text, path);
  } catch (const JsonError& e) {
    // The error names the line and column only: documents hold peer tokens.
    say_error("[ERRO] Falha ao interpretar JSON em " + path + ": " + e.what());
    return empty_document();
  }
  if (document.is_object() && document.contains("list")) return document;
  say_warning("[WARN] Estrutura inválida em " + path + ", retornando padrão vazio");
  return empty_document();
}

void Utils::add_ip_to_ipset_json(const std::string& set_name, const std::string& ip,
                                 const std::string& mode) {
  const std::string path = Utils::get_config_path(mode);
  // Every writer of the document holds the node's change lock, so no update
  // is lost between our read and our write.
  auto lock = lock_changes();
  // Only a missing file starts a new document: one that exists but does not
  // parse is left as it is for someone to look at, never overwritten.
  Json document = exists(path) ? read_json_file(path) : empty_document();
  require_group_list(document, path);

  Json& list = document["list"];
  if (Json* group = find_group(list, set_name)) {
    auto values = group->find("values");
    if (values == group->end() || !values->is_array())
      throw Error("Set-configuration document " + path + ": group \"" + set_name +
                  "\" has no \"values\" array");
    if (!holds_text(*values, ip)) values->push_back(ip);
  } else {
    list.push_back(new_group(set_name, ip));
  }
  // Written back every time, so the file always ends up in the indented layout.
  replace_file(path, dump_indented(document, 2));
}

Json& group_list(Json& document, const std::string& path) {
  if (!document.is_object() || !document.contains("list") || !document["list"].is_array())
    throw Error("Set-configuration document " + path + " is not an object with a \"list\" array");
  return document["list"];
}

bool group_named(const Json& group, std::string_view name, const std::string& path) {
  if (!group.is_object() || !group.contains("name"))
    throw Error("Set-configuration document " + path + ": a group is not an object with a \"name\"");
  const Json& value = group["name"];
  return value.is_string() && value.get_ref<const std::string&>() == name;
}

Json* first_group_named(Json& list, std::string_view name, const std::string& path) {
  for (Json& group : list)
    if (group_named(group, name, path)) return &group;
  return nullptr;
}

Json* find_group(Json& list, std::string_view name) {
  for (auto& group : list) {
    if (!group.is_object()) continue;
    auto value = group.find("name");
    if (value != group.end() && value->is_string() && value->get_ref<const std::string&>() == name)
      return &group;
  }
  return nullptr;
}

Json& values_array(Json& group, std::string_view name, const std::string& path) {
  auto values = group.find("values");
  if (values == group.end() || !values->is_array())
    throw Error("Set-configuration document " + path + ": \"" + std::string(name) + "\" has no \"values\" array");
  return *values;
}

Json new_group(const std::string& name, const std::string& value) {
  Json group = Json::object();
  group["name"] = name;
  group["type"] = "hash:net";
  group["values"] = Json::array({value});
  group["ssh"] = Json::array();
  return group;
}

Json empty_document() {
  Json document = Json::object();
  document["list"] = Json::array();
  return document;
}

Json SSHEncoder::encode(const models::SSH& value) { return value.dict(); }

// The record's mapping already holds its openings as objects, in field order.
Json SSHEncoder::encode(const models::ListModel& value) { return value.dict(); }

}  // namespace vorn::utils
