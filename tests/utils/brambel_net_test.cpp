// Utils: the address checks, the set-member tests, the TCP port probe on the
// sandbox's loopback, the resolver on names in the sandbox's /etc/hosts, and
// the peer token.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "support/sandbox_fixture.hpp"
#include "support/silent_name_server.hpp"
#include "support/timing.hpp"
#include "vorn/base/errors.hpp"
#include "vorn/base/worker.hpp"
#include "vorn/utils/brambel.hpp"

namespace vorn::utils {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The text is a std::string, not a C string, so that a case can carry a NUL byte and what follows
// it.
struct TextCase {
  std::string text;
  bool accepted;
};

TEST(UtilsNet, IsValidIpv4AcceptsOnlyStrictDottedDecimal) {
  const std::vector<TextCase> cases = {
      {"192.168.1.1", true}, {"0.0.0.0", true},        {"255.255.255.255", true}, {"10.0.0.1", true},
      {"192.168.01.1", false}, {"256.1.1.1", false},   {"1.2.3", false},          {"1.2.3.4.5", false},
      {"1.2.3.4/32", false},   {" 1.2.3.4", false},    {"1.2.3.4 ", false},       {"", false},
      {"1..2.3", false},       {"1.2.3.", false},      {".1.2.3", false},         {"+1.2.3.4", false},
      {"0x0a.0.0.1", false},   {"1.2.3.1000", false},  {"10.1", false},           {"167772161", false},
      {std::string("1.2.3.4\0", 8), false},
  };
  for (const auto& c : cases) EXPECT_EQ(Utils::is_valid_ipv4(c.text), c.accepted) << "'" << c.text << "'";
}

TEST(UtilsNet, CheckIpAddressAcceptsTheClassicLooseForms) {
  const std::vector<TextCase> cases = {
      {"192.168.1.1", true},  {"127.1", true},      {"10.1.2", true},      {"167772161", true},
      {"010.0.0.1", true},    {"0x0a.0.0.1", true}, {"1.2.3.256", false},  {"localhost", false},
      {"", false},            {"1.2.3.4.5", false}, {std::string("1.2.3.4\0x", 9), false},
  };
  for (const auto& c : cases) EXPECT_EQ(Utils::check_ip_address(c.text), c.accepted) << "'" << c.text << "'";
}

TEST(UtilsNet, EveryStrictAddressPassesTheLooseCheckToo) {
  for (const std::string address : {"0.0.0.0", "1.2.3.4", "255.255.255.255", "100.64.10.200"}) {
    // Makes sure that the sample is strict to begin with; otherwise the next check would say
    // nothing about how the two relate.
    ASSERT_TRUE(Utils::is_valid_ipv4(address));
    EXPECT_TRUE(Utils::check_ip_address(address)) << address;
  }
}

TEST(UtilsNet, SetMembersAreAddressesWithAnOptionalPlainPrefixLength) {
  const std::vector<TextCase> cases = {
      {"10.0.0.1", true},        {"10.0.0.0/8", true},      {"0.0.0.0/0", true},       {"1.2.3.4/32", true},
      {"1.2.3.4/0", true},       {"1.2.3.4/33", false},     {"1.2.3.4/100", false},    {"1.2.3.4/08", false},
      {"1.2.3.4/00", false},     {"1.2.3.4/", false},       {"/24", false},            {"1.2.3.4/ 8", false},
      {"1.2.3.4/+8", false},     {"1.2.3.4/-1", false},     {"1.2.3.4/8/8", false},    {"1.2.3.4/8 ", false},
      {" 1.2.3.4", false},       {"1.2.3.4 -exist", false}, {"-exist", false},         {"edge.example", false},
      {"localhost", false},      {"10.1", false},           {"010.0.0.1", false},      {"", false},
      {"1.2.3.4/24\n", false},   {"::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_ipv4_member(c.text), c.accepted) << "'" << c.text << "'";
}

TEST(UtilsNet, ValuesAreOneSetMemberWhenTheyStandForOneNetwork) {
  // Two members are the same when their prefix lengths are equal and their addresses agree under
  // that mask; a bare address counts as /32. With /31 the last bit is ignored, so .5 and .4 are
  // one network while .6 belongs to the next. With /0 no bit is compared. With /1 only the top bit
  // counts, and 128 and 0 differ in it.
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"198.51.100.50", "198.51.100.50", true},
      {"198.51.100.50", "198.51.100.50/32", true},
      {"10.0.0.5/24", "10.0.0.0/24", true},
      {"10.0.0.255/24", "10.0.0.0/24", true},
      {"10.0.0.5/31", "10.0.0.4/31", true},
      {"10.200.3.4/8", "10.0.0.0/8", true},
      {"10.0.0.5/0", "192.0.2.1/0", true},
      {"10.0.0.5", "10.0.0.0/24", false},   // a host and the network around it are two members
      {"10.0.0.0/24", "10.0.0.0/25", false},
      {"10.0.0.5/31", "10.0.0.6/31", false},
      {"10.0.0.5", "10.0.0.6", false},
      {"128.0.0.1/1", "0.0.0.1/1", false},
      // Values that are no IPv4 member are one member only as the same text.
      {"peer.example", "peer.example", true},
      {"010.0.0.5", "10.0.0.5", false},
      {"10.0.0.5 ", "10.0.0.5", false},
      {"10.0.0.5/33", "10.0.0.5/33", true},
      {"10.0.0.5/33", "10.0.0.5", false},
      {"10.0.0.5/024", "10.0.0.0/24", false},
      {"fd00::5", "fd00::5/128", false},
      {"", "0.0.0.0", false},
  };
  for (const auto& c : cases) {
    // Checked both ways round, since the answer must not depend on which value comes first.
    EXPECT_EQ(same_set_member(c.a, c.b), c.same) << "'" << c.a << "' and '" << c.b << "'";
    EXPECT_EQ(same_set_member(c.b, c.a), c.same) << "'" << c.b << "' and '" << c.a << "'";
    EXPECT_EQ(holds_member({"203.0.113.9", c.a}, c.b), c.same) << "'" << c.b << "' among others";
  }
  EXPECT_FALSE(holds_member({}, "10.0.0.5"));
}

// A TCP socket listening on 127.0.0.1 at a port the kernel picks.
class Listener {
 public:
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // The port stays zero here, which lets the kernel choose a free one at bind; getsockname then
    // reads back which it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the descriptor as closed. The destructor calls close() again, and by then the number
    // may belong to another open file.
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// The directory being listed holds a descriptor of its own, which is counted too. It is there in
// every call, so counts can be compared with each other but are one too high taken alone.
std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// SandboxTest resets the packet filter before each test, so the DROP rule that one test adds does
// not reach the next.
class UtilsNetSandbox : public test::SandboxTest {};

TEST_F(UtilsNetSandbox, CheckPortAnswersWithTheAddressTextAndPortWhenSomethingListens) {
  Listener listener;
  using Pair = std::pair<std::string, int>;
  EXPECT_EQ(Utils::check_port("127.0.0.1", listener.port()), Pair("127.0.0.1", listener.port()));
  // The pair repeats the host as the caller wrote it, not the address it resolved to.
  EXPECT_EQ(Utils::check_port("localhost", listener.port()), Pair("localhost", listener.port()));
}

TEST_F(UtilsNetSandbox, CheckPortGivesNoValueForAClosedPortAtOnce) {
  Listener listener;
  // The number is kept and the socket then closed, which gives a port that was free a moment ago
  // and where a connection is refused.
  const int port = listener.port();
  listener.close();
  // A refusal ends the probe without waiting out its time-out.
  const auto saved = Utils::connect_timeout;
  // Raised so far that a quick return can only come from the refusal. Even where test::deadline
  // stretches 30 s fourfold, the limit of 120 s is not above this time-out.
  Utils::connect_timeout = 120s;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Utils::check_port("127.0.0.1", port), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, test::deadline(30s));
  // The time-out is shared by the whole process, and the next test relies on its usual half
  // second.
  Utils::connect_timeout = saved;
}

TEST_F(UtilsNetSandbox, CheckPortGivesUpOnAHostThatDoesNotAnswerAfterHalfASecond) {
  Listener listener;
  // The listener is there, but its incoming packets are dropped without a reply. The probe
  // therefore meets silence, not a refusal, and has to run into its time-out.
  test::run_capture({"iptables", "-A", "INPUT", "-p", "tcp", "--dport", std::to_string(listener.port()), "-j", "DROP"});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Utils::check_port("127.0.0.1", listener.port()), std::nullopt);
  const auto waited = std::chrono::steady_clock::now() - start;
  // The lower limit shows that the probe really waited; it leaves 50 ms of slack below the half
  // second.
  EXPECT_GE(waited, 450ms);
  // The kernel alone would try for about two minutes.
  EXPECT_LT(waited, test::deadline(30s));
}

