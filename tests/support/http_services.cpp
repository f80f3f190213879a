#include "support/http_services.hpp"

#include <httplib.h>

#include <condition_variable>
#include <stdexcept>
#include <thread>

#include "support/sandbox_fixture.hpp"

namespace vorn::test {

struct Service::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  mutable std::mutex mutex;
  // Delayed handlers wait on this; `stopped` is the condition they test, so a stop that comes just
  // before the wait is not missed.
  std::condition_variable stopping;
  bool stopped = false;
  Reply reply;
  std::vector<Seen> seen;
};

Service::Service() = default;

Service::~Service() { stop(); }

// Needs a service that has not been stopped, as seen does, because stop releases impl_.
void Service::reply(Reply reply) {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  impl_->reply = std::move(reply);
}

std::vector<Seen> Service::seen() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  return impl_->seen;
}

void Service::stop() {
  // Makes a second stop harmless, such as the destructor's after a test has already called it.
  if (!impl_) return;
  {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    impl_->stopped = true;
  }
  impl_->stopping.notify_all();
  // Delayed handlers were woken first, or the join could last as long as their delay. Impl goes
  // only after the join, since handlers use it through a raw pointer.
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_.reset();
}

void Service::start(std::unique_ptr<Impl> impl, const std::string& path, int port) {
  impl_ = std::move(impl);
  Impl* state = impl_.get();
  state->server->Get(path, [state](const httplib::Request& request, httplib::Response& response) {
    Reply reply;
    {
      std::unique_lock<std::mutex> lock(state->mutex);
      state->seen.push_back({request.path, request.get_header_value("Content-type")});
      // Copied when the request arrives, so a later change of the reply does not alter an answer
      // already being delayed.
      reply = state->reply;
      // The wait releases the mutex, so other requests and the test can go on. It is true only on
      // a stop; when the delay runs out, the normal answer follows.
      if (reply.delay.count() > 0 &&
          state->stopping.wait_for(lock, reply.delay, [state] { return state->stopped; })) {
        response.status = 503;
        return;
      }
    }
    response.status = reply.status;
    if (!reply.location.empty()) response.set_header("Location", reply.location);
    response.set_content(reply.body, reply.content_type.c_str());
  });
  if (port == 0) {
    port_ = state->server->bind_to_any_port("127.0.0.1");
  } else if (state->server->bind_to_port("127.0.0.1", port)) {
    port_ = port;
  }
  // A failed bind leaves port_ at 0 or makes it negative, depending on the branch.
  if (port_ <= 0) throw std::runtime_error("test service cannot listen on 127.0.0.1:" + std::to_string(port));
  state->thread = std::thread([state] { state->server->listen_after_bind(); });
  // A stop before the accept loop runs would be lost.
  while (!state->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

OriginService::OriginService(int port) {
  auto impl = std::make_unique<Impl>();
  impl->server = std::make_unique<httplib::Server>();
  impl->reply = good("[]");
  start(std::move(impl), "/get-edges", port);
}

Certificate make_certificate(const std::string& dir, const std::string& name) {
  Certificate made{dir + "/" + name + ".crt", dir + "/" + name + ".key"};
  // With -nodes the key is not encrypted, so the server can load it without a passphrase.
  auto result = run_program({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                             "-keyout", made.key_file, "-out", made.cert_file, "-subj", "/CN=" + name,
                             "-addext", "subjectAltName=DNS:" + name + ",IP:127.0.0.1"});
  if (result.status != 0) throw std::runtime_error("openssl cannot make a certificate: " + result.err);
  return made;
}

CentralService::CentralService(const Certificate& certificate) {
  auto impl = std::make_unique<Impl>();
  impl->server = std::make_unique<httplib::SSLServer>(certificate.cert_file.c_str(), certificate.key_file.c_str());
  if (!impl->server->is_valid()) throw std::runtime_error("the HTTPS test service cannot load its certificate");
  impl->reply = good("{\"data\": []}");
  start(std::move(impl), "/api/monitoring/lastip", 0);
}

void set_host_names(const std::vector<std::pair<std::string, std::string>>& name_address) {
  require_sandbox();
  // Read once, on the first call, before anything is written; later calls start from it again, so
  // names do not pile up.
  static const std::string original = read_text("/etc/hosts");
  std::string text = original;
  // Without this the first added line would continue an unfinished last line.
  if (!text.empty() && text.back() != '\n') text += '\n';
  for (const auto& [name, address] : name_address) text += address + " " + name + "\n";
  write_text("/etc/hosts", text);
}

}  // namespace vorn::test
