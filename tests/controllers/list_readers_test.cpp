// The operations that test fields of the edge and peer lists read them with
// the list scanner. Over awkward list files each must give exactly what it
// gives when every read goes through the full parse: the same results and
// errors, the same lines, and the same files, sets and rules afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <typeinfo>

#include "support/capture.hpp"
#include "support/fake_tool.hpp"
#include "support/sandbox_fixture.hpp"
#include "vorn/base/files.hpp"
#include "vorn/base/json_scan.hpp"
#include "vorn/controllers/corvath.hpp"
#include "vorn/controllers/regular/hovrand.hpp"
#include "vorn/tools/lumbrath.hpp"
#include "vorn/utils/brambel.hpp"

namespace vorn {
namespace {

using utils::Utils;

const utils::ModePair kOrigin{"origin", "10.0.0.1"};
const std::string kUpDir = "/etc/nginx/doctor-upstreams";
const std::string kLocDir = "/etc/nginx/doctor-locations";
const std::string kUpstream = kUpDir + "/upstream-10.0.0.1.conf";

// List files that hold every key the operations look at (host, name, id,
// token, ips, port), in the forms that are easy to get wrong.
const std::vector<std::string> kLists = {
    // Plain.
    R"([{"host": "10.0.0.1", "name": "a", "id": "i1", "token": "t1", "ips": ["10.0.0.1"], "port": 80}])",
    // Escapes in values and keys.
    R"([{"host": "10.0.0.\u0031", "name": "a\"b\\", "id": "\u0069\u0031", "token": "t\/1",
        "ips": ["10.0.0.\u0032"], "port": 80},
       {"h\u006fst": "10.0.0.1", "n\u0061me": "a", "token": "t2", "ips": [], "port": 81}])",
    // Beyond ASCII, as UTF-8 and as escapes.
    "[{\"host\": \"p\xc3\xa9.example\", \"name\": \"\xc3\xa9\", \"id\": \"\xf0\x9d\x84\x9e\", \"token\": \"\xc3\xa9\","
    " \"ips\": [\"10.0.0.3\"], \"port\": 443},"
    " {\"host\": \"p\\u00e9.example\", \"name\": \"\\u00e9\", \"id\": \"\\ud834\\udd1e\", \"token\": \"t1\","
    " \"ips\": [\"10.0.0.1\"], \"port\": 444}]",
    // Duplicate keys.
    R"([{"host": "10.0.0.9", "host": "10.0.0.1", "name": "b", "name": "a", "id": "i2", "id": "i1",
        "token": "t2", "token": "t1", "ips": ["10.0.0.4"], "ips": ["10.0.0.5"], "port": 1, "port": 2}])",
    // Numbers in every form.
    R"([{"host": 1, "name": 1.0, "id": 1e0, "token": -0, "ips": [1, 1.0, -0.0, 1E+2, 0.5e-3], "port": 80.0},
       {"host": 18446744073709551615, "name": -9223372036854775808, "id": 12345678901234567890123,
        "token": 1e308, "ips": ["10.0.0.6"], "port": 443e0},
       {"host": "10.0.0.1", "name": "a", "id": -1, "token": "t1", "ips": ["10.0.0.1"], "port": 8.08e1}])",
    // Nulls and values of other kinds.
    R"([{"host": null, "name": null, "id": null, "token": null, "ips": null, "port": null},
       {"host": ["10.0.0.1"], "name": {"a": 1}, "id": true, "token": false, "ips": {}, "port": [80]}])",
    // Entries that are not objects.
    R"([{"host": "10.0.0.1", "name": "b", "id": "i1", "token": "t1", "ips": ["10.0.0.1"], "port": 80}, "x", 1, null, []])",
    R"(["10.0.0.1", {"host": "10.0.0.1", "name": "a", "token": "t1", "ips": ["10.0.0.1"], "port": 80}])",
    // Missing keys, before and after a match.
    R"([{"name": "a"}, {"host": "10.0.0.1", "name": "b", "id": "i1", "token": "t1", "ips": ["10.0.0.1"], "port": 80}])",
    R"([{"host": "10.0.0.1", "token": "t1", "ips": ["10.0.0.1"], "port": 80}, {"name": "a", "id": "i1"}])",
    R"([{"host": "10.0.0.1", "name": "a", "id": "i1", "ips": ["10.0.0.1"]}])",
    // Empty and broken lists, and other top levels.
    "[]", " [ ] \n", "", "[", "[{\"host\": \"10.0.0.1\",]", "{\"host\": \"10.0.0.1\"}", "{}", "\"text\"", "\"\"", "42",
    "\xEF\xBB\xBF[{\"host\": \"10.0.0.1\", \"name\": \"a\", \"token\": \"t1\", \"ips\": [], \"port\": 80}]",
    "[{\"host\": \"10.0.0.1\", \"name\": \"\xff\"}]",
};

