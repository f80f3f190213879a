// Outside services on the sandbox's loopback for the workers' tests: the
// origin node's edge list over HTTP on port 9099, the central monitoring
// service over HTTPS with a certificate made at test time, and host names in
// the sandbox's /etc/hosts.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vorn::test {

// What a service answers to each request until told otherwise.
struct Reply {
  int status = 200;
  std::string body;
  // Answer only after this long (or never, while the service runs, when it
  // is longer than the client's time-out).
  std::chrono::milliseconds delay{0};
  std::string content_type = "application/json";
  // For a redirect: the Location header.
  std::string location;
};

inline Reply good(std::string body) { return Reply{200, std::move(body)}; }
inline Reply status(int code, std::string body = "{\"detail\": \"failure\"}") {
  return Reply{code, std::move(body)};
}
inline Reply silence() { return Reply{200, "[]", std::chrono::hours(1)}; }

// One request as the service saw it.
struct Seen {
  std::string path;
  std::string content_type;  // the request's Content-type header
};

class Service {
 public:
  virtual ~Service();
  // Answers every following request with `reply`.
  void reply(Reply reply);
  std::vector<Seen> seen() const;
  int port() const { return port_; }
  // Ends every delayed answer and the server; called by the destructor.
  void stop();

 protected:
  struct Impl;
  Service();
  void start(std::unique_ptr<Impl> impl, const std::string& path, int port);
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// The origin's edge list: GET /get-edges on 127.0.0.1:9099 (another port when
// given).
class OriginService : public Service {
 public:
  explicit OriginService(int port = 9099);
};

// A certificate made at test time: a self-signed certificate and its key for
// `name`, also valid for the address 127.0.0.1.
struct Certificate {
  std::string cert_file, key_file;
};
Certificate make_certificate(const std::string& dir, const std::string& name);

// The central monitoring service: GET /api/monitoring/lastip over HTTPS on a
// free port of 127.0.0.1, with the given certificate.
class CentralService : public Service {
 public:
  explicit CentralService(const Certificate& certificate);
};

// Makes the sandbox's /etc/hosts (an overlay, so the machine's own file is
// never touched) its first content plus one "ADDRESS NAME" line per pair,
// replacing the lines of an earlier call. Requires the sandbox.
void set_host_names(const std::vector<std::pair<std::string, std::string>>& name_address);

}  // namespace vorn::test
