// vorn-host's edge commands, each road's whole output, and several vorn-host
// processes adding edges at the same time.
#include <algorithm>
#include <regex>
#include <thread>

#include "support/edge_fixture.hpp"

namespace vorn {
namespace {

using test::read_text;
using test::run_program;
using test::write_text;
using utils::Utils;

// What a change to the edge list prints on standard output before its "null": once for an add or a
// delete, twice for an update, which is a removal and an addition. Bound as a reference, so no
// text is copied while globals are being initialised.
const std::string& kSaved = test::kSavedWithoutRules;
// Printed on standard error when the edge file does not exist yet. The first list and the first
// add are each expected to print it twice; once the add has written the file, it must not appear
// again.
const std::string kMissing =
    "Error loading JSON file: No such file or directory: '/usr/local/etc/qor/edges.json'\n";

// Runs the real vorn-host binary as a child process and checks its exit status and both output
// streams, then the traces it leaves: the edge file, the set document, the kernel's set and rules,
// the snippets and the nginx calls.
class HostEdges : public test::EdgeTest {
 protected:
  void SetUp() override {
    test::EdgeTest::SetUp();
    // An origin node without a VOD address. The refusal test removes this file again to show which
    // answers do not need the mode.
    write_text(Utils::engine, "mode: origin\norigin: 10.0.0.254\n");
  }

  // Takes the arguments by value because the program's path is put in front of them. It asserts
  // nothing and touches no fixture state, so tests may call it from several threads at once.
  static test::ProgramResult host(std::vector<std::string> args) {
    args.insert(args.begin(), VORN_HOST_PATH);
    return run_program(args);
  }
};

// Compares the streams whole, so an extra line fails as much as a missing one. The checks do not
// stop the test: a wrong status still shows both outputs.
void expect(const test::ProgramResult& r, int status, const std::string& out, const std::string& err) {
  EXPECT_EQ(r.status, status) << r.err;
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, err);
}

// One edge's life from a missing file to an empty list. The steps depend on each other: each
// command works on what the one before it left.
TEST_F(HostEdges, EachCommandPrintsItsWholeOutput) {
  // A missing file counts as an empty list: the status stays 0 and the complaint goes to standard
  // error only.
  expect(host({"edges", "list"}), 0, "[]\n", kMissing + kMissing);

  const std::string made = "INFO:[Edge-Doctor]: Upstream for address 10.0.0.1 created successfully.\n"
                           "INFO:[Edge-Doctor]: Location for edge domain sp01 created successfully.\n"
                           "INFO:[Edge-Doctor]: Nginx configuration validated and reloaded successfully.\n";
  // The port is sent as a string and the group as a number; the stored record below has them the
  // other way round, port 8080 and group "7".
  expect(host({"edges", "add", R"({"host": "10.0.0.1", "port": "8080", "name": "sp01", "group": 7})"}), 0,
         kSaved + "null\n", kMissing + kMissing + made);
  // The id is drawn by the add, so it has to be read back before the expected line can be built.
  const Json stored = test::edge_list()[0];
  const std::string id = stored["id"];
  const std::string line = R"({"id": ")" + id +
                           R"(", "group": "7", "description": null, "label": null, "host": "10.0.0.1", "port": 8080, )"
                           R"("name": "sp01"})";
  expect(host({"edges", "list"}), 0, "[" + line + "]\n", "");
  expect(host({"edges", "get", id}), 0, line + "\n", "");
  // A lookup by name answers a list even for one match, while the lookup by id above answers the
  // bare record.
  expect(host({"edges", "one", "sp01"}), 0, "[" + line + "]\n", "");

  // The old snippets go and nginx reloads before the new ones are made, hence two reloads in one
  // update.
  expect(host({"edges", "update", id, R"({"host": "10.0.0.2", "port": 8080, "name": "sp01"})"}), 0,
         kSaved + kSaved + "null\n",
         "INFO:[Edge-Doctor]: Location for edge sp01 removed successfully.\n"
         "INFO:[Edge-Doctor]: Upstream for address 10.0.0.1 removed successfully.\n"
         "INFO:[Edge-Doctor]: Nginx configuration validated and reloaded successfully.\n"
         "INFO:[Edge-Doctor]: Upstream for address 10.0.0.2 created successfully.\n"
         "INFO:[Edge-Doctor]: Location for edge domain sp01 created successfully.\n"
         "INFO:[Edge-Doctor]: Nginx configuration validated and reloaded successfully.\n");
  // An update stores the edge under a fresh id, so the old one no longer serves for the deletion
  // below.
  const std::string new_id = test::edge_list()[0]["id"];
  EXPECT_NE(new_id, id);

  expect(host({"doctor", "rebuild"}), 0, "null\n",
         "INFO:[Doctor-Monitor]: Location for edge domain sp01 created successfully.\n"
         "INFO:[Doctor-Monitor]: Nginx configuration validated and reloaded successfully.\n");

  expect(host({"edges", "delete", new_id}), 0, kSaved + "null\n",
         "INFO:[Edge-Doctor]: Location for edge sp01 removed successfully.\n"
         "INFO:[Edge-Doctor]: Upstream for address 10.0.0.2 removed successfully.\n"
         "INFO:[Edge-Doctor]: Nginx configuration validated and reloaded successfully.\n");
  EXPECT_EQ(read_text(Utils::edges), "[]");
}