TEST_F(UtilsNetSandbox, CheckPortRaisesForABadPortOrAnUnknownHostAndLeaksNoSocket) {
  Listener listener;
  // Taken after the listener has opened its socket, so only descriptors left behind by the probes
  // can change the count.
  const std::size_t before = open_descriptors();
  // Ports that a narrowing conversion would turn into valid ones: cut to 16 bits, -1 becomes 65535
  // and 65536 becomes 0, and the low 32 bits of 2^40 are all zero.
  for (long long port : {-1LL, 65536LL, 1LL << 40}) EXPECT_THROW(Utils::check_port("127.0.0.1", port), Error) << port;
  EXPECT_THROW(Utils::check_port("vorn-no-such-host.invalid", 80), Error);
  // This probe connects and the next finds no listener of this test, so the descriptor count
  // covers both outcomes as well as the exceptions above.
  Utils::check_port("127.0.0.1", listener.port());
  Utils::check_port("127.0.0.1", 1);
  EXPECT_EQ(open_descriptors(), before);
}

void add_hosts(const std::string& lines) {
  const std::string hosts = test::read_text("/etc/hosts");
  // write_text replaces the whole file, so the old content is written back in front. A newline is
  // put in when the last line lacks one, or the first new entry would run into it.
  test::write_text("/etc/hosts", hosts + (hosts.empty() || hosts.back() == '\n' ? "" : "\n") + lines);
}

