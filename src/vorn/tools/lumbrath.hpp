// The edge doctor: every listed edge's nginx snippets rebuilt in one batch,
// with one configuration test and one reload at the end.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "vorn/base/json.hpp"
#include "vorn/base/logging.hpp"
#include "vorn/utils/brambel.hpp"

// Everything declared below is part of the library's interface.
#pragma GCC visibility push(default)

namespace vorn::tools {

// The snippet steps of the batch: the same files as the per-request snippet
// writer, but no reload per edge and fewer log lines. Called alone, each
// operation holds the node's change lock, as the per-request writer does; in
// a batch the batch holds it throughout.
class EdgeDoctorManager {
 public:
  EdgeDoctorManager() = delete;

  static std::string NGINX_UP_DIR;   // "/etc/nginx/doctor-upstreams"
  static std::string NGINX_LOC_DIR;  // "/etc/nginx/doctor-locations"
  static const int DEFAULT_PORT;     // 1701
  // How long each nginx command may run before it is killed.
  static std::chrono::milliseconds NGINX_TIMEOUT;
  // "[Doctor-Monitor]": own handler on standard error, level INFO, no propagation.
  static log::Logger& logger;

  static std::string sanitize_ip(const std::string& ip);
  // "nginx -t", then "nginx -s reload"; failures are logged and noted
  // (failure_note.hpp), not raised.
  static void reload_nginx();
  // Refuses (std::invalid_argument) a name outside the rule or a host that
  // is not IPv4 before anything is touched; writes the upstream when
  // missing and the location; no reload.
  static void add_edge(const std::optional<std::string>& name, const std::string& ip);
  // Removes the location and, unless another edge name in the edge list
  // still uses the address, the upstream; no reload.
  static void remove_edge(const std::optional<std::string>& name, const std::string& ip,
                          const std::string& edges_path);
};

class EdgeDoctor {
 public:
  explicit EdgeDoctor(utils::ModeValue mode);

  // The parsed edge list; a new empty array when it cannot be read or parsed.
  Json get_all() const;
  // For each listed edge, in order, its snippets removed and written again;
  // an entry whose name or host may not reach a snippet is skipped with an
  // error line. Then exactly one test and reload.
  void update_doctor_location();

  utils::ModeValue mode;
  std::string path;
};

}  // namespace vorn::tools

#pragma GCC visibility pop
