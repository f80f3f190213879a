#include "platform/rules_controllers.hpp"

#include "vorn/base/errors.hpp"
#include "vorn/base/locks.hpp"
#include "vorn/base/process.hpp"
#include "vorn/filter/commands.hpp"

namespace vorn::controllers {

namespace {

// ipset set names are at most 31 bytes; a word that begins with '-' would be
// read as an option, and blanks or control bytes split or garble the command.
void check_word(const std::string& value, const char* field, std::size_t longest) {
  // Must come first: front() on an empty string is undefined.
  if (value.empty()) throw ValidationError(field, "must not be empty");
  // size() counts bytes, so a name of 16 two-byte letters is 32 bytes and is refused at a limit of
  // 31.
  if (value.size() > longest)
    throw ValidationError(field, "is longer than " + std::to_string(longest) + " characters");
  if (value.front() == '-') throw ValidationError(field, "must not begin with '-'");
  // Unsigned matters: where char is signed, UTF-8 bytes from 0x80 up would be negative, compare
  // below ' ' and be refused.
  for (unsigned char c : value) {
    if (c <= ' ' || c == 0x7f) throw ValidationError(field, "must not hold blanks or control characters");
  }
}

constexpr std::size_t kLongestSetName = 31;
constexpr std::size_t kLongestValue = 255;

// [[noreturn]] tells the compiler that the Json methods calling this need no return statement.
[[noreturn]] void unsupported(const std::string& operation) {
  throw HttpError(501, operation + " is not supported by this node's rule-set controller");
}

}  // namespace

void SetRulesController::check(const models::CreateSet& item) {
  check_word(item.name, "name", kLongestSetName);
  check_word(item.typevar, "typevar", kLongestValue);
}

void SetRulesController::check(const models::AppendSet& item) {
  check_word(item.name, "name", kLongestSetName);
  check_word(item.ip, "ip", kLongestValue);
}

Json SetRulesController::createSet(const models::CreateSet& item) {
  check(item);
  auto lock = lock_changes();
  filter::create_set(item.name, item.typevar).run_checked();
  return "success";
}

Json SetRulesController::appendSet(const models::AppendSet& item) {
  check(item);
  auto lock = lock_changes();
  filter::add_member(item.name, item.ip, filter::IfUnchanged::succeed).run_checked();
  return "success";
}

Json SetRulesController::removeByLine(const std::string&) { unsupported("removeByLine"); }
Json SetRulesController::acceptInterface(const std::string&) { unsupported("acceptInterface"); }
Json SetRulesController::changeStatus() { unsupported("changeStatus"); }
Json SetRulesController::getStatus() { unsupported("getStatus"); }
Json SetRulesController::add_ip(const models::AppendIp&) { unsupported("add_ip"); }
Json SetRulesController::remove_ip(const models::AppendIp&) { unsupported("remove_ip"); }
Json SetRulesController::add_list(const models::CreateSet&) { unsupported("add_list"); }
Json SetRulesController::remove_list(const models::CreateSet&) { unsupported("remove_list"); }
Json SetRulesController::add_ip_to_operators(const models::AppendOperators&) {
  unsupported("add_ip_to_operators");
}

regular::RegularRulesController::RegularRulesController(utils::ModeValue mode)
    : SetRulesController(std::move(mode)) {}

distribution::DistributionRulesController::DistributionRulesController(utils::ModeValue mode)
    : SetRulesController(std::move(mode)) {}

}  // namespace vorn::controllers