// Everything an operation left to see: its result or failure, its lines, and
// the files, sets and rules it may have changed.
std::string outcome(const std::function<std::string()>& operation, bool filter) {
  std::string result;
  test::Output output = test::capture_output([&] {
    try {
      result = operation();
    } catch (const std::exception& e) {
      result = std::string("raised ") + typeid(e).name() + ": " + e.what();
    }
  });
  auto file = [](const std::string& path) { return exists(path) ? read_file(path) : std::string("(none)"); };
  std::string peers = file(Utils::peers);
  // A new peer gets a random token: the same on both sides once named.
  try {
    const Json list = parse_json(peers, "peers");
    if (list.is_array() && !list.empty() && list.back().is_object() && list.back().contains("token") &&
        list.back().value("oid", Json()) == 77) {
      const std::string token = list.back().at("token").get<std::string>();
      peers.replace(peers.find(token), token.size(), "TOKEN");
    }
  } catch (const std::exception&) {
  }
  std::string seen = result + "\n-- out\n" + output.out + "-- err\n" + output.err + "-- peers\n" + peers +
                     "\n-- edges\n" + file(Utils::edges) + "\n-- document\n" + file(Utils::ipsetlist) +
                     "\n-- upstream\n" + file(kUpstream);
  if (!filter) return seen;
  // The hash seed of a set is drawn when it is made, and the order in which
  // members are listed follows it.
  const std::string saved = std::regex_replace(test::run_capture({"ipset", "save"}), std::regex(" initval 0x[0-9a-f]+"), "");
  std::vector<std::string> lines;
  std::istringstream in(saved);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  std::string sets;
  for (const std::string& line : lines) sets += line + "\n";
  return seen + "\n-- sets\n" + sets + "-- rules\n" + test::saved_input_rules();
}

std::string shown(const std::optional<Json>& value) { return value ? value->dump() : "nothing"; }

class ListReaders : public test::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    test::write_text(Utils::peers, "[]");
    test::write_text(Utils::edges, "[]");
    repository.emplace(kOrigin);  // ids are completed before the lists are written
  }
  void TearDown() override { ListScan::set_full_parse_only(false); }

  // Runs `operation` on the list file at `path` holding `text`, from the same
  // state, through the full parse and through the scanner, and compares.
  // `filter`: the operation may change the packet filter, which is then
  // emptied before each run and compared after it.
  void expect_same_both_ways(const std::string& name, const std::string& path, const std::string& text,
                             const std::function<std::string()>& operation, bool filter = false) {
    SCOPED_TRACE(name + " over " + ::testing::PrintToString(text));
    std::string outcomes[2];
    for (int scanning = 0; scanning < 2; ++scanning) {
      if (filter) test::reset_packet_filter();
      test::write_text(Utils::peers, "[]");
      test::write_text(Utils::edges, "[]");
      test::write_text(Utils::ipsetlist, kDocument);
      test::write_text(kUpstream, "upstream\n");
      test::write_text(path, text);
      ListScan::set_full_parse_only(scanning == 0);
      outcomes[scanning] = outcome(operation, filter);
      ListScan::set_full_parse_only(false);
    }
    EXPECT_EQ(outcomes[1], outcomes[0]);
  }

  static inline const std::string kDocument =
      R"({"list": [{"name": "peers", "values": [], "ssh": [{"dstport": 22, "target": "ACCEPT", "protocol": "tcp"}]}]})";
  std::optional<controllers::EdgeRepository> repository;
};

TEST_F(ListReaders, PeerOperationsGiveWhatTheFullParseGives) {
  controllers::regular::RegularPeersController peers{kOrigin, nullptr};
  for (const std::string& text : kLists) {
    for (const std::string token : {"t1", "t2", "t/1", "\xc3\xa9", "0"})
      expect_same_both_ways("one_peer " + token, Utils::peers, text, [&] { return peers.one_peer(token).dump(); });
    for (const std::optional<std::string>& host :
         {std::optional<std::string>("10.0.0.1"), std::optional<std::string>("p\xc3\xa9.example"),
          std::optional<std::string>("new.example"), std::optional<std::string>()}) {
      models::AddPeer peer{.oid = "77", .name = "n", .ips = std::vector<std::string>{"10.9.0.1"}, .host = host,
                           .port = "8080"};
      expect_same_both_ways("add_peer_method " + host.value_or("(none)"), Utils::peers, text,
                            [&] { return peers.add_peer_method(peer).dump(); }, true);
    }
    expect_same_both_ways("add_peers_rules", Utils::peers, text, [] {
      Utils::add_peers_rules();
      return std::string();
    }, true);
  }
}