// A refusal is an answer, not a crash: its JSON goes to standard output, standard error stays
// empty and the exit status is 2.
TEST_F(HostEdges, RefusalsPrintStatusAndDetailAndExitTwo) {
  write_text(Utils::edges, R"([{"id": "0000000a", "host": "10.0.0.1", "port": 80, "name": "sp01"}])");
  // The last part, 01, has a leading zero, which is enough to make the address invalid.
  expect(host({"edges", "add", R"({"host": "10.0.0.01", "port": 80, "name": "x"})"}), 2,
         "{\"status\": 422, \"detail\": \"Invalid IPv4 address\"}\n", "");
  expect(host({"edges", "add", R"({"host": "10.0.0.1", "port": 80, "name": "sp01"})"}), 2,
         "{\"status\": 422, \"detail\": \"An edge with name sp01 and host 10.0.0.1 already exists\"}\n", "");
  expect(host({"edges", "update", "0000000b", R"({"host": "10.0.0.3", "port": 80})"}), 2,
         "{\"status\": 404, \"detail\": \"Edge not found\"}\n", "");
  expect(host({"edges", "delete", "0000000b"}), 2, "{\"status\": 404, \"detail\": \"Edge not found\"}\n", "");
  expect(host({"edges", "get", "0000000b"}), 2, "{\"status\": 404, \"detail\": \"Edge not found\"}\n", "");
  expect(host({"edges", "one", "sp02"}), 2, "{\"status\": 404, \"detail\": \"Edge not found\"}\n", "");
  // A record that cannot be built is refused before the mode is read: no
  // engine file is needed for that answer.
  std::filesystem::remove(Utils::engine);
  expect(host({"edges", "add", R"({"host": "10.0.0.3", "name": ["a"]})"}), 2,
         "{\"status\": 422, \"detail\": \"name: str type expected\"}\n", "");
  // None of the refusals above may have got as far as testing or reloading nginx.
  EXPECT_TRUE(tools_->calls("nginx").empty());
}

TEST_F(HostEdges, EightProcessesAddingAtOnceLoseNoRecordAndOpenThePortOnce) {
  write_text(Utils::edges, "[]");
  // Sized before the threads start: each thread writes only its own element, so no lock is needed
  // and nothing reallocates.
  std::vector<test::ProgramResult> results(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i, &results] {
      results[i] = host({"edges", "add",
                         R"({"host": "10.0.2.)" + std::to_string(i + 1) + R"(", "port": "9443", "name": "e)" +
                             std::to_string(i + 1) + R"("})"});
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& r : results) EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> hosts, values;
  for (const Json& record : test::edge_list()) hosts.push_back(record["host"]);
  const Json document = parse_json(read_text(Utils::ipsetlist), "doc");
  for (const Json& value : document["list"][0]["values"]) values.push_back(value);
  std::vector<std::string> members = test::set_members("edges");
  // The processes finish in no fixed order, so the three lists are sorted before they are
  // compared. The last parts are single digits, so string order is also numeric order.
  for (auto* list : {&hosts, &values, &members}) std::sort(list->begin(), list->end());
  const std::vector<std::string> all{"10.0.2.1", "10.0.2.2", "10.0.2.3", "10.0.2.4",
                                     "10.0.2.5", "10.0.2.6", "10.0.2.7", "10.0.2.8"};
  EXPECT_EQ(hosts, all);
  EXPECT_EQ(values, all);
  EXPECT_EQ(members, all);
  // Eight edges share port 9443, yet the rule must stand once.
  EXPECT_EQ(test::input_rules(), (std::vector<std::string>{test::edge_port_rule(9443)}));
  // Two calls for each of the eight adds, the test and the reload.
  EXPECT_EQ(tools_->calls("nginx").size(), 16u);
}

