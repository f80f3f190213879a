// Utils: set-configuration documents read and updated at their real paths in
// the sandbox, byte for byte, and the JSON forms of their records.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <typeindex>
#include <vector>

#include "support/capture.hpp"
#include "support/sandbox_fixture.hpp"
#include "vorn/base/errors.hpp"
#include "vorn/base/json.hpp"
#include "vorn/utils/brambel.hpp"

namespace vorn::utils {


namespace {

namespace fs = std::filesystem;
using vorn::test::read_text;
using vorn::test::write_text;

// The paths are spelled out instead of being taken from Utils, so a path changed there makes these
// tests fail.
const std::string kDir = "/etc/vorn-net-firewall";
const std::string kIpset = "/etc/vorn-net-firewall/ipset.json";
const std::string kEdges = "/etc/vorn-net-firewall/ipset-edges.json";
const std::string kDistribution = "/etc/vorn-net-firewall/ipset-distribution.json";
const std::string kVod = "/etc/vorn-net-firewall/vod.json";

// Directory iteration has no fixed order, so the names are sorted to be comparable with a literal
// list. Subdirectories are listed but not entered.
std::vector<std::string> entries_of(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

using Documents = vorn::test::SandboxTest;

TEST_F(Documents, LoadConfigAnswersMissingBrokenAndMisshapenFilesWithOneLineAndTheEmptyDocument) {
  // A text of nullopt means that no file exists, which is a different case from "", a file of zero
  // bytes.
  struct Case {
    const char* what;
    std::optional<std::string> text;
    std::string message;
  };
  const std::string misshapen = "[WARN] Estrutura inválida em " + kIpset + ", retornando padrão vazio\n";
  const Case cases[] = {
      {"missing", std::nullopt, "[WARN] Arquivo de configuração não encontrado: " + kIpset + "\n"},
      {"zero bytes", "",
       "[ERRO] Falha ao interpretar JSON em " + kIpset + ": " + JsonError(kIpset, 1, 1).what() + "\n"},
      {"syntax error on line 2", "{\"list\": [],\n \"token\": \"s3cr3t\",}",
       "[ERRO] Falha ao interpretar JSON em " + kIpset + ": " + JsonError(kIpset, 2, 20).what() + "\n"},
      {"bare array", "[]", misshapen},
      {"object without list", "{\"sets\": []}", misshapen},
      {"string", "\"list\"", misshapen},
      {"null", "null", misshapen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts without the file, so nothing is left over from the case before.
    fs::remove(kIpset);
    if (c.text) write_text(kIpset, *c.text);
    Json result;
    EXPECT_EQ(test::capture_stdout([&] { result = Utils::load_config("origin"); }), c.message);
    EXPECT_EQ(dump_one_line(result), "{\"list\": []}");
    EXPECT_EQ(fs::exists(kIpset), c.text.has_value()) << "the file is neither created nor removed";
  }
}

// The key "list" only has to be present: null or an object passes as well, and nothing is printed.
// Callers therefore cannot rely on it being an array.
TEST_F(Documents, LoadConfigReturnsADocumentWithListAsParsed) {
  const char* cases[] = {
      "{\"list\": null}",
      "{\"zeta\": 1, \"list\": {\"b\": 1, \"a\": 2}, \"alpha\": \"coment\\u00e1rio\"}",
      "{\"list\": [{\"ssh\": [], \"name\": \"edges\", \"values\": [\"10.0.0.1\"], \"type\": \"hash:net\"}]}",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    write_text(kIpset, text);
    Json result;
    EXPECT_EQ(test::capture_stdout([&] { result = Utils::load_config("origin"); }), "");
    EXPECT_EQ(dump_one_line(result), text);
  }
}

TEST_F(Documents, LoadConfigReadsTheDocumentOfTheModeName) {
  // Each document carries its own file name, so the value read back tells which one was opened.
  for (const auto& path : {kIpset, kEdges, kDistribution, kVod})
    write_text(path, "{\"list\": [], \"file\": \"" + fs::path(path).filename().string() + "\"}");
  // Mode names are matched exactly: "Edge" with a capital is unknown and, like "bogus" and the
  // empty name, falls back to ipset.json.
  const std::pair<const char*, const char*> cases[] = {
      {"origin", "ipset.json"}, {"edge", "ipset-edges.json"}, {"distribution", "ipset-distribution.json"},
      {"vod", "vod.json"},      {"", "ipset.json"},           {"Edge", "ipset.json"},
      {"bogus", "ipset.json"},
  };
  for (const auto& [mode, file] : cases) EXPECT_EQ(Utils::load_config(mode)["file"], file) << mode;
}

TEST_F(Documents, LoadConfigLetsUnreadableAndUndecodableFilesThrough) {
  // A directory in the file's place exists but cannot be read as a file. Unlike a missing or
  // malformed document, this is thrown to the caller, without a printed line and without the empty
  // document as an answer.
  fs::create_directories(kIpset);
  EXPECT_EQ(test::capture_stdout([] { EXPECT_THROW(Utils::load_config("origin"), FileError); }), "");
  fs::remove(kIpset);
  // The byte 0xFF never occurs in UTF-8, so decoding fails before the JSON syntax matters.
  write_text(kIpset, "{\"list\": [\"\xff\"]}");
  EXPECT_EQ(test::capture_stdout([] { EXPECT_THROW(Utils::load_config("origin"), DecodeError); }), "");
}

TEST_F(Documents, AddIpCreatesAMissingDocumentOfTheModeWithOneGroup) {
  // The mode picks the file and the first argument the group, independently: a group "vod" is
  // created in each of these files. "Edge" again lands in ipset.json.
  const std::pair<const char*, std::string> cases[] = {
      {"vod", kVod}, {"edge", kEdges}, {"distribution", kDistribution}, {"Edge", kIpset}};
  for (const auto& [mode, path] : cases) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(test::capture_stdout([&] { Utils::add_ip_to_ipset_json("vod", "10.0.0.5", mode); }), "");
    // A new group gets the type hash:net and an empty ssh list. The layout is two spaces per level
    // with no line break at the end.
    EXPECT_EQ(read_text(path),
              "{\n"
              "  \"list\": [\n"
              "    {\n"
              "      \"name\": \"vod\",\n"
              "      \"type\": \"hash:net\",\n"
              "      \"values\": [\n"
              "        \"10.0.0.5\"\n"
              "      ],\n"
              "      \"ssh\": []\n"
              "    }\n"
              "  ]\n"
              "}");
    fs::remove(path);
  }
}

TEST_F(Documents, AddIpRewritesAPresentAddressInTheIndentedLayout) {
  // The address is already there, so it is not added twice, but the file is still written again:
  // the one-line input takes the indented layout and loses its final line break. The ssh rule
  // keeps its content and key order.
  write_text(kIpset, "{\"list\": [{\"name\": \"origin\", \"type\": \"hash:net\", \"values\": [\"10.0.0.1\"], "
                     "\"ssh\": [{\"dstport\": 22, \"target\": \"ACCEPT\", \"protocol\": \"tcp\"}]}]}\n");
  Utils::add_ip_to_ipset_json("origin", "10.0.0.1", "origin");
  EXPECT_EQ(read_text(kIpset),
            "{\n"
            "  \"list\": [\n"
            "    {\n"
            "      \"name\": \"origin\",\n"
            "      \"type\": \"hash:net\",\n"
            "      \"values\": [\n"
            "        \"10.0.0.1\"\n"
            "      ],\n"
            "      \"ssh\": [\n"
            "        {\n"
            "          \"dstport\": 22,\n"
            "          \"target\": \"ACCEPT\",\n"
            "          \"protocol\": \"tcp\"\n"
            "        }\n"
            "      ]\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST_F(Documents, AddIpFillsTheFirstNamedGroupAndKeepsEverythingElseInPlace) {
  // The first group has no name and must be passed over, not refused. Two groups are called
  // "origin", and only the first of them may receive the address.
  write_text(kIpset,
             "{\"version\": 2, \"list\": ["
             "{\"type\": \"hash:net\", \"values\": []}, "
             "{\"name\": \"origin\", \"comentário\": \"ação 🎬\", \"type\": \"hash:net\", \"values\": [\"10.0.0.1\"], "
             "\"ssh\": []}, "
             "{\"name\": \"origin\", \"type\": \"hash:net\", \"values\": [], \"ssh\": []}"
             "], \"zeta\": null}");
  Utils::add_ip_to_ipset_json("origin", "10.0.0.2", "origin");
  // No group has this name, so one is appended at the end of the list. The call starts from what
  // the previous call wrote, so both changes must be in the file.
  Utils::add_ip_to_ipset_json("público", "10.0.0.3", "origin");
  EXPECT_EQ(read_text(kIpset),
            "{\n"
            "  \"version\": 2,\n"
            "  \"list\": [\n"
            "    {\n"
            "      \"type\": \"hash:net\",\n"
            "      \"values\": []\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"origin\",\n"
            "      \"coment\\u00e1rio\": \"a\\u00e7\\u00e3o \\ud83c\\udfac\",\n"
            "      \"type\": \"hash:net\",\n"
            "      \"values\": [\n"
            "        \"10.0.0.1\",\n"
            "        \"10.0.0.2\"\n"
            "      ],\n"
            "      \"ssh\": []\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"origin\",\n"
            "      \"type\": \"hash:net\",\n"
            "      \"values\": [],\n"
            "      \"ssh\": []\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"p\\u00fablico\",\n"
            "      \"type\": \"hash:net\",\n"
            "      \"values\": [\n"
            "        \"10.0.0.3\"\n"
            "      ],\n"
            "      \"ssh\": []\n"
            "    }\n"
            "  ],\n"
            "  \"zeta\": null\n"
            "}");
}

// load_config answers several of these files with an empty document. An update that started from
// that answer would overwrite the file and lose its content, so here the same input must raise an
// error.
TEST_F(Documents, AddIpRefusesADocumentItCannotUpdateAndLeavesItByteForByte) {
  struct Case {
    const char* what;
    std::string text;
    std::type_index error;
  };
  // Wrong shapes raise exactly vorn::Error. The test compares the type of the object thrown, so a
  // class derived from it would not match.
  const std::type_index shape = typeid(vorn::Error);
  // The byte 0xE9 opens a three-byte UTF-8 sequence, but a quote mark follows it, so the text
  // cannot be decoded. The last cases are valid JSON that goes wrong one level deeper each time:
  // the document, its list, a group, the values of a group.
  const Case cases[] = {
      {"zero bytes", "", typeid(JsonError)},
      {"truncated", "{\"list\": [{\"name\": \"vod\", \"values\": [\"10.0.0.1\"", typeid(JsonError)},
      {"not UTF-8", "{\"list\": [], \"x\": \"\xe9\"}", typeid(DecodeError)},
      {"bare array", "[]", shape},
      {"object without list", "{\"sets\": []}", shape},
      {"list null", "{\"list\": null}", shape},
      {"list an object", "{\"list\": {\"name\": \"vod\"}}", shape},
      {"group not an object", "{\"list\": [\"vod\"]}", shape},
      {"named group without values", "{\"list\": [{\"name\": \"vod\", \"type\": \"hash:net\"}]}", shape},
      {"values a text", "{\"list\": [{\"name\": \"vod\", \"values\": \"10.0.0.1\"}]}", shape},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(kVod, c.text);
    std::string printed = test::capture_stdout([&] {
      try {
        Utils::add_ip_to_ipset_json("vod", "10.0.0.5", "vod");
        // Reached only when the call returns normally; without this line a silent success would
        // pass unnoticed.
        ADD_FAILURE() << "no error";
      } catch (const vorn::Error& e) {
        EXPECT_EQ(std::type_index(typeid(e)), c.error) << e.what();
      }
    });
    EXPECT_EQ(printed, "");
    EXPECT_EQ(read_text(kVod), c.text);
    // Nothing else may remain in the directory, such as a temporary file from an abandoned write.
    // "scripts" is made by the fixture's SetUp.
    EXPECT_EQ(entries_of(kDir), (std::vector<std::string>{"scripts", "vod.json"}));
  }
}

TEST_F(Documents, AddIpWithoutTheDocumentDirectoryFails) {
  // A missing document is created, but its directory is not: the call fails and leaves no
  // directory behind.
  fs::remove_all(kDir);
  EXPECT_THROW(Utils::add_ip_to_ipset_json("vod", "10.0.0.5", "vod"), FileError);
  EXPECT_FALSE(fs::exists(kDir));
}

// Each add reads the document, changes it and writes it back. If two of these overlapped, the
// later write would drop the address of the earlier one. The document does not exist at the start,
// so its creation is contested too.
TEST_F(Documents, ConcurrentAddsToOneDocumentAllLand) {
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kEach; ++i)
        Utils::add_ip_to_ipset_json(t % 2 ? "peers" : "edges",
                                    "10.1." + std::to_string(t) + "." + std::to_string(i), "origin");
    });
  }
  for (auto& writer : writers) writer.join();

