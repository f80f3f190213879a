// The edge list file: its layout, the ids, lookups, and changes that never
// lose or clobber records.
#include <sys/stat.h>

#include <regex>
#include <set>
#include <thread>

#include "support/edge_fixture.hpp"
#include "vorn/base/errors.hpp"
#include "vorn/controllers/corvath.hpp"

namespace vorn {
namespace {

using controllers::EdgeRepository;
using test::read_text;
using test::write_text;
using utils::ModePair;
using utils::Utils;

// Each test gets an edge list path of its own: the id completion runs once
// per path and process.
class Repository : public test::EdgeTest {
 protected:
  // The fixture's own edge list path matters to what the tests write first: a list must be on disk
  // before the first repository of a test is built if its records are to get ids, and is left as
  // written if it is put there afterwards.
  Repository() : EdgeTest(EdgeList::own, Nginx::real) {}
  // A reference to the shared setting, not a copy: a test that assigns `Utils::edges` changes what
  // this gives as well.
  const std::string& path() const { return Utils::edges; }
};

// `regex_match` has to cover the whole string, so nine digits or an upper-case "0000000A" fail.
// The string check comes first, so that null, a number or true gives false instead of a throw from
// `get`.
bool is_id(const Json& value) {
  return value.is_string() && std::regex_match(value.get<std::string>(), std::regex("[0-9a-f]{8}"));
}

TEST_F(Repository, WritesIndentFourPureAsciiKeysInOrderNoFinalLineEnd) {
  EdgeRepository repository("origin");
  // The escapes stand in a raw string, so it is the JSON parser that decodes them; those in the
  // file below are made again by the writer. The port goes in as the string "80" and must come out
  // as the number 80.
  repository.create(Json::parse(R"({"id": "0000000a", "group": null, "description": "t\tq\"b\\s/\b\f\r\n",
      "label": "S\u00e3o \ud83d\ude00 \u007f \u0001", "host": "10.0.0.1", "port": "80", "name": "sp01"})"));
  // Another writer's record: its own keys, in its own order, nested values.
  repository.create(Json::parse(R"({"name": "x", "extra": [1, {"a": [], "b": {}}], "port": 5, "host": "h"})"));
  // The whole file is compared, which also pins what is easy to miss: "/" stays bare while U+007F
  // is escaped, empty containers stay on one line, and `create` gives the second record no id of
  // its own.
  EXPECT_EQ(read_text(path()),
            "[\n"
            "    {\n"
            "        \"id\": \"0000000a\",\n"
            "        \"group\": null,\n"
            "        \"description\": \"t\\tq\\\"b\\\\s/\\b\\f\\r\\n\",\n"
            "        \"label\": \"S\\u00e3o \\ud83d\\ude00 \\u007f \\u0001\",\n"
            "        \"host\": \"10.0.0.1\",\n"
            "        \"port\": 80,\n"
            "        \"name\": \"sp01\"\n"
            "    },\n"
            "    {\n"
            "        \"name\": \"x\",\n"
            "        \"extra\": [\n"
            "            1,\n"
            "            {\n"
            "                \"a\": [],\n"
            "                \"b\": {}\n"
            "            }\n"
            "        ],\n"
            "        \"port\": 5,\n"
            "        \"host\": \"h\"\n"
            "    }\n"
            "]");
  // Read back identical.
  EXPECT_EQ(repository.find_by_id("0000000a")->at("label"), "S\u00e3o \U0001F600 \x7f \x01");
  repository.delete_by_name("x");
  repository.delete_by_id("0000000a");
  EXPECT_EQ(read_text(path()), "[]");
}

TEST_F(Repository, IdCompletionOncePerPathGivesNewIdsInPlace) {
  // Records 1 and 3 to 8 have no id or an empty one ("", null, 0, false, [], {}), and these seven
  // are filled in. "Not-Hex!" and true are not empty, so they stay although neither has the form
  // of a new id.
  const std::string before =
      R"([{"id":"aaaaaaaa","name":"a","host":"10.0.0.1","port":1},{"name":"b","id":"","host":"10.0.0.2","port":2},)"
      R"({"id":"Not-Hex!","name":"c","host":"h","port":3},{"name":"d","host":"10.0.0.4","port":4,"x":true},)"
      R"({"id":null,"name":"e"},{"id":0,"name":"f"},{"id":false,"name":"g"},{"id":[],"name":"h"},{"id":{},"name":"i"},)"
      R"({"id":true,"name":"j"}])";
  write_text(path(), before);
  // The construction itself completes the ids and writes the file; no other call is needed before
  // the list is read back.
  EdgeRepository first(ModePair{"origin", "10.0.0.9"});
  EXPECT_TRUE(EdgeRepository::migrated(path()));
  Json after = test::edge_list();
  ASSERT_EQ(after.size(), 10u);
  std::set<std::string> ids;
  for (int i : {1, 3, 4, 5, 6, 7, 8}) {
    EXPECT_TRUE(is_id(after[i]["id"])) << i << ": " << after[i].dump();
    ids.insert(after[i]["id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), 7u);
  EXPECT_EQ(after[0]["id"], "aaaaaaaa");
  EXPECT_EQ(after[2]["id"], "Not-Hex!");
  EXPECT_EQ(after[9]["id"], true);
  // In place where the key was, after the last key where it was not.
  EXPECT_EQ(after[1].begin().key(), "name");
  std::vector<std::string> keys;
  for (auto it = after[3].begin(); it != after[3].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "host", "port", "x", "id"}));

  // Later constructions in the process touch nothing, even when another
  // writer removed an id again.
  write_text(path(), before);
  // Had the completion run again, the seven empty ids would have been filled and the text would
  // differ from `before`.
  EdgeRepository second("origin");
  EXPECT_EQ(read_text(path()), before);
}

TEST_F(Repository, CompleteFileWrittenByAnotherWriterStaysByteForByte) {
  const std::string compact = R"([{"id":"0123abcd","host":"10.0.0.1","port":80,"name":"a"}])";
  write_text(path(), compact);
  // Any rewrite would bring the four-space indent, so equal bytes show that nothing was written
  // when no id was missing.
  EdgeRepository repository("edge");
  EXPECT_EQ(read_text(path()), compact);
  EXPECT_EQ(repository.all(), Json::parse(compact));
}

TEST_F(Repository, PortBecomesAnIntegerOrNothingIsTouched) {
  EdgeRepository repository("origin");
  struct Case {
    Json port;
    Json stored;  // null: refused
  };
  // Strings may carry outer spaces, a plus sign or leading zeros, but must lie in the port range;
  // integers are not checked against it. So "70000" is refused while 70000 is stored. A fraction,
  // a boolean and an array are refused whatever they hold.
  const Case cases[] = {
      {"80", 80},           {" 80 ", 80},        {"+80", 80},       {"080", 80},     {80, 80},
      {65535, 65535},       {70000, 70000},  // integers are stored as given
      {"80a", nullptr},     {"", nullptr},       {nullptr, nullptr}, {"0", nullptr}, {"-5", nullptr},
      {"70000", nullptr},   {80.5, nullptr},     {true, nullptr},   {Json::array({80}), nullptr},
  };
  for (const auto& c : cases) {
    // The space inside the brackets is a marker: the writer gives an empty list as "[]", so
    // finding "[ ]" again proves that a refused record caused no write at all.
    write_text(path(), "[ ]");
    Json record = {{"id", "00000001"}, {"host", "10.0.0.1"}, {"port", c.port}, {"name", "a"}};
    if (c.stored.is_null()) {
      EXPECT_THROW(repository.create(record), ValidationError) << c.port.dump();
      EXPECT_EQ(read_text(path()), "[ ]") << c.port.dump();
    } else {
      repository.create(record);
      EXPECT_EQ(test::edge_list()[0]["port"], c.stored) << c.port.dump();
    }
  }
  write_text(path(), "[ ]");
  // A record without the port key is refused just as one whose port is null.
  EXPECT_THROW(repository.create(Json{{"id", "00000001"}, {"host", "10.0.0.1"}}), ValidationError);
  EXPECT_EQ(read_text(path()), "[ ]");
}

TEST_F(Repository, LookupsMatchExactJsonValuesInFileOrder) {
  // The key "n" numbers the records, so that each check can tell which of several equal ids, names
  // or hosts was picked.
  write_text(path(), R"([
    {"id": "0000000a", "name": "sp", "host": "10.0.0.1", "port": 1, "n": 1},
    {"id": "0000000b", "name": "sp", "host": "10.0.0.2", "port": 1, "n": 2},
    {"id": "0000000a", "name": null, "host": "10.0.0.3", "port": 1, "n": 3},
    {"id": "0000000c", "name": "sp", "host": "10.0.0.3", "port": 1, "n": 4},
    {"name": "5", "host": "10.0.0.5", "port": 1, "n": 5}
  ])");
  // The last record has no id and gets one here. After that no record holds a null id, which is
  // why the lookup of null below finds nothing.
  EdgeRepository repository("origin");
  EXPECT_EQ(repository.find_by_id("0000000a")->at("n"), 1);
  EXPECT_FALSE(repository.find_by_id("0000000A"));
  EXPECT_FALSE(repository.find_by_id(nullptr));
  EXPECT_EQ(repository.find_by_name("sp")->at("n"), 1);
  // The number 5 does not match the stored name "5": values are compared with their JSON type,
  // without conversion or trimming.
  EXPECT_FALSE(repository.find_by_name(5));
  EXPECT_FALSE(repository.find_by_name(" sp"));
  Json all_sp = repository.find_all_by_name("sp");
  ASSERT_EQ(all_sp.size(), 3u);
  EXPECT_EQ(all_sp[0]["n"], 1);
  EXPECT_EQ(all_sp[1]["n"], 2);
  EXPECT_EQ(all_sp[2]["n"], 4);
  EXPECT_EQ(repository.find_all_by_name("none"), Json::array());
  EXPECT_EQ(repository.find_by_host("10.0.0.3")->at("n"), 3);
  EXPECT_EQ(repository.find_by_name_and_host("sp", "10.0.0.3")->at("n"), 4);
  // Null is a value to match here, not a wildcard: it picks record 3, whose name is null, and not
  // record 4 on the same host.
  EXPECT_EQ(repository.find_by_name_and_host(nullptr, "10.0.0.3")->at("n"), 3);
  EXPECT_FALSE(repository.find_by_name_and_host("sp", "10.0.0.9"));

  // Shared ids: the lookup gives the first, the removal takes both.
  repository.delete_by_id("0000000a");
  Json left = test::edge_list();
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left[0]["n"], 2);
  EXPECT_EQ(left[2]["n"], 5);
  // Records 2 and 4 go, which leaves record 5. Its id was drawn at random, so the expected text
  // takes it from `left`.
  repository.delete_by_name("sp");
  EXPECT_EQ(test::edge_list(), Json::parse(R"([{"name": "5", "host": "10.0.0.5", "port": 1, "n": 5,
                                                "id": ")" + left[2]["id"].get<std::string>() + R"("}])"));
  // A record without an id counts as holding null.
  write_text(path(), R"([{"name": "a"}, {"id": "0000000a", "name": "b"}])");
  // The completion for this path has already run, so the first record still has no id. Deleting an
  // id that nobody holds keeps both records; deleting null then removes the one without an id.
  repository.delete_by_id("0000000b");
  EXPECT_EQ(test::edge_list().size(), 2u);
  repository.delete_by_id(nullptr);
  EXPECT_EQ(test::edge_list(), Json::parse(R"([{"id": "0000000a", "name": "b"}])"));
}

