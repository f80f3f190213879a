// The client-address fetcher against a real HTTPS central service on the
// sandbox's loopback, with a certificate made for the test, and the real
// ipset.
#include "vorn/workers/mirravel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "support/capture.hpp"
#include "support/http_services.hpp"
#include "support/timing.hpp"
#include "support/worker_support.hpp"

namespace vorn::workers {
namespace {

using namespace std::chrono_literals;
using test::sorted_set_members;
using utils::Utils;
using Members = std::vector<std::string>;

const std::string kStart = "[Distribution Monitor] Iniciando consulta aos IP's dos clientes na central - 05/03/2026 - 07:04\n";
const std::string kUpdate = "[Distribution Monitor] Iniciando atualização dos endereços no firewall\n";
const std::string kDone = "[Distribution Monitor] Verificação finalizada com sucesso.\n\n";
const std::string kNoAddress = "ERROR:root:Nao foi possivel obter a lista de IPs externos\n";
const std::string kStatusOk = "{\n  \"date\": \"05/03/2026 - 07:04\",\n  \"response\": \"OK\"\n}";
const std::string kStatusEmpty = "{\n  \"date\": \"05/03/2026 - 07:04\",\n  \"response\": []\n}";

class FetcherTest : public test::WorkerTest {
 protected:
  static void SetUpTestSuite() {
    const std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    trusted_ = new test::Certificate(test::make_certificate(dir, "central.vorn.test"));
    untrusted_ = new test::Certificate(test::make_certificate(dir, "central-other.vorn.test"));
  }
  static void TearDownTestSuite() {
    delete trusted_;
    delete untrusted_;
  }
  void SetUp() override {
    WorkerTest::SetUp();
    test::set_host_names({{"central.vorn.test", "127.0.0.1"}});
    central_ = std::make_unique<test::CentralService>(*trusted_);
    saved_central_ = CENTRAL;
    CENTRAL = "https://central.vorn.test:" + std::to_string(central_->port());
    CENTRAL_CA_FILE = trusted_->cert_file;
    test::fill_set("central-peers", {"10.0.10.9"});
  }
  void TearDown() override {
    CENTRAL = saved_central_;
    CENTRAL_CA_FILE.clear();
    central_.reset();
    WorkerTest::TearDown();
  }
  // One pass: what it printed and logged, and what it came to.
  FetchClientAddresses::Pass pass(std::string& out, std::string& log) {
    FetchClientAddresses fetcher;
    FetchClientAddresses::Pass outcome{};
    log = test::capture_stderr([&] { out = test::capture_stdout([&] { outcome = fetcher.run_pass(); }); });
    return outcome;
  }
  std::string status_file() { return test::read_text(Utils::logpath + "/fetch_central_firewall.log"); }
  static std::string answer(const Json& last_ips) {
    Json data = Json::array();
    for (const auto& ip : last_ips) data.push_back(Json{{"client", "c"}, {"last_ip", ip}});
    return dump_one_line(Json{{"total", data.size()}, {"data", data}});
  }

