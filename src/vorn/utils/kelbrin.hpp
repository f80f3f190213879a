// The loader: re-applies the VOD address and the engine's edge and peer
// lists to the sets, and follows the origin server's edge list.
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
#include "vorn/base/worker.hpp"
#include "vorn/controllers/fenwold.hpp"
#include "vorn/utils/brambel.hpp"

// Everything declared below is part of the library's interface.
#pragma GCC visibility push(default)

namespace vorn::utils {

// Records of a list that could not be re-applied; the others were. The text
// names each failed record and why.
class ReapplyFailed : public Error {
 public:
  explicit ReapplyFailed(std::vector<std::string> failures);
  const std::vector<std::string>& failures() const { return failures_; }

 private:
  std::vector<std::string> failures_;
};

// True for a host name in the usual syntax of domain names: labels of
// letters, digits and inner hyphens, 1 to 63 characters each, at least two
// labels, 253 characters at most (a final dot allowed), the last label not
// all digits.
bool is_domain_name(std::string_view name);

class LoadEdgesAndPeers : public controllers::EdgePeerLoader,
                          public std::enable_shared_from_this<LoadEdgesAndPeers> {
  struct Key {};

 public:
  // A loader is always held by a shared pointer: it hands itself on as
  // `kelbrin` to the controllers it builds.
  static std::shared_ptr<LoadEdgesAndPeers> create(ModeValue mode);
  LoadEdgesAndPeers(Key, ModeValue mode);

  // Re-applies the VOD address and, unless the mode name of `m` is "edge",
  // the edge and peer lists. Each list is read and its records built before
  // its set is emptied; records that fail do not stop the others, and one
  // ReapplyFailed naming them is raised at the end. `m` must be a pair.
  // It changes no list file: a run cut short (killed) leaves a set partly
  // refilled, and the next run empties and refills it whole again.
  void kelbrin(const ModeValue& m) override;
  // Each list step holds the change lock from the read to its last change
  // (kelbrin holds it around both): a request that changes the list
  // meanwhile waits, and its change comes after the refill, never undone by
  // it.
  void clear_and_add_edges();
  void clear_and_add_peers();
  // The parsed list file, or nothing for a missing or empty file or one
  // holding null.
  std::optional<Json> get_edges_method() const;
  std::optional<Json> get_peers_method() const;
  std::string get_edge_file_path() const;
  std::string get_peers_file_path() const;

  // The origin edge-list follower: a pass, then a 30-second pause on `stop`,
  // until `stop` is set. Every failure of a pass, a failed request or any
  // other, is reported and followed by the pause and the next pass; a pass
  // ends between two of its steps once `stop` is set. A pass that a stop of
  // the process's tool runs (RunStopped) ends in a run ends the routine.
  void get_edges_routine(const std::string& originIp, StopEvent& stop);
  // One pass of the follower; false when the request failed (nothing local
  // changed then). Every origin entry goes through the addition's own
  // checks and the documents through the change's reading before anything
  // changes (a local list whose content is no list of records holds only
  // the records it does hold, and is replaced like any other); then the new
  // list replaces the old in one write, and the set, the port rules and the
  // documents follow step by step. The request comes first, outside the
  // change lock; the pass then holds it from its reading to its last step. A pass
  // cut short by a kill, a failure or `stop` leaves the list whole, and the
  // next pass puts the rest right.
  // Other failures raise; a stop between steps raises Stopped.
  bool edges_pass(const std::string& originIp, const StopEvent* stop = nullptr);
  // The URL of the origin's edge list, or nothing when `originIp` is refused
  // (see origin_refusal).
  static std::optional<std::string> edges_url(const std::string& originIp);
  // Why `originIp` cannot stand in the URL's host part, or nothing: it is
  // refused only when empty, beginning with a hyphen, or holding what would
  // change the URL ("/", "@", ":", "?", "#", a blank or a control
  // character). Single-label names such as "localhost" are taken.
  static std::optional<std::string> origin_refusal(const std::string& originIp);

  // A pass that ended between two steps because its stop event was set.
  class Stopped : public Error {
   public:
    Stopped() : Error("the edge list pass was stopped") {}
  };
  // Test seam: called after each step of a pass with the step's name
  // ("checked", "replaced", "deleted", "refilled", "added").
  static std::function<void(std::string_view)> between_steps;

  // Bounds each request to the origin; tests shorten it.
  static std::chrono::milliseconds request_timeout;
  static constexpr std::chrono::seconds kPause{30};

  const ModeValue mode;

 private:
  static void step_done(std::string_view step, const StopEvent* stop);
};

}  // namespace vorn::utils

#pragma GCC visibility pop