// Admissions and a deletion one after the other in one process: the later
// ones read the bytes the earlier ones wrote (the kept scan and the kept
// tree), or what another writer put there meanwhile, and the whole sequence
// gives what it gives through the full parse.
TEST_F(ListReaders, ASequenceOfPeerChangesGivesWhatTheFullParseGives) {
  controllers::regular::RegularPeersController peers{kOrigin, nullptr};
  auto peer = [](const char* oid, const char* host, const char* ip) {
    return models::AddPeer{.oid = oid, .name = "n", .ips = std::vector<std::string>{ip}, .host = host, .port = "8080"};
  };
  const std::regex generated_token("[A-Za-z0-9]{40}");
  for (const std::string& text : kLists) {
    SCOPED_TRACE(::testing::PrintToString(text));
    std::string outcomes[2];
    for (int scanning = 0; scanning < 2; ++scanning) {
      test::reset_packet_filter();
      test::write_text(Utils::edges, "[]");
      test::write_text(Utils::ipsetlist, kDocument);
      test::write_text(kUpstream, "upstream\n");
      test::write_text(Utils::peers, text);
      ListScan::set_full_parse_only(scanning == 0);
      outcomes[scanning] = std::regex_replace(outcome([&] {
        std::string results;
        auto step = [&](const std::function<Json()>& change) {
          try {
            results += change().dump() + "\n";
          } catch (const std::exception& e) {
            results += std::string("raised ") + e.what() + "\n";
          }
        };
        for (const auto& p : {peer("70", "new-a.example", "10.9.0.1"), peer("71", "new-b.example", "10.9.0.2"),
                              peer("70", "new-a.example", "10.9.0.1"), peer("71", "new-b.example", "10.9.0.2")})
          step([&] { return peers.add_peer_method(p); });
        step([&] { return peers.delete_peer(models::AddPeer{.token = "t1"}, nullptr); });
        // Another writer puts the first list back: the next change starts
        // from what the file holds, not from what this process wrote.
        test::write_text(Utils::peers, text);
        step([&] { return peers.add_peer_method(peer("72", "new-c.example", "10.9.0.3")); });
        step([&] { return peers.add_peer_method(peer("72", "new-c.example", "10.9.0.3")); });
        step([&] { return peers.one_peer("t2"); });
        return results;
      }, true), generated_token, "TOKEN");
      ListScan::set_full_parse_only(false);
    }
    EXPECT_EQ(outcomes[1], outcomes[0]);
  }
}

// Edge addresses added to the set-configuration document one after the
// other: each addition after the first changes the tree the one before
// wrote, unless another writer has changed the file in between, and the
// documents and sets are those of parsing every time. The other writer
// leaves the file at the size written, with one address changed, so only
// the bytes themselves tell that the kept tree no longer holds.
TEST_F(ListReaders, EdgeAddressesAddedInTurnGiveWhatParsingEachTimeGives) {
  const std::vector<std::string> documents = {
      R"({"list": [{"name": "edges", "values": []}]})",
      "{\"list\": [{\"n\\u0061me\": \"edges\", \"values\": [\"10.0.0.\\u0031\", \"caf\\u00e9\", \"caf\xc3\xa9\"],"
      " \"descri\\u00e7\\u00e3o\": \"Pra\xc3\xa7" "a \\\"x\\\" \\/ \\ud834\\udd1e\"}]}",
      R"({"list": [{"name": "edges", "values": ["10.0.0.1"], "values": ["10.0.0.2", "10.0.0.2"]}], "list": [{"name": "edges"}]})",
      R"({"list": [{"name": "edges", "values": [1, 1.0, -0.0, 1e2, 18446744073709551615, -9223372036854775808,
          0.5e-3, 12345678901234567890123, 1e308]}, {"name": "peers", "ssh": [{"dstport": 22.0}]}]})",
      R"({"list": [{"name": "edges", "values": ["10.0.0.1"]}, {"name": "vod", "values": [1]}, {"name": "edges"}]})",
      R"({"list": []})",
      "{\"list\": [",
  };
  controllers::EdgesController controller("origin", nullptr);
  for (const std::string& document : documents) {
    const bool parses = document != "{\"list\": [";
    expect_same_both_ways("add_edges_rules in turn", Utils::ipsetlist, document, [&] {
      for (const char* host : {"10.0.0.1", "10.0.0.2", "10.0.0.1", "10.0.0.3", "10.0.0.4", "10.0.0.3"}) {
        models::AddEdge edge;
        edge.host = host;
        controller.add_edges_rules(edge);
        if (edge.host != "10.0.0.4" || !parses) continue;
        // Another writer turns the address added before into another of the
        // same length.
        std::string text = read_file(Utils::ipsetlist);
        const std::size_t at = text.rfind("\"10.0.0.3\"");
        EXPECT_NE(at, std::string::npos);
        if (at != std::string::npos) text.replace(at, 10, "\"10.0.0.9\"");
        test::write_text(Utils::ipsetlist, text);
      }
      const std::string written = read_file(Utils::ipsetlist);
      // The other writer's address stays, and the one it replaced comes back
      // at the end.
      if (parses) {
        EXPECT_NE(written.find("\"10.0.0.9\""), std::string::npos) << written;
        EXPECT_LT(written.find("\"10.0.0.4\""), written.rfind("\"10.0.0.3\"")) << written;
      }
      return std::string();
    }, true);
  }
}

