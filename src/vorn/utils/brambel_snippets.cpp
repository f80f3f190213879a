#include "vorn/utils/brambel_snippets.hpp"

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>
#include <utility>
#include <vector>

#include "vorn/base/errors.hpp"
#include "vorn/base/failure_note.hpp"
#include "vorn/base/files.hpp"
#include "vorn/base/text.hpp"
#include "vorn/utils/brambel_edge_list.hpp"

namespace vorn::utils::snippets {

namespace {

constexpr std::string_view kLogFormat = "%(levelname)s:%(name)s: %(message)s";

// What the refusal of a name says (also the detail of the request's 422).
constexpr std::string_view kNameRule =
    "Invalid edge name: it may not hold a slash, backslash, blank or other white space, control "
    "character, quote mark, brace, semicolon or hash sign";
// What the refusal of a name that could never become a snippet nginx reads
// says: its file would be a dot file (the include takes "*.conf" only), or
// too long a file name, or the name would hold invisible characters.
constexpr std::string_view kNameForm =
    "Invalid edge name: it must be 1 to 238 bytes long, may not begin with a dot and may not hold "
    "invisible format characters";

// The longest name whose snippet ("NAME.conf") and its temporary
// (".NAME.conf.tmp-XXXXXX") both fit in a file name of 255 bytes.
constexpr std::size_t kNameMaxBytes = 238;

// White space beyond ASCII, as UTF-8: the C1 controls and no-break space
// (U+0080-U+00A0), U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000.
bool unicode_space_at(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  unsigned b0 = byte(i), b1 = byte(i + 1), b2 = byte(i + 2);
  if (b0 == 0xC2) return b1 >= 0x80 && b1 <= 0xA0;
  if (b0 == 0xE1) return b1 == 0x9A && b2 == 0x80;
  if (b0 == 0xE2 && b1 == 0x80) return b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF;
  if (b0 == 0xE2 && b1 == 0x81) return b2 == 0x9F;
  if (b0 == 0xE3) return b1 == 0x80 && b2 == 0x80;
  return false;
}

// The code point of the UTF-8 sequence at `i` and its length; a byte that
// starts no valid sequence counts as itself, one byte long.
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
  const unsigned char b0 = static_cast<unsigned char>(s[i]);
  std::size_t length = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 1;
  if (length == 1 || i + length > s.size()) return {b0, 1};
  char32_t cp = b0 & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {b0, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, length};
}

// Invisible format characters (Unicode's general category Cf): soft hyphen,
// joiners, direction marks and overrides, the byte-order mark, tags, and
// the like. They make a name that looks like another one.
bool format_character(char32_t cp) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kFormat[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
      {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  for (const Range& range : kFormat)
    if (cp >= range.first && cp <= range.last) return true;
  return false;
}

std::string upstream_path(const std::string& dir, const std::string& ip) {
  return dir + "/upstream-" + ip + ".conf";
}

std::string upstream_text(const std::string& ip, int port) {
  return "upstream edge_" + sanitize_ip(ip) + " {\n    server " + ip + ":" + std::to_string(port) + ";\n}\n";
}

std::string location_path(const std::string& dir, const std::string& name) {
  return dir + "/" + name + ".conf";
}

std::string location_text(const std::string& name, const std::string& ip) {
  return "location /edge/" + name + "/ {\n    proxy_pass http://edge_" + sanitize_ip(ip) + "/wexla/doctor;\n}\n";
}

// Removes one file: true when removed, false when nothing was there; any
// other failure raises.
bool remove_file(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  throw FileError(path, errno);
}

// Why a command failed: its trimmed error output, and the time-out when it
// ran too long.
std::string failure_text(const std::vector<std::string>& argv, const RunResult& result,
                         std::chrono::milliseconds timeout) {
  std::string err(text::trim(result.err));
  if (!result.timed_out) return err;
  std::string why = format_argv(argv) + " was killed after running " + std::to_string(timeout.count()) + " ms";
  return err.empty() ? why : why + ": " + err;
}

}  // namespace

log::Logger& setup_logger(const std::string& name) {
  log::Logger& logger = log::Logger::get(name);
  logger.add_stderr_handler(std::string(kLogFormat));
  logger.set_level(log::Level::info);
  logger.set_propagate(false);
  return logger;
}

namespace {

// What keeps a name out of a snippet: the characters of kNameRule, or the
// form of kNameForm.
enum class NameFault { none, rule, form };

NameFault name_fault(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c <= 0x20 || c == 0x7F) return NameFault::rule;
    if (std::string_view("/\\'\"{};#").find(static_cast<char>(c)) != std::string_view::npos) return NameFault::rule;
    if (unicode_space_at(name, i)) return NameFault::rule;
  }
  if (name.empty() || name.front() == '.' || name.size() > kNameMaxBytes) return NameFault::form;
  for (std::size_t i = 0; i < name.size();) {
    auto [cp, length] = code_point_at(name, i);
    if (format_character(cp)) return NameFault::form;
    i += length;
  }
  return NameFault::none;
}

}  // namespace

