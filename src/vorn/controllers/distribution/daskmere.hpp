// The rules controller of a distribution node: it appends its rules itself,
// lists the filter table with a reader of its own, saves through the node's
// save script, restores rules from text and rebuilds the whole filter from
// the distribution set-configuration document.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vorn/base/errors.hpp"
#include "vorn/base/json.hpp"
#include "vorn/controllers/fenwold.hpp"
#include "vorn/models/sarnwick.hpp"

// Everything declared below is part of the library's interface.
#pragma GCC visibility push(default)

namespace vorn::controllers::distribution {

// Reads the text of "iptables -nvL --line-numbers" into rows as the
// distribution listing reads it (the dialect DistributionListing of
// daskmere_listing_dialect.cpp): lines end at every line boundary (line feed,
// carriage return, vertical tab, form feed, 0x1C-0x1E, U+0085, U+2028,
// U+2029), fields are separated by any run of white space (Unicode white
// space included), and only an option that begins with "dpt:" or "spt:"
// gives a port. As in the regular listing, a chain header stands at the start
// or after a blank line, and a rule's comment ("/* ... */", which may span
// lines) is neither a header, nor a rule, nor an option.
std::vector<RuleRow> parse_distribution_listing(const std::string& listing);

// A distribution document that the reset cannot apply: the reset raises it
// before its first change, so the filter and the sets stay as they were.
class DistributionDocumentError : public Error {
 public:
  using Error::Error;
};

class DistributionController : public BaseController {
 public:
  // Keeps the mode unchanged and the loader that the reset calls.
  DistributionController(utils::ModeValue mode, LoaderPtr kelbrin);

  // The filter table as rows (see parse_distribution_listing).
  std::vector<RuleRow> getTables() override;
  // rows_one_line(getTables()), written out while iptables still prints the
  // listing; the same failures.
  std::string tables_one_line();
  // Appends one rule to INPUT, tagged "vorn": "success", "Erro iptables: "
  // and what iptables said, or "Exceção: " and what went wrong before.
  std::string add(const models::Iptables& item) override;
  // Flushes the filter, nat and mangle tables and rebuilds the filter from
  // the distribution document, then has the loader re-apply the engine's
  // edges and peers and sets the policies. The document is read and checked
  // before anything changes: one that cannot be applied raises
  // DistributionDocumentError and leaves the filter and the sets as they
  // were. A document file that exists but cannot be read raises its
  // FileError, also before any change. A filter that could not be cleared
  // (nothing else runs), a missing document or one that is not JSON (the
  // empty one is applied), a group or rule of the document that was not
  // applied: each is noted as a failure (failure_note.hpp).
  void reset() override;
  // The first listed rule whose line number is `number`.
  std::optional<RuleRow> one(const std::string& number) override;
  // Hands the lines, joined by "\n", to "iptables-restore --verbose"; the
  // failure of the restore, if any.
  [[nodiscard]] std::optional<Failure> load_iptables_rules(const std::vector<std::string>& rules);
  // Runs the node's save script with sh; the failed run, if any.
  [[nodiscard]] std::optional<Failure> save() override;

  // The loader given at construction (null allowed); only the reset reads it.
  LoaderPtr edge_peer_loader;
};

}  // namespace vorn::controllers::distribution

#pragma GCC visibility pop
