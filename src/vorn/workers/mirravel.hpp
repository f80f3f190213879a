// The client-address fetcher: every three hours it loads the client
// addresses that the central monitoring service lists into the
// central-peers set, and writes a status file.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/base/json.hpp"
#include "vorn/base/worker.hpp"
#include "vorn/controllers/distribution/glimmaro.hpp"

// Everything declared below is part of the library's interface.
#pragma GCC visibility push(default)

namespace vorn::workers {

// Base URL of the central monitoring service (https, a host name, no path,
// no trailing slash); read when a fetcher is built. The host may change it.
extern std::string CENTRAL;
// True for a base URL of the form "https://HOST" or "https://HOST:PORT":
// HOST a host name, an IPv4 address or an IPv6 address in brackets, PORT 1
// to 65535; no user information, path, query or fragment. A fetcher is
// built only with such a CENTRAL.
bool is_central_url(std::string_view url);
// File of certificates trusted for the central service; empty: the system's
// trust store. Certificates are verified in every case.
extern std::string CENTRAL_CA_FILE;

class FetchClientAddresses {
 public:
  FetchClientAddresses();
  // Stops the worker and waits for its thread.
  ~FetchClientAddresses();
  FetchClientAddresses(const FetchClientAddresses&) = delete;
  FetchClientAddresses& operator=(const FetchClientAddresses&) = delete;

  // Starts the worker thread: a pass at once, then one every three hours
  // until a pass gets no address or stop() is called. Starts nothing while
  // the thread started before still runs.
  void start_thread();
  // Sets the stop event; does not wait for the thread.
  void stop();
  // Waits for the worker thread, if any, to end.
  void join();
  // The worker loop.
  void run();

  // What one pass came to; stopped: the stop event ended its request, and
  // nothing was written.
  enum class Pass { updated, no_address, failed, stopped };
  // One pass: the request, the update of the set and the status file, every
  // failure caught and logged.
  Pass run_pass();
  // The accepted last_ip values of the central service's answer, in order;
  // empty, with a logged line, when the request fails. The request ends
  // at once when the stop event is set.
  std::vector<std::string> get_lastip();
  // Rewrites the status file with the pass's time and "OK" or [].
  void logging_update(const std::string& date, const Json& response);

  static constexpr std::chrono::seconds kPause{10800};
  static constexpr std::chrono::seconds kRequestTimeout{10};

  StopEvent stop_flag;
  const std::string endpoint_url;
  std::unique_ptr<controllers::distribution::DistributionPeersController> controller;

 private:
  // Last: destroyed first, it stops and joins the thread while the members
  // that a pass uses still stand.
  PeriodicWorker periodic_;
};

}  // namespace vorn::workers

#pragma GCC visibility pop
