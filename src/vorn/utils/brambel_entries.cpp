// The typed views of the edge and peer list entries.
#include "vorn/utils/brambel_entries.hpp"

#include "vorn/base/errors.hpp"

namespace vorn::utils {

// Reads the fields of one edge or peer entry without changing it. A lookup through find gives the
// same nullptr for a non-object as for a missing key; text and listed_addresses pass that on
// quietly, while need turns it into an Error. The stricter readers add type checks on top of need.
// References and pointers returned point into the caller's entry and live only as long as it does.
const Json* ListEntry::find(const char* key) const {
  if (!entry_.is_object()) return nullptr;
  auto it = entry_.find(key);
  return it == entry_.end() ? nullptr : &*it;
}

const std::string* ListEntry::text(const char* key) const {
  const Json* value = find(key);
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

const Json& ListEntry::need(const char* key) const {
  if (const Json* value = find(key)) return *value;
  const std::string quoted_key = std::string(" has no \"") + key + "\"";
  switch (wording_) {
    case EntryWording::edge_record: fail("An edge in " + path_ + quoted_key);
    case EntryWording::utils_list: fail("Entry in " + path_ + quoted_key);
    // Leaves the switch for the fail below it, so no path runs off the end without a value.
    case EntryWording::peer_list: break;
  }
  fail("An entry of the peer list " + path_ + quoted_key);
}

const std::string& ListEntry::no_path() {
  // A static lives on after the call, so views built without a path can keep a reference to it.
  static const std::string none;
  return none;
}

void ListEntry::fail(const std::string& what) const { throw Error(what); }

bool is_array_of_objects(const Json& value) {
  // An empty array passes, having no element to refuse.
  if (!value.is_array()) return false;
  for (const Json& element : value)
    if (!element.is_object()) return false;
  return true;
}

// Returned by value because a missing id has no element to refer to; a stored null looks the same
// as none.
Json EdgeEntry::id_of(const Json& entry) {
  if (!entry.is_object()) return nullptr;
  auto it = entry.find("id");
  return it == entry.end() ? Json(nullptr) : *it;
}

const std::string& EdgeEntry::host_as_text() const {
  const Json& value = host();
  if (!value.is_string()) fail("Edge in " + path_ + " has a \"host\" that is not text");
  return value.get_ref<const std::string&>();
}

const Json& EdgeEntry::plain_port() const {
  const Json& value = need("port");
  // Text, booleans and null pass as well as numbers.
  if (value.is_structured()) fail("Edge in " + path_ + " has a \"port\" that is not a value");
  return value;
}

void PeerEntry::require_object() const {
  if (entry_.is_object()) return;
  if (wording_ == EntryWording::utils_list) fail("Peer in " + path_ + " is not an object");
  fail("An entry of the peer list " + path_ + " is not an object");
}

const Json& PeerEntry::object_need(const char* key) const {
  // Checked first, since need would report a non-object as merely lacking the key.
  require_object();
  return need(key);
}

const Json& PeerEntry::ips() const {
  const Json& value = object_need("ips");
  // May be empty: collect_peer then takes the host instead.
  if (value.is_array()) return value;
  if (wording_ == EntryWording::utils_list) fail("Peer in " + path_ + " has \"ips\" that is not an array");
  fail("An entry of the peer list " + path_ + " has \"ips\" that is not a list");
}

std::vector<std::string> PeerEntry::addresses() const {
  std::vector<std::string> texts;
  for (const Json& ip : ips()) {
    if (!ip.is_string()) fail("An entry of the peer list " + path_ + " has an address that is not text");
    texts.push_back(ip.get<std::string>());
  }
  return texts;
}

std::vector<std::string> PeerEntry::listed_addresses() const {
  std::vector<std::string> texts;
  const Json* value = find("ips");
  if (!value || !value->is_array()) return texts;
  for (const Json& ip : *value)
    if (ip.is_string()) texts.push_back(ip.get<std::string>());
  return texts;
}

}  // namespace vorn::utils
