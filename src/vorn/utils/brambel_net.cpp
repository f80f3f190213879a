// Utils: the address checks, a TCP port probe, the bounded name resolver and
// the peer token; and the tests for values that may go to ipset as set members
// and for two values that are one member.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "vorn/base/descriptor.hpp"
#include "vorn/base/errors.hpp"
#include "vorn/base/json.hpp"
#include "vorn/base/worker.hpp"
#include "vorn/utils/brambel.hpp"

namespace vorn::utils {

namespace {

bool all_digits(std::string_view text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// One to `max_digits` decimal digits, no leading zero (a lone "0" is fine),
// at most `max_value`.
bool is_plain_number(std::string_view text, std::size_t max_digits, int max_value) {
  if (text.empty() || text.size() > max_digits || !all_digits(text)) return false;
  if (text.size() > 1 && text[0] == '0') return false;
  int value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  return value <= max_value;
}

struct AddrInfoFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoFree>;

// How long the toolbox's own look-ups (get_ip, check_port) may take.
constexpr std::chrono::milliseconds kLookupBound{10000};
// How often a waiting look-up looks at its stop event.
constexpr std::chrono::milliseconds kStopSlice{20};

// What the resolver's thread and the thread that waits for it share; the
// last of the two to let go frees it, the answer included.
struct LookupState {
  std::mutex mutex;
  std::condition_variable answered;
  bool done = false;
  int status = 0;
  int error_number = 0;
  AddrInfoList list;
};

// Codes of our own beside the resolver's (which are all negative or zero).
constexpr int kTimedOut = 1;
constexpr int kStopped = 2;

std::string bound_text(std::chrono::milliseconds bound) {
  if (bound.count() % 1000 == 0) return std::to_string(bound.count() / 1000) + " s";
  return std::to_string(bound.count()) + " ms";
}

// The resolver's answer for `host`, or its error code (EAI_SYSTEM with
// `error_number`), kTimedOut or kStopped. getaddrinfo cannot be interrupted,
// so it runs on a detached thread of its own and is waited for here. No
// AI_ADDRCONFIG: a node whose only IPv4 address is the loopback must still
// get answers.
int resolve(const std::string& host, int family, int socktype, std::chrono::milliseconds bound,
            const StopEvent* stop, AddrInfoList& list, int& error_number) {
  list.reset();
  error_number = 0;
  if (host.find('\0') != std::string::npos) return EAI_NONAME;
  if (stop && stop->is_set()) return kStopped;
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = socktype;
  auto state = std::make_shared<LookupState>();
  try {
    std::thread([state, host, hints] {
      addrinfo* found = nullptr;
      const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
      const int saved_errno = errno;
      AddrInfoList answer(status == 0 ? found : nullptr);
      std::lock_guard<std::mutex> guard(state->mutex);
      state->status = status;
      state->error_number = saved_errno;
      state->list = std::move(answer);
      state->done = true;
      state->answered.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    error_number = e.code().value();
    return EAI_SYSTEM;
  }
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::unique_lock<std::mutex> lock(state->mutex);
  while (!state->done) {
    if (stop && stop->is_set()) return kStopped;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return kTimedOut;
    state->answered.wait_for(lock, std::min<std::chrono::steady_clock::duration>(kStopSlice, deadline - now));
  }
  error_number = state->error_number;
  list = std::move(state->list);
  return state->status;
}

std::string lookup_error(int status, int error_number, std::chrono::milliseconds bound) {
  if (status == kTimedOut) return "no answer within " + bound_text(bound);
  if (status == kStopped) return "stopped";
  if (status == EAI_SYSTEM) return std::strerror(error_number);
  return ::gai_strerror(status);
}

// The IPv4 address of a dotted address or a host name; a name that does not
// resolve is the caller's failure.
sockaddr_in ipv4_address_of(const std::string& host) {
  AddrInfoList list;
  int error_number = 0;
  int status = resolve(host, AF_INET, SOCK_STREAM, kLookupBound, nullptr, list, error_number);
  if (status != 0)
    throw Error("Cannot resolve '" + host + "': " + lookup_error(status, error_number, kLookupBound));
  sockaddr_in address{};
  std::memcpy(&address, list->ai_addr, sizeof address);
  return address;
}

// A TCP connection attempt to `address` for at most `timeout`.
TcpProbe probe(const sockaddr_in& address, std::chrono::milliseconds timeout) noexcept {
  const Descriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return {false, errno};
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
    return {true, 0};
  if (errno != EINPROGRESS) return {};  // refused or unreachable at once

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return {};
    pollfd wait{socket.get(), POLLOUT, 0};
    int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return {};
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) return {};
    return {error == 0, 0};
  }
}

}  // namespace

std::chrono::milliseconds Utils::connect_timeout{500};

bool Utils::is_valid_ipv4(const std::string& host) {
  if (host.empty() || host.find('/') != std::string::npos) return false;
  std::string_view rest = host;
  for (int field = 0; field < 4; ++field) {
    std::size_t dot = rest.find('.');
    bool last = field == 3;
    if (last != (dot == std::string_view::npos)) return false;
    if (!is_plain_number(rest.substr(0, dot), 3, 255)) return false;
    if (!last) rest.remove_prefix(dot + 1);
  }
  return true;
}

bool Utils::check_ip_address(const std::string& ip) {
  // A text with a NUL in it is not an address, whatever stands before it.
  if (ip.find('\0') != std::string::npos) return false;
  in_addr address{};
  return ::inet_aton(ip.c_str(), &address) != 0;
}

std::optional<std::pair<std::string, int>> Utils::check_port(const std::string& ip, long long port) {
  if (port < 0 || port > 65535)
    throw Error("Port " + std::to_string(port) + " is outside 0-65535");
  sockaddr_in address = ipv4_address_of(ip);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const TcpProbe probed = probe(address, Utils::connect_timeout);
  if (probed.socket_error)
    throw Error(std::string("Cannot open a TCP socket: ") + std::strerror(probed.socket_error));
  if (!probed.connected) return std::nullopt;
  return std::make_pair(ip, static_cast<int>(port));
}

std::vector<std::string> Utils::get_ip(const std::string& domain) {
  std::vector<std::string> addresses;
  if (domain.empty()) return addresses;
  AddrInfoList list;
  int error_number = 0;
  // Any family and socket type: each address comes once per socket type, in
  // the resolver's order, and the duplicates stay.
  if (resolve(domain, AF_UNSPEC, 0, kLookupBound, nullptr, list, error_number) != 0) return addresses;
  for (const addrinfo* entry = list.get(); entry; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
    ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
    addresses.emplace_back(text);
  }
  return addresses;
}

std::string Utils::token_generator(int n) {
  static constexpr std::string_view alphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // Bytes from 248 up are dropped: 248 is the largest multiple of 62 below
  // 256, so every character is equally likely.
  constexpr unsigned kLimit = 256 - 256 % alphabet.size();
  std::string token;
  if (n <= 0) return token;
  token.reserve(static_cast<std::size_t>(n));
  unsigned char bytes[256];
  while (token.size() < static_cast<std::size_t>(n)) {
    ssize_t got = ::getrandom(bytes, sizeof bytes, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw Error(std::string("Cannot read random bytes: ") + std::strerror(errno));
    }
    for (ssize_t i = 0; i < got && token.size() < static_cast<std::size_t>(n); ++i)
      if (bytes[i] < kLimit) token += alphabet[bytes[i] % alphabet.size()];
  }
  return token;
}

TcpProbe probe_tcp(const std::string& ipv4, std::uint16_t port, std::chrono::milliseconds timeout) noexcept {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (::inet_pton(AF_INET, ipv4.c_str(), &address.sin_addr) != 1) return {};
  address.sin_port = htons(port);
  return probe(address, timeout);
}

NameLookup lookup_ipv4(const std::string& name, std::chrono::milliseconds bound, const StopEvent* stop) {
  NameLookup result;
  AddrInfoList list;
  int error_number = 0;
  const int status = resolve(name, AF_INET, SOCK_STREAM, bound, stop, list, error_number);
  if (status != 0) {
    result.error = lookup_error(status, error_number, bound);
    result.stopped = status == kStopped;
    return result;
  }
  for (const addrinfo* entry = list.get(); entry; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr, text, sizeof text);
    if (std::find(result.addresses.begin(), result.addresses.end(), text) == result.addresses.end())
      result.addresses.emplace_back(text);
  }
  return result;
}

bool is_ipv4_member(const std::string& value) {
  std::size_t slash = value.find('/');
  if (slash == std::string::npos) return Utils::is_valid_ipv4(value);
  return Utils::is_valid_ipv4(value.substr(0, slash)) &&
         is_plain_number(std::string_view(value).substr(slash + 1), 2, 32);
}

namespace {

// The network that an IPv4 member stands for in a hash:net set: the address
// with its host bits cleared, and the prefix length.
struct MemberNetwork {
  std::uint32_t address = 0;
  int prefix = 32;
  bool operator==(const MemberNetwork&) const = default;
};

std::optional<MemberNetwork> member_network(const std::string& value) {
  if (!is_ipv4_member(value)) return std::nullopt;
  const std::size_t slash = value.find('/');
  in_addr address{};
  if (::inet_pton(AF_INET, value.substr(0, slash).c_str(), &address) != 1) return std::nullopt;
  MemberNetwork network;
  if (slash != std::string::npos) network.prefix = std::stoi(value.substr(slash + 1));
  const std::uint32_t mask = network.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - network.prefix);
  network.address = ntohl(address.s_addr) & mask;
  return network;
}

}  // namespace

