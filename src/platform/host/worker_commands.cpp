// vorn-host: the background workers, one pass at a time or all of them
// together until a signal.
//
//   reapply          the loader's re-application for the node's mode
//   follow           the origin edge-list follower until SIGTERM or SIGINT
//   follow once      one follower pass; true when the origin answered
//   peers check      one peer-checker pass
//   central fetch    one client-address fetcher pass: "updated",
//                    "no address" or "failed"
//   serve            the workers of the node until SIGTERM or SIGINT
//
// VORN_CENTRAL_URL ("https://HOST" or "https://HOST:PORT") and VORN_CA_FILE
// set the central service's base URL and trusted certificates.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

#include "platform/host/host.hpp"
#include "vorn/base/failure_note.hpp"
#include "vorn/base/logging.hpp"
#include "vorn/base/process.hpp"
#include "vorn/base/shown.hpp"
#include "vorn/base/worker.hpp"
#include "vorn/utils/kelbrin.hpp"
#include "vorn/workers/jastil.hpp"
#include "vorn/workers/mirravel.hpp"

namespace vorn::host {
namespace {

using utils::LoadEdgesAndPeers;
using workers::FetchClientAddresses;
using workers::PeerFQDN;

log::Logger& logger() { return log::Logger::get("vorn.host"); }

void apply_central_settings() {
  if (const char* url = std::getenv("VORN_CENTRAL_URL")) {
    // The refusal does not repeat the value: it may hold credentials.
    if (!workers::is_central_url(url))
      throw Error("VORN_CENTRAL_URL must be https://HOST or https://HOST:PORT, HOST a host name or an address, "
                  "without user information, path, query or fragment");
    workers::CENTRAL = url;
  }
  if (const char* ca = std::getenv("VORN_CA_FILE")) workers::CENTRAL_CA_FILE = ca;
}

// Turns the first SIGTERM or SIGINT into a set stop event and a stop of
// every tool run in flight: each of them applies its one change whole or not
// at all, and what a pass ended there leaves is put right by the next start,
// as after a kill. Built before any thread starts, so that every thread
// inherits the blocked signals and only the waiting thread takes them, and
// before any run, so that every run can be stopped.
class SignalStop {
 public:
  explicit SignalStop(StopEvent& stop) {
    arm_run_stop();
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGTERM);
    sigaddset(&signals_, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    waiter_ = std::thread([this, &stop] {
      int signal = 0;
      sigwait(&signals_, &signal);
      stop.set();
      if (!ending_.load()) stop_runs();
    });
  }
  // Wakes the waiting thread when no signal came. The signals stay blocked:
  // a second one during the shutdown must not end the process.
  ~SignalStop() {
    ending_.store(true);
    pthread_kill(waiter_.native_handle(), SIGTERM);
    waiter_.join();
  }
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;

