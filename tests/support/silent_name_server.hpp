// A name server that never answers on its own, for look-ups that must be
// bounded and abandoned on a stop, and for a look-up held until the test has
// made something happen meanwhile: the test takes the query and answers it
// when it chooses.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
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

  // One query taken off the socket: who asked, and the bytes of its header
  // and question.
  struct Query {
    sockaddr_in from{};
    std::string bytes;
    // The type asked for (1 for an IPv4 address), 0 when the query cannot be
    // read.
    int type() const {
      const std::size_t end = question_end();
      if (end == 0) return 0;
      return (static_cast<unsigned char>(bytes[end - 4]) << 8) | static_cast<unsigned char>(bytes[end - 3]);
    }
    // Where the question ends (header, name, type and class), 0 when it
    // cannot be read.
    std::size_t question_end() const {
      std::size_t at = 12;
      while (at < bytes.size() && bytes[at] != 0) at += 1 + static_cast<unsigned char>(bytes[at]);
      return at + 5 <= bytes.size() ? at + 5 : 0;
    }
  };

  // The next query, waiting for it up to `limit`.
  std::optional<Query> next_query(std::chrono::milliseconds limit) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    Query query;
    char buffer[1024];
    socklen_t length = sizeof query.from;
    const ssize_t got = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&query.from), &length);
    if (got < 0) return std::nullopt;
    ++count_;
    query.bytes.assign(buffer, static_cast<std::size_t>(got));
    return query;
  }

  // Answers `query` with the IPv4 address `ipv4` when it asks for one, and
  // with no record when it asks for another type.
  void answer(const Query& query, const std::string& ipv4) {
    const std::size_t end = query.question_end();
    if (end == 0) throw std::runtime_error("the silent name server cannot read the query");
    const bool address = query.type() == 1;
    // The header and the question, the flags of an answer, one question and
    // one record or none.
    std::string reply = query.bytes.substr(0, end);
    reply[2] = static_cast<char>(0x80 | (query.bytes[2] & 0x01));  // an answer, recursion as asked
    reply[3] = static_cast<char>(0x80);  // recursion available, no error
    const char counts[8] = {0, 1, 0, static_cast<char>(address ? 1 : 0), 0, 0, 0, 0};
    reply.replace(4, 8, counts, 8);
    if (address) {
      // The question's name, type A, class IN, a minute to live, four bytes.
      const char record[12] = {static_cast<char>(0xC0), 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
      reply.append(record, sizeof record);
      in_addr value{};
      if (::inet_pton(AF_INET, ipv4.c_str(), &value) != 1) throw std::runtime_error("not an IPv4 address: " + ipv4);
      reply.append(reinterpret_cast<const char*>(&value), 4);
    }
    ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&query.from), sizeof query.from);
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
