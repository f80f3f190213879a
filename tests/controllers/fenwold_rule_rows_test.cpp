/*
 * Checks that the fast ways of writing firewall rules as one line of JSON give exactly the bytes
 * of the general JSON writer. One fixed listing goes through the row parser, the direct text
 * converter and the incremental reader, and their outputs must agree. A last test repeats the
 * comparison on live rules in the sandbox.
 */
#include "vorn/controllers/fenwold_rule_rows.hpp"

#include <gtest/gtest.h>

#include "support/sandbox_fixture.hpp"
#include "vorn/controllers/fenwold_listing_reader.hpp"

namespace vorn::controllers {
namespace {

// Builds the reference value: each row goes through its own dict(), in order, and no rows give an
// empty array rather than null.
Json dicts(const std::vector<RuleRow>& rows) {
  Json array = Json::array();
  for (const auto& row : rows) array.push_back(row.dict());
  return array;
}

// A listing with what the reader must get right: several chains, an empty
// chain, interfaces, set matches, ports, a comment holding " (" and
// "dpt:", a comment over two lines, a line too short to be a rule, and text
// that the JSON writer must escape.
const std::string kListing =
    "Chain INPUT (policy DROP 0 packets, 0 bytes)\n"
    "num   pkts bytes target     prot opt in     out     source               destination         \n"
    "1        0     0 ACCEPT     6    --  *      *       0.0.0.0/0            0.0.0.0/0            match-set peers src tcp dpt:8080 /* vorn */\n"
    "2       12  1K   DROP       17   --  eth0   *       10.0.0.1             0.0.0.0/0            udp spt:53 dpt:53\n"
    "3        0     0 ACCEPT     6    --  *      *       0.0.0.0/0            0.0.0.0/0            tcp dpt:22 /* a (b) dpt:99 \"quoted\" caf\xc3\xa9 */\n"
    "4        0     0 ACCEPT     6    --  *      *       0.0.0.0/0            0.0.0.0/0            /* two\n"
    "lines dpt:7 */\n"
    "5        0     0            all  --  *      *       0.0.0.0/0            0.0.0.0/0\n"
    "6        0     0 ACCEPT     6    --  w\xc3\xa9   *       0.0.0.0/0            0.0.0.0/0            tcp dpts:1000:2000\n"
    "\n"
    "Chain FORWARD (policy DROP 0 packets, 0 bytes)\n"
    "num   pkts bytes target     prot opt in     out     source               destination         \n"
    "\n"
    "Chain user\\chain (1 references)\n"
    "num   pkts bytes target     prot opt in     out     source               destination         \n"
    "1        0     0 RETURN     0    --  *      *       0.0.0.0/0            0.0.0.0/0           ";

TEST(RuleRows, OneLineTextIsByteForByteTheJsonWriters) {
  std::vector<RuleRow> rows = parse_rule_listing(kListing);
  // INPUT gives five rows (1, 2, 3, 4 and 6) and the user chain one. The second line of the split
  // comment adds none, and FORWARD is empty.
  ASSERT_EQ(rows.size(), 6u);  // the rule without a target is left out
  EXPECT_EQ(rows_one_line(rows), dump_one_line(dicts(rows)));
  EXPECT_EQ(listing_one_line(kListing), dump_one_line(dicts(rows)));
  // Values set by hand, Level and Custom included, take the general road.
  rows[0].Level = "x\x01y";
  // A lone 0xff byte is not valid UTF-8, so this compares how both writers treat bytes that are
  // not text.
  rows[1].Custom = "\xff";
  rows[2].src = "a\"b\\c\x7f";
  EXPECT_EQ(rows_one_line(rows), dump_one_line(dicts(rows)));
  EXPECT_EQ(rows_one_line({}), "[]");
  EXPECT_EQ(listing_one_line(""), "[]");
}

TEST(RuleRows, ReaderFedPieceByPieceReadsAsTheWholeText) {
  const std::string whole = listing_one_line(kListing);
  // The cut runs from 0 to the full size inclusive, so the first piece may be empty or the whole
  // text. Cuts also land inside the two-byte é and between the lines of the split comment.
  for (std::size_t cut = 0; cut <= kListing.size(); ++cut) {
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, kListing.size()}) {
      std::string out = "[";
      bool first = true;
      // A new reader for each run starts with no text left from the last one. The callback copies
      // the views into strings to build a row, then adds ", " before every rule but the first,
      // matching the one-line format.
      listing::RuleReader reader([&](const listing::RuleView& v) {
        RuleRow row{.num = std::string(v.num), .packets = std::string(v.packets), .bytes = std::string(v.bytes),
                    .target = std::string(v.target), .protocol = std::string(v.protocol), .opt = std::string(v.opt),
                    .iin = std::string(v.iin), .iout = std::string(v.iout), .src = std::string(v.src),
                    .dst = std::string(v.dst), .srcport = std::string(v.srcport), .dstport = std::string(v.dstport),
                    .Chain = std::string(v.Chain)};
        out += (first ? "" : ", ") + dump_one_line(row.dict());
        first = false;
      });
      // With cut 10 and step 7, the pieces are bytes 0-9, 10-16, 17-23 and so on. substr shortens
      // the last piece at the end of the text.
      reader.feed(std::string_view(kListing).substr(0, cut));
      for (std::size_t at = cut; at < kListing.size(); at += step)
        reader.feed(std::string_view(kListing).substr(at, step));
      // The listing ends without a newline, so the reader cannot know its last rule is complete
      // until finish is called. Comparing before that could miss the rule.
      reader.finish();
      ASSERT_EQ(out + "]", whole) << "cut at " << cut << ", pieces of " << step;
    }
  }
}

class LiveListing : public test::SandboxTest {};

TEST_F(LiveListing, StreamedListingIsTheRowsOfGetTables) {
  test::run_capture({"ipset", "create", "peers", "hash:net"});
  // Ports run from 1000 to 1299, and each comment holds " (", as in "vorn rule (7)", which must
  // not be taken for a chain header.
  for (int i = 0; i < 300; ++i) {
    test::run_capture({"iptables", "-A", "INPUT", "-p", "tcp", "-m", "set", "--match-set", "peers", "src", "--dport",
                       std::to_string(1000 + i), "-m", "comment", "--comment", "vorn rule (" + std::to_string(i) + ")",
                       "-j", "ACCEPT"});
  }
  BaseController rules(utils::ModePair{"origin", ""}, nullptr);
  std::vector<RuleRow> rows = rules.getTables();
  // Exactly 300 rows means the table held no rules but these. The streamed text is then compared
  // with rows read by a separate call, so nothing may change the rules in between.
  ASSERT_EQ(rows.size(), 300u);
  EXPECT_EQ(filter_table_one_line(), dump_one_line(dicts(rows)));
}

}  // namespace
}  // namespace vorn::controllers