TEST_F(UtilsNetSandbox, GetIpListsEachIpv4AddressOncePerSocketTypeInResolverOrder) {
  add_hosts("10.20.30.40 vorn-one.test\n10.20.30.41 vorn-two.test\n10.20.30.42 vorn-two.test\n"
            "fd00::1 vorn-two.test\nfd00::2 vorn-six.test\n");
  // The resolver, asked for no particular socket type, gives one entry each for stream, datagram
  // and raw sockets. get_ip keeps these repeats, hence three copies of one address.
  EXPECT_EQ(Utils::get_ip("vorn-one.test"), (std::vector<std::string>(3, "10.20.30.40")));

  const auto two = Utils::get_ip("vorn-two.test");
  // Keeps each address at its first appearance. This checks the order of the two addresses without
  // fixing how their three copies are interleaved.
  std::vector<std::string> distinct;
  for (const auto& address : two)
    if (std::find(distinct.begin(), distinct.end(), address) == distinct.end()) distinct.push_back(address);
  EXPECT_EQ(distinct, (std::vector<std::string>{"10.20.30.41", "10.20.30.42"}));
  EXPECT_EQ(std::count(two.begin(), two.end(), "10.20.30.41"), 3);
  EXPECT_EQ(std::count(two.begin(), two.end(), "10.20.30.42"), 3);

  // The name exists but has only an IPv6 address, so the list is empty and no error is raised.
  EXPECT_EQ(Utils::get_ip("vorn-six.test"), std::vector<std::string>{});
}

TEST_F(UtilsNetSandbox, GetIpGivesAnEmptyListForNoNameOrAnUnknownOne) {
  EXPECT_EQ(Utils::get_ip(""), std::vector<std::string>{});
  // The same unknown name makes check_port throw, whereas get_ip answers with an empty list.
  EXPECT_EQ(Utils::get_ip("vorn-no-such-host.invalid"), std::vector<std::string>{});
}

