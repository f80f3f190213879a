#include "vorn/tools/lumbrath.hpp"

#include "vorn/base/files.hpp"
#include "vorn/utils/brambel_edge_list.hpp"
#include "vorn/utils/brambel_entries.hpp"
#include "vorn/utils/brambel_snippets.hpp"

namespace vorn::tools {

namespace {

namespace snippets = utils::snippets;
using utils::EdgeEntry;

snippets::Manager manager() {
  return {EdgeDoctorManager::NGINX_UP_DIR, EdgeDoctorManager::NGINX_LOC_DIR, EdgeDoctorManager::DEFAULT_PORT,
          EdgeDoctorManager::NGINX_TIMEOUT, EdgeDoctorManager::logger, false};
}

// An entry of the edge list that cannot reach a snippet; the text says why.
class UnusableEntry : public Error {
 public:
  using Error::Error;
};

// Raises UnusableEntry unless the entry can reach a snippet.
void check_usable(const Json& entry) {
  if (!entry.is_object()) throw UnusableEntry("it is not an object");
  const EdgeEntry fields(entry);
  const Json* name = fields.find_name();
  if (!name) throw UnusableEntry("it has no \"name\"");
  if (!name->is_null() && !name->is_string()) throw UnusableEntry("its name " + dump_one_line(*name) + " is not text");
  if (name->is_string()) {
    try {
      snippets::check_name(name->get_ref<const std::string&>());
    } catch (const snippets::NameRefused& e) {
      throw UnusableEntry("its name " + dump_one_line(*name) + " breaks the rule: " + e.what());
    }
  }
  const Json* host = fields.find_host();
  if (!host) throw UnusableEntry("it has no \"host\"");
  if (!host->is_string() || !utils::Utils::is_valid_ipv4(host->get_ref<const std::string&>()))
    throw UnusableEntry("its host " + dump_one_line(*host) + " is not an IPv4 address");
}

// The name of an entry that check_usable took.
std::optional<std::string> name_of(const EdgeEntry& entry) {
  const Json& name = entry.name();
  if (name.is_null()) return std::nullopt;
  return name.get<std::string>();
}

}  // namespace

std::string EdgeDoctorManager::NGINX_UP_DIR = "/etc/nginx/doctor-upstreams";
std::string EdgeDoctorManager::NGINX_LOC_DIR = "/etc/nginx/doctor-locations";
const int EdgeDoctorManager::DEFAULT_PORT = 1701;
std::chrono::milliseconds EdgeDoctorManager::NGINX_TIMEOUT = std::chrono::seconds(60);
log::Logger& EdgeDoctorManager::logger = snippets::setup_logger("[Doctor-Monitor]");

std::string EdgeDoctorManager::sanitize_ip(const std::string& ip) { return snippets::sanitize_ip(ip); }

void EdgeDoctorManager::reload_nginx() {
  auto lock = lock_changes();
  snippets::reload(manager());
}

void EdgeDoctorManager::add_edge(const std::optional<std::string>& name, const std::string& ip) {
  snippets::check(name, ip);
  auto lock = lock_changes();
  snippets::add(manager(), name, ip);
}

void EdgeDoctorManager::remove_edge(const std::optional<std::string>& name, const std::string& ip,
                                    const std::string& edges_path) {
  auto lock = lock_changes();
  snippets::remove(manager(), name, ip, edges_path);
}

EdgeDoctor::EdgeDoctor(utils::ModeValue mode) : mode(std::move(mode)), path(utils::EdgeList(this->mode).path()) {}

Json EdgeDoctor::get_all() const { return utils::EdgeList::at(path).read_logged(); }

void EdgeDoctor::update_doctor_location() {
  // The whole batch, from the list's read to its one reload, is one change
  // of the node.
  auto lock = lock_changes();
  // Each snippet directory is listed for stale temporaries once a batch,
  // not at every snippet written.
  const StaleTemporarySweep upstreams(EdgeDoctorManager::NGINX_UP_DIR);
  const StaleTemporarySweep locations(EdgeDoctorManager::NGINX_LOC_DIR);
  const Json edges_list = get_all();
  if (!edges_list.is_array()) {
    EdgeDoctorManager::logger.error("Edge list " + path + " is not an array: no snippet rebuilt");
  } else {
    std::size_t number = 0;
    for (const Json& edge_server : edges_list) {
      ++number;
      try {
        check_usable(edge_server);
      } catch (const UnusableEntry& e) {
        EdgeDoctorManager::logger.error("Entry " + std::to_string(number) + " of " + path + " skipped: " + e.what());
        continue;
      }
      const EdgeEntry fields(edge_server);
      const auto name = name_of(fields);
      const std::string& host = *fields.host_text();
      // An entry whose snippets cannot be written (a full or read-only
      // directory, say) keeps the edges after it from losing theirs.
      try {
        EdgeDoctorManager::remove_edge(name, host, path);
        EdgeDoctorManager::add_edge(name, host);
      } catch (const std::exception& e) {
        EdgeDoctorManager::logger.error("Entry " + std::to_string(number) + " of " + path +
                                        " skipped: its snippets cannot be written: " + e.what());
      }
    }
  }
  EdgeDoctorManager::reload_nginx();
}

}  // namespace vorn::tools