TEST_F(Repository, RecordWithoutNameStopsNameWalksButNotIdWalks) {
  // The nameless record stands first, so a walk by name meets it before the record it looks for.
  // Its host differs from the one asked for, and `find_by_name_and_host` throws all the same.
  const std::string text = R"([{"id": "0000000a", "host": "10.0.0.1", "port": 1},
                               {"id": "0000000b", "name": "b", "host": "10.0.0.2", "port": 1}])";
  write_text(path(), text);
  EdgeRepository repository("origin");
  EXPECT_THROW(repository.find_all_by_name("b"), Error);
  EXPECT_THROW(repository.find_by_name("b"), Error);
  EXPECT_THROW(repository.find_by_name_and_host("b", "10.0.0.2"), Error);
  EXPECT_THROW(repository.delete_by_name("b"), Error);
  EXPECT_EQ(read_text(path()), text);
  EXPECT_EQ(repository.find_by_id("0000000b")->at("name"), "b");
  EXPECT_EQ(repository.find_by_host("10.0.0.2")->at("name"), "b");
}

TEST_F(Repository, MissingFileReadsAsEmptyAndIsCreatedByChanges) {
  // Three reads give three log lines: the construction, `all` and `find_by_id` each read the file
  // anew and report it missing. None of them creates it.
  auto output = test::capture_output([&] {
    EdgeRepository repository("origin");
    EXPECT_EQ(repository.all(), Json::array());
    EXPECT_FALSE(repository.find_by_id("0000000a"));
  });
  const std::string line = "Error loading JSON file: No such file or directory: '" + path() + "'\n";
  EXPECT_EQ(output.err, line + line + line);
  EXPECT_EQ(output.out, "");
  EXPECT_FALSE(test::present(path()));

  EdgeRepository repository("origin");
  // A removal that matches nothing still writes the list, so the missing file comes into being as
  // "[]".
  repository.delete_by_id("0000000a");
  EXPECT_EQ(read_text(path()), "[]");
  std::filesystem::remove(path());
  repository.create(Json{{"id", "0000000a"}, {"host", "10.0.0.1"}, {"port", 1}, {"name", "a"}});
  EXPECT_EQ(test::edge_list().size(), 1u);
}

