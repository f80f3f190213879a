// A name server that never answers, for look-ups that must be bounded and
// abandoned on a stop.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "support/sandbox_fixture.hpp"

namespace vorn::test {

// A UDP socket on 127.0.0.1:53, made the only name server of the sandbox's
// /etc/resolv.conf while it lives (the file is put back after). It reads
// the queries and never answers. Requires the sandbox.
class SilentNameServer {
 public:
  SilentNameServer() {
    require_sandbox();
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("the silent name server cannot listen on 127.0.0.1:53");
    }
    namespace fs = std::filesystem;
    std::error_code error;
    if (fs::is_symlink(kResolvConf, error)) {
      link_ = fs::read_symlink(kResolvConf).string();
    } else if (fs::exists(kResolvConf, error)) {
      existed_ = true;
      saved_ = read_text(kResolvConf);
    }
    fs::remove(kResolvConf, error);
    write_text(kResolvConf, "nameserver 127.0.0.1\n");
  }
  ~SilentNameServer() {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::remove(kResolvConf, error);
    if (!link_.empty())
      fs::create_symlink(link_, kResolvConf, error);
    else if (existed_)
      write_text(kResolvConf, saved_);
    ::close(fd_);
  }
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;

  // The queries that have come so far.
  int queries() {
    char buffer[1024];
    while (::recv(fd_, buffer, sizeof buffer, 0) >= 0) ++count_;
    return count_;
  }

 private:
  static constexpr const char* kResolvConf = "/etc/resolv.conf";
  int fd_ = -1;
  int count_ = 0;
  bool existed_ = false;
  std::string saved_;
  std::string link_;
};

}  // namespace vorn::test
