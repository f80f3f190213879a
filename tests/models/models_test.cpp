/*
 * Checks how the record types build themselves from JSON and write themselves back: what from()
 * accepts, which values it turns into text and which path it names when it refuses. Accepted input
 * is judged by the fields it fills or by the dumped dict(), where key order counts as well as
 * content. Refused input mostly goes through a helper that turns the ValidationError into the path
 * of the offending field. The cases don't depend on each other: the shared JSON texts are parsed
 * afresh for each use and only the parsed copies are edited.
 */
#include <gtest/gtest.h>

#include "vorn/models/nostrel.hpp"
#include "vorn/models/quenmar.hpp"
#include "vorn/models/rostivel.hpp"
#include "vorn/models/sarnwick.hpp"
#include "vorn/models/tovrel.hpp"
#include "vorn/models/ulvendor.hpp"
#include "vorn/models/wyndral.hpp"

namespace vorn::models {
namespace {

Json j(const char* text) { return Json::parse(text); }

// Catches only ValidationError, so any other exception leaves the helper and fails the test. T
// appears in no parameter and has to be named at the call.
template <class T>
std::string rejected_field(const char* input) {
  try {
    T::from(j(input));
  } catch (const ValidationError& e) {
    return e.field();
  }
  // No field has this name, so input that is wrongly accepted shows up as a plain mismatch in
  // EXPECT_EQ.
  return "<accepted>";
}

// Every key is present and every text empty, which is still a valid rule. The tests below damage
// one key at a time to separate "empty" from "missing".
const char* kAllEmptyRule =
    R"({"target": "", "protocol": "", "iin": "", "src": "", "srcport": "", "iout": "", "dst": "", "dstport": ""})";

TEST(FilterRuleRecords, IptablesTakesEightTextsInOrder) {
  Iptables empty = Iptables::from(j(kAllEmptyRule));
  EXPECT_EQ(empty, Iptables{});
  Json withExtra = j(kAllEmptyRule);
  withExtra["name"] = "edges";
  // Numbers are taken where text is expected and become their decimal text, 80 giving "80".
  withExtra["dstport"] = 80;
  withExtra["srcport"] = 1024;
  Iptables rule = Iptables::from(withExtra);
  EXPECT_EQ(rule.dstport, "80");
  EXPECT_EQ(rule.srcport, "1024");
  // The extra "name" is gone from the output, and the eight keys come in the record's order.
  EXPECT_EQ(rule.dict().dump(),
            R"({"target":"","protocol":"","iin":"","src":"","srcport":"1024","iout":"","dst":"","dstport":"80"})");
}

TEST(FilterRuleRecords, EveryFieldIsRequired) {
  // Each pass starts from two fresh copies, so exactly one field is wrong when from() throws.
  for (const char* field : {"target", "protocol", "iin", "src", "srcport", "iout", "dst", "dstport"}) {
    Json missing = j(kAllEmptyRule);
    missing.erase(field);
    EXPECT_THROW(Iptables::from(missing), ValidationError) << field;
    Json null = j(kAllEmptyRule);
    null[field] = nullptr;
    EXPECT_THROW(Iptables::from(null), ValidationError) << field;
  }
  EXPECT_EQ(rejected_field<CreateSet>(R"({"name": "x"})"), "typevar");
  EXPECT_EQ(rejected_field<AppendOperators>(R"({"ip": null})"), "ip");
}

TEST(FilterRuleRecords, SetRecords) {
  // The set type is kept as given; it isn't compared with a list of known types.
  EXPECT_EQ(CreateSet::from(j(R"({"name": "s", "typevar": "no:such"})")).typevar, "no:such");
  EXPECT_TRUE(AppendIp::from(j(R"({"name": "s", "ips": []})")).ips.empty());
  EXPECT_EQ(AppendIp::from(j(R"({"name": "s", "ips": [1, "10.0.0.1"]})")).ips,
            (std::vector<std::string>{"1", "10.0.0.1"}));
  // A lone text is not wrapped into a list of one, and the refusal names the list. A bad element
  // is named by its zero-based index instead: in ["a", null] it is ips[1].
  EXPECT_EQ(rejected_field<AppendIp>(R"({"name": "s", "ips": "10.0.0.1"})"), "ips");
  EXPECT_EQ(rejected_field<AppendIp>(R"({"name": "s", "ips": ["a", null]})"), "ips[1]");
  EXPECT_EQ(rejected_field<AppendIp>(R"({"name": "s", "ips": [["a"]]})"), "ips[0]");
}

const char* kGroup =
    R"({"name": "peers", "type": "hash:net", "values": ["10.0.0.1"], "ssh": [{"dstport": 443, "target": "ACCEPT", "protocol": "tcp"}]})";

TEST(SetConfigRecords, GroupRoundTripsInFieldOrder) {
  ListModel group = ListModel::from(j(kGroup));
  EXPECT_EQ(group.dict(), j(kGroup));
  EXPECT_EQ(group.dict().dump(), j(kGroup).dump());  // key order too
  Json commented = j(kGroup);
  commented["comment"] = "x";
  EXPECT_EQ(ListModel::from(commented).dict().dump(), j(kGroup).dump());
}

TEST(SetConfigRecords, RejectedDocuments) {
  struct Case {
    const char* input;
    const char* field;
  };
  // The expected path grows from the outside in, list index first and then the nested field. An
  // absent "ssh" and a null one give the same path.
  const Case cases[] = {
      {R"({"list": [{"name": "a", "type": "t", "values": []}]})", "list[0].ssh"},
      {R"({"list": [{"name": "a", "type": "t", "values": [], "ssh": null}]})", "list[0].ssh"},
      {R"({"list": [{"name": "a", "type": "t", "values": "1.2.3.4", "ssh": []}]})", "list[0].values"},
      {R"({"list": [{"name": "a", "type": "t", "values": [null], "ssh": []}]})", "list[0].values[0]"},
      {R"({"list": [{"name": "a", "type": "t", "values": [], "ssh": [{"dstport": 1, "protocol": "tcp"}]}]})",
       "list[0].ssh[0].target"},
      {R"({"list": [{"name": "a", "type": "t", "values": [], "ssh": [{"dstport": [1], "target": "A", "protocol": "tcp"}]}]})",
       "list[0].ssh[0].dstport"},
      {R"({"other": []})", "list"},
  };
  for (const auto& c : cases) EXPECT_EQ(rejected_field<Ipset>(c.input), c.field) << c.input;
}

TEST(SetConfigRecords, DocumentAcceptsEmptyListAndIgnoresOtherKeys) {
  EXPECT_TRUE(Ipset::from(j(R"({"list": []})")).list.empty());
  Json doc = j(R"({"list": [], "version": 2})");
  // Adds a real group, so the comparison below isn't just between two empty lists.
  doc["list"].push_back(j(kGroup));
  Ipset withExtra = Ipset::from(doc);
  doc.erase("version");
  EXPECT_EQ(withExtra, Ipset::from(doc));
  EXPECT_TRUE(ListModel::from(j(R"({"name": "a", "type": "t", "values": [], "ssh": []})")).ssh.empty());
}

// All keys are optional here, and unset ones are written as null rather than left out.
TEST(EdgeAndPeerRecords, AddEdgeFromEmptyMappingHoldsNothing) {
  AddEdge edge = AddEdge::from(Json::object());
  EXPECT_EQ(edge.dict().dump(),
            R"({"id":null,"group":null,"description":null,"label":null,"host":null,"port":null,"name":null})");
}

TEST(EdgeAndPeerRecords, AddEdgeFromStoredEntry) {
  AddEdge edge = AddEdge::from(j(
      R"({"id": "0a1b2c3d", "group": null, "description": "d", "label": null, "host": "10.0.0.5", "port": 443, "name": "e1", "extra": 1})"));
  EXPECT_EQ(edge.port, "443");
  EXPECT_EQ(edge.host, "10.0.0.5");
  EXPECT_FALSE(edge.group);
  EXPECT_FALSE(edge.dict().contains("extra"));
}

TEST(EdgeAndPeerRecords, AddPeerFromStoredEntryIgnoresStoredProtocolKey) {
  AddPeer peer = AddPeer::from(j(
      R"({"oid": 7, "name": "p", "ips": ["10.0.0.1", 5], "host": "h", "port": 8080, "peering": "WAITING_PEER", "token": "abc", "network_protocol": "v6only"})"));
  EXPECT_EQ(peer.oid, "7");
  EXPECT_EQ(peer.port, "8080");
  EXPECT_EQ(peer.ips, (std::vector<std::string>{"10.0.0.1", "5"}));
  EXPECT_EQ(peer.peering, "WAITING_PEER");
  EXPECT_EQ(peer.token, "abc");
  // The stored entry spells the key network_protocol while the record reads networkProtocol, so
  // the stored value never reaches this field. The next check shows that the other spelling is
  // read, with free text.
  EXPECT_FALSE(peer.networkProtocol);
  EXPECT_EQ(AddPeer::from(j(R"({"networkProtocol": "anything"})")).networkProtocol, "anything");
}

// A missing list and a null one both leave ips unset, while an empty list is set and holds
// nothing.
TEST(EdgeAndPeerRecords, AddPeerIps) {
  EXPECT_FALSE(AddPeer::from(j(R"({})")).ips);
  EXPECT_FALSE(AddPeer::from(j(R"({"ips": null})")).ips);
  EXPECT_TRUE(AddPeer::from(j(R"({"ips": []})")).ips->empty());
  EXPECT_EQ(rejected_field<AddPeer>(R"({"ips": "10.0.0.1"})"), "ips");
  EXPECT_EQ(rejected_field<AddPeer>(R"({"ips": [null]})"), "ips[0]");
  EXPECT_EQ(rejected_field<AddPeer>(R"({"host": ["h"]})"), "host");
  EXPECT_EQ(rejected_field<AddEdge>(R"({"name": {}})"), "name");
}

}  // namespace
}  // namespace vorn::models
