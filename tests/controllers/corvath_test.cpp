// The edge requests against the real ipset and iptables of the sandbox, with
// a fake nginx that only records its calls (the real nginx is in
// nginx_test.cpp).
#include <algorithm>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "support/edge_fixture.hpp"
#include "vorn/base/errors.hpp"
#include "vorn/controllers/corvath.hpp"
#include "vorn/models/quenmar.hpp"

namespace vorn {
namespace {

using controllers::EdgesController;
using test::read_text;
using test::write_text;
using utils::Utils;

// The port is text, as a request carries it, so a test can pass spellings such as "080" or "x". A
// std::nullopt argument leaves that field absent, which is not the same as an empty string: the
// refusal cases use both. The fields not named here keep the defaults of the model.
models::AddEdge edge(std::optional<std::string> name, std::optional<std::string> host,
                     std::optional<std::string> port = "80") {
  models::AddEdge e;
  e.name = std::move(name);
  e.host = std::move(host);
  e.port = std::move(port);
  return e;
}

// Takes a copy, so the caller's vector keeps its order. Needed wherever more than one set member
// is compared, because ipset lists a hash set in no order a test could rely on.
std::vector<std::string> sorted(std::vector<std::string> values) {
  std::sort(values.begin(), values.end());
  return values;
}

// The edge list with every id written as "ID".
std::string without_ids(const std::string& text) {
  // Matches only eight lower-case hex digits. An id of any other shape is left in the text and
  // makes the comparison fail, so the form of the ids is checked along the way.
  return std::regex_replace(text, std::regex("\"id\": \"[0-9a-f]{8}\""), "\"id\": \"ID\"");
}

class Edges : public test::EdgeTest {
 protected:
  Edges() : EdgeTest(EdgeList::own) {}

