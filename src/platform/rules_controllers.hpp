// The rule-set controllers of the regular and the distribution modes: they
// create ipset sets and add members to them. The node's other rule-set
// operations are answered as not supported here.
#pragma once

#include <string>

#include "vorn/controllers/fenwold.hpp"

// Everything declared below is part of the library's interface.
#pragma GCC visibility push(default)

namespace vorn::controllers {

// The operations shared by both modes' rule-set controllers.
class SetRulesController : public BaseRulesController {
 public:
  using BaseRulesController::BaseRulesController;

  // Creates the set ("ipset create NAME TYPE -exist"): an existing set of
  // that name and type is kept. Raises CommandFailed when ipset refuses it,
  // ValidationError for a name or type that ipset would read as an option.
  // "success".
  Json createSet(const models::CreateSet& item) override;
  // Adds the address ("ipset add NAME IP -exist"): a member already there is
  // kept. Raises CommandFailed when ipset refuses it, ValidationError for a
  // name or address that ipset would read as an option. "success".
  Json appendSet(const models::AppendSet& item) override;
  // The word checks of createSet and appendSet on their own, for a request
  // that is checked before it runs (ValidationError).
  static void check(const models::CreateSet& item);
  static void check(const models::AppendSet& item);

  // Not supported: each raises HttpError 501.
  Json removeByLine(const std::string& num) override;
  Json acceptInterface(const std::string& interface) override;
  Json changeStatus() override;
  Json getStatus() override;
  Json add_ip(const models::AppendIp& item) override;
  Json remove_ip(const models::AppendIp& item) override;
  Json add_list(const models::CreateSet& item) override;
  Json remove_list(const models::CreateSet& item) override;
  Json add_ip_to_operators(const models::AppendOperators& item) override;
};

namespace regular {
class RegularRulesController : public SetRulesController {
 public:
  explicit RegularRulesController(utils::ModeValue mode);
};
}  // namespace regular

namespace distribution {
class DistributionRulesController : public SetRulesController {
 public:
  explicit DistributionRulesController(utils::ModeValue mode);
};
}  // namespace distribution

}  // namespace vorn::controllers

#pragma GCC visibility pop