TEST_F(UtilsNetSandbox, ALookupIsBoundedAndEndsAtOnceOnAStop) {
  // One address is listed twice and one entry is IPv6. lookup_ipv4 must drop both the repeat and
  // the IPv6 address, unlike get_ip, which returns repeats.
  add_hosts("10.20.30.41 vorn-two.test\n10.20.30.42 vorn-two.test\n10.20.30.41 vorn-two.test\nfd00::1 vorn-two.test\n");
  // While this object lives it is the sandbox's only name server, so names missing from /etc/hosts
  // get no answer.
  test::SilentNameServer silent;
  // Answered from /etc/hosts: each IPv4 address once, in order.
  NameLookup found = lookup_ipv4("vorn-two.test", 30s);
  EXPECT_EQ(found.addresses, (std::vector<std::string>{"10.20.30.41", "10.20.30.42"}));
  EXPECT_EQ(found.error, "");

  // Asked of a name server that never answers: given up after the bound.
  found = lookup_ipv4("vorn-silent.test", 300ms);
  EXPECT_EQ(found.addresses, std::vector<std::string>{});
  EXPECT_EQ(found.error, "no answer within 300 ms");
  // A caller tells a look-up that ran out of time from one that was stopped by this flag; both
  // have an error text and no addresses.
  EXPECT_FALSE(found.stopped);
  // Proves that the query went out, so the error above came from the server's silence and not from
  // a failure before asking.
  EXPECT_GT(silent.queries(), 0);

  // A stop gives it up at once, long before its bound.
  StopEvent stop;
  auto lookup = std::async(std::launch::async, [&] { return lookup_ipv4("vorn-silent-2.test", 120s, &stop); });
  // queries() empties the socket and returns a running total, so a rise above this value means
  // that another query has come. The stop is set only after that.
  const int before = silent.queries();
  ASSERT_TRUE(test::eventually([&] { return silent.queries() > before; }));
  const auto start = std::chrono::steady_clock::now();
  stop.set();
  // Bounds the wait, so a look-up that ignores the stop fails here instead of blocking in get()
  // until its own 120 s are over.
  ASSERT_EQ(lookup.wait_for(test::deadline(30s)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, test::bound(2s));
  found = lookup.get();
  EXPECT_TRUE(found.stopped);
  EXPECT_EQ(found.error, "stopped");
  EXPECT_EQ(found.addresses, std::vector<std::string>{});

  // A name with a NUL in it is never asked for.
  found = lookup_ipv4(std::string("vorn-two.test\0x", 15), 30s);
  // Cut at the NUL, the text would be vorn-two.test, which /etc/hosts knows. An empty list with an
  // error shows that the name was not shortened.
  EXPECT_EQ(found.addresses, std::vector<std::string>{});
  EXPECT_NE(found.error, "");
}

// Plain ASCII ranges, independent of the locale: 26 + 26 + 10 = 62 characters, the number the test
// of their distribution counts on.
bool is_token_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

TEST(UtilsNet, TokensAreLettersAndDigitsOfTheAskedLength) {
  const std::string token = Utils::token_generator(40);
  EXPECT_EQ(token.size(), 40u);
  EXPECT_TRUE(std::all_of(token.begin(), token.end(), is_token_character)) << token;
  // Two tokens of 40 characters from 62 agree by chance once in 62^40 draws, so equal ones mean
  // that the generator repeats itself.
  EXPECT_NE(Utils::token_generator(40), token);
  // A negative length must give an empty token and not be converted to a huge unsigned size.
  for (int n : {0, -1, -40}) EXPECT_EQ(Utils::token_generator(n), "") << n;
  EXPECT_EQ(Utils::token_generator(1).size(), 1u);
}

TEST(UtilsNet, EveryTokenCharacterIsEquallyLikely) {
  // 620000 draws: each of the 62 characters is expected 10000 times with a
  // standard deviation near 100. A plain byte modulo 62 would give eight of
  // them about 12000 times.
  const std::string draws = Utils::token_generator(620000);
  std::map<char, int> counts;
  for (char c : draws) ++counts[c];
  // A character that never came up has no entry in the map, and the loop below would pass over it;
  // this count finds it.
  EXPECT_EQ(counts.size(), 62u);
  for (const auto& [c, count] : counts) {
    EXPECT_TRUE(is_token_character(c)) << c;
    // The limits lie 600 from the expected 10000, about six standard deviations, so chance hardly
    // ever fails the test. With a byte modulo 62 the other 54 characters would come up about 9690
    // times and still pass here; the upper limit is the one that exposes the eight frequent ones.
    EXPECT_GT(count, 9400) << c;
    EXPECT_LT(count, 10600) << c;
  }
}

}  // namespace
}  // namespace vorn::utils