void check_name(std::string_view name) {
  switch (name_fault(name)) {
    case NameFault::none:
      return;
    case NameFault::rule:
      throw NameRefused(std::string(kNameRule));
    case NameFault::form:
      throw NameRefused(std::string(kNameForm));
  }
}

bool acceptable_name(std::string_view name) { return name_fault(name) == NameFault::none; }

std::string name_text(const std::optional<std::string>& name) { return name ? *name : "None"; }

std::string sanitize_ip(std::string ip) {
  for (char& c : ip)
    if (c == '.') c = '_';
  return ip;
}

void check(const std::optional<std::string>& name, const std::string& ip) {
  // The managers' add_edge refuses with std::invalid_argument, as its
  // callers expect.
  try {
    check_name(name_text(name));
  } catch (const NameRefused& e) {
    throw std::invalid_argument(e.what());
  }
  if (!Utils::is_valid_ipv4(ip)) throw std::invalid_argument("Invalid IPv4 address for a snippet: " + dump_one_line(ip));
}

void add(const Manager& m, const std::optional<std::string>& name, const std::string& ip) {
  check(name, ip);
  const std::string edge = name_text(name);
  std::filesystem::create_directories(m.up_dir);
  std::filesystem::create_directories(m.loc_dir);
  const std::string upstream = upstream_path(m.up_dir, ip);
  if (!exists(upstream)) {
    replace_file(upstream, upstream_text(ip, m.port));
    if (m.verbose) m.logger.info("Upstream for address " + ip + " created successfully.");
  }
  replace_file(location_path(m.loc_dir, edge), location_text(edge, ip));
  m.logger.info("Location for edge domain " + edge + " created successfully.");
}

void remove(const Manager& m, const std::optional<std::string>& name, const std::string& ip,
            const std::string& edges_path) {
  const std::string edge = name_text(name);
  const bool fits = edge.find('/') == std::string::npos && edge.find('\0') == std::string::npos;
  if (fits && remove_file(location_path(m.loc_dir, edge))) {
    if (m.verbose) m.logger.info("Location for edge " + edge + " removed successfully.");
  } else if (m.verbose) {
    m.logger.error("Location not found: " + edge);
  }
  if (!Utils::is_valid_ipv4(ip)) {
    m.logger.error("Upstream for address " + dump_one_line(ip) + " left alone: not an IPv4 address");
    return;
  }
  try {
    if (EdgeList::at(edges_path).address_used_by_another_name(name, ip)) return;
  } catch (const std::exception& e) {
    // Another edge may still use the address: the upstream stays.
    m.logger.error("Upstream for address " + ip + " kept: cannot read the edge list " + edges_path + ": " +
                   e.what());
    return;
  }
  const std::string upstream = upstream_path(m.up_dir, ip);
  if (remove_file(upstream)) {
    if (m.verbose) m.logger.info("Upstream for address " + ip + " removed successfully.");
  } else if (m.verbose) {
    m.logger.error("Upstream not found: " + upstream);
  }
}

void reload(const Manager& m) {
  RunOptions options;
  options.out = Stream::capture;
  options.err = Stream::capture;
  options.timeout = m.timeout;
  const std::vector<std::string> test{"nginx", "-t"};
  RunResult result = run(test, options);
  if (!result.ok()) {
    m.logger.error("Failed to validate/reload Nginx: " + failure_text(test, result, m.timeout));
    note_failure();
    return;
  }
  const std::vector<std::string> reload{"nginx", "-s", "reload"};
  result = run(reload, options);
  if (!result.ok()) {
    m.logger.error("Failed to validate/reload Nginx: " + failure_text(reload, result, m.timeout));
    note_failure();
    return;
  }
  m.logger.info("Nginx configuration validated and reloaded successfully.");
}

}  // namespace vorn::utils::snippets
