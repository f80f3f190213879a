// One edge's nginx snippets and the tested reload: the files byte for byte,
// every log line in order, nginx failures through fakes, and the route
// through a real nginx master to a stand-in doctor page.
#include <chrono>

#include "support/edge_fixture.hpp"
#include "support/nginx_fixture.hpp"
#include "vorn/controllers/corvath.hpp"
#include "vorn/models/quenmar.hpp"

namespace vorn {
namespace {

using controllers::EdgeNginxManager;
using controllers::EdgesController;
using test::kOneReload;
using test::location_file;
using test::location_of;
using test::read_text;
using test::upstream_file;
using test::upstream_of;
using test::write_text;
using utils::Utils;

// Last line of each change that succeeds. Tests append it to the lines of the file steps, so
// comparing the whole log also pins that the reload comes after them.
const std::string kReloaded = "INFO:[Edge-Doctor]: Nginx configuration validated and reloaded successfully.\n";
// Removal reads this list to learn whether another name still needs the address's upstream.
const std::string kList = "/usr/local/etc/qor/edges-nginx.json";

class Snippets : public test::EdgeTest {
 protected:
  // A list left behind by an earlier test could keep an upstream that the next one expects to be
  // removed. Removing a file that is not there is no error.
  void SetUp() override {
    test::EdgeTest::SetUp();
    std::filesystem::remove(kList);
  }

