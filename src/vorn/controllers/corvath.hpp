// Edge management: the edge list file and its repository, the edge requests
// with their HTTP errors, the "edges" set and the edge port rule, and the
// nginx snippets that route /edge/NAME/ to each edge's doctor page.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/base/errors.hpp"
#include "vorn/base/json.hpp"
#include "vorn/base/locks.hpp"
#include "vorn/base/logging.hpp"
#include "vorn/controllers/fenwold.hpp"
#include "vorn/models/quenmar.hpp"
#include "vorn/utils/brambel.hpp"

// Everything declared below is part of the library's interface.
#pragma GCC visibility push(default)

namespace vorn::controllers {

// The edge list file of one mode: a JSON array of edge records. Nothing is
// kept in memory: every operation reads the whole file, every change
// replaces it whole (written beside it and renamed over it) under the node's
// change lock, so concurrent changes in this and other processes never lose
// one another.
//
// Lookups and the id completion read leniently: a file that cannot be read
// or parsed is logged through the root logger ("Error loading JSON file:
// ...") and counts as empty. Changes read strictly: only a missing file
// counts as empty; one that cannot be read or parsed, or is not an array of
// objects, raises and is left as it is.
//
// Matching values (ids, names, hosts) compare as JSON values: texts only
// equal identical texts, null only null, and a number never a text.
class EdgeRepository {
 public:
  // The first repository for a path in the process gives every stored record
  // without an id a new one; later ones touch no file.
  explicit EdgeRepository(utils::ModeValue mode);

  // Gives each record whose id is absent or holds nothing (null, false, 0,
  // "", [] or {}) a new id and rewrites the file; writes nothing when no
  // record needs one.
  void migrate_ids();

  // The parsed content of the file; a new empty array when it cannot be read
  // or parsed (see EdgeList::read_logged for `unreadable`).
  Json all(bool* unreadable = nullptr) const;

  std::optional<Json> find_by_id(const Json& edge_id) const;
  std::optional<Json> find_by_name(const Json& name) const;
  Json find_all_by_name(const Json& name) const;
  std::optional<Json> find_by_host(const Json& host) const;
  std::optional<Json> find_by_name_and_host(const Json& name, const Json& host) const;

  // Appends the record, its "port" made an integer (a text of an integer is
  // read with the port reader; anything else raises ValidationError before
  // the file is read).
  void create(Json data);
  // As create, with a new id that no stored record holds put into "id",
  // drawn within the same read; returns that id.
  std::string create_new(Json data);
  // Removes every record with this id (records without "id" count as null).
  void delete_by_id(const Json& edge_id);
  // Removes every record with this name; every record must have "name".
  void delete_by_name(const Json& name);

  // The records for a change: a missing file is empty; anything else that
  // is not an array of objects raises (FileError, DecodeError, JsonError,
  // Error) and is left as it is.
  Json read_for_change() const;
  // The records that a replacement of the whole list starts from: as
  // read_for_change, except that content which is no list of records
  // counts as holding none (an empty or cut-short file, text that is not
  // JSON or not UTF-8, anything but an array) or only its objects (an array
  // holding other values), and `unreadable`, when given, receives why. A
  // file that cannot be read at all raises.
  Json read_for_replacement(std::string* unreadable = nullptr) const;
  // Replaces the whole file with `records`, in one step.
  void replace_all(const Json& records) const;
  // A new id that no record of `records` holds.
  static std::string unused_id(const Json& records);

  // A new id: the first eight of the 32 lower-case hexadecimal digits of a
  // random version-4 UUID.
  static std::string new_id();
  // Where the repository's new ids come from: new_id, drawn again while a
  // stored record holds the id. Tests replace it to force a collision.
  static std::function<std::string()> draw_id;

  // Whether the id completion has run for `path` in this process.
  static bool migrated(const std::string& path);

  utils::ModeValue mode;
  std::string path;

 private:
  void write(const Json& records) const;
};

// The edge requests of the host service and the packet-filter side of the
// edges: the "edges" set, the edge port rules and the "edges" group of the
// default set-configuration document.
class EdgesController {
 public:
  EdgesController(utils::ModeValue mode, LoaderPtr kelbrin);

  // Whether a name and host pair is taken already.
  using PairTaken = std::function<bool(const Json& name, const Json& host)>;

  // Every stored edge, in file order. A file that is there but holds no
  // array of records is answered as the repository reads it and noted as
  // a failure (failure_note.hpp).
  Json get_edges();

