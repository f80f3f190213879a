// The engine's edge list of a mode: a JSON array of edge records ("name",
// "host", "port", "id"), replaced whole by every writer. Every read and
// write of the file, and every question asked of its records, goes through
// EdgeList; each read keeps the wording its callers have always printed.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vorn/base/json.hpp"
#include "vorn/base/locks.hpp"
#include "vorn/utils/brambel.hpp"

// Everything declared below is part of the library's interface.
#pragma GCC visibility push(default)

namespace vorn {
class ListScan;
}

namespace vorn::utils {

class EdgeList {
 public:
  // The regular edge list, Utils::edges.
  EdgeList() = default;
  // The mode's edge list: Utils::edgesvod for the mode "vod", Utils::edges
  // for any other.
  explicit EdgeList(ModeValue mode) : mode_(std::move(mode)) {}
  // The list at `path`, for a caller bound to its own path (the edge
  // repository takes its path when it is made; the snippet steps are given
  // theirs).
  static EdgeList at(std::string path);

  // The file: a fixed one, or the mode's as Utils names it now (tests point
  // it elsewhere between calls, so it is never kept).
  std::string path() const;
  // ------------------------------------------------------ re-application
  // The parsed list, or nothing for a missing or empty (0-byte) file or one
  // holding null; anything else that cannot be read raises (FileError,
  // DecodeError, JsonError).
  std::optional<Json> read_lenient() const;

  // ------------------------------------ look-ups: the repository, the doctor
  // The parsed content; a new empty array, logged through the root logger
  // ("Error loading JSON file: WHY"), when the file cannot be read or
  // parsed. `unreadable`, when given, tells whether that happened to a file
  // that is there (a missing one is only an empty list).
  Json read_logged(bool* unreadable = nullptr) const;
  // The look-ups read as read_logged reads, without building the tree, and
  // raise an Error unless the content is an array of objects. Values
  // compare as JSON values; a record on the way that lacks the key asked
  // for fails ("An edge in PATH has no "KEY""), except for the id, which a
  // record without one holds as null.
  std::optional<Json> find_by_id(const Json& edge_id) const;
  std::optional<Json> find_by_name(const Json& name) const;
  Json find_all_by_name(const Json& name) const;
  std::optional<Json> find_by_host(const Json& host) const;
  std::optional<Json> find_by_name_and_host(const Json& name, const Json& host) const;

  // ------------------------------------------------------------- changes
  // The records for a change: a missing file is empty; anything else that
  // is not an array of objects raises (FileError, DecodeError, JsonError,
  // Error: "Edge list PATH is not an array of edge records; it is left
  // unchanged") and is left as it is.
  Json read_for_change() const;
  // The records that a replacement of the whole list starts from: as
  // read_for_change, except that content which is no list of records
  // counts as holding none, or only its objects, and `unreadable`, when
  // given, receives why. A file that cannot be read at all raises.
  Json read_for_replacement(std::string* unreadable = nullptr) const;
  // The indented layout (4 spaces), in one step.
  void write_indented(const Json& records) const;

  // Questions on records read for a change. Names and hosts are read as
  // the edge requests read them: a record without one fails ("An edge in
  // PATH has no "KEY"").
  // Whether a record holds this id (a record without "id" holds null).
  static bool holds_id(const Json& records, const Json& edge_id);
  // The records of other ids, in order.
  static Json without_id(Json records, const Json& edge_id);
  // The records of other names, in order.
  Json without_name(Json records, const Json& name) const;
  // Whether a record holds this name and host pair.
  bool holds_pair(const Json& records, const Json& name, const Json& host) const;
  // Whether a record still lists `host`: texts compare as the set compares
  // its members ("10.0.0.5" and "10.0.0.5/32" are one), any other value as
  // it stands.
  bool holds_host(const Json& records, const Json& host) const;
  // Gives each record whose id is absent or holds nothing (null, false, 0,
  // "", [] or {}) the id `new_id` draws; true when one needed it.
  static bool give_missing_ids(Json& records, const std::function<std::string()>& new_id);

  // ----------------------------------------------------- Utils and snippets
  // Under the change lock, writes "[]" unless the file exists (whatever it
  // holds, even nothing); true when it wrote.
  bool create_if_missing() const;
  // The list read strictly, as it stands (FileError, DecodeError,
  // JsonError).
  Json read_strict() const;

  // The hosts of the records, for a caller that puts them in a set one by
  // one: each is read when asked for, so a record whose host is no text
  // fails only when its turn comes ("Entry in PATH has no "host"", "Edge in
  // PATH has a "host" that is not text").
  class Hosts {
   public:
    std::size_t size() const;
    std::string text(std::size_t i) const;

   private:
    friend class EdgeList;
    std::shared_ptr<const ListScan> scan_;
    std::string path_;
  };
  // The list read for its hosts (FileError, DecodeError, JsonError): none
  // when it holds no elements; a list that is neither an array nor such a
  // holder raises ("Edge list PATH holds entries that are not objects", or
  // has_no_elements' fault).
  Hosts hosts_for_sets() const;

  // Whether a record of another name (a record without one is unnamed)
  // still lists the address. A missing file holds no record; one that
  // cannot be read or parsed, or is no array, raises ("it is not an
  // array").
  bool address_used_by_another_name(const std::optional<std::string>& name, const std::string& ip) const;

 private:
  ModeValue mode_ = std::string();
  std::optional<std::string> fixed_;
};

}  // namespace vorn::utils

#pragma GCC visibility pop