  static test::Certificate* trusted_;
  static test::Certificate* untrusted_;
  std::unique_ptr<test::CentralService> central_;
  std::string saved_central_;
};

test::Certificate* FetcherTest::trusted_ = nullptr;
test::Certificate* FetcherTest::untrusted_ = nullptr;

TEST_F(FetcherTest, AGoodAnswerReplacesTheCentralPeersAndWritesOk) {
  central_->reply(test::good(answer(Json::array({"10.0.10.1", "300.1.1.1", "word", "", "10.0.10.2", 17, "10.0.10.1"}))));
  std::string out, log;
  EXPECT_EQ(pass(out, log), FetchClientAddresses::Pass::updated);
  EXPECT_EQ(out.substr(0, kStart.size() + kUpdate.size()), kStart + kUpdate);
  EXPECT_EQ(out.substr(out.size() - kDone.size()), kDone);
  EXPECT_EQ(log, "");
  EXPECT_EQ(sorted_set_members("central-peers"), (Members{"10.0.10.1", "10.0.10.2"}));
  EXPECT_EQ(status_file(), kStatusOk);
  ASSERT_EQ(central_->seen().size(), 1u);
  EXPECT_EQ(central_->seen()[0].path, "/api/monitoring/lastip");
}

TEST_F(FetcherTest, NoAddressWritesTheEmptyArrayAndKeepsTheSet) {
  struct Case {
    const char* what;
    test::Reply reply;
    bool request_failed;
  };
  const Case cases[] = {
      {"empty data", test::good(answer(Json::array())), false},
      {"nothing accepted", test::good(answer(Json::array({"300.1.1.1", "10.0.0.1/24"}))), false},
      {"error status", test::status(500), true},
      {"redirect", test::Reply{301, "", {}, "text/plain", "https://elsewhere.vorn.test/"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(Utils::logpath + "/fetch_central_firewall.log");
    central_->reply(c.reply);
    std::string out, log;
    EXPECT_EQ(pass(out, log), FetchClientAddresses::Pass::no_address);
    EXPECT_EQ(out, kStart);
    if (c.request_failed) {
      const std::string prefix = "ERROR:root:Erro ao consultar a central: GET " + CENTRAL + "/api/monitoring/lastip: answer status ";
      EXPECT_EQ(log.substr(0, prefix.size()), prefix) << log;
      EXPECT_EQ(log.substr(log.find('\n') + 1), kNoAddress);
    } else {
      EXPECT_EQ(log, kNoAddress);
    }
    EXPECT_EQ(status_file(), kStatusEmpty);
    EXPECT_EQ(sorted_set_members("central-peers"), (Members{"10.0.10.9"}));
  }
}

TEST_F(FetcherTest, AnUntrustedCertificateIsAFailedRequest) {
  central_->reply(test::good(answer(Json::array({"10.0.10.1"}))));
  for (const std::string& ca : {untrusted_->cert_file, std::string()}) {
    CENTRAL_CA_FILE = ca;
    std::string out, log;
    EXPECT_EQ(pass(out, log), FetchClientAddresses::Pass::no_address);
    EXPECT_EQ(log.rfind("ERROR:root:Erro ao consultar a central: GET " + CENTRAL, 0), 0u) << log;
    EXPECT_EQ(sorted_set_members("central-peers"), (Members{"10.0.10.9"}));
  }
  EXPECT_TRUE(central_->seen().empty());
}

TEST_F(FetcherTest, AnAnswerOfAnotherFormFailsThePassAndKeepsTheStatusFile) {
  test::write_text(Utils::logpath + "/fetch_central_firewall.log", "previous");
  for (const char* body : {"{\"total\": 0}", "{\"data\": {}}", "{\"data\": [{\"ip\": \"10.0.10.1\"}]}", "{\"data\": [1]}",
                           "<html>bad gateway</html>", "[]"}) {
    SCOPED_TRACE(body);
    central_->reply(test::good(body));
    std::string out, log;
    EXPECT_EQ(pass(out, log), FetchClientAddresses::Pass::failed);
    EXPECT_EQ(out, kStart);
    EXPECT_EQ(log.rfind("ERROR:vorn.workers.mirravel:Error in processing loop: ", 0), 0u) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
    EXPECT_EQ(status_file(), "previous");
    EXPECT_EQ(sorted_set_members("central-peers"), (Members{"10.0.10.9"}));
  }
}

TEST_F(FetcherTest, AMissingLogDirectoryFailsThePassButNotTheUpdate) {
  std::filesystem::remove_all(Utils::logpath);
  central_->reply(test::good(answer(Json::array({"10.0.10.1"}))));
  std::string out, log;
  EXPECT_EQ(pass(out, log), FetchClientAddresses::Pass::failed);
  EXPECT_EQ(out.substr(0, kStart.size() + kUpdate.size()), kStart + kUpdate);
  EXPECT_EQ(out.find("finalizada"), std::string::npos);
  EXPECT_EQ(log.rfind("ERROR:vorn.workers.mirravel:Error in processing loop: ", 0), 0u) << log;
  EXPECT_EQ(sorted_set_members("central-peers"), (Members{"10.0.10.1"}));

  // No address and no directory: the thread does not end.
  central_->reply(test::good(answer(Json::array())));
  EXPECT_EQ(pass(out, log), FetchClientAddresses::Pass::failed);
  EXPECT_EQ(log.rfind("ERROR:vorn.workers.mirravel:Error in processing loop: ", 0), 0u) << log;
}

TEST_F(FetcherTest, TheThreadWaitsThreeHoursBetweenPassesAndEndsForGoodWithoutAddresses) {
  central_->reply(test::good(answer(Json::array({"10.0.10.1"}))));
  std::vector<std::chrono::milliseconds> waits;
  test::capture_stderr([&] {
    test::capture_stdout([&] {
      FetchClientAddresses fetcher;
      fetcher.stop_flag.replace_wait([&](std::chrono::milliseconds asked) {
        waits.push_back(asked);
        central_->reply(test::good(answer(Json::array())));
      });
      fetcher.start_thread();
      fetcher.join();
      // A further start fetches again.
      central_->reply(test::good(answer(Json::array({"10.0.10.3"}))));
      fetcher.start_thread();
      fetcher.join();
    });
  });
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{10800s, 10800s}));
  EXPECT_EQ(central_->seen().size(), 4u);
  EXPECT_EQ(status_file(), kStatusEmpty);
  EXPECT_EQ(sorted_set_members("central-peers"), (Members{"10.0.10.3"}));
}

TEST_F(FetcherTest, StopEndsAWaitingThreadAtOnceAndASecondStartStartsNothing) {
  central_->reply(test::good(answer(Json::array({"10.0.10.1"}))));
  test::capture_stdout([&] {
    FetchClientAddresses fetcher;
    fetcher.start_thread();
    fetcher.start_thread();
    ASSERT_TRUE(test::eventually([&] { return fetcher.stop_flag.waiters() == 1; }));
    const auto start = std::chrono::steady_clock::now();
    fetcher.stop();
    fetcher.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, test::bound(2s));
    fetcher.start_thread();
    fetcher.join();
  });
  EXPECT_EQ(central_->seen().size(), 1u);

