// Utils: reading the kernel's address sets through ipset's listing, emptying
// a set member by member, and the membership test of the vod set.
#include <algorithm>
#include <string_view>
#include <vector>

#include "vorn/base/console.hpp"
#include "vorn/base/errors.hpp"
#include "vorn/base/json.hpp"
#include "vorn/base/process.hpp"
#include "vorn/base/text.hpp"
#include "vorn/filter/commands.hpp"
#include "vorn/utils/brambel.hpp"

namespace vorn::utils {

namespace {

constexpr std::string_view kMembersMarker = "Members:";

// Captured standard output of a checked ipset command, as UTF-8 text; its
// error output goes to our own.
std::string ipset_output(const filter::Command& command) {
  std::string text = command.run_output();
  check_utf8(text, "the output of " + format_argv(command.argv()));
  return text;
}

// A header line of the set listing, known by how it begins.
bool is_header_line(std::string_view line) {
  for (std::string_view start : {"Name", "Type", "Header", "Size", "References", "Number"})
    if (line.substr(0, start.size()) == start) return true;
  return false;
}

}  // namespace

std::optional<std::string> Utils::verify_and_list_ipset(const std::string& block) {
  try {
    const std::string names = ipset_output(filter::list_set_names());
    const auto known = text::split_words(names);
    if (std::find(known.begin(), known.end(), block) == known.end()) {
      say("O conjunto '" + block + "' não existe.");
      return std::nullopt;
    }
    return ipset_output(filter::list_set(block));
  } catch (const CommandFailed& e) {
    say_error(std::string("Erro ao executar o comando ipset: ") + e.what());
    return std::nullopt;
  }
}

void Utils::clear_rules_for_block(const std::string& block) {
  const auto listing = Utils::verify_and_list_ipset(block);
  if (!listing) return;
  const std::size_t marker = listing->find(kMembersMarker);
  if (marker == std::string::npos) {
    say("No Members section found in the output for block " + block + ".");
    return;
  }
  std::vector<std::string> members;
  for (std::string_view line : text::split_lines(std::string_view(*listing).substr(marker + kMembersMarker.size()))) {
    std::string_view member = text::trim(line);
    if (!member.empty()) members.emplace_back(member);
  }
  if (members.empty()) {
    say("No members found in block " + block + ".");
    return;
  }
  // One delete per member keeps the set itself, its type and options, in
  // place. A failed delete (a member removed meanwhile) is not reported.
  for (const auto& member : members) filter::delete_member(block, member, filter::IfUnchanged::fail).run();
  say("Members for block " + block + " cleared successfully.");
}

bool Utils::check_vod(const std::string& vodip) {
  // Only the listing is read; what ipset says on its standard error ("The
  // set with the given name does not exist") goes on to ours.
  RunOptions options;
  options.out = Stream::capture;
  const RunResult listed = filter::list_set("vod").run(options);
  // A failed listing means no vod set, so the address is not in it.
  if (!listed.ok()) return false;
  check_utf8(listed.out, "the output of ipset list vod");
  if (listed.out.find(kMembersMarker) == std::string::npos) return false;
  // Member lines are compared as text, so an address listed in another
  // notation (with a prefix length, say) is not found.
  for (std::string_view line : text::split_lines(listed.out)) {
    std::string_view member = text::trim(line);
    if (member.empty() || is_header_line(line)) continue;
    if (member == vodip) return true;
  }
  return false;
}

}  // namespace vorn::utils
