// The edge doctor's batch: every listed edge's snippets rebuilt, entries
// that may not reach a snippet skipped, and one test and reload at the end.
#include "support/edge_fixture.hpp"
#include "support/nginx_fixture.hpp"
#include "vorn/tools/lumbrath.hpp"

namespace vorn {
namespace {

using test::kOneReload;
using test::location_file;
using test::location_of;
using test::read_text;
using test::upstream_file;
using test::upstream_of;
using test::write_text;
using tools::EdgeDoctor;
using tools::EdgeDoctorManager;
using utils::ModePair;
using utils::Utils;

// Expected standard error is compared whole, so this line must be the last one and come exactly
// once; a second reload message or a stray warning fails the test.
const std::string kReloaded = "INFO:[Doctor-Monitor]: Nginx configuration validated and reloaded successfully.\n";

// The name goes in as the log prints it: an entry whose name is JSON null is expected as
// located("None").
std::string located(const std::string& name) {
  return "INFO:[Doctor-Monitor]: Location for edge domain " + name + " created successfully.\n";
}

class Doctor : public test::EdgeTest {
 protected:
  // Builds a new EdgeDoctor on each call, so a test can change or delete Utils::edges between two
  // batches and the second one sees it. Standard output and standard error are captured apart.
  test::Output batch() {
    return test::capture_output([] { EdgeDoctor("origin").update_doctor_location(); });
  }
};

TEST_F(Doctor, EmptyOrMissingListStillTestsAndReloadsOnce) {
  // With no entries there is no location line, yet the configuration is still tested and reloaded.
  write_text(Utils::edges, "[]");
  EXPECT_EQ(batch().err, kReloaded);
  EXPECT_EQ(tools_->calls("nginx"), kOneReload);
  // A missing list counts as an empty one: the load error goes to standard error, and the batch
  // carries on to the reload instead of throwing.
  std::filesystem::remove(Utils::edges);
  auto output = batch();
  EXPECT_EQ(output.err, "Error loading JSON file: No such file or directory: '/usr/local/etc/qor/edges.json'\n" +
                            kReloaded);
  EXPECT_EQ(output.out, "");
  // The snippet directory is only made when there is a snippet to write, so neither batch leaves
  // one behind.
  EXPECT_FALSE(test::present(test::kLocDir));
}

// A mode is either plain text or a pair whose first part is the name. Only "vod" selects the vod
// list; every other name tried here, the empty one included, falls back to the qor list.
TEST_F(Doctor, ListFileChosenByModeName) {
  struct Case {
    utils::ModeValue mode;
    std::string path;
  };
  const Case cases[] = {
      {ModePair{"vod", ""}, "/usr/local/etc/vod/edges.json"},   {std::string("vod"), "/usr/local/etc/vod/edges.json"},
      {std::string("origin"), "/usr/local/etc/qor/edges.json"}, {std::string("edge"), "/usr/local/etc/qor/edges.json"},
      {ModePair{"distribution", "10.0.0.1"}, "/usr/local/etc/qor/edges.json"},
      {std::string(""), "/usr/local/etc/qor/edges.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(EdgeDoctor(c.mode).path, c.path);
  write_text("/usr/local/etc/vod/edges.json", R"([{"name": "v1", "host": "192.0.2.30"}])");
  EXPECT_EQ(EdgeDoctor("vod").get_all(), Json::parse(R"([{"name": "v1", "host": "192.0.2.30"}])"));
}

TEST_F(Doctor, RebuildsEveryListedEdgeAndSkipsEntriesThatMayNotReachASnippet) {
  // Ten entries, numbered from 1 in the log, so the bare 7 is entry 5. Entries 1, 2, 8, 9 and 10
  // get their snippets; 3 to 7 are each refused for a different reason. Entries 1 and 2 share an
  // address, 8 and 9 are the same edge twice, and 10 has a null name.
  write_text(Utils::edges, R"([
    {"id": "0000000a", "name": "sp01", "host": "192.0.2.10", "port": 8080},
    {"id": "0000000b", "name": "sp02", "host": "192.0.2.10", "port": 80},
    {"id": "0000000c", "name": "a/b", "host": "192.0.2.11"},
    {"id": "0000000d", "name": "sp04", "host": "192.0.2.256"},
    7,
    {"id": "0000000f", "host": "192.0.2.12"},
    {"id": "00000010", "name": 5, "host": "192.0.2.13"},
    {"id": "00000011", "name": "sp08", "host": "192.0.2.14"},
    {"id": "00000012", "name": "sp08", "host": "192.0.2.14"},
    {"id": "00000013", "name": null, "host": "192.0.2.15"}
  ])");
  // Snippets left behind by an edge that is no longer listed stay.
  write_text(location_file("gone"), "location /edge/gone/ {}\n");
  write_text(upstream_file("192.0.2.99"), "upstream edge_192_0_2_99 {}\n");
  // A shared address's upstream is written when missing, kept otherwise.
  write_text(location_file("sp01"), "stale");
  auto output = batch();
  const std::string path = Utils::edges;
  // Messages come in list order, which shows that a bad entry does not end the batch. A missing
  // name is skipped, while a null one is turned into the text "None" and written under that name.
  // The repeated sp08 is rebuilt and logged twice, not treated as an error.
  EXPECT_EQ(output.err,
            located("sp01") + located("sp02") +
                "ERROR:[Doctor-Monitor]: Entry 3 of " + path + " skipped: its name \"a/b\" breaks the rule: Invalid "
                "edge name: it may not hold a slash, backslash, blank or other white space, control character, quote "
                "mark, brace, semicolon or hash sign\n"
                "ERROR:[Doctor-Monitor]: Entry 4 of " + path + " skipped: its host \"192.0.2.256\" is not an IPv4 "
                "address\n"
                "ERROR:[Doctor-Monitor]: Entry 5 of " + path + " skipped: it is not an object\n"
                "ERROR:[Doctor-Monitor]: Entry 6 of " + path + " skipped: it has no \"name\"\n"
                "ERROR:[Doctor-Monitor]: Entry 7 of " + path + " skipped: its name 5 is not text\n" +
                located("sp08") + located("sp08") + located("None") + kReloaded);
  EXPECT_EQ(output.out, "");
  // Five edges were written, but nginx is tested and reloaded once, after the last of them.
  EXPECT_EQ(tools_->calls("nginx"), kOneReload);
  EXPECT_EQ(read_text(upstream_file("192.0.2.10")), upstream_of("192.0.2.10"));  // port 1701 whatever the record says
  // The "stale" text is gone: a location file is rewritten even when one exists.
  EXPECT_EQ(read_text(location_file("sp01")), location_of("sp01", "192.0.2.10"));
  EXPECT_EQ(read_text(location_file("sp02")), location_of("sp02", "192.0.2.10"));
  EXPECT_EQ(read_text(upstream_file("192.0.2.14")), upstream_of("192.0.2.14"));
  EXPECT_EQ(read_text(location_file("None")), location_of("None", "192.0.2.15"));
  EXPECT_TRUE(test::present(location_file("gone")));
  EXPECT_TRUE(test::present(upstream_file("192.0.2.99")));
  // The hosts of entries 3, 6 and 7 are valid addresses, so an upstream for one of them would mean
  // that the name was checked too late, after the first file had been written.
  for (const std::string ip : {"192.0.2.11", "192.0.2.12", "192.0.2.13"}) EXPECT_FALSE(test::present(upstream_file(ip)));
  // Used as a path, the name "a/b" would need a subdirectory "a" here.
  EXPECT_FALSE(test::present(test::kLocDir + "/a"));
}

TEST_F(Doctor, AnEntryWhoseSnippetCannotBeWrittenIsSkippedAndTheOthersStillGetTheirs) {
  // Two bytes over the limit of 238 that the message states.
  const std::string long_name(240, 'a');
  Json list = Json::array();
  // The first three names break the naming rule: a leading dot, the length, and U+200B, a
  // zero-width space, which the log shows escaped. "stuck" is a valid name that only fails when
  // its file is written, and "sp05" shows that the batch goes on after both kinds of failure.
  for (const std::string& name : {std::string(".x"), long_name, std::string("a\u200bb"), std::string("stuck"),
                                  std::string("sp05")})
    list.push_back(Json{{"name", name}, {"host", "192.0.2.10"}});
  write_text(Utils::edges, dump_indented(list, 4));
  // A directory where the location file goes: it cannot be written.
  std::filesystem::create_directories(location_file("stuck") + "/x");
  auto output = batch();
  const std::string path = Utils::edges;
  const std::string form =
      " breaks the rule: Invalid edge name: it must be 1 to 238 bytes long, may not begin with a dot and may not "
      "hold invisible format characters\n";
  const std::string skipped = "ERROR:[Doctor-Monitor]: Entry ";
  const std::string err = output.err;
  // The text up to entry 4 is fixed and compared exactly. Entry 4 ends with the reason for the
  // failed write, so below only its beginning is checked, and the exact comparison resumes after
  // its line break.
  EXPECT_EQ(err.substr(0, err.find(skipped + "4")),
            skipped + "1 of " + path + " skipped: its name \".x\"" + form + skipped + "2 of " + path +
                " skipped: its name \"" + long_name + "\"" + form + skipped + "3 of " + path +
                " skipped: its name \"a\\u200bb\"" + form);
  const std::string rest = err.substr(err.find(skipped + "4"));
  // rfind with position 0 can only match at the start, which makes this a prefix test.
  EXPECT_EQ(rest.rfind(skipped + "4 of " + path + " skipped: its snippets cannot be written: ", 0), 0u) << rest;
  EXPECT_EQ(rest.substr(rest.find('\n') + 1), located("sp05") + kReloaded);
  EXPECT_EQ(tools_->calls("nginx"), kOneReload);
  EXPECT_EQ(read_text(location_file("sp05")), location_of("sp05", "192.0.2.10"));
  EXPECT_FALSE(test::present(test::kLocDir + "/.x.conf"));
}

TEST_F(Doctor, SharedUpstreamIsKeptAndUnsharedOneWrittenAnew) {
  write_text(Utils::edges, R"([{"name": "sp01", "host": "192.0.2.10"}, {"name": "sp02", "host": "192.0.2.10"},
                               {"name": "sp03", "host": "192.0.2.20"}])");
  write_text(upstream_file("192.0.2.10"), "# shared, kept\n");
  write_text(upstream_file("192.0.2.20"), "# own, replaced\n");
  batch();
  EXPECT_EQ(read_text(upstream_file("192.0.2.10")), "# shared, kept\n");
  EXPECT_EQ(read_text(upstream_file("192.0.2.20")), upstream_of("192.0.2.20"));
}

TEST_F(Doctor, ManagerStepsAloneLogOnlyTheLocationAndNeverReload) {
  EXPECT_EQ(EdgeDoctorManager::sanitize_ip("10.1.2.3"), "10_1_2_3");
  // The second removal finds nothing left and must neither throw nor log. The list path does not
  // exist either, so an unreadable list does not stop the upstream from being removed.
  auto output = test::capture_output([] {
    EdgeDoctorManager::add_edge("sp01", "192.0.2.10");
    EdgeDoctorManager::remove_edge("sp01", "192.0.2.10", "/nonexistent/edges.json");
    EdgeDoctorManager::remove_edge("sp01", "192.0.2.10", "/nonexistent/edges.json");
  });
  EXPECT_EQ(output.err, located("sp01"));
  EXPECT_TRUE(tools_->calls("nginx").empty());
  EXPECT_FALSE(test::present(location_file("sp01")));
  EXPECT_FALSE(test::present(upstream_file("192.0.2.10")));
  // Called directly, add_edge throws on a bad name or address; the batch instead logs such an
  // entry and moves on.
  EXPECT_THROW(EdgeDoctorManager::add_edge("a;b", "192.0.2.10"), std::invalid_argument);
  EXPECT_THROW(EdgeDoctorManager::add_edge("sp01", "192.0.2.1/../x"), std::invalid_argument);
}

TEST_F(Doctor, FailedTestIsLoggedWithoutAReload) {
  write_text(Utils::edges, R"([{"name": "sp01", "host": "192.0.2.10"}])");
  tools_->add("nginx", "", "nginx: [emerg] bad\n", 1);
  EXPECT_EQ(batch().err, located("sp01") + "ERROR:[Doctor-Monitor]: Failed to validate/reload Nginx: nginx: [emerg] bad\n");
  // Only the "-t" call was made: a failed test stops the run before the reload. The snippet was
  // already written by then, as its location line shows.
  EXPECT_EQ(tools_->calls("nginx"), (test::Calls{{"-t"}}));
}

TEST_F(Doctor, HangingNginxIsKilledAtTheTimeOut) {
  write_text(Utils::edges, "[]");
  // With exec the sleep takes over the shell's process, so killing that process ends the sleep
  // too; without it the sleep would live on as an orphan.
  write_text(tools_->dir() + "/nginx", "#!/bin/sh\nexec sleep 30\n");
  // write_text makes an ordinary file, which cannot be run until it has the execute permission.
  std::filesystem::permissions(tools_->dir() + "/nginx", std::filesystem::perms::owner_all);
  const auto saved = EdgeDoctorManager::NGINX_TIMEOUT;
  // The time-out is shared by the whole process, so the old value is put back straight after the
  // batch for the tests that follow.
  EdgeDoctorManager::NGINX_TIMEOUT = std::chrono::milliseconds(200);
  // Left alone the stand-in would end with status 0 after thirty seconds:
  // the line shows that the run killed it at the short time-out.
  std::string log = batch().err;
  EdgeDoctorManager::NGINX_TIMEOUT = saved;
  EXPECT_EQ(log, "ERROR:[Doctor-Monitor]: Failed to validate/reload Nginx: ['nginx', '-t'] was killed after running "
                 "200 ms\n");
}

// Does not use the Doctor fixture, so the sandbox check and the clearing of old snippets are done
// by hand here.
TEST(DoctorWithRealNginx, BatchBringsBackARouteWhoseSnippetsWereLost) {
  test::require_sandbox();
  test::clear_snippets();
  test::NginxServer nginx;
  test::DoctorPage doctor("127.0.0.2");
  write_text(Utils::edges, R"([{"id": "0000000a", "name": "sp01", "host": "127.0.0.2", "port": 80}])");
  // Shows that the route is really absent first; otherwise the 200 below could come from an
  // earlier configuration.
  EXPECT_EQ(nginx.get("/edge/sp01/").status, 404);
  auto output = test::capture_output([] { EdgeDoctor("origin").update_doctor_location(); });
  EXPECT_EQ(output.err, located("sp01") + kReloaded);
  // nginx applies a reload in the background, so the first requests may still meet the old
  // configuration; await repeats the request until the status is 200.
  auto reply = nginx.await("/edge/sp01/", 200);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "doctor of 127.0.0.2");
}

}  // namespace
}  // namespace vorn
