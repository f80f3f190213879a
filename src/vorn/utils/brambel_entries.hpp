// Typed views of the entries of the edge and peer lists: each field the
// system reads is read here, once, with the list's own tolerance; the entry
// itself is never changed, so every other key is carried through untouched.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/base/json.hpp"

// Everything declared below is part of the library's interface.
#pragma GCC visibility push(default)

namespace vorn::utils {

// How the messages of a reader name an entry that lacks what it needs. Each
// reader keeps the wording its messages have always had:
// - edge_record: the edge repository and controller, "An edge in PATH has
//   no "KEY"";
// - utils_list: the list helpers of Utils, "Entry in PATH has no "KEY"";
// - peer_list: the regular peers controller, "An entry of the peer list PATH
//   has no "KEY"".
enum class EntryWording { edge_record, utils_list, peer_list };

// One element of a list file (or of a group of a set-configuration
// document): a JSON value that should be an object. The view holds
// references: the entry and the path must outlive it.
class ListEntry {
 public:
  ListEntry(const Json& entry, const std::string& path, EntryWording wording)
      : entry_(entry), path_(path), wording_(wording) {}
  // A view for the lookups that never fail (find, text): no path to name.
  explicit ListEntry(const Json& entry) : ListEntry(entry, no_path(), EntryWording::edge_record) {}
  // The view keeps references: never to a temporary.
  ListEntry(const Json&, std::string&&, EntryWording) = delete;
  explicit ListEntry(Json&&) = delete;

  const Json& json() const { return entry_; }
  const std::string& path() const { return path_; }

  // The value under `key`; nullptr when the entry is no object or lacks it.
  const Json* find(const char* key) const;
  // The value under `key` when it is a text; nullptr otherwise.
  const std::string* text(const char* key) const;
  // The value under `key`, which the caller needs: an Error in the reader's
  // wording when it is missing (an entry that is no object lacks every key).
  const Json& need(const char* key) const;

 protected:
  static const std::string& no_path();
  [[noreturn]] void fail(const std::string& what) const;

  const Json& entry_;
  const std::string& path_;
  EntryWording wording_;
};

// True for an array whose every element is an object: a list whose entries
// can all be read.
bool is_array_of_objects(const Json& value);

// An entry of the edge list: "name", "host", "port" and "id".
class EdgeEntry : public ListEntry {
 public:
  explicit EdgeEntry(const Json& entry, const std::string& path,
                     EntryWording wording = EntryWording::edge_record)
      : ListEntry(entry, path, wording) {}
  explicit EdgeEntry(const Json& entry) : ListEntry(entry) {}
  EdgeEntry(const Json&, std::string&&, EntryWording = EntryWording::edge_record) = delete;
  explicit EdgeEntry(Json&&) = delete;

  const Json& name() const { return need("name"); }
  const Json& host() const { return need("host"); }
  // The id, or null when the entry has none.
  Json id() const { return id_of(entry_); }
  static Json id_of(const Json& entry);
  // The name or host; nullptr when the entry is no object or lacks it.
  const Json* find_name() const { return find("name"); }
  const Json* find_host() const { return find("host"); }
  // The name or host when it is a text; nullptr otherwise.
  const std::string* name_text() const { return text("name"); }
  const std::string* host_text() const { return text("host"); }
  // The host, which must be a text.
  const std::string& host_as_text() const;
  // The port, which must be a plain value (no array or object).
  const Json& plain_port() const;
};

// An entry of the peer list: "token", "host", "ips" and "port". A peer that
// is no object is named as such before any key is looked for.
class PeerEntry : public ListEntry {
 public:
  explicit PeerEntry(const Json& entry, const std::string& path,
                     EntryWording wording = EntryWording::peer_list)
      : ListEntry(entry, path, wording) {}
  PeerEntry(const Json&, std::string&&, EntryWording = EntryWording::peer_list) = delete;

  // Fails, in the reader's wording, unless the entry is an object.
  void require_object() const;
  // Each field the caller needs, after require_object.
  const Json& token() const { return object_need("token"); }
  const Json& host() const { return object_need("host"); }
  const Json& port() const { return object_need("port"); }
  // "ips", which must be an array.
  const Json& ips() const;
  // The texts of "ips", each of which must be a text.
  std::vector<std::string> addresses() const;
  // The texts among "ips" when it is an array; nothing otherwise.
  std::vector<std::string> listed_addresses() const;

 private:
  const Json& object_need(const char* key) const;
};

}  // namespace vorn::utils

#pragma GCC visibility pop