  // Ids are made anew for every stored edge, so tests look them up by name at the moment of use.
  // The first record with the name wins, and a record whose name is null matches no text. An
  // unknown name marks the test as failed but does not stop it: the caller goes on with an empty
  // id.
  std::string id_of(const std::string& name) {
    for (const Json& record : test::edge_list())
      if (record["name"] == name) return record["id"];
    ADD_FAILURE() << "no edge " << name;
    return "";
  }
};

// One compact line, while the controller writes the edge list indented by four spaces. Comparing
// the bytes therefore also catches a rewrite that keeps the same records. The second edge has a
// null name, which the duplicate cases need.
const char* const kStored =
    R"([{"id": "0000000a", "group": null, "description": null, "label": null, "host": "10.0.0.1", "port": 80,)"
    R"( "name": "sp01"}, {"id": "0000000b", "group": null, "description": null, "label": null, "host": "10.0.0.2",)"
    R"( "port": 80, "name": null}])";

TEST_F(Edges, RefusalsComeInTheOrderOfTheChecksBeforeAnythingChanges) {
  const std::string rule(
      "Invalid edge name: it may not hold a slash, backslash, blank or other white space, control character, "
      "quote mark, brace, semicolon or hash sign");
  // The second of two name messages. The first covers forbidden characters; this one covers
  // length, a leading dot and invisible characters. Length counts bytes: 239 is refused here, and
  // 238 is accepted in a later test.
  const std::string form(
      "Invalid edge name: it must be 1 to 238 bytes long, may not begin with a dot and may not hold invisible "
      "format characters");
  const std::string invalid = "Invalid IPv4 address";
  const std::string port = "Invalid port: a whole number from 1 to 65535 is required";
  struct Case {
    const char* what;
    std::function<void(EdgesController&)> call;
    int status;
    std::string detail;
  };
  // The returned function owns copies of the edge and the flag, since it runs in the loop further
  // down, long after this call has ended. With snippets false the name rules shrink to the NUL
  // check.
  auto add = [](models::AddEdge e, bool snippets = true) {
    return [e, snippets](EdgesController& c) { c.add_edge_method(e, snippets); };
  };
  auto update = [](std::string id, models::AddEdge e) { return [id, e](EdgesController& c) { c.update(id, e); }; };
  const Case cases[] = {
      {"part above 255", add(edge("n", "10.0.0.256")), 422, invalid},
      {"leading zero", add(edge("n", "10.0.0.01")), 422, invalid},
      {"prefix length", add(edge("n", "10.0.0.0/24")), 422, invalid},
      {"host name", add(edge("n", "edge.example")), 422, invalid},
      {"no host", add(edge("n", std::nullopt)), 422, invalid},
      {"address first", add(edge("sp/01", "999.0.0.1", "x")), 422, invalid},
      {"pair before port", add(edge("sp01", "10.0.0.1", "x")), 422,
       "An edge with name sp01 and host 10.0.0.1 already exists"},
      {"no names, same host", add(edge(std::nullopt, "10.0.0.2")), 422,
       "An edge with name None and host 10.0.0.2 already exists"},
      {"port before name", add(edge("a/b", "10.0.0.9", "0")), 422, port},
      {"port above range", add(edge("n", "10.0.0.9", "65536")), 422, port},
      {"no port", add(edge("n", "10.0.0.9", std::nullopt)), 422, port},
      {"slash", add(edge("a/b", "10.0.0.9")), 422, rule},
      {"semicolon", add(edge("a;b", "10.0.0.9")), 422, rule},
      {"blank", add(edge("a b", "10.0.0.9")), 422, rule},
      {"tab", add(edge("a\tb", "10.0.0.9")), 422, rule},
      {"line end", add(edge("a\nb", "10.0.0.9")), 422, rule},
      {"no-break space", add(edge("a\u00a0b", "10.0.0.9")), 422, rule},
      {"brace", add(edge("a{b", "10.0.0.9")), 422, rule},
      {"hash", add(edge("a#b", "10.0.0.9")), 422, rule},
      {"quote", add(edge("a\"b", "10.0.0.9")), 422, rule},
      {"apostrophe", add(edge("a'b", "10.0.0.9")), 422, rule},
      {"backslash", add(edge("a\\b", "10.0.0.9")), 422, rule},
      {"NUL", add(edge(std::string("a\0b", 3), "10.0.0.9")), 422, rule},
      // Names whose snippet nginx would never read, or that no file name holds.
      {"empty name", add(edge("", "10.0.0.9")), 422, form},
      {"dot file", add(edge(".x", "10.0.0.9")), 422, form},
      {"dot", add(edge(".", "10.0.0.9")), 422, form},
      {"dot dot", add(edge("..", "10.0.0.9")), 422, form},
      {"zero-width space", add(edge("a\u200bb", "10.0.0.9")), 422, form},
      {"byte-order mark", add(edge("\ufeffsp01", "10.0.0.9")), 422, form},
      {"right-to-left override", add(edge("sp\u202e10", "10.0.0.9")), 422, form},
      {"239 bytes", add(edge(std::string(239, 'a'), "10.0.0.9")), 422, form},
      {"update: dot file", update("0000000a", edge(".sp01", "10.0.0.1")), 422, form},
      {"NUL without snippets", add(edge(std::string("a\0b", 3), "10.0.0.9"), false), 422,
       "Invalid edge name: it may not hold a NUL character"},
      {"update: address before id", update("0000000f", edge("n", "10.0.0.256")), 422, invalid},
      {"update: unknown id", update("0000000f", edge("n", "10.0.0.9")), 404, "Edge not found"},
      {"update: pair of another", update("0000000a", edge(std::nullopt, "10.0.0.2")), 422,
       "An edge with name None and host 10.0.0.2 already exists"},
      {"update: port", update("0000000a", edge("sp01", "10.0.0.1", "abc")), 422, port},
      {"update: name", update("0000000a", edge("x;y", "10.0.0.1")), 422, rule},
      {"delete: unknown id", [](EdgesController& c) { c.delete_edge("0000000f"); }, 404, "Edge not found"},
      {"delete: id in upper case", [](EdgesController& c) { c.delete_edge("0000000A"); }, 404, "Edge not found"},
      {"one: unknown name", [](EdgesController& c) { c.one_edge("sp09"); }, 404, "Edge not found"},
      {"get: unknown id", [](EdgesController& c) { c.find_edge_by_id("0000000f"); }, 404, "Edge not found"},
  };
  // Written once and not restored between cases, so each case starts from whatever the ones before
  // it left behind.
  write_text(Utils::edges, kStored);
  EdgesController controller("origin", nullptr);
  for (const auto& c : cases) {
    // Only HttpError counts as a refusal. Any other exception leaves the loop and ends the test as
    // a failure.
    try {
      c.call(controller);
      ADD_FAILURE() << c.what << ": no refusal";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.status(), c.status) << c.what;
      EXPECT_EQ(e.detail(), c.detail) << c.what;
    }
    EXPECT_EQ(read_text(Utils::edges), kStored) << c.what;
  }
  // Looked at once, after all the cases: a side effect of any of them would still show here. The
  // node document and the snippet directory must not even have been created.
  EXPECT_TRUE(tools_->calls("nginx").empty());
  EXPECT_TRUE(test::input_rules().empty());
  EXPECT_TRUE(test::set_members("edges").empty());
  EXPECT_FALSE(test::present(Utils::ipsetlist));
  EXPECT_FALSE(test::present(test::kLocDir));
}

// Follows four additions and two deletions through every place an edge leaves a trace: the edge
// list, the kernel set, the iptables rules, the node document, the saved sets and the nginx
// snippets. The first two edges share one address, which shows what belongs to an address and what
// to a single edge.
TEST_F(Edges, AdditionsAndDeletionsKeepTheListTheSetTheRulesAndTheSnippets) {
  EdgesController controller("origin", nullptr);
  models::AddEdge first = edge("sp01", "10.0.0.1", "080");
  first.id = "ffffffff";  // dropped: every addition makes its own id
  first.label = "S\u00e3o Paulo";
  controller.add_edge_method(first);
  // The same host under another name is no duplicate, because the check is on the pair of name and
  // host. The blank in front of the port is accepted and dropped.
  controller.add_edge_method(edge("sp02", "10.0.0.1", " 80"));
  controller.add_edge_method(edge("sp03", "10.0.0.3", "+80"));
  controller.add_edge_method(edge("sp04", "10.0.0.4", "8080"));

  EXPECT_EQ(without_ids(read_text(Utils::edges)),
            "[\n"
            "    {\n"
            "        \"id\": \"ID\",\n"
            "        \"group\": null,\n"
            "        \"description\": null,\n"
            "        \"label\": \"S\\u00e3o Paulo\",\n"
            "        \"host\": \"10.0.0.1\",\n"
            "        \"port\": 80,\n"
            "        \"name\": \"sp01\"\n"
            "    },\n"
            "    {\n"
            "        \"id\": \"ID\",\n"
            "        \"group\": null,\n"
            "        \"description\": null,\n"
            "        \"label\": null,\n"
            "        \"host\": \"10.0.0.1\",\n"
            "        \"port\": 80,\n"
            "        \"name\": \"sp02\"\n"
            "    },\n"
            "    {\n"
            "        \"id\": \"ID\",\n"
            "        \"group\": null,\n"
            "        \"description\": null,\n"
            "        \"label\": null,\n"
            "        \"host\": \"10.0.0.3\",\n"
            "        \"port\": 80,\n"
            "        \"name\": \"sp03\"\n"
            "    },\n"
            "    {\n"
            "        \"id\": \"ID\",\n"
            "        \"group\": null,\n"
            "        \"description\": null,\n"
            "        \"label\": null,\n"
            "        \"host\": \"10.0.0.4\",\n"
            "        \"port\": 8080,\n"
            "        \"name\": \"sp04\"\n"
            "    }\n"
            "]");
  EXPECT_NE(id_of("sp01"), "ffffffff");
  // " 80", "+80" and "080" are all port 80: one rule.
  EXPECT_EQ(test::input_rules(), (std::vector<std::string>{test::edge_port_rule(80), test::edge_port_rule(8080)}));
  // Four edges but three members, since sp01 and sp02 share 10.0.0.1.
  EXPECT_EQ(sorted(test::set_members("edges")), (std::vector<std::string>{"10.0.0.1", "10.0.0.3", "10.0.0.4"}));
  // Not sorted before comparing: the document, unlike the kernel set, keeps addresses in the order
  // they were added.
  EXPECT_EQ(parse_json(read_text(Utils::ipsetlist), "doc")["list"][0]["values"],
            Json::array({"10.0.0.1", "10.0.0.3", "10.0.0.4"}));
  // The last address is already in the saved sets, so saving happens after the member has been
  // added and not before.
  EXPECT_NE(read_text("/usr/local/etc/vorn/ipset.sets").find("add edges 10.0.0.4"), std::string::npos);
  // The upstream file is named after the address and the location file after the edge. sp01 and
  // sp02 therefore share one upstream but have a location each, which decides what a deletion may
  // remove.
  EXPECT_EQ(read_text(test::upstream_file("10.0.0.1")), test::upstream_of("10.0.0.1"));
  EXPECT_EQ(read_text(test::location_file("sp02")), test::location_of("sp02", "10.0.0.1"));
  EXPECT_EQ(read_text(test::location_file("sp04")), test::location_of("sp04", "10.0.0.4"));
  // Two nginx calls for each of the four additions.
  EXPECT_EQ(tools_->calls("nginx").size(), 8u);

  EXPECT_EQ(controller.get_edges(), test::edge_list());
  // The lookup by name answers with an array holding the record, while the lookup by id gives the
  // record itself.
  EXPECT_EQ(controller.one_edge("sp03"), Json::array({test::edge_list()[2]}));
  EXPECT_EQ(controller.find_edge_by_id(id_of("sp04"))["port"], 8080);

  // The address stays while another edge has it.
  controller.delete_edge(id_of("sp01"));
  EXPECT_EQ(sorted(test::set_members("edges")), (std::vector<std::string>{"10.0.0.1", "10.0.0.3", "10.0.0.4"}));
  EXPECT_FALSE(test::present(test::location_file("sp01")));
  EXPECT_TRUE(test::present(test::upstream_file("10.0.0.1")));
  controller.delete_edge(id_of("sp02"));
  EXPECT_EQ(sorted(test::set_members("edges")), (std::vector<std::string>{"10.0.0.3", "10.0.0.4"}));
  EXPECT_FALSE(test::present(test::upstream_file("10.0.0.1")));
  // The port rules stay; the address that left the set left the document's
  // group too, and only that one.
  EXPECT_EQ(test::input_rules().size(), 2u);
  EXPECT_EQ(parse_json(read_text(Utils::ipsetlist), "doc")["list"][0]["values"],
            Json::array({"10.0.0.3", "10.0.0.4"}));
  EXPECT_EQ(test::edge_list().size(), 2u);
  // The eight calls of the additions plus two for each of the two deletions.
  EXPECT_EQ(tools_->calls("nginx").size(), 12u);
}

// The accepting side of the length limit: 238 bytes pass, where the refusal cases show that 239 do
// not. The file is read back to prove that a name of this length can be stored.
TEST_F(Edges, TheLongestNameWhoseSnippetFitsIsAccepted) {
  EdgesController controller("origin", nullptr);
  const std::string name(238, 'n');
  controller.add_edge_method(edge(name, "10.0.0.5"));
  EXPECT_EQ(read_text(test::location_file(name)), test::location_of(name, "10.0.0.5"));
  // Dots, hyphens and letters beyond ASCII inside a name are fine.
  controller.add_edge_method(edge("s\u00e3o-paulo.01", "10.0.0.6"));
  EXPECT_TRUE(test::present(test::location_file("s\u00e3o-paulo.01")));
  EXPECT_EQ(test::edge_list().size(), 2u);
}

// Each request has to read the node document before it touches the list, the set or nginx. If it
// were read later, a broken document would leave an edge half added or half removed.
TEST_F(Edges, ANodeFileThatCannotBeChangedFailsTheRequestBeforeAnythingMoves) {
  EdgesController controller("origin", nullptr);
  controller.add_edge_method(edge("sp01", "10.0.0.1"));
  const std::string stored = read_text(Utils::edges);
  // Counted before the document is broken, so that the comparison at the end covers only the calls
  // of the failing requests.
  const auto calls = tools_->calls("nginx").size();
  // Cut off inside the array, so it cannot be parsed. The same text must still be there after
  // every case: a document that cannot be read is not replaced by a new one.
  write_text(Utils::ipsetlist, "{\"list\": [");
  struct Case {
    const char* what;
    std::function<void()> call;
  };
  const std::string id = id_of("sp01");
  const Case cases[] = {
      {"add", [&] { controller.add_edge_method(edge("sp02", "10.0.0.2")); }},
      {"add without snippets", [&] { controller.add_edge_method(edge("sp02", "10.0.0.2"), false); }},
      {"update", [&] { controller.update(id, edge("sp01", "10.0.0.3")); }},
      {"delete", [&] { controller.delete_edge(id); }},
  };
  // All cases run against the same state, and the checks in each round prove that the one before
  // changed nothing. A JsonError passes the inner catch and reaches EXPECT_THROW; an HttpError is
  // caught inside, reported with its detail, and then also fails the outer expectation because
  // nothing is thrown any more.
  for (const auto& c : cases) {
    // A failure, never a refusal of the request: no HttpError.
    EXPECT_THROW(
        try { c.call(); } catch (const HttpError& e) { ADD_FAILURE() << c.what << ": " << e.detail(); },
        JsonError)
        << c.what;
    EXPECT_EQ(read_text(Utils::edges), stored) << c.what;
    EXPECT_EQ(test::set_members("edges"), (std::vector<std::string>{"10.0.0.1"})) << c.what;
    EXPECT_EQ(read_text(Utils::ipsetlist), "{\"list\": [") << c.what;
  }
  EXPECT_EQ(tools_->calls("nginx").size(), calls);
  EXPECT_TRUE(test::present(test::location_file("sp01")));
  EXPECT_EQ(test::input_rules(), (std::vector<std::string>{test::edge_port_rule(80)}));
  // An edge list that is no list is not replaced by the one change either.
  write_text(Utils::ipsetlist, R"({"list": []})");
  // The node document is valid again, so the error can only come from the edge list. An empty file
  // is not taken for an empty list.
  write_text(Utils::edges, "");
  EXPECT_THROW(controller.add_edge_method(edge("sp02", "10.0.0.2")), JsonError);
  EXPECT_EQ(read_text(Utils::edges), "");
}

TEST_F(Edges, ADeletedAddressLeavesTheEdgesGroupAndOnlyThatValueGoes) {
  const std::string before =
      R"({"list": [{"name": "peers", "values": ["10.0.0.1"]}, {"name": "edges", "type": "hash:net", )"
      R"("values": ["10.9.9.9", "10.0.0.1"], "ssh": [{"dstport": 22}]}], "z": 1})";
  write_text(Utils::ipsetlist, before);
  EdgesController controller("origin", nullptr);
  // The address is already in the group and is not entered a second time, or the comparison after
  // the first deletion would fail.
  controller.add_edge_method(edge("sp01", "10.0.0.1"));
  controller.add_edge_method(edge("sp02", "10.0.0.1"));
  // Another edge still has the address: it stays everywhere.
  controller.delete_edge(id_of("sp01"));
  // The document began as one compact line and is now indented by two, so it has been rewritten
  // with equal content. The edge list uses an indent of four.
  EXPECT_EQ(read_text(Utils::ipsetlist), dump_indented(Json::parse(before), 2));
  controller.delete_edge(id_of("sp02"));
  Json after = Json::parse(before);
  after["list"][1]["values"] = Json::array({"10.9.9.9"});
  EXPECT_EQ(read_text(Utils::ipsetlist), dump_indented(after, 2));
  EXPECT_TRUE(test::set_members("edges").empty());
}

TEST_F(Edges, AnAddressStaysWhileAnotherEdgeListsTheSameMemberInAnyForm) {
  // sp01 was written by hand with a prefix length; sp02 is on the same
  // member of the set.
  const std::string stored =
      R"([{"id": "0000000a", "group": null, "description": null, "label": null, "host": "198.51.100.50/32",)"
      R"( "port": 80, "name": "sp01"}, {"id": "0000000b", "group": null, "description": null, "label": null,)"
      R"( "host": "198.51.100.50", "port": 80, "name": "sp02"}])";
  const std::string document = R"({"list": [{"name": "edges", "values": ["198.51.100.50"]}]})";
  const struct {
    const char* what;
    std::function<void(EdgesController&)> change;
    std::vector<std::string> members;
  } cases[] = {
      {"deleting sp02", [](EdgesController& c) { c.delete_edge("0000000b"); }, {"198.51.100.50"}},
      {"moving sp02", [](EdgesController& c) { c.update("0000000b", edge("sp02", "10.0.0.7")); },
       {"10.0.0.7", "198.51.100.50"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::reset_packet_filter();
    write_text(Utils::edges, stored);
    write_text(Utils::ipsetlist, document);
    test::run_capture({"ipset", "create", "edges", "hash:net"});
    test::run_capture({"ipset", "add", "edges", "198.51.100.50"});
    EdgesController controller("origin", nullptr);
    test::capture_output([&] { c.change(controller); });
    EXPECT_EQ(sorted(test::set_members("edges")), c.members);
    const Json values = parse_json(read_text(Utils::ipsetlist), "doc")["list"][0]["values"];
    EXPECT_TRUE(std::find(values.begin(), values.end(), Json("198.51.100.50")) != values.end()) << values;
  }
}

// With the flag false no file is named after the edge, so a slash and a blank in the name are
// accepted. List, set and port rule are kept as usual, and nginx is not called.
TEST_F(Edges, FollowerAdditionsStoreTheNameAsGivenAndWriteNoSnippet) {
  EdgesController controller("origin", nullptr);
  controller.add_edge_method(edge("a/b c", "10.0.0.5", "9000"), false);
  EXPECT_EQ(test::edge_list()[0]["name"], "a/b c");
  EXPECT_EQ(test::set_members("edges"), (std::vector<std::string>{"10.0.0.5"}));
  EXPECT_EQ(test::input_rules(), (std::vector<std::string>{test::edge_port_rule(9000)}));
  // The deletion needs the same flag as the addition. The last edge leaves an empty list in the
  // file, not a missing file.
  controller.delete_edge(id_of("a/b c"), false);
  EXPECT_EQ(read_text(Utils::edges), "[]");
  EXPECT_TRUE(test::set_members("edges").empty());
  EXPECT_TRUE(tools_->calls("nginx").empty());
  EXPECT_FALSE(test::present(test::kUpDir));
  EXPECT_FALSE(test::present(test::kLocDir));
}

// The updated record moves behind the others and gets a new id, so an id kept from before an
// update no longer finds the edge.
TEST_F(Edges, UpdateIsADeletionAndAnAdditionWithANewIdAtTheEnd) {
  EdgesController controller("origin", nullptr);
  controller.add_edge_method(edge("sp01", "10.0.0.1"));
  controller.add_edge_method(edge("sp02", "10.0.0.2"));
  const std::string old_id = id_of("sp01");
  // Same pair: no duplicate refusal.
  controller.update(old_id, edge("sp01", "10.0.0.1", "81"));
  Json records = test::edge_list();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["name"], "sp02");
  EXPECT_EQ(records[1]["name"], "sp01");
  EXPECT_EQ(records[1]["port"], 81);
  EXPECT_NE(records[1]["id"], old_id);
  // Moved to another address: its snippets follow.
  controller.update(id_of("sp01"), edge("sp01b", "10.0.0.7"));
  EXPECT_FALSE(test::present(test::location_file("sp01")));
  EXPECT_FALSE(test::present(test::upstream_file("10.0.0.1")));
  EXPECT_EQ(read_text(test::location_file("sp01b")), test::location_of("sp01b", "10.0.0.7"));
  EXPECT_EQ(sorted(test::set_members("edges")), (std::vector<std::string>{"10.0.0.2", "10.0.0.7"}));
  // Two additions, then two updates of one removal and one addition each.
  EXPECT_EQ(tools_->calls("nginx").size(), 12u);
}

// An update removes the old snippets before it adds the new edge, so a failing addition has to be
// undone. Both edges share one address here, which keeps that address in the set throughout.
TEST_F(Edges, UpdateWhoseAdditionStillFailsPutsTheOldEdgeBack) {
  EdgesController controller("origin", nullptr);
  controller.add_edge_method(edge("sp01", "10.0.0.1"));
  controller.add_edge_method(edge("sp02", "10.0.0.1"));
  // A copy of the record, id included, to compare with after the failed update.
  const Json old = test::edge_list()[0];
  // The listing of the filter table fails from now on: the addition stops
  // after its record was stored.
  tools_->add("iptables", "", "iptables: broken\n", 1);
  bool failed = false;
  // The exception is caught inside the captured function and only noted in a flag, so that the
  // output up to the failure can still be compared.
  auto output = test::capture_output([&] {
    try {
      controller.update(old["id"], edge("sp09", "10.0.0.1"));
    } catch (const CommandFailed&) {
      failed = true;
    }
  });
  EXPECT_TRUE(failed);
  const std::string id = old["id"];
  // The last line comes from the undo, whose own failure is printed and does not stop it: the
  // snippets are put back afterwards.
  EXPECT_EQ(output.out,
            "[INFO] Nenhuma regras default encontrada\n"
            "[INFO] Nenhuma regras customizadas encontrada\n"
            "[INFO] Regras salvas com sucesso\n"
            "[INFO] IPSets salvos em ipset.sets\n"
            "[ERRO] Could not put back the address of edge " + id +
                ": Command ['iptables', '-nvL', '-t', 'filter', '--line-numbers'] returned non-zero exit status 1.\n");
  // Printed by the real ipset because sp02 keeps the address in the set; the request goes on
  // regardless. It appears twice, once for the failed addition and once for the undo. The text
  // includes the version of the installed tool.
  const std::string again = "ipset v7.17: Element cannot be added to the set: it's already added\n";
  EXPECT_EQ(output.err,
            "INFO:[Edge-Doctor]: Location for edge sp01 removed successfully.\n"
            "INFO:[Edge-Doctor]: Nginx configuration validated and reloaded successfully.\n" +
                again + "iptables: broken\n" + again + "iptables: broken\n" +
                "INFO:[Edge-Doctor]: Location for edge domain sp01 created successfully.\n"
                "INFO:[Edge-Doctor]: Nginx configuration validated and reloaded successfully.\n");
  // The old record never left its place.
  Json records = test::edge_list();
  ASSERT_EQ(records.size(), 2u);
  // Same id and same place as before. An update that succeeds would have given a new id and moved
  // the record to the end.
  EXPECT_EQ(records[0], old);
  EXPECT_EQ(records[1]["name"], "sp02");
  EXPECT_EQ(read_text(test::location_file("sp01")), test::location_of("sp01", "10.0.0.1"));
  EXPECT_FALSE(test::present(test::location_file("sp09")));
  EXPECT_EQ(test::set_members("edges"), (std::vector<std::string>{"10.0.0.1"}));
}

// Each thread has its own controller, so whatever keeps the requests apart must work across
// objects. Without that, two threads could read the same list and the later write would drop the
// edge of the earlier one.
TEST_F(Edges, EightThreadsAddingAtOnceLoseNothingAndOpenThePortOnce) {
  std::vector<std::thread> threads;
  for (int t = 1; t <= 8; ++t) {
    // The counter is captured by value, since the loop changes it while the threads run.
    threads.emplace_back([t] {
      EdgesController controller("origin", nullptr);
      controller.add_edge_method(edge("sp0" + std::to_string(t), "10.0.1." + std::to_string(t), "8443"));
    });
  }
  // Everything below reads the shared files and the set, so all threads must have ended first.
  for (auto& thread : threads) thread.join();
  std::vector<std::string> hosts;
  std::set<std::string> ids;
  for (const Json& record : test::edge_list()) {
    hosts.push_back(record["host"]);
    ids.insert(record["id"].get<std::string>());
  }
  const std::vector<std::string> all{"10.0.1.1", "10.0.1.2", "10.0.1.3", "10.0.1.4",
                                     "10.0.1.5", "10.0.1.6", "10.0.1.7", "10.0.1.8"};
  EXPECT_EQ(sorted(hosts), all);
  // The std::set drops repeated ids, so a size of eight means that no two edges got the same one.
  EXPECT_EQ(ids.size(), 8u);
  EXPECT_EQ(sorted(test::set_members("edges")), all);
  EXPECT_EQ(test::input_rules(), (std::vector<std::string>{test::edge_port_rule(8443)}));
  std::vector<std::string> values;
  const Json document = parse_json(read_text(Utils::ipsetlist), "doc");
  for (const Json& value : document["list"][0]["values"]) values.push_back(value);
  // Sorted because the threads finish in no fixed order, and the document keeps the order of
  // arrival.
  EXPECT_EQ(sorted(values), all);
  for (int t = 1; t <= 8; ++t) EXPECT_TRUE(test::present(test::location_file("sp0" + std::to_string(t))));
}

// add_edges_rules: one case per road, its whole output and the document.
TEST_F(Edges, AddEdgesRulesPutsTheAddressIntoTheGroupAndTheSet) {
  const std::string doc = Utils::ipsetlist;
  const std::string added = "Host 10.0.0.7 adicionado ao conjunto 'edges'.\n";
  struct Case {
    const char* what;
    std::optional<std::string> before;  // nullopt: no document
    std::string host;
    bool in_set;                      // already a member
    std::optional<std::string> after;  // nullopt: unchanged
    std::string out;
    std::vector<std::string> members;
  };
  const std::string edges_group = R"({"name": "edges", "type": "hash:net", "values": ["10.0.0.7"], "ssh": []})";
  // A missing document is reported and then created, while one that does not parse is reported and
  // left alone; in both cases the address still enters the set. Among duplicates the first place
  // counts: 9, 2, 9 becomes 9, 2 and then 7 is appended. Each group named edges gets the address,
  // not just the first. The host "-exist" is turned away before it can reach ipset as an option.
  const Case cases[] = {
      {"no document", std::nullopt, "10.0.0.7", false, R"({"list": [)" + edges_group + "]}",
       "Error loading JSON file: No such file or directory: '" + doc + "'\n" + added, {"10.0.0.7"}},
      {"no edges group", R"({"list": [{"name": "peers", "values": ["10.9.9.9"]}], "z": 1})", "10.0.0.7", false,
       R"({"list": [{"name": "peers", "values": ["10.9.9.9"]}, )" + edges_group + R"(], "z": 1})", added,
       {"10.0.0.7"}},
      {"duplicates go, order stays", R"({"list": [{"name": "edges", "values": ["10.0.0.9", "10.0.0.2", "10.0.0.9"]}]})",
       "10.0.0.7", false, R"({"list": [{"name": "edges", "values": ["10.0.0.9", "10.0.0.2", "10.0.0.7"]}]})", added,
       {"10.0.0.7"}},
      {"no values", R"({"list": [{"name": "edges", "type": "hash:net"}]})", "10.0.0.7", false,
       R"({"list": [{"name": "edges", "type": "hash:net", "values": ["10.0.0.7"]}]})", added, {"10.0.0.7"}},
      {"every edges group", R"({"list": [{"name": "edges", "values": []}, {"name": "edges", "values": ["10.0.0.7"]}]})",
       "10.0.0.7", false,
       R"({"list": [{"name": "edges", "values": ["10.0.0.7"]}, {"name": "edges", "values": ["10.0.0.7"]}]})", added,
       {"10.0.0.7"}},
      {"already in the set", R"({"list": [{"name": "edges", "values": ["10.0.0.7"]}]})", "10.0.0.7", true,
       R"({"list": [{"name": "edges", "values": ["10.0.0.7"]}]})",
       "O host 10.0.0.7 já existe no conjunto 'edges'.\n", {"10.0.0.7"}},
      {"document does not parse", "{\"list\": [", "10.0.0.7", false, std::nullopt,
       "Error loading JSON file: Invalid JSON in " + doc + ": line 1 column 11\n" + added, {"10.0.0.7"}},
      {"host that could be an option", R"({"list": []})", "-exist", false, std::nullopt,
       "Endereço IPv4 inválido ignorado: -exist\n", {}},
  };
  EdgesController controller("origin", nullptr);
  for (const auto& c : cases) {
    // Set, rules and document are cleared so that no case sees the one before it. Removing a file
    // that does not exist is no error.
    test::reset_packet_filter();
    std::filesystem::remove(doc);
    if (c.before) write_text(doc, *c.before);
    if (c.in_set) {
      test::run_capture({"/usr/sbin/ipset", "create", "edges", "hash:net"});
      test::run_capture({"/usr/sbin/ipset", "add", "edges", c.host});
    }
    models::AddEdge e = edge("x", c.host);
    auto output = test::capture_output([&] { controller.add_edges_rules(e); });
    EXPECT_EQ(output.out, c.out) << c.what;
    EXPECT_EQ(output.err, "") << c.what;
    // An expected document is compared in its indented form although the input was compact, so it
    // is rewritten even when the values stay the same. Without one, the file must keep its exact
    // bytes, or stay absent if there was none.
    if (c.after)
      EXPECT_EQ(read_text(doc), dump_indented(Json::parse(*c.after), 2)) << c.what;
    else if (c.before)
      EXPECT_EQ(read_text(doc), *c.before) << c.what;
    else
      EXPECT_FALSE(test::present(doc)) << c.what;
    EXPECT_EQ(test::set_members("edges"), c.members) << c.what;
  }
}

// The distinct members are those a search with JSON equality keeps, each in
// its first place: numbers of every kind and the values that could share a
// hash bucket without being equal.
TEST_F(Edges, AddEdgesRulesKeepsEachValueOnceAsJsonComparesThem) {
  const Json old = Json::parse(R"([1, 1.0, "1", 1e0, -1, 18446744073709551615, 9223372036854775808,
      -9223372036854775808, 0, -0.0, 0.0, 0.5, 5e-1, 1e308, null, null, true, false, true, [1], [1.0], [],
      {"a": 1}, {"a": 1.0}, {}, "10.0.0.7", "", "", "café", "café"])");
  // A plain search with the same equality gives the reference result, so the test does not have to
  // state which values the library holds equal.
  Json expected = Json::array();
  for (const Json& value : old)
    if (std::find(expected.begin(), expected.end(), value) == expected.end()) expected.push_back(value);
  // Guards the test itself: without a duplicate in the input it would prove nothing.
  ASSERT_LT(expected.size(), old.size());
  write_text(Utils::ipsetlist, Json{{"list", Json::array({Json{{"name", "edges"}, {"values", old}}})}}.dump());
  EdgesController controller("origin", nullptr);
  test::capture_output([&] { controller.add_edges_rules(edge("x", "10.0.0.7")); });
  const Json after = Json::parse(read_text(Utils::ipsetlist));
  // Compared as text because == would take 1.0 for 1 and miss that a later spelling was kept
  // instead of the first.
  EXPECT_EQ(after["list"][0]["values"].dump(), expected.dump());
}

// Every ipset call fails here. The failed create and the failed addition are printed, while the
// failed test only means that the address is not a member yet. The document receives the address
// all the same.
TEST_F(Edges, AddEdgesRulesReportsFailedSetCommandsAndGoesOn) {
  write_text(Utils::ipsetlist, R"({"list": []})");
  tools_->add("ipset", "", "ipset: refused\n", 1);
  EdgesController controller("origin", nullptr);
  auto output = test::capture_output([&] { controller.add_edges_rules(edge("x", "10.0.0.7")); });
  EXPECT_EQ(output.out,
            "Command ['ipset', 'create', 'edges', '-exist', 'hash:net'] returned non-zero exit status 1.\n"
            "Erro ao executar comando subprocess: Command ['ipset', '-A', 'edges', '10.0.0.7'] returned non-zero "
            "exit status 1.\n");
  EXPECT_EQ(tools_->calls("ipset"), (test::Calls{{"create", "edges", "-exist", "hash:net"},
                                                 {"test", "edges", "10.0.0.7"},
                                                 {"-A", "edges", "10.0.0.7"}}));
  EXPECT_EQ(parse_json(read_text(Utils::ipsetlist), "doc")["list"][0]["values"], Json::array({"10.0.0.7"}));
}

TEST_F(Edges, AddEdgeRunsTheSetCommandsAndFindsTheRuleByItsNumber) {
  // The real set is made before the fake takes over the name ipset. From then on the create
  // commands of add_edge are only recorded and make no set.
  test::run_capture({"/usr/sbin/ipset", "create", "edges", "hash:net"});
  tools_->add("ipset");
  EdgesController controller("origin", nullptr);
  // "0443" and "443 " are both port 443, so the second call must find the rule of the first and
  // add none. Unlike add_edges_rules, this road does not ask for membership first and goes
  // straight to the addition.
  EXPECT_FALSE(controller.add_edge(edge("x", "10.0.0.7", "0443"), "10.0.0.7"));
  EXPECT_FALSE(controller.add_edge(edge("x", "10.0.0.7", "443 "), "10.0.0.7"));
  EXPECT_EQ(tools_->calls("ipset"),
            (test::Calls{{"create", "edges", "-exist", "hash:net", "hashsize", "1024", "family", "inet"},
                         {"-A", "edges", "10.0.0.7"},
                         {"create", "edges", "-exist", "hash:net", "hashsize", "1024", "family", "inet"},
                         {"-A", "edges", "10.0.0.7"}}));
  EXPECT_EQ(test::input_rules(), (std::vector<std::string>{test::edge_port_rule(443)}));
  controller.ipset_delete_edges("10.0.0.7");
  // A host that is no address runs no command, so the last recorded call is still the deletion of
  // 10.0.0.7. The -exist at the end of that command keeps ipset from failing when the member is
  // already gone.
  controller.ipset_delete_edges("-exist");
  EXPECT_EQ(tools_->calls("ipset").back(), (std::vector<std::string>{"del", "edges", "10.0.0.7", "-exist"}));
}

}  // namespace
}  // namespace vorn