// Edge list files that hold no list of records, and one that cannot be read
// at all.
struct Unreadable {
  const char* what;
  std::string text;  // "" with dir: a directory in its place
  bool dir = false;
  Json records = Json::array();  // the records a replacement starts from
};
// Only the mixed list has something to keep: its one object survives and the 3 is dropped. A lone
// object outside a list does not count as a record, so that case starts from the empty default.
const Unreadable kUnreadable[] = {
    {"empty file", ""},
    {"malformed JSON", "[{\"id\": "},
    {"not UTF-8", "[\"\xff\"]"},
    {"a number", "5"},
    {"an object", "{\"id\": \"0000000a\"}"},
    {"a value that is not a record", "[{\"id\": \"0000000a\", \"name\": \"a\", \"host\": \"h\"}, 3]", false,
     Json::array({{{"id", "0000000a"}, {"name", "a"}, {"host", "h"}}})},
    {"a directory", "", true},
};

// Clears the path first, since the case before may have left a directory where a file is to be
// written, or a file where a directory is to be made.
void put_in_place(const Unreadable& c, const std::string& path) {
  std::filesystem::remove_all(path);
  if (c.dir)
    std::filesystem::create_directories(path);
  else
    write_text(path, c.text);
}

TEST_F(Repository, ChangesRefuseAListThatCannotBeReadAndLeaveItAlone) {
  // Built before the bad content is put in place, so the errors below come from the changes
  // themselves. Unlike lookups, which log and find nothing, a change must throw: going on from an
  // empty list would overwrite what the file holds.
  EdgeRepository repository("origin");
  const Json record = {{"id", "0000000b"}, {"host", "10.0.0.1"}, {"port", 1}, {"name", "b"}};
  for (const auto& c : kUnreadable) {
    put_in_place(c, path());
    EXPECT_THROW(repository.create(record), Error) << c.what;
    EXPECT_THROW(repository.create_new(record), Error) << c.what;
    EXPECT_THROW(repository.delete_by_id("0000000a"), Error) << c.what;
    EXPECT_THROW(repository.delete_by_name("a"), Error) << c.what;
    if (c.dir)
      EXPECT_TRUE(std::filesystem::is_directory(path())) << c.what;
    else
      EXPECT_EQ(read_text(path()), c.text) << c.what;
  }
}

