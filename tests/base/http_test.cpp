// The HTTP client against real loopback services.
#include "vorn/base/http.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sstream>

#include "support/http_services.hpp"
#include "support/sandbox_fixture.hpp"
#include "support/timing.hpp"
#include "vorn/base/worker.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using test::Reply;

class HttpTest : public ::testing::Test {
 protected:
  // The tests insert firewall rules and set host names, so the sandbox is checked before each one.
  void SetUp() override { test::require_sandbox(); }
};

std::string origin_url(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/get-edges"; }

TEST_F(HttpTest, TakesOnlyTwoHundredAnswersAndSendsTheHeaders) {
  test::OriginService origin;
  struct Case {
    const char* what;
    Reply reply;
    bool taken;
    long status;
  };
  const Case cases[] = {
      {"ok", test::good("[1]"), true, 200},
      {"no content", Reply{204, ""}, true, 204},
      {"not found", test::status(404), false, 404},
      {"server error", test::status(500), false, 500},
      {"redirect", Reply{302, "", {}, "text/plain", "http://127.0.0.1:9099/elsewhere"}, false, 302},
      {"not modified", Reply{304, ""}, false, 304},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    origin.reply(c.reply);
    // One service serves all the cases and its list of requests keeps growing, so each case
    // compares with the count taken just before its own request.
    auto before = origin.seen().size();
    http::Request request{origin_url(9099), {"Content-type: application/json"}, 2s};
    if (c.taken) {
      // A 204 answer counts as taken and gives an empty string, not an exception.
      EXPECT_EQ(http::get(request), c.reply.body);
    } else {
      try {
        http::get(request);
        ADD_FAILURE() << "answer taken";
      } catch (const http::RequestFailed& e) {
        EXPECT_EQ(e.status(), c.status);
        EXPECT_EQ(std::string(e.what()), "GET " + origin_url(9099) + ": answer status " + std::to_string(c.status));
      }
    }
    // One request each: a redirect is never followed.
    ASSERT_EQ(origin.seen().size(), before + 1);
    EXPECT_EQ(origin.seen().back().content_type, "application/json");
  }
}

TEST_F(HttpTest, CapsTheBodyAtEightMebibytes) {
  test::OriginService origin;
  // The cap is inclusive: a body of exactly kBodyCap bytes is returned whole, one byte more fails
  // the request.
  origin.reply(test::good(std::string(http::kBodyCap, 'x')));
  EXPECT_EQ(http::get({origin_url(9099)}).size(), http::kBodyCap);
  origin.reply(test::good(std::string(http::kBodyCap + 1, 'x')));
  EXPECT_THROW(http::get({origin_url(9099)}), http::RequestFailed);
}

TEST_F(HttpTest, SilenceAndRefusedConnectionsFailWithinTheTimeOut) {
  {
    // The service lives only in this block; once it is gone, the next request to the same port
    // meets a refused connection in place of silence.
    test::OriginService origin;
    origin.reply(test::silence());
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(http::get({origin_url(9099), {}, 300ms}), http::RequestFailed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, test::bound(3s));
  }
  // Nothing listens any more.
  EXPECT_THROW(http::get({origin_url(9099), {}, 1s}), http::RequestFailed);
  // Only http and https.
  EXPECT_THROW(http::get({"file:///etc/passwd"}), http::RequestFailed);
}

// Packets that the INPUT rule dropping TCP to `port` has counted.
long dropped_packets(int port) {
  // With -c each rule line starts with its counters as [packets:bytes]. For "[12:720] -A INPUT
  // ..." the colon is at index 3, so substr(1, 2) gives "12".
  std::istringstream lines(test::run_capture({"iptables-save", "-c", "-t", "filter"}));
  const std::string rule = "--dport " + std::to_string(port) + " -j DROP";
  for (std::string line; std::getline(lines, line);) {
    if (line.find(rule) == std::string::npos || line.front() != '[') continue;
    return std::stol(line.substr(1, line.find(':') - 1));
  }
  // No such rule is loaded. The caller waits for a count above 0, so -1 just keeps it polling.
  return -1;
}

TEST_F(HttpTest, AStopEndsARequestInFlightAtOnce) {
  test::OriginService origin;
  origin.reply(test::silence());
  struct Case {
    const char* what;
    bool connecting;
  };
  // A peer that takes the connection and never answers; one whose
  // connection is never made (every packet to it dropped).
  for (const Case c : {Case{"no answer", false}, Case{"no connection", true}}) {
    SCOPED_TRACE(c.what);
    // Inserted at the head of the chain, so no earlier rule can accept the packets first. With its
    // packets dropped, the client gets neither a connection nor a refusal and goes on waiting.
    if (c.connecting) test::run_capture({"iptables", "-I", "INPUT", "-p", "tcp", "--dport", "9099", "-j", "DROP"});
    const auto before = origin.seen().size();
    StopEvent stop;
    // launch::async forces a thread of its own; a deferred call would not start until get(), and
    // the stop could not come while the request is under way.
    auto request = std::async(std::launch::async, [&] {
      try {
        http::get({origin_url(9099), {}, 120s, "", &stop});
      } catch (const http::RequestFailed& e) {
        return std::string(e.what());
      }
      return std::string("answered");
    });
    // Wait until the request is where it would wait for minutes.
    ASSERT_TRUE(test::eventually([&] { return c.connecting ? dropped_packets(9099) > 0 : origin.seen().size() > before; }));
    const auto start = std::chrono::steady_clock::now();
    stop.set();
    // The request's own limit is 120 s, so an end well before that comes from the stop and not
    // from the time-out.
    ASSERT_EQ(request.wait_for(test::deadline(30s)), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - start, test::bound(2s));
    EXPECT_EQ(request.get(), "GET " + origin_url(9099) + ": stopped");
    // -D finds the rule by its specification, which must therefore repeat the inserted one. Left
    // in place, it would also block later requests to this port.
    if (c.connecting) test::run_capture({"iptables", "-D", "INPUT", "-p", "tcp", "--dport", "9099", "-j", "DROP"});
  }

  // A stop set before the request: nothing is sent.
  const auto before = origin.seen().size();
  StopEvent stopped;
  // The event is already set when the request starts, so the call must fail without adding to the
  // service's list.
  stopped.set();
  EXPECT_THROW(http::get({origin_url(9099), {}, 120s, "", &stopped}), http::RequestFailed);
  EXPECT_EQ(origin.seen().size(), before);
}

TEST_F(HttpTest, AFailureNeverShowsTheUserInformationOfTheUrl) {
  test::OriginService origin;
  origin.reply(test::status(500));
  // The query holds an @ of its own, and one user name holds an escaped one. Cutting at the last @
  // of the whole URL would lose the host and path; only the part before the host may go.
  for (const std::string user : {"user:s3cret@", "s3cret@", "us%40er:s3cret@"}) {
    SCOPED_TRACE(user);
    try {
      http::get({"http://" + user + "127.0.0.1:9099/get-edges?x=@", {}, 5s});
      ADD_FAILURE() << "answer taken";
    } catch (const http::RequestFailed& e) {
      EXPECT_EQ(std::string(e.what()), "GET http://127.0.0.1:9099/get-edges?x=@: answer status 500");
      EXPECT_EQ(e.url(), "http://127.0.0.1:9099/get-edges?x=@");
    }
  }
}

TEST_F(HttpTest, VerifiesTheCertificateAgainstTheGivenTrust) {
  const std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  auto central_cert = test::make_certificate(dir, "central.vorn.test");
  auto other_cert = test::make_certificate(dir, "other.vorn.test");
  // Maps the test name to loopback, so that the URL can carry the name the certificate was made
  // for.
  test::set_host_names({{"central.vorn.test", "127.0.0.1"}});
  test::CentralService central(central_cert);
  central.reply(test::good("{\"data\": []}"));
  const std::string url = "https://central.vorn.test:" + std::to_string(central.port()) + "/api/monitoring/lastip";

  EXPECT_EQ(http::get({url, {}, 5s, central_cert.cert_file}), "{\"data\": []}");
  // A certificate that the trust does not hold: another CA file, or the
  // system's trust store.
  EXPECT_THROW(http::get({url, {}, 5s, other_cert.cert_file}), http::RequestFailed);
  // An empty CA file selects the system's trust store, which does not hold the test certificate.
  // It must not turn verification off.
  EXPECT_THROW(http::get({url, {}, 5s, ""}), http::RequestFailed);
  // The certificate names central.vorn.test and 127.0.0.1 only.
  test::set_host_names({{"central.vorn.test", "127.0.0.1"}, {"wrong.vorn.test", "127.0.0.1"}});
  // The name resolves and the right CA file is given, so the mismatch of names is the only thing
  // left to refuse.
  EXPECT_THROW(http::get({"https://wrong.vorn.test:" + std::to_string(central.port()) + "/api/monitoring/lastip",
                          {}, 5s, central_cert.cert_file}),
               http::RequestFailed);
  // Of the four requests only the first was seen: the others failed in the TLS handshake, before
  // any HTTP was sent.
  EXPECT_EQ(central.seen().size(), 1u);
}

}  // namespace
}  // namespace vorn