  // Returns what the call wrote to standard error, which is where the log lines go, so that a test
  // can compare the whole log as one string.
  std::string add(const std::optional<std::string>& name, const std::string& ip) {
    return test::capture_output([&] { EdgeNginxManager::add_edge(name, ip); }).err;
  }
  std::string remove(const std::optional<std::string>& name, const std::string& ip) {
    return test::capture_output([&] { EdgeNginxManager::remove_edge(name, ip, kList); }).err;
  }
};

TEST_F(Snippets, AdditionWritesBothFilesLogsAndReloads) {
  EXPECT_EQ(EdgeNginxManager::sanitize_ip("10.1.2.3"), "10_1_2_3");
  EXPECT_EQ(add("sp01", "192.0.2.10"),
            "INFO:[Edge-Doctor]: Upstream for address 192.0.2.10 created successfully.\n"
            "INFO:[Edge-Doctor]: Location for edge domain sp01 created successfully.\n" + kReloaded);
  EXPECT_EQ(read_text("/etc/nginx/doctor-upstreams/upstream-192.0.2.10.conf"),
            "upstream edge_192_0_2_10 {\n    server 192.0.2.10:1701;\n}\n");
  EXPECT_EQ(read_text("/etc/nginx/doctor-locations/sp01.conf"),
            "location /edge/sp01/ {\n    proxy_pass http://edge_192_0_2_10/wexla/doctor;\n}\n");
  EXPECT_EQ(tools_->calls("nginx"), kOneReload);

  // A second name on the address: the upstream, whatever it holds, stays.
  write_text(upstream_file("192.0.2.10"), "# kept as it is\n");
  // The two files are treated differently: an existing upstream is left alone and gets no log
  // line, while an existing location is overwritten, since it must point at the address given now.
  write_text(location_file("sp02"), "old content");
  EXPECT_EQ(add("sp02", "192.0.2.10"),
            "INFO:[Edge-Doctor]: Location for edge domain sp02 created successfully.\n" + kReloaded);
  EXPECT_EQ(read_text(upstream_file("192.0.2.10")), "# kept as it is\n");
  EXPECT_EQ(read_text(location_file("sp02")), location_of("sp02", "192.0.2.10"));

  // An edge without a name is the edge "None", on addition and removal alike.
  add(std::nullopt, "192.0.2.11");
  EXPECT_EQ(read_text(location_file("None")), location_of("None", "192.0.2.11"));
  remove(std::nullopt, "192.0.2.11");
  EXPECT_FALSE(test::present(location_file("None")));
}

TEST_F(Snippets, NamesAndHostsThatCouldEscapeTheirFileOrBlockAreRefusedFirst) {
  // The NUL case needs the explicit length 3, or the string would end after "a". Literals are
  // split after a hex escape because the following b is a hex digit itself and would be read as
  // part of the escape. The last three names hold white space beyond ASCII, encoded in UTF-8.
  const std::vector<std::string> names{"a/b", "../x", "a;b", "a b", "a\tb", "a\\b", "a\"b", "a'b", "a{b",
                                       "a}b", "a#b", std::string("a\0b", 3), "a\x7f" "b", "a\xc2\xa0" "b",
                                       "a\xe2\x80\x83" "b", "a\xe3\x80\x80" "b"};
  for (const auto& name : names) {
    EXPECT_THROW(EdgeNginxManager::add_edge(name, "192.0.2.10"), std::invalid_argument) << name;
  }
  // An address must match as a whole: an octet above 255, a trailing space, appended text and the
  // empty string are all refused.
  for (const std::string host : {"192.0.2.256", "../../etc/passwd", "192.0.2.1 ", "192.0.2.1;x", ""}) {
    EXPECT_THROW(EdgeNginxManager::add_edge("sp01", host), std::invalid_argument) << host;
  }
  // Not even the directories exist, so the checks run before the first write, and a refused edge
  // causes no nginx run.
  EXPECT_FALSE(test::present(test::kUpDir));
  EXPECT_FALSE(test::present(test::kLocDir));
  EXPECT_TRUE(tools_->calls("nginx").empty());
  // Letters beyond ASCII are no white space.
  add("s\u00e3o", "192.0.2.10");
  EXPECT_EQ(read_text(location_file("s\u00e3o")), location_of("s\u00e3o", "192.0.2.10"));
}

// The upstream belongs to the address and may serve several names, so it goes only when the list
// shows no other name on that address. A missing list counts as no other user, but a list that
// cannot be read keeps the upstream and logs the reason. In the parse case the text "[{" is two
// characters long, so the error is reported at column 3, just past its end.
TEST_F(Snippets, RemovalKeepsAnUpstreamThatAnotherNameUses) {
  struct Case {
    const char* what;
    std::optional<std::string> list;  // nullopt: no edge list file
    bool kept;
    std::string log;  // between the location line and the reload line
  };
  const std::string removed = "INFO:[Edge-Doctor]: Upstream for address 192.0.2.10 removed successfully.\n";
  const Case cases[] = {
      {"another name on the address", R"([{"host": "192.0.2.10", "name": "sp02"}])", true, ""},
      {"only the same name left", R"([{"host": "192.0.2.10", "name": "sp01"}, {"host": "192.0.2.9", "name": "x"}])",
       false, removed},
      {"an unnamed edge on the address", R"([{"host": "192.0.2.10", "name": null}])", true, ""},
      {"no edge list", std::nullopt, false, removed},
      {"edge list does not parse", "[{", true,
       "ERROR:[Edge-Doctor]: Upstream for address 192.0.2.10 kept: cannot read the edge list " + kList +
           ": Invalid JSON in " + kList + ": line 1 column 3\n"},
      {"edge list is not an array", R"({"host": "192.0.2.10"})", true,
       "ERROR:[Edge-Doctor]: Upstream for address 192.0.2.10 kept: cannot read the edge list " + kList +
           ": it is not an array\n"},
  };
  for (const auto& c : cases) {
    // Each case starts without snippets and without a list, so a kept upstream from the case
    // before cannot decide the next result.
    test::clear_snippets();
    std::filesystem::remove(kList);
    if (c.list) write_text(kList, *c.list);
    add("sp01", "192.0.2.10");
    // The list is read as it stands and is not changed by the removal. That is why an entry still
    // holding sp01 itself must not count as another user of the address.
    EXPECT_EQ(remove("sp01", "192.0.2.10"),
              "INFO:[Edge-Doctor]: Location for edge sp01 removed successfully.\n" + c.log + kReloaded)
        << c.what;
    EXPECT_FALSE(test::present(location_file("sp01"))) << c.what;
    EXPECT_EQ(test::present(upstream_file("192.0.2.10")), c.kept) << c.what;
  }
}

TEST_F(Snippets, RemovalOfMissingFilesLogsBothAndStillReloads) {
  EXPECT_EQ(remove("sp01", "192.0.2.10"),
            "ERROR:[Edge-Doctor]: Location not found: sp01\n"
            "ERROR:[Edge-Doctor]: Upstream not found: /etc/nginx/doctor-upstreams/upstream-192.0.2.10.conf\n" +
                kReloaded);
  // A name with a slash never reaches a path; the upstream step goes on.
  add("sp01", "192.0.2.10");
  // This is where "../sp01" would lead from the locations directory:
  // /etc/nginx/doctor-locations/../sp01.conf is /etc/nginx/sp01.conf. Its survival shows that the
  // name was not used as a path.
  write_text("/etc/nginx/sp01.conf", "outside");
  EXPECT_EQ(remove("../sp01", "192.0.2.10"),
            "ERROR:[Edge-Doctor]: Location not found: ../sp01\n"
            "INFO:[Edge-Doctor]: Upstream for address 192.0.2.10 removed successfully.\n" + kReloaded);
  EXPECT_TRUE(test::present("/etc/nginx/sp01.conf"));
  EXPECT_TRUE(test::present(location_file("sp01")));
  // A host that is no address never reaches a path either.
  EXPECT_EQ(remove("sp01", "../../x"),
            "INFO:[Edge-Doctor]: Location for edge sp01 removed successfully.\n"
            "ERROR:[Edge-Doctor]: Upstream for address \"../../x\" left alone: not an IPv4 address\n" + kReloaded);
  // Four changes ran above, three removals and one addition, and each made two nginx calls, the
  // test and the reload: 4 x 2 = 8. A step that finds nothing to remove does not skip the reload.
  EXPECT_EQ(tools_->calls("nginx").size(), 8u);
}

TEST_F(Snippets, FailedTestMeansNoReloadAndAnErrorLine) {
  tools_->add("nginx", "", "  nginx: [emerg] unexpected \"}\" in /etc/nginx/doctor-locations/x.conf:3\n\n", 1);
  EXPECT_EQ(add("sp01", "192.0.2.10"),
            "INFO:[Edge-Doctor]: Upstream for address 192.0.2.10 created successfully.\n"
            "INFO:[Edge-Doctor]: Location for edge domain sp01 created successfully.\n"
            "ERROR:[Edge-Doctor]: Failed to validate/reload Nginx: nginx: [emerg] unexpected \"}\" in "
            "/etc/nginx/doctor-locations/x.conf:3\n");
  // Only the configuration test ran. The snippets stay written, but the running nginx is not told
  // to load them.
  EXPECT_EQ(tools_->calls("nginx"), (test::Calls{{"-t"}}));

  // Here the test passes and the reload itself fails. Text on standard error with status 0 is no
  // failure, so "syntax is ok" does not appear in the log.
  tools_->add_sequence("nginx", {{"", "syntax is ok\n", 0}, {"", " signal failed \n", 1}});
  EXPECT_EQ(test::capture_output([] { EdgeNginxManager::reload_nginx(); }).err,
            "ERROR:[Edge-Doctor]: Failed to validate/reload Nginx: signal failed\n");
  // The recorded calls add up over the whole test: the first "-t" is from the addition above, the
  // other two are from this reload.
  EXPECT_EQ(tools_->calls("nginx"), (test::Calls{{"-t"}, {"-t"}, {"-s", "reload"}}));
}

TEST_F(Snippets, HangingNginxIsKilledAtTheTimeOut) {
  // With exec the shell becomes the sleep, so killing the process that was started ends the sleep
  // too and leaves no child behind.
  write_text(tools_->dir() + "/nginx", "#!/bin/sh\nexec sleep 30\n");
  std::filesystem::permissions(tools_->dir() + "/nginx", std::filesystem::perms::owner_all);
  // The time-out is a static setting shared by the whole process, so it is put back before the
  // result is checked and later tests run with the usual value.
  const auto saved = EdgeNginxManager::NGINX_TIMEOUT;
  EdgeNginxManager::NGINX_TIMEOUT = std::chrono::milliseconds(300);
  // Left alone the stand-in would end with status 0 after thirty seconds:
  // the line shows that the run killed it at the short time-out.
  std::string log = test::capture_output([] { EdgeNginxManager::reload_nginx(); }).err;
  EdgeNginxManager::NGINX_TIMEOUT = saved;
  EXPECT_EQ(log, "ERROR:[Edge-Doctor]: Failed to validate/reload Nginx: ['nginx', '-t'] was killed after running "
                 "300 ms\n");
}

// The route through a real nginx master.
class RealNginx : public test::SandboxTest {
 protected:
  // Utils::edges is process-wide, so the old path is kept for TearDown. Each test gets a file
  // named after itself, because ids are completed only once per path and process. The list starts
  // as an empty array.
  void SetUp() override {
    test::SandboxTest::SetUp();
    saved_ = Utils::edges;
    Utils::edges = "/usr/local/etc/qor/edges-real-" +
                   std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".json";
    write_text(Utils::edges, "[]");
    test::clear_snippets();
  }
  void TearDown() override { Utils::edges = saved_; }
  std::string saved_;
};

// The port is part of the edge's record only. The snippets are made from name and address, so it
// plays no part in the route to the doctor page.
models::AddEdge edge(const std::string& name, const std::string& host) {
  models::AddEdge e;
  e.name = name;
  e.host = host;
  e.port = "8080";
  return e;
}

TEST_F(RealNginx, RequestReachesTheEdgesDoctorPageUntilTheEdgeIsDeleted) {
  // Declared outside the block so that the process ids outlive the nginx fixture and can be
  // checked once it is destroyed.
  pid_t master = -1;
  std::vector<pid_t> workers;
  {
    test::NginxServer nginx;
    test::DoctorPage doctor("127.0.0.2");
    // Without this check, a 200 further down could come from a route that existed before the
    // addition.
    EXPECT_EQ(nginx.get("/edge/sp01/").status, 404);

    EdgesController controller("origin", nullptr);
    std::string log = test::capture_output([&] { controller.add_edge_method(edge("sp01", "127.0.0.2")); }).err;
    EXPECT_EQ(log,
              "INFO:[Edge-Doctor]: Upstream for address 127.0.0.2 created successfully.\n"
              "INFO:[Edge-Doctor]: Location for edge domain sp01 created successfully.\n" + kReloaded);
    // nginx applies a reload after the signalling command has returned, so the route is polled for
    // and not requested just once. The deletion below waits for its 404 in the same way.
    auto reply = nginx.await("/edge/sp01/", 200);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "doctor of 127.0.0.2");

    // The record was added without an id, so the one it was given is read back from the list file.
    const std::string id = test::edge_list()[0]["id"];
    controller.delete_edge(id);
    EXPECT_EQ(nginx.await("/edge/sp01/", 404).status, 404);
    master = nginx.pid();
    workers = test::children_of(master);
    // With no workers found, the loop after the block would check nothing and still pass.
    EXPECT_FALSE(workers.empty());
  }
  // The master and its workers are gone with the fixture.
  EXPECT_FALSE(test::process_alive(master));
  for (pid_t worker : workers) EXPECT_FALSE(test::process_alive(worker)) << worker;
}

TEST_F(RealNginx, FailedConfigurationTestKeepsTheServedRoutes) {
  test::NginxServer nginx;
  test::DoctorPage doctor("127.0.0.2");
  EdgesController controller("origin", nullptr);
  test::capture_output([&] { controller.add_edge_method(edge("sp01", "127.0.0.2")); });
  ASSERT_EQ(nginx.await("/edge/sp01/", 200).status, 200);

  // A broken upstream of another address stays as it is, so the real nginx
  // refuses the configuration: no reload, an error line, the old route on.
  write_text(upstream_file("127.0.0.3"), "upstream broken {\n");
  std::string log = test::capture_output([&] { controller.add_edge_method(edge("sp02", "127.0.0.3")); }).err;
  const std::string head =
      "INFO:[Edge-Doctor]: Location for edge domain sp02 created successfully.\n"
      "ERROR:[Edge-Doctor]: Failed to validate/reload Nginx: ";
  // Only the start and the end of the log are compared exactly. The text between them is nginx's
  // own and is searched for its [emerg] mark.
  EXPECT_EQ(log.substr(0, head.size()), head) << log;
  EXPECT_NE(log.find("[emerg]"), std::string::npos) << log;
  const std::string tail = "nginx: configuration file /etc/nginx/nginx.conf test failed\n";
  // The min keeps the start position in range: for a log shorter than the tail it becomes 0, and
  // the whole log is compared and fails normally, where substr would otherwise throw.
  EXPECT_EQ(log.substr(log.size() - std::min(log.size(), tail.size())), tail) << log;
  EXPECT_EQ(log.find("reloaded successfully"), std::string::npos) << log;
  // The location file of sp02 is on disk, but the running nginx still serves its old
  // configuration: sp01 answers and sp02 is unknown.
  EXPECT_EQ(nginx.get("/edge/sp01/").body, "doctor of 127.0.0.2");
  EXPECT_EQ(nginx.get("/edge/sp02/").status, 404);
}

}  // namespace
}  // namespace vorn