  Json document = parse_json(read_text(kIpset), kIpset);
  // More than two groups would mean that two threads had each created the same one.
  ASSERT_EQ(document["list"].size(), 2u);
  std::set<std::string> found;
  std::size_t total = 0;
  for (const auto& group : document["list"]) {
    for (const auto& value : group["values"]) found.insert(value.get<std::string>());
    total += group["values"].size();
  }
  // Both counts must be 200. The total alone could hide a fault: one address lost and another
  // stored twice still adds up to 200, but leaves only 199 different ones.
  EXPECT_EQ(total, std::size_t{kThreads * kEach});
  EXPECT_EQ(found.size(), std::size_t{kThreads * kEach});
}

// What encode accepts at compile time: records and lists of them, never a
// whole document.
template <class T>
concept Encodable = requires(const T& value) { SSHEncoder::encode(value); };
static_assert(Encodable<models::SSH> && Encodable<models::ListModel>);
static_assert(Encodable<std::vector<models::ListModel>>);
// Holds only as long as encode rejects the type in its signature. A template that accepted any
// type and failed inside its body would satisfy the concept.
static_assert(!Encodable<models::Ipset>);

TEST(SSHEncoderTest, ListOfGroupsEncodesAsTheDocumentsGroups) {
  // The keys are already in the order in which encode writes them, so the round trip through the
  // records has to give back the same text, including the /24 network and the empty lists.
  const Json groups = parse_json(
      "[{\"name\": \"edges\", \"type\": \"hash:net\", \"values\": [\"10.0.0.1\", \"10.0.0.0/24\"], "
      "\"ssh\": [{\"dstport\": 1701, \"target\": \"ACCEPT\", \"protocol\": \"tcp\"}, "
      "{\"dstport\": 22, \"target\": \"DROP\", \"protocol\": \"udp\"}]}, "
      "{\"name\": \"vod\", \"type\": \"list:set\", \"values\": [], \"ssh\": []}]",
      "groups");
  std::vector<models::ListModel> records;
  for (const auto& group : groups) records.push_back(models::ListModel::from(group));

  const Json encoded = SSHEncoder::encode(records);
  EXPECT_EQ(dump_one_line(encoded), dump_one_line(groups));
  EXPECT_TRUE(encoded[0]["ssh"][0]["dstport"].is_number_integer());
}