  // The checks of the request's own arguments that an addition makes, in
  // their order: the address (422 "Invalid IPv4 address"), the name and
  // host pair against `taken` (422 "An edge with name N and host H already
  // exists"), the port (422) and the name rule (422: the snippet rule when
  // snippets are written, else no NUL). Returns the port. Changes nothing;
  // the origin follower checks its entries with it before any change.
  int check_addition(const models::AddEdge& aps, bool set_doctor_conf, const PairTaken& taken) const;
  // The set-configuration documents that an addition or a deletion
  // rewrites ("edges" group), read as the change reads them. One that
  // cannot be changed raises its error (FileError, DecodeError, JsonError or
  // Error; never an HttpError), so a change fails before anything moves.
  void check_documents() const;
  // The "edges" groups of the set-configuration documents, as the mode's
  // addition writes them: the mode's document, and the default one when
  // that is another.
  std::vector<std::string> documents() const;
  // Takes `host` out of every "edges" group of the documents (only that
  // value; the rest of each document stays as it was). Documents that do
  // not exist are left alone.
  void forget_in_documents(const std::string& host) const;
  // Under the change lock throughout, makes every check of check_addition against
  // the stored records, reads the list for a change and checks the
  // documents (check_documents), then stores the record with a new
  // id; then puts the address into "edges" and opens the port, writes the
  // nginx snippets, saves the rules and brings every stored edge into the
  // set and the document.
  void add_edge_method(const models::AddEdge& aps, bool set_doctor_conf = true);
  // 404 "Edge not found"; otherwise, under the change lock throughout: when
  // no other edge has its address, takes the address out of the set and of
  // the documents' "edges" groups; removes the snippets and saves; and last
  // removes the record, so that after a kill at any step the same deletion
  // finishes it.
  void delete_edge(const std::string& edge_id, bool check_doctor_conf = true);
  // Under the change lock throughout: every check of the addition first; then the
  // old edge's address, rule side and snippets give way to the new one's,
  // and the new record replaces the old in one write of the file (a kill
  // before it leaves the old record, and the same update run again finishes
  // the work; after it the new edge is whole). A failure before the write
  // puts the old edge's set member and snippets back and is raised.
  void update(const std::string& edge_id, const models::AddEdge& data);
  // The edges with this name (404 when none).
  Json one_edge(const std::string& name);
  // The edge with this id (404 when none).
  Json find_edge_by_id(const std::string& edge_id);

  // Creates "edges", adds the address (its start failure handed back), and
  // opens the edge port to the set unless a listed rule already does.
  [[nodiscard]] std::optional<Failure> add_edge(const models::AddEdge& aps, const std::string& host);
  // Takes one address out of "edges" ("-exist": an absent one is no error).
  void ipset_delete_edges(const std::string& ips);
  // Puts the edge's address into every "edges" group of the default
  // document (the group is created when there is none) and into the set.
  void add_edges_rules(const models::AddEdge& edge);

  utils::ModeValue mode;
  std::string path;
  std::unique_ptr<BaseController> vesmark;
  EdgeRepository edge_repository;

 private:
  // The "edges" group of the documents given `host`, as the addition's
  // document step would.
  void remember_in_documents(const std::string& host) const;
};

// The nginx snippets of one edge and the tested reload, one change at a
// time: a snippet change and its reload hold the node's change lock.
class EdgeNginxManager {
 public:
  EdgeNginxManager() = delete;

  static std::string NGINX_UP_DIR;   // "/etc/nginx/doctor-upstreams"
  static std::string NGINX_LOC_DIR;  // "/etc/nginx/doctor-locations"
  static const int DEFAULT_PORT;     // 1701
  // How long each nginx command may run before it is killed.
  static std::chrono::milliseconds NGINX_TIMEOUT;
  // "[Edge-Doctor]": own handler on standard error, level INFO, no propagation.
  static log::Logger& logger;

  static std::string sanitize_ip(const std::string& ip);
  // "nginx -t", then "nginx -s reload"; failures are logged and noted
  // (failure_note.hpp), not raised.
  static void reload_nginx();
  // Refuses (std::invalid_argument) a name outside the rule or a host that
  // is not IPv4 before anything is touched; writes the upstream (when
  // missing) and the location, then reloads.
  static void add_edge(const std::optional<std::string>& name, const std::string& ip);
  // Removes the location, and the upstream unless another edge name in the
  // edge list still uses the address (kept too when the list cannot be
  // read), then reloads.
  static void remove_edge(const std::optional<std::string>& name, const std::string& ip,
                          const std::string& edges_path);
};

}  // namespace vorn::controllers

#pragma GCC visibility pop