// Runs every command at once, each in its own vorn-host process.
std::vector<test::ProgramResult> all_at_once(const std::vector<std::vector<std::string>>& commands) {
  // Results keep the order of the commands, whichever process ends first.
  std::vector<test::ProgramResult> results(commands.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < commands.size(); ++i)
    threads.emplace_back([&, i] {
      std::vector<std::string> args = commands[i];
      args.insert(args.begin(), VORN_HOST_PATH);
      results[i] = run_program(args);
    });
  for (auto& thread : threads) thread.join();
  return results;
}

TEST_F(HostEdges, IdenticalRequestsAtOnceStoreOneEdge) {
  const std::string duplicate =
      "{\"status\": 422, \"detail\": \"An edge with name sp01 and host 10.0.5.1 already exists\"}\n";
  // Which process wins is a matter of chance, so the race is run eight times, each round from an
  // empty list.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    write_text(Utils::edges, "[]");
    const auto added = all_at_once(std::vector<std::vector<std::string>>(
        8, {"edges", "add", R"({"host": "10.0.5.1", "port": "9443", "name": "sp01"})"}));
    int stored = 0, refused = 0;
    for (const auto& r : added) {
      if (r.status == 0) ++stored;
      // Only the exact duplicate answer counts; a process that failed in another way is in neither
      // count, and the totals below then do not match.
      if (r.status == 2 && r.out == duplicate) ++refused;
    }
    EXPECT_EQ(stored, 1);
    EXPECT_EQ(refused, 7);
    ASSERT_EQ(test::edge_list().size(), 1u);

    // Two updates of that edge at once: one finds it, the other finds it
    // gone; one record stays, with its snippets.
    const std::string id = test::edge_list()[0]["id"];
    const auto updated = all_at_once({{"edges", "update", id, R"({"host": "10.0.5.2", "port": 80, "name": "sp02"})"},
                                      {"edges", "update", id, R"({"host": "10.0.5.3", "port": 80, "name": "sp03"})"}});
    // The winner exits with 0 and the one that finds the id gone with 2.
    EXPECT_EQ(updated[0].status + updated[1].status, 2) << updated[0].out << updated[1].out;
    const Json records = test::edge_list();
    ASSERT_EQ(records.size(), 1u);
    const std::string name = records[0]["name"];
    EXPECT_TRUE(test::present(test::location_file(name)));
    // Either update may win, so the name is taken from the stored record and the other name must
    // have left no location file.
    EXPECT_FALSE(test::present(test::location_file(name == "sp02" ? "sp03" : "sp02")));
    EXPECT_EQ(test::set_members("edges"), (std::vector<std::string>{records[0]["host"]}));
    EXPECT_EQ(host({"edges", "delete", records[0]["id"]}).status, 0);
    EXPECT_FALSE(test::present(test::location_file(name)));
  }
}

TEST_F(HostEdges, SnippetChangesOfConcurrentProcessesNeverInterleaveWithAValidation) {
  write_text(Utils::edges, "[]");
  // Each nginx call notes its start and its end, and takes a moment.
  const std::string log = tools_->dir() + "/nginx.log";
  // The pause widens the window: were two calls to overlap, one's begin line would land between
  // the other's begin and end.
  write_text(tools_->dir() + "/nginx",
             "#!/bin/sh\necho \"begin $*\" >> " + log + "\nsleep 0.05\necho \"end $*\" >> " + log + "\n");
  std::filesystem::permissions(tools_->dir() + "/nginx", std::filesystem::perms::owner_all);
  std::vector<std::vector<std::string>> commands;
  for (int i = 1; i <= 4; ++i)
    commands.push_back({"edges", "add",
                        R"({"host": "10.0.3.)" + std::to_string(i) + R"(", "port": "80", "name": "c)" +
                            std::to_string(i) + R"("})"});
  commands.push_back({"doctor", "rebuild"});
  commands.push_back({"doctor", "rebuild"});
  std::vector<std::thread> threads;
  for (const auto& command : commands) threads.emplace_back([command] { EXPECT_EQ(host(command).status, 0); });
  for (auto& thread : threads) thread.join();
  // Six commands give six identical blocks of four lines, so the order of the processes does not
  // matter. A test and its reload must be adjacent, with no other process's call between them.
  std::string expected;
  for (std::size_t i = 0; i < commands.size(); ++i)
    expected += "begin -t\nend -t\nbegin -s reload\nend -s reload\n";
  EXPECT_EQ(read_text(log), expected);
  for (int i = 1; i <= 4; ++i) EXPECT_TRUE(test::present(test::location_file("c" + std::to_string(i))));
}

}  // namespace
}  // namespace vorn