TEST(SSHEncoderTest, EncodingKeepsOnlyTheFieldsInFieldOrder) {
  // The keys are out of order at both levels, and "comment" and "n" belong to no record field.
  // Both are dropped on encoding, whereas add_ip_to_ipset_json keeps unknown keys in a document.
  const Json group = parse_json(
      "{\"comment\": \"x\", \"ssh\": [{\"protocol\": \"tcp\", \"target\": \"ACCEPT\", \"dstport\": 80, \"n\": 1}], "
      "\"values\": [\"10.0.0.1\"], \"type\": \"hash:net\", \"name\": \"peers\"}",
      "group");
  EXPECT_EQ(dump_one_line(SSHEncoder::encode(models::ListModel::from(group))),
            "{\"name\": \"peers\", \"type\": \"hash:net\", \"values\": [\"10.0.0.1\"], "
            "\"ssh\": [{\"dstport\": 80, \"target\": \"ACCEPT\", \"protocol\": \"tcp\"}]}");
  // A single rule encodes to a bare object, with no list around it.
  EXPECT_EQ(dump_one_line(SSHEncoder::encode(models::SSH{8080, "ACCEPT", "tcp"})),
            "{\"dstport\": 8080, \"target\": \"ACCEPT\", \"protocol\": \"tcp\"}");
}

}  // namespace
}  // namespace vorn::utils