  // Stopped before it started: no request, no print, no status write.
  std::filesystem::remove(Utils::logpath + "/fetch_central_firewall.log");
  EXPECT_EQ(test::capture_stdout([&] {
              FetchClientAddresses fetcher;
              fetcher.stop();
              fetcher.start_thread();
              fetcher.join();
            }),
            "");
  EXPECT_EQ(central_->seen().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(Utils::logpath + "/fetch_central_firewall.log"));
}

TEST_F(FetcherTest, AStopEndsARequestToASilentServiceAtOnceAndWritesNothing) {
  central_->reply(test::silence());
  std::string log;
  const std::string out = test::capture_stdout([&] {
    log = test::capture_stderr([&] {
      FetchClientAddresses fetcher;
      fetcher.start_thread();
      // The service has taken the request and keeps the answer back.
      ASSERT_TRUE(test::eventually([&] { return !central_->seen().empty(); }));
      const auto start = std::chrono::steady_clock::now();
      fetcher.stop();
      fetcher.join();
      EXPECT_LT(std::chrono::steady_clock::now() - start, test::bound(2s));
    });
  });
  EXPECT_EQ(out, kStart);
  EXPECT_EQ(log, "");
  EXPECT_TRUE(std::filesystem::is_empty(Utils::logpath));
  EXPECT_EQ(sorted_set_members("central-peers"), (Members{"10.0.10.9"}));
}

TEST(CentralUrlTest, OnlyHttpsWithAHostAndAnOptionalPortIsTaken) {
  struct Case {
    const char* url;
    bool taken;
  };
  const Case cases[] = {
      {"https://central.example.com", true},
      {"https://central.example.com:8443", true},
      {"https://central", true},
      {"https://central-1.example.com.", true},
      {"https://10.0.0.1", true},
      {"https://10.0.0.1:443", true},
      {"https://[fd00::1]:8443", true},
      {"https://[fd00::1]", true},
      {"https://central.example.com:65535", true},
      {"http://central.example.com", false},
      {"HTTPS://central.example.com", false},
      {"https://", false},
      {"https://central.example.com/", false},
      {"https://central.example.com/api", false},
      {"https://central.example.com?x=1", false},
      {"https://central.example.com#top", false},
      {"https://user:secret@central.example.com", false},
      {"https://user@central.example.com", false},
      {"https://central.example.com:", false},
      {"https://central.example.com:0", false},
      {"https://central.example.com:65536", false},
      {"https://central.example.com:1234567", false},
      {"https://central.example.com:+443", false},
      {"https://central.example.com:443:1", false},
      {"https://-central.example.com", false},
      {"https://central..example.com", false},
      {"https://central_1.example.com", false},
      {"https://central example.com", false},
      {"https://central.example.com\n", false},
      {"https://%63entral.example.com", false},
      {"https://1.2.3", false},
      {"https://300.1.1.1", false},
      {"https://[fd00::1", false},
      {"https://[not:an:address]", false},
      {"https://[fd00::1]x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_central_url(c.url), c.taken) << c.url;
  const char with_nul[] = "https://central.example.com\0.evil";
  EXPECT_FALSE(is_central_url(std::string_view(with_nul, sizeof with_nul - 1)));
}

TEST_F(FetcherTest, NoFetcherIsBuiltForAnAddressOfAnotherForm) {
  const std::string port = std::to_string(central_->port());
  for (const std::string& url : {"https://user:s3cret@central.vorn.test:" + port, "https://central.vorn.test:" + port + "/x",
                                 std::string("http://central.vorn.test:") + port}) {
    SCOPED_TRACE(url);
    CENTRAL = url;
    try {
      FetchClientAddresses fetcher;
      ADD_FAILURE() << "built";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "the central service's address is not of the form https://HOST[:PORT]");
    }
  }
  EXPECT_TRUE(central_->seen().empty());
}

}  // namespace
}  // namespace vorn::workers
