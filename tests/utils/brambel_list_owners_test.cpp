// The owners of the engine's list files: the path each takes from Utils at
// every use, the lenient read re-application makes of either list, and the
// layout of each write.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/sandbox_fixture.hpp"
#include "vorn/base/errors.hpp"
#include "vorn/base/files.hpp"
#include "vorn/utils/brambel.hpp"
#include "vorn/utils/brambel_edge_list.hpp"
#include "vorn/utils/brambel_peer_list.hpp"

namespace vorn::utils {
namespace {

using test::read_text;
using test::write_text;

// SandboxTest::SetUp leaves /usr/local/etc/qor empty, so no list file of an earlier test is found
// below this directory.
const std::string kDir = "/usr/local/etc/qor/owners";

// Utils keeps the list paths in static variables shared by the whole process. The tests below
// point them at files in kDir, so the fixture saves them before each test and puts them back
// after, whether the test passed or not.
class ListOwners : public test::SandboxTest {
 protected:
  void SetUp() override {
    // Must come first: it empties /usr/local/etc/qor, which would take kDir away again.
    test::SandboxTest::SetUp();
    std::filesystem::create_directories(kDir);
    // TearDown restores by index, so this order has to match the one there.
    saved_ = {Utils::peers, Utils::peersvod, Utils::edges, Utils::edgesvod};
  }
  void TearDown() override {
    Utils::peers = saved_[0];
    Utils::peersvod = saved_[1];
    Utils::edges = saved_[2];
    Utils::edgesvod = saved_[3];
  }
  std::vector<std::string> saved_;
};

TEST_F(ListOwners, EachOwnerTakesItsPathFromUtilsAtEveryUse) {
  // The owners are built before any path below is assigned. One that copied its path on
  // construction would still give the old value in the checks that follow.
  const PeerList peers;
  const PeerList vod_peers = PeerList::of_mode(std::string("vod"));
  const PeerList origin_peers = PeerList::of_mode(ModePair{"origin", "10.0.0.1"});
  const EdgeList edges(std::string("origin"));
  const EdgeList vod_edges(ModePair{"vod", "10.0.0.1"});
  const EdgeList regular_edges;
  // The exception to the rule: at() ties the owner to the given path, whatever Utils says.
  const EdgeList fixed = EdgeList::at(kDir + "/fixed.json");

  Utils::peers = kDir + "/peers.json";
  Utils::peersvod = kDir + "/vod-peers.json";
  Utils::edges = kDir + "/edges.json";
  Utils::edgesvod = kDir + "/vod-edges.json";
  EXPECT_EQ(peers.path(), kDir + "/peers.json");
  EXPECT_EQ(origin_peers.path(), kDir + "/peers.json");
  EXPECT_EQ(vod_peers.path(), kDir + "/vod-peers.json");
  EXPECT_EQ(edges.path(), kDir + "/edges.json");
  EXPECT_EQ(regular_edges.path(), kDir + "/edges.json");
  EXPECT_EQ(vod_edges.path(), kDir + "/vod-edges.json");
  EXPECT_EQ(fixed.path(), kDir + "/fixed.json");

  // The writes and reads go where Utils points now.
  peers.write_one_line(Json::parse(R"([{"token": "t1", "host": "a"}])"));
  edges.write_indented(Json::parse(R"([{"id": "i1", "name": "a", "host": "10.0.0.1"}])"));
  EXPECT_TRUE(exists(kDir + "/peers.json"));
  EXPECT_TRUE(exists(kDir + "/edges.json"));
  EXPECT_EQ(peers.find_by_token(Json("t1")), Json::parse(R"({"token": "t1", "host": "a"})"));
  EXPECT_EQ(edges.find_by_id(Json("i1")), Json::parse(R"({"id": "i1", "name": "a", "host": "10.0.0.1"})"));
  // Nothing was written to this file. The same owner that has just found t1 must now fail with
  // FileError, which shows that it keeps neither the earlier path nor the earlier content.
  Utils::peers = kDir + "/other-peers.json";
  EXPECT_THROW(peers.find_by_token(Json("t1")), FileError);
}

TEST_F(ListOwners, TheLenientReadOfEitherListGivesNothingForAMissingEmptyOrNullFile) {
  // When `raises` is set, only the kind of the exception is checked and `parsed` plays no part.
  struct Case {
    std::optional<std::string> text;  // nothing: no file
    std::optional<std::string> parsed;  // nothing: no list
    const char* raises = nullptr;
  };
  // Only a file of zero bytes counts as empty: a single space is already bad JSON, while null may
  // have white space around it. An object comes back as it is, so the lenient read does not insist
  // on an array. The byte 0xFF is not valid UTF-8 and raises a different error from broken syntax.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"null", std::nullopt},
      {" null \n", std::nullopt},
      {"[]", "[]"},
      {"[1, {\"host\": \"a\"}]", "[1, {\"host\": \"a\"}]"},
      {"{}", "{}"},
      {" ", std::nullopt, "JsonError"},
      {"[", std::nullopt, "JsonError"},
      {"[\"\xff\"]", std::nullopt, "DecodeError"},
  };
  Utils::peersvod = kDir + "/vod-peers.json";
  Utils::edgesvod = kDir + "/vod-edges.json";
  const PeerList peers = PeerList::of_mode(std::string("vod"));
  const EdgeList edges(std::string("vod"));
  for (const Case& c : cases) {
    for (const std::string& path : {peers.path(), edges.path()}) {
      // Clears what the previous case wrote. Without this the case with no file would read old
      // text.
      std::remove(path.c_str());
      if (c.text) write_text(path, *c.text);
    }
    // Index 0 is the peer list and 1 the edge list; both have to treat the same text alike.
    for (int owner = 0; owner < 2; ++owner) {
      SCOPED_TRACE((owner ? "edges, " : "peers, ") + c.text.value_or("(no file)"));
      auto read = [&] { return owner ? edges.read_lenient() : peers.read_lenient(); };
      if (c.raises) {
        try {
          read();
          // Reached only when read() returned; without it a read that wrongly succeeds would pass
          // unnoticed.
          ADD_FAILURE() << "no failure";
        } catch (const JsonError&) {
          // The handler that catches tells which type was thrown, and the comparison fails if the
          // case expected the other one.
          EXPECT_STREQ(c.raises, "JsonError");
        } catch (const DecodeError&) {
          EXPECT_STREQ(c.raises, "DecodeError");
        }
        continue;
      }
      const std::optional<Json> got = read();
      // An assertion rather than an expectation: it ends the test on a mismatch, so *c.parsed
      // below is dereferenced only when it holds a value.
      ASSERT_EQ(got.has_value(), c.parsed.has_value());
      if (got) {
        EXPECT_EQ(*got, Json::parse(*c.parsed));
      }
    }
  }
}

TEST_F(ListOwners, EachWriteHasItsLayout) {
  Utils::peers = kDir + "/peers.json";
  Utils::edges = kDir + "/edges.json";
  const Json list = Json::parse(R"([{"host": "a", "ips": ["10.0.0.1"]}])");
  const PeerList peers;
  peers.write_one_line(list);
  EXPECT_EQ(read_text(Utils::peers), R"([{"host": "a", "ips": ["10.0.0.1"]}])");
  // Writes over the one-line file. The comparison of the whole content also shows that the write
  // replaces the file and does not append.
  peers.write_indented(list);
  EXPECT_EQ(read_text(Utils::peers),
            "[\n  {\n    \"host\": \"a\",\n    \"ips\": [\n      \"10.0.0.1\"\n    ]\n  }\n]");
  // The same list as above, but the edge list indents by four spaces a level where the peer list
  // uses two. None of the three layouts ends with a newline.
  EdgeList().write_indented(list);
  EXPECT_EQ(read_text(Utils::edges),
            "[\n    {\n        \"host\": \"a\",\n        \"ips\": [\n            \"10.0.0.1\"\n        ]\n    }\n]");
}

}  // namespace
}  // namespace vorn::utils
