#include "support/nginx_fixture.hpp"

#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/sandbox_fixture.hpp"

extern char** environ;

namespace vorn::test {

namespace {

std::string config(int port) {
  // await relies on the single worker: more than one child means that workers of an earlier
  // configuration remain. /alive needs no snippet, so it can answer right after the start.
  return "worker_processes 1;\n"
         "pid /run/nginx.pid;\n"
         "error_log /var/log/nginx/error.log;\n"
         "events { worker_connections 64; }\n"
         "http {\n"
         "    access_log off;\n"
         "    include /etc/nginx/doctor-upstreams/*.conf;\n"
         "    server {\n"
         "        listen 127.0.0.1:" + std::to_string(port) + ";\n"
         "        location = /alive { return 200 \"alive\\n\"; }\n"
         "        include /etc/nginx/doctor-locations/*.conf;\n"
         "    }\n"
         "}\n";
}

}  // namespace

bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  // The program name stands in parentheses and may contain some itself, so the last one counts. In
  // "7 (a) b) S 1" the state letter S is two characters after it.
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

std::vector<pid_t> children_of(pid_t pid) {
  // The file lists the children of one thread, here the main thread, whose id equals the process
  // id. If it cannot be read, the result is empty.
  std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> children;
  for (pid_t child; list >> child;) children.push_back(child);
  return children;
}

NginxServer::NginxServer(int port) : port_(port) {
  require_sandbox();
  std::filesystem::create_directories("/etc/nginx/doctor-upstreams");
  std::filesystem::create_directories("/etc/nginx/doctor-locations");
  write_text("/etc/nginx/nginx.conf", config(port));
  // Checked beforehand to get nginx's own message; a master that failed later would show only as
  // no answer.
  auto test = run_program({"/usr/sbin/nginx", "-t"});
  if (test.status != 0) throw std::runtime_error("nginx -t refuses the test configuration: " + test.err);
  // "daemon off;" keeps the master as our direct child, so pid_ is the process to signal and to
  // wait for.
  std::vector<std::string> argv{"/usr/sbin/nginx", "-g", "daemon off;"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  if (int e = ::posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ); e != 0)
    throw std::runtime_error("cannot start nginx");
  // The destructor does not run when a constructor throws, so the child is ended and reaped here.
  if (await("/alive", 200).status != 200) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("nginx does not answer on port " + std::to_string(port));
  }
}

NginxServer::~NginxServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // The master ends its workers before it exits; give it a moment, then
  // make sure.
  for (int i = 0; i < 100; ++i) {
    // With WNOHANG the call returns at once while the master still runs; 100 rounds of 50 ms give
    // it about 5 seconds.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

NginxServer::Reply NginxServer::get(const std::string& path) const {
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(2);
  client.set_read_timeout(5);
  auto result = client.Get(path);
  // Status 0 equals no HTTP status, so await keeps asking while nothing listens yet.
  if (!result) return {};
  return {result->status, result->body};
}

NginxServer::Reply NginxServer::await(const std::string& path, int status,
                                      std::chrono::milliseconds patience) const {
  // One deadline covers both loops below. When it passes, the last reply is returned as it is, so
  // callers must check its status.
  auto until = std::chrono::steady_clock::now() + patience;
  Reply reply = get(path);
  while (reply.status != status && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    reply = get(path);
  }
  // Workers of the configuration before a reload finish their work and go;
  // until then they may still take a request. Wait for the one new worker.
  while (children_of(pid_).size() > 1 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return reply;
}

struct DoctorPage::Impl {
  httplib::Server server;
  std::thread thread;
};

DoctorPage::DoctorPage(const std::string& host) : impl_(std::make_unique<Impl>()) {
  // The host is captured by value because the handler outlives the constructor's argument.
  impl_->server.Get("/wexla/doctor", [host](const httplib::Request&, httplib::Response& response) {
    response.set_content("doctor of " + host, "text/plain");
  });
  if (!impl_->server.bind_to_port(host, 1701))
    throw std::runtime_error("cannot listen on " + host + ":1701");
  // Bound already: connections wait in the backlog until the loop runs.
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
}

DoctorPage::~DoctorPage() {
  // Ends listen_after_bind, which the join waits for; the thread uses the server, so it must
  // finish before impl_ is destroyed.
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace vorn::test
