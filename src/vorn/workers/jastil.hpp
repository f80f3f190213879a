// The peer checker: once a day it looks up again the peers that the peer
// list names by host name and moves their addresses in the peer set and the
// peer list file, with a report on standard output.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "vorn/base/json.hpp"
#include "vorn/base/worker.hpp"
#include "vorn/controllers/regular/hovrand.hpp"
#include "vorn/utils/brambel.hpp"
#include "vorn/utils/kelbrin.hpp"

// Everything declared below is part of the library's interface.
#pragma GCC visibility push(default)

namespace vorn::workers {

// A peer whose set of addresses changed in a pass.
struct PeerIpChange {
  std::string host;
  std::vector<std::string> old_ips;
  std::vector<std::string> new_ips;
};

// The outcome of the latest pass.
struct PeerChanges {
  std::vector<PeerIpChange> updated;
  // Host values as stored (text, or null), "unknown" for an entry without one.
  std::vector<Json> unchanged;
};

class PeerFQDN {
 public:
  explicit PeerFQDN(const utils::ModeValue& mode);
  // Stops the worker and waits for its thread.
  ~PeerFQDN();
  PeerFQDN(const PeerFQDN&) = delete;
  PeerFQDN& operator=(const PeerFQDN&) = delete;

  void _init_changes();
  // Starts the worker thread: a pass at once, then one a day. Starts nothing
  // while the thread started before still runs.
  void start_thread();
  // The worker loop: a pass, a wait on the stop event, until it is set.
  void run();
  // Sets the stop event; does not wait for the thread.
  void stop();
  // Waits for the worker thread, if any, to end.
  void join();
  void print_summary();

  // One pass over the peer list file. A failed pass logs its error and
  // raises it again. A stop while it looks names up ends it there, with
  // nothing reported or changed.
  void process_file();
  // True when the value is to be looked up as a host name; raises for a
  // value that is neither text nor empty.
  bool is_fqdn(const Json& hostname);
  // The distinct IPv4 addresses the system resolver gives, in answer order;
  // empty (with a logged line) when the look-up fails or gets no answer
  // within lookup_timeout; empty (without a line) when the stop event is set.
  std::vector<std::string> resolve_dns(const std::string& hostname);
  // The peer with its `ips` replaced when its set of addresses changed.
  Json update_peer_ips(Json peer, const std::vector<std::string>& resolved_ips);
  // Whether a TCP connection to the address and port can be opened.
  bool check_port(const std::string& ip, int port = 5000, int timeout = 5);

  static constexpr std::chrono::seconds kPause{86400};
  // Bounds each name look-up; tests shorten it.
  static std::chrono::milliseconds lookup_timeout;

  std::shared_ptr<utils::LoadEdgesAndPeers> kelbrin;
  std::unique_ptr<controllers::regular::RegularPeersController> controller;
  StopEvent stop_flag;
  PeerChanges changes;

 private:
  // Moves one changed peer's addresses in the peer set.
  void apply_change(const PeerIpChange& change, const Json& entry, const Json& new_list, std::size_t index);

  // Last: destroyed first, it stops and joins the thread while the members
  // that a pass uses still stand.
  PeriodicWorker periodic_;
};

}  // namespace vorn::workers

#pragma GCC visibility pop
