// Controller bases: the rules controller of the regular modes and the
// interfaces of the peers and rule-set controllers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorn/base/errors.hpp"
#include "vorn/base/record.hpp"
#include "vorn/models/rostivel.hpp"
#include "vorn/models/sarnwick.hpp"
#include "vorn/models/tovrel.hpp"
#include "vorn/models/ulvendor.hpp"
#include "vorn/models/wyndral.hpp"
#include "platform/pelmary.hpp"
#include "vorn/utils/brambel.hpp"

// Everything declared below is part of the library's interface.
#pragma GCC visibility push(default)

namespace vorn::controllers {

// The loader that re-applies the engine's edge and peer lists. Controllers
// only hold it; the distribution reset calls it.
class EdgePeerLoader {
 public:
  virtual ~EdgePeerLoader() = default;
  virtual void kelbrin(const utils::ModeValue& mode) = 0;
};

using LoaderPtr = std::shared_ptr<EdgePeerLoader>;

// One rule of the filter-table listing; every value is text.
struct RuleRow {
  std::string num, packets, bytes, target, protocol, opt, iin, iout, src, dst, srcport, dstport, Level,
      Custom, Chain;
  VORN_RECORD(RuleRow, num, packets, bytes, target, protocol, opt, iin, iout, src, dst, srcport, dstport,
              Level, Custom, Chain)
};

// Reads the text of "iptables -nvL --line-numbers" into rows, chain by chain.
std::vector<RuleRow> parse_rule_listing(const std::string& listing);

// The command that lists the filter table: "iptables -nvL -t filter
// --line-numbers".
extern const std::vector<std::string> kFilterListing;

// Its text, checked as UTF-8: what getTables reads.
std::string read_filter_listing();

// The rules controller of the regular modes.
class BaseController {
 public:
  BaseController(utils::ModeValue mode, LoaderPtr kelbrin);
  virtual ~BaseController() = default;

  // Applies the mode's rule template alone.
  virtual void reset();
  // Appends a user rule: "success" or "Erro ao adicionar regra: " and why.
  virtual std::string add(const models::Iptables& item);
  // Saves the tagged rules, the combined rule file and the sets; the
  // failure that stopped it, if any.
  [[nodiscard]] virtual std::optional<Failure> save();
  // Clears the filter; the template component's answer.
  virtual bool clear();
  virtual std::vector<RuleRow> getTables();
  // The first listed rule whose line number is `num`.
  virtual std::optional<RuleRow> one(const std::string& num);
  // Rebuilds the filter from the template, adds the VOD and origin
  // addresses and restores the user rules; the failure that stopped it, if any.
  [[nodiscard]] virtual std::optional<Failure> load();

  utils::ModeValue mode;
  LoaderPtr kelbrin;
};

// The peers controllers' interface.
class BasePeersController {
 public:
  BasePeersController(utils::ModeValue mode, LoaderPtr kelbrin)
      : mode(std::move(mode)), kelbrin(std::move(kelbrin)) {}
  virtual ~BasePeersController() = default;

  virtual Json get_peers() = 0;
  virtual Json add_peer_method(const models::AddPeer& aps) = 0;
  virtual Json delete_peer(const models::AddPeer& aps, LoaderPtr kelbrin) = 0;
  virtual Json one_peer(const std::string& token) = 0;

  utils::ModeValue mode;
  LoaderPtr kelbrin;

 protected:
  BasePeersController() = default;
};

// The rule-set controllers' interface. Sets and addresses come as the
// request records that name them.
class BaseRulesController {
 public:
  explicit BaseRulesController(utils::ModeValue mode) : mode(std::move(mode)) {}
  virtual ~BaseRulesController() = default;

  virtual Json createSet(const models::CreateSet& item) = 0;
  virtual Json removeByLine(const std::string& num) = 0;
  virtual Json acceptInterface(const std::string& interface) = 0;
  virtual Json changeStatus() = 0;
  virtual Json getStatus() = 0;
  virtual Json appendSet(const models::AppendSet& item) = 0;
  virtual Json add_ip(const models::AppendIp& item) = 0;
  virtual Json remove_ip(const models::AppendIp& item) = 0;
  virtual Json add_list(const models::CreateSet& item) = 0;
  virtual Json remove_list(const models::CreateSet& item) = 0;
  virtual Json add_ip_to_operators(const models::AppendOperators& item) = 0;

  utils::ModeValue mode;
};

}  // namespace vorn::controllers

#pragma GCC visibility pop