TEST_F(ListReaders, EdgeOperationsGiveWhatTheFullParseGives) {
  const std::vector<Json> wanted = {"a", "b", "i1", "10.0.0.1", "p\xc3\xa9.example", "\xc3\xa9", 1, -1, nullptr};
  for (const std::string& text : kLists) {
    for (const Json& value : wanted) {
      const std::string v = value.dump();
      expect_same_both_ways("find_by_id " + v, Utils::edges, text, [&] { return shown(repository->find_by_id(value)); });
      expect_same_both_ways("find_by_name " + v, Utils::edges, text, [&] { return shown(repository->find_by_name(value)); });
      expect_same_both_ways("find_all_by_name " + v, Utils::edges, text,
                            [&] { return repository->find_all_by_name(value).dump(); });
      expect_same_both_ways("find_by_host " + v, Utils::edges, text, [&] { return shown(repository->find_by_host(value)); });
      expect_same_both_ways("find_by_name_and_host " + v, Utils::edges, text,
                            [&] { return shown(repository->find_by_name_and_host(value, "10.0.0.1")); });
    }
    for (const std::optional<std::string>& name :
         {std::optional<std::string>("a"), std::optional<std::string>("\xc3\xa9"), std::optional<std::string>()}) {
      expect_same_both_ways("remove_edge " + name.value_or("(none)"), Utils::edges, text, [&] {
        tools::EdgeDoctorManager::remove_edge(name, "10.0.0.1", Utils::edges);
        return std::string();
      });
    }
    expect_same_both_ways("add_edge_rules", Utils::edges, text, [] {
      Utils::add_edge_rules(kOrigin);
      return std::string();
    }, true);
  }
}

// The doctor's batch reads the whole list once for each edge it rebuilds:
// from the second read on, the unchanged bytes are answered from the kept
// scan. Over lists where edges share addresses and names, the batch gives
// the snippets and lines of the full parse.
TEST_F(ListReaders, TheDoctorBatchGivesWhatTheFullParseGives) {
  std::vector<std::string> lists = kLists;
  lists.push_back(R"([{"host": "10.0.0.1", "name": "a"}, {"host": "10.0.0.2", "name": "b"},
      {"host": "10.0.0.1", "name": "c"}, {"host": "10.0.0.1"}, {"host": "10.0.0.\u0032", "name": "b"},
      {"host": "10.0.0.3", "name": "\u0061"}, {"name": "d"}, {"host": "10.0.0.3", "name": null}])");
  auto snippets = [] {
    std::string seen;
    for (const std::string& dir : {kUpDir, kLocDir}) {
      std::vector<std::string> names;
      if (exists(dir))
        for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().string());
      std::sort(names.begin(), names.end());
      for (const std::string& name : names) seen += "-- " + name + "\n" + read_file(name);
    }
    return seen;
  };
  // The reload's own messages name process numbers and times.
  test::FakeTools tools;
  tools.add("nginx");
  for (const std::string& text : lists) {
    expect_same_both_ways("the doctor's batch", Utils::edges, text, [&] {
      // Both ways start from the same snippets.
      for (const std::string& dir : {kUpDir, kLocDir}) std::filesystem::remove_all(dir);
      test::write_text(kUpstream, "upstream\n");
      tools::EdgeDoctor("origin").update_doctor_location();
      return snippets();
    });
  }
}

// The comparisons above must weigh the scanner itself: most of the lists are
// read without the full parse.
TEST_F(ListReaders, MostListsAreScanned) {
  std::size_t scanned = 0;
  for (const std::string& text : kLists) {
    try {
      if (ListScan(text, "list", {"host"}).scanned()) ++scanned;
    } catch (const std::exception&) {
    }
  }
  EXPECT_GE(scanned, 12u);
}

}  // namespace
}  // namespace vorn