TEST_F(Repository, AReplacementReadsOnlyTheRecordsOfAListWhoseContentCannotBeRead) {
  EdgeRepository repository("origin");
  for (const auto& c : kUnreadable) {
    SCOPED_TRACE(c.what);
    put_in_place(c, path());
    std::string why;
    // A directory yields no content to salvage, so this case throws instead of starting from an
    // empty list.
    if (c.dir) {
      EXPECT_THROW(repository.read_for_replacement(&why), FileError);
      continue;
    }
    Json records;
    // The reason is handed back through `why`, with the path in it, and is not logged; the file
    // keeps its text, as this call only reads.
    auto output = test::capture_output([&] { records = repository.read_for_replacement(&why); });
    EXPECT_EQ(records, c.records);
    EXPECT_EQ(output.err, "");
    EXPECT_EQ(read_text(path()), c.text);
    EXPECT_NE(why.find(" " + path()), std::string::npos) << why;
  }
  // A missing file and a list of records are read as a change reads them.
  std::filesystem::remove_all(path());
  // A fresh string, as the loop's reasons would hide a wrong one: it must stay empty when the file
  // is missing or holds a proper list.
  std::string why;
  EXPECT_EQ(repository.read_for_replacement(&why), Json::array());
  write_text(path(), R"([{"id": "0000000a", "x": [1]}])");
  EXPECT_EQ(repository.read_for_replacement(&why), Json::parse(R"([{"id": "0000000a", "x": [1]}])"));
  EXPECT_EQ(why, "");
}

TEST_F(Repository, LookupsOfAnUnreadableListLogAndFindNothing) {
  write_text(path(), "[{\"id\": ");
  auto output = test::capture_output([&] {
    EdgeRepository repository("origin");
    EXPECT_EQ(repository.all(), Json::array());
    EXPECT_FALSE(repository.find_by_host("10.0.0.1"));
  });
  // The text is eight characters long, so column 9 is the place just after its end, where a value
  // was due. The line comes three times, for the construction and the two lookups.
  const std::string line = "Error loading JSON file: Invalid JSON in " + path() + ": line 1 column 9\n";
  EXPECT_EQ(output.err, line + line + line);
  EXPECT_EQ(read_text(path()), "[{\"id\": ");
}

