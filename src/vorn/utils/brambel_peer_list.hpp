// The engine's peer list: a JSON array of peer records ("oid", "name", "ips",
// "host", "port", "peering", "token", "network_protocol"), replaced whole by
// every writer. Every read and write of the file, and every question asked
// of its records, goes through PeerList; each read keeps the wording its
// callers have always printed.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vorn/base/json.hpp"
#include "vorn/base/locks.hpp"
#include "vorn/utils/brambel.hpp"

// Everything declared below is part of the library's interface.
#pragma GCC visibility push(default)

namespace vorn::utils {

class PeerList {
 public:
  // The node's peer list, Utils::peers: the one the peers controllers, the
  // peer checker and the VOD restore change.
  PeerList() : path_(&Utils::peers) {}
  // The list that re-application reads for `mode`: Utils::peersvod for the
  // mode "vod", Utils::peers for any other.
  static PeerList of_mode(const ModeValue& mode);

  // The file, as Utils names it now (tests point it elsewhere between
  // calls, so it is never kept).
  const std::string& path() const { return *path_; }
  // ------------------------------------------------------ re-application
  // The parsed list, or nothing for a missing or empty (0-byte) file or one
  // holding null; anything else that cannot be read raises (FileError,
  // DecodeError, JsonError).
  std::optional<Json> read_lenient() const;

  // ------------------------------------------------- the peers controller
  // The file parsed as it stands (FileError, DecodeError, JsonError), for
  // the listing of every peer.
  Json read_parsed() const;
  // The list for a change. A file that cannot be parsed is never taken for
  // an empty list: "The peer list PATH cannot be read (WHY); it is left
  // unchanged", or "... is not a JSON array; it is left unchanged" (Error);
  // a file that cannot be read raises its FileError.
  Json read_for_change() const;
  // The first record whose "token" equals `token`; every record before it
  // must be an object holding "token" (an Error in the controller's
  // wording). Read as read_for_change reads, without building the tree.
  std::optional<Json> find_by_token(const Json& token) const;
  // For a caller that holds the lock: unless a record lists `host` (the
  // records before it must be objects holding "host"), appends make() and
  // writes the list in its one-line layout. True when a record lists the
  // host already; nothing is made or written then.
  bool append_unless_host_listed(const Json& host, const std::function<Json()>& make) const;

  // A list parted by a deletion: the records of other tokens stay; the
  // addresses of each leaving record, and every address a staying record
  // still lists.
  struct Parting {
    Json remaining = Json::array();
    std::vector<std::vector<std::string>> dropped;  // of each record that leaves, in order
    std::vector<std::string> still_listed;
  };
  // Every record is checked before the caller changes anything: each must
  // be an object with a "token"; a leaving one, an "ips" list of texts.
  Parting part_by_token(const Json& list, const Json& token) const;

  // The one-line layout, as the peers controllers write the list (the tree
  // is kept with its bytes, so that the next change of the same bytes in
  // this process starts from it).
  void write_one_line(Json list) const;

  // ------------------------------------------------- the VOD restore (Utils)
  // True when there is no file, or one without a single byte.
  bool missing_or_blank() const;
  // A new list without records, "[ ]" (Utils::write_file: a failure is
  // printed, not raised).
  void write_empty() const;
  // The fields that the "peers" groups of a document take of each record,
  // in order: its "ips", "host" and "port" in an object of their own, or a
  // record that is no object as it stands (so that every failure is the
  // one the whole record gives). Nothing when the list holds no elements;
  // a list that is neither an array nor such a holder raises ("Peer list
  // PATH holds entries that are not objects", or has_no_elements' fault).
  // The file is read as it stands: a FileError is raised to the caller.
  std::vector<Json> fields_for_groups() const;

  // ------------------------------------------------- the peer checker
  // The list as the checker reads it (UTF-8 checked): an array, or a
  // ValidationError naming the path.
  Json read_for_check() const;
  // A ValidationError naming the path unless `entry` is an object.
  void check_entry(const Json& entry) const;
  // The indented layout (2 spaces), as the checker writes the list.
  void write_indented(const Json& list) const;
  // The record's "host"; nullptr when it has none.
  static const Json* host_of(const Json& peer);
  // The record's "host", made null when it has none.
  static Json& host_entry(Json& peer);
  // The stored addresses of a record as the checker takes them: a list as
  // it stands, a single text as a one-element list, nothing for a missing
  // or null value; a ValidationError for anything else.
  static std::vector<std::string> stored_addresses(const Json& peer);
  // The record's addresses become `ips`.
  static void set_addresses(Json& peer, const std::vector<std::string>& ips);
  // Whether a record of `list` other than the one at `self` lists `ip`, as
  // the set compares its members.
  static bool listed_by_another(const Json& list, std::size_t self, const std::string& ip);

 private:
  explicit PeerList(const std::string* path) : path_(path) {}
  const std::string* path_;
};

}  // namespace vorn::utils

#pragma GCC visibility pop