bool same_set_member(const std::string& a, const std::string& b) {
  if (a == b) return true;
  const std::optional<MemberNetwork> first = member_network(a);
  if (!first) return false;
  const std::optional<MemberNetwork> second = member_network(b);
  return second && *first == *second;
}

bool holds_member(const std::vector<std::string>& values, const std::string& value) {
  return std::any_of(values.begin(), values.end(), [&](const std::string& other) { return same_set_member(other, value); });
}

bool is_host_name(const std::string& value) {
  if (value.empty() || value.size() > 253 || value[0] == '-') return false;
  bool has_letter = false;
  for (char c : value) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9') && c != '-' && c != '.') return false;
    has_letter = has_letter || letter;
  }
  // Digits and dots alone are a mistyped address, not a name to look up.
  return has_letter;
}

bool is_address_or_host(const std::string& value) { return is_ipv4_member(value) || is_host_name(value); }

std::string ipset_member(const std::string& value) {
  if (value.find('-') != std::string::npos && is_host_name(value)) return "[" + value + "]";
  return value;
}

std::vector<std::string> numeric_addresses(const std::string& host) {
  AddrInfoList list;
  int error_number = 0;
  int status = resolve(host, AF_UNSPEC, 0, kLookupBound, nullptr, list, error_number);
  if (status != 0)
    throw Error("Cannot resolve " + dump_one_line(Json(host)) + ": " + lookup_error(status, error_number, kLookupBound));
  std::vector<std::string> addresses;
  for (const addrinfo* entry = list.get(); entry; entry = entry->ai_next) {
    char text[NI_MAXHOST];
    if (::getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
      continue;
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) addresses.emplace_back(text);
  }
  return addresses;
}

}  // namespace vorn::utils