TEST_F(Repository, NewIdsAreEightLowerCaseHexDigitsAndAvoidStoredOnes) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = EdgeRepository::new_id();
    EXPECT_TRUE(is_id(Json(id))) << id;
    seen.insert(id);
  }
  // `new_id` does not look at the file, so a chance repeat among 200 draws is allowed for. The 20
  // ids made by `create_new` below must all differ, because it avoids the stored ones.
  EXPECT_GT(seen.size(), 190u);
  EdgeRepository repository("origin");
  for (int i = 0; i < 20; ++i) repository.create_new(Json{{"id", nullptr}, {"host", "10.0.0.1"}, {"port", 1}});
  std::set<std::string> ids;
  for (const Json& record : test::edge_list()) {
    EXPECT_TRUE(is_id(record["id"]));
    ids.insert(record["id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), 20u);
}

TEST_F(Repository, ANewIdIsDrawnAgainWhileAStoredRecordHoldsIt) {
  write_text(path(), R"([{"id": "0000000a", "name": "a"}, {"name": "b"}])");
  // The completion for "b" draws 0a twice, which is taken, then gets 0b. `create_new` for "c"
  // draws 0a and 0b, both taken, then gets 0c. That uses all six; `at` would throw on a seventh.
  std::vector<std::string> draws{"0000000a", "0000000a", "0000000b", "0000000a", "0000000b", "0000000c"};
  std::size_t next = 0;
  const auto saved = EdgeRepository::draw_id;
  // `draw_id` is shared by all repositories and must be replaced before the construction, which
  // already draws. The lambda refers to locals of this test, so the saved function has to be back
  // before they are gone.
  EdgeRepository::draw_id = [&] { return draws.at(next++); };
  EdgeRepository repository("origin");  // the completion gives "b" its id
  repository.create_new(Json{{"name", "c"}, {"port", 1}});
  EdgeRepository::draw_id = saved;
  EXPECT_EQ(test::edge_list(), Json::parse(R"([{"id": "0000000a", "name": "a"}, {"name": "b", "id": "0000000b"},
                                               {"name": "c", "port": 1, "id": "0000000c"}])"));
  EXPECT_EQ(next, draws.size());
}

TEST_F(Repository, EdgeListFileChosenByModeName) {
  Utils::edges = "/usr/local/etc/qor/edges.json";
  struct Case {
    utils::ModeValue mode;
    std::string path;
  };
  // Only the mode name "vod" leads to another file, given alone or in a pair; the other names, the
  // empty one included, keep the path in `Utils::edges`.
  const Case cases[] = {
      {ModePair{"vod", ""}, "/usr/local/etc/vod/edges.json"},
      {std::string("vod"), "/usr/local/etc/vod/edges.json"},
      {ModePair{"origin", "10.1.1.1"}, "/usr/local/etc/qor/edges.json"},
      {std::string("edge"), "/usr/local/etc/qor/edges.json"},
      {std::string("distribution"), "/usr/local/etc/qor/edges.json"},
      {std::string(""), "/usr/local/etc/qor/edges.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(EdgeRepository(c.mode).path, c.path);
}

TEST_F(Repository, ConcurrentAdditionsFromEightThreadsLoseNoRecord) {
  write_text(path(), "[]");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      // Each thread has a repository of its own, so whatever keeps the changes apart cannot live
      // in the object. If two changes read the list before either wrote it, the later write would
      // drop the other's record.
      EdgeRepository repository("origin");
      for (int i = 0; i < 25; ++i)
        repository.create_new(Json{{"id", nullptr}, {"host", "10.0.0." + std::to_string(t + 1)},
                                   {"port", 80}, {"name", std::to_string(t) + "-" + std::to_string(i)}});
    });
  }
  for (auto& thread : threads) thread.join();
  Json records = test::edge_list();
  std::set<std::string> names, ids;
  for (const Json& record : records) {
    names.insert(record["name"].get<std::string>());
    ids.insert(record["id"].get<std::string>());
  }
  EXPECT_EQ(records.size(), 200u);
  // Names run from "0-0" to "7-24", 8 times 25, so 200 different ones show that no record was lost
  // and none was stored twice.
  EXPECT_EQ(names.size(), 200u);
  EXPECT_EQ(ids.size(), 200u);
}

}  // namespace
}  // namespace vorn
