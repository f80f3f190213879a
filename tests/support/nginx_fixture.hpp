// A real nginx master in the sandbox, configured to serve the edges' doctor
// routes, and a stand-in doctor page for an edge address.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vorn::test {

// Writes the sandbox's /etc/nginx/nginx.conf (a copy-on-write overlay) so
// that every upstream snippet is included at http level and every location
// snippet inside a server on 127.0.0.1:`port`, creates the two snippet
// directories, and starts the nginx master in the foreground as a child of
// this process. The destructor stops it (fast shutdown) and reaps it; the
// master takes its workers along.
class NginxServer {
 public:
  explicit NginxServer(int port = 8089);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  struct Reply {
    int status = 0;  // 0: no answer at all
    std::string body;
  };
  // GET http://127.0.0.1:PORT`path`.
  Reply get(const std::string& path) const;
  // Asks again until the answer has `status` (a reload is asynchronous: old
  // workers may answer for a moment) or `patience` runs out; then waits
  // until the workers of an earlier configuration are gone.
  Reply await(const std::string& path, int status,
              std::chrono::milliseconds patience = std::chrono::seconds(10)) const;

 private:
  int port_;
  pid_t pid_ = -1;
};

// An HTTP server on `host`:1701 that answers GET /wexla/doctor with
// "doctor of HOST" and anything else with 404.
class DoctorPage {
 public:
  explicit DoctorPage(const std::string& host);
  ~DoctorPage();
  DoctorPage(const DoctorPage&) = delete;
  DoctorPage& operator=(const DoctorPage&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True while a process with this id exists (and is not a zombie).
bool process_alive(pid_t pid);

// The ids of a process's children (its nginx workers, for the master).
std::vector<pid_t> children_of(pid_t pid);

}  // namespace vorn::test
