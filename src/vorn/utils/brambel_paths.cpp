// Utils: the node's fixed paths, the choice of a file by mode, and the node's
// mode read from the streaming engine's engine.yml.
#include <algorithm>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "vorn/base/console.hpp"
#include "vorn/base/files.hpp"
#include "vorn/base/json.hpp"
#include "vorn/base/text.hpp"
#include "vorn/utils/brambel.hpp"

namespace vorn::utils {

// Defined in this order on purpose: the four files below base_path are formed
// from it here, once, and do not follow a later change of base_path.
std::string Utils::base_path = "/usr/local/etc/vorn";
std::string Utils::logpath = "/var/log/vorn-net-firewall";
std::string Utils::ipsetlist = "/etc/vorn-net-firewall/ipset.json";
std::string Utils::ipset_list_edges = "/etc/vorn-net-firewall/ipset-edges.json";
std::string Utils::ipsetdistribution = "/etc/vorn-net-firewall/ipset-distribution.json";
std::string Utils::peers = "/usr/local/etc/qor/peers.json";
std::string Utils::peersvod = "/usr/local/etc/vod/peers.json";
std::string Utils::edges = "/usr/local/etc/qor/edges.json";
std::string Utils::edgesvod = "/usr/local/etc/vod/edges.json";
std::string Utils::engine = "/usr/local/etc/qor/engine.yml";
std::string Utils::enginevod = "/usr/local/etc/vod/engine.yml";
std::string Utils::ipsetsets = Utils::base_path + "/ipset.sets";
std::string Utils::userrules = Utils::base_path + "/user.rules";
std::string Utils::defaultrules = Utils::base_path + "/default.rules";
std::string Utils::iptablerules = Utils::base_path + "/iptables.rules";
std::string Utils::firewallconf = "/etc/vorn-net-firewall.yml";
std::string Utils::iptablessave = "/etc/vorn-net-firewall/scripts/iptables-save.sh";
std::string Utils::iptablesload = "/etc/vorn-net-firewall/scripts/iptables-load.sh";
std::string Utils::vodjson = "/etc/vorn-net-firewall/vod.json";
std::atomic<int> Utils::rs{0};

std::function<void(std::chrono::seconds)> Utils::rescan_wait = [](std::chrono::seconds pause) {
  std::this_thread::sleep_for(pause);
};

const std::string& mode_name(const ModeValue& mode) {
  if (const auto* pair = std::get_if<ModePair>(&mode)) return pair->mode;
  return std::get<std::string>(mode);
}

std::string Utils::get_config_path(const ModeValue& mode) {
  const std::string& name = mode_name(mode);
  if (name == "origin") return Utils::ipsetlist;
  if (name == "edge") return Utils::ipset_list_edges;
  if (name == "distribution") return Utils::ipsetdistribution;
  if (name == "vod") return Utils::vodjson;
  return Utils::ipsetlist;
}

std::string Utils::get_edge_file_path(const ModeValue& mode) {
  return mode_name(mode) == "vod" ? Utils::edgesvod : Utils::edges;
}

namespace {

// checkmode looks at these two places whatever the path attributes hold: the
// engines write their files there.
constexpr const char* kEngineFile = "/usr/local/etc/qor/engine.yml";
constexpr const char* kVodEngineFile = "/usr/local/etc/vod/engine.yml";
constexpr const char* kVodEngineDir = "/usr/local/etc/vod";

// A streaming engine file needs at least this many line breaks (more than
// five lines) to give a mode; a shorter one gives the empty pair.
constexpr std::size_t kMinEngineLineBreaks = 5;
constexpr int kMaxRescans = 10;

// One "key: value" line of an engine file, both parts verbatim.
struct KeyLine {
  std::string_view key;
  std::string_view value;
};

// The key lines of an engine file in order. Lines are cut at "\n" only (a
// carriage return stays in the value); a line is a key line when it holds
// ": ", and its value ends at the next ": " if there is one.
std::vector<KeyLine> key_lines(std::string_view content) {
  constexpr std::string_view separator = ": ";
  std::vector<KeyLine> lines;
  text::for_each_line(content, [&](std::string_view line) {
    std::size_t cut = line.find(separator);
    if (cut == std::string_view::npos) return;
    std::string_view rest = line.substr(cut + separator.size());
    lines.push_back({line.substr(0, cut), rest.substr(0, rest.find(separator))});
  });
  return lines;
}

// The value of the first line with `key`, if any.
std::optional<std::string> first_value(const std::vector<KeyLine>& lines, std::string_view key) {
  for (const auto& line : lines)
    if (line.key == key) return std::string(line.value);
  return std::nullopt;
}

// The streaming engine's file: the last mode and origin lines count, and
// only a file past the line threshold gives a mode at all.
ModePair mode_from_engine_file(const std::string& text) {
  if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) < kMinEngineLineBreaks)
    return {};
  std::optional<std::string> mode;
  std::string origin;
  for (const auto& line : key_lines(text)) {
    if (line.key == "mode") mode = std::string(line.value);
    if (line.key == "origin") origin = std::string(line.value);
  }
  if (!mode) return {};
  return {*mode, origin};
}

// Takes one of the process's rescans; false once all of them are used.
// A compare-exchange so that concurrent callers never push the count past
// the limit.
bool claim_rescan() {
  int made = Utils::rs.load();
  while (made < kMaxRescans) {
    if (Utils::rs.compare_exchange_weak(made, made + 1)) return true;
  }
  return false;
}

}  // namespace

ModePair Utils::checkmode() {
  if (exists(kEngineFile)) return mode_from_engine_file(read_utf8_file(kEngineFile, kSmallFileCap));
  if (exists(kVodEngineFile)) {
    auto origin = first_value(key_lines(read_utf8_file(kVodEngineFile, kSmallFileCap)), "origin");
    return {"vod", origin.value_or("")};
  }
  if (claim_rescan()) {
    say_warning("File engine.yml not found, rescan in 5 seconds");
    Utils::rescan_wait(std::chrono::seconds(5));
    return checkmode();
  }
  if (exists(kVodEngineDir))
    say_warning("Arquivo engine.yml não encontrado, iniciando o serviço");
  else
    say_error("Arquivo engine.yml não encontrado, o serviço não pode ser iniciado");
  return {};
}

std::string Utils::get_vod_ip(const ModeValue& mode) {
  const std::string path = mode_name(mode) == "vod" ? Utils::enginevod : Utils::engine;
  if (!exists(path)) return "";
  return first_value(key_lines(read_utf8_file(path, kSmallFileCap)), "vod").value_or("");
}

}  // namespace vorn::utils