 private:
  sigset_t signals_{};
  std::atomic<bool> ending_{false};
  std::thread waiter_;
};

void wait_for(StopEvent& stop) {
  while (!stop.wait(std::chrono::hours(24))) {
  }
}

Json follow(const Call& call) {
  StopEvent stop;
  SignalStop signals(stop);
  LoadEdgesAndPeers::create(call.mode)->get_edges_routine(call.mode.origin, stop);
  return nullptr;
}

Json serve(const Call& call) {
  // Without a mode there is nothing to serve: the service ends at once, after
  // what the mode's reading printed, and its exit status says it failed, so
  // that the service manager restarts it and shows it.
  if (call.mode.mode.empty()) {
    note_failure();
    return nullptr;
  }
  apply_central_settings();
  StopEvent stop;
  SignalStop signals(stop);
  const std::string& mode = call.mode.mode;

  PeerFQDN checker(call.mode);
  checker.start_thread();
  logger().info("Peer checker started");

  std::unique_ptr<FetchClientAddresses> fetcher;
  if (mode == "distribution") {
    fetcher = std::make_unique<FetchClientAddresses>();
    fetcher->start_thread();
    logger().info("Client-address fetcher started");
  }

  // The follower keeps following until the stop: should its routine ever end
  // by a failure, the failure is logged and it starts again after the pause.
  WorkerThread follower;
  const std::string origin = call.mode.origin;
  if (mode == "origin") {
    logger().info("Origin edge-list follower not started: this node is the origin");
  } else if (origin.empty()) {
    logger().warning("Origin edge-list follower not started: the engine file gives no origin address");
  } else if (!LoadEdgesAndPeers::edges_url(origin)) {
    logger().warning("Origin edge-list follower not started: the origin address '" + printable(origin) +
                     "' is not an address or a host name");
  } else {
    auto loader = LoadEdgesAndPeers::create(call.mode);
    follower.start([loader, origin, &stop] {
      while (!stop.is_set()) {
        try {
          loader->get_edges_routine(origin, stop);
        } catch (...) {
          logger().error("Origin edge-list follower failed: " + printable(describe(std::current_exception())));
        }
        stop.wait(LoadEdgesAndPeers::kPause);
      }
    });
    logger().info("Origin edge-list follower started for " + printable(origin));
  }

  wait_for(stop);
  checker.stop();
  if (fetcher) fetcher->stop();
  follower.join();
  checker.join();
  if (fetcher) fetcher->join();
  logger().info("Workers stopped");
  return nullptr;
}

Json fetch_once(const Call&) {
  apply_central_settings();
  switch (FetchClientAddresses().run_pass()) {
    case FetchClientAddresses::Pass::updated: return "updated";
    case FetchClientAddresses::Pass::no_address: return "no address";
    case FetchClientAddresses::Pass::failed: return "failed";
    case FetchClientAddresses::Pass::stopped: return "stopped";
  }
  return nullptr;
}

const Commands registered({
    {"reapply", true, {},
     {"Puts the VOD, edge and peer addresses back in their sets.", "",
      "null. The set vod is emptied and refilled from the engine file's vod line; but on an\n"
      "edge node, the sets edges and peers (origin-peers on a distribution node) are refilled\n"
      "from the engine's lists.",
      ""},
     [](const Call& c) {
       LoadEdgesAndPeers::create(c.mode)->kelbrin(c.mode);
       return Json(nullptr);
     }},
    {"follow", true, {},
     {"Follows the origin's edge list every 30 seconds, until SIGTERM or SIGINT.", "",
      "null once stopped; each pass is the one of follow once.",
      ""},
     follow},
    {"follow once", true, {},
     {"One pass of the origin edge-list follower.", "",
      "true when the origin answered: the edge list and the set edges now hold the edges\n"
      "of http://ORIGIN:9099/get-edges (each with a new id; a host that is not IPv4 is left\n"
      "out with a line). false when it did not: nothing changed.",
      ""},
     [](const Call& c) {
       return Json(LoadEdgesAndPeers::create(c.mode)->edges_pass(c.mode.origin));
     }},
    {"peers check", true, {},
     {"One peer-checker pass: the peers given by host name looked up again.", "",
      "null. A peer whose name now gives other addresses has them in its record and in the\n"
      "peer set in place of the old ones.",
      ""},
     [](const Call& c) {
       PeerFQDN(c.mode).process_file();
       return Json(nullptr);
     }},
    {"central fetch", false, {},
     {"One client-address fetcher pass: the central service's addresses.", "",
      "\"updated\" when its addresses were put in the set central-peers; \"no address\" when the\n"
      "service did not answer or gave none (the set is left as it is); \"failed\" when its\n"
      "answer was not of the expected form or the status file\n"
      "/var/log/vorn-net-firewall/fetch_central_firewall.log could not be written.\n"
      "VORN_CENTRAL_URL (https://HOST or https://HOST:PORT) names the service, VORN_CA_FILE\n"
      "the certificates it is checked against (else the system's).",
      ""},
     fetch_once},
    {"serve", true, {},
     {"Runs the node's background workers until SIGTERM or SIGINT.", "",
      "null once stopped; null with exit status 1 at once when the engine file gives no mode.\n"
      "The peer checker (daily); the origin follower (when the mode is not\n"
      "origin and the engine file names an origin); the client-address fetcher (on a\n"
      "distribution node, every three hours until a pass gets no address). Reads\n"
      "VORN_CENTRAL_URL and VORN_CA_FILE as central fetch does.",
      ""},
     serve},
});

}  // namespace
}  // namespace vorn::host
