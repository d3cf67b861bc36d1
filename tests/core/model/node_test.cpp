#include "core/model/node.hpp"

#include <gtest/gtest.h>

namespace qm {
namespace {

Outbound tls_outbound() {
  Outbound o;
  o.address = "node.example";
  o.id = "uuid";
  o.tls = TlsSettings{"sni.example", {"h2", "http/1.1"}, std::nullopt};
  return o;
}

Node usable(std::string name, bool manual = false) {
  return Node{std::move(name), tls_outbound(), manual, NodeStatus::Usable};
}

Node incomplete(std::string name) { return Node{std::move(name), std::nullopt, false, NodeStatus::IncompleteConfig}; }

std::vector<std::string> names(const std::vector<Node>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.name);
  return out;
}

TEST(CollectAllNodes, ManualFirstAndHidesSameNameOnly) {
  const std::vector<Node> manual = {usable("B", true), usable("A", true)};
  const std::vector<Node> subscription = {incomplete("A"), usable("E"), usable("F"), usable("a"),
                                          usable("A ")};
  const auto all = collect_all_nodes(manual, subscription);
  EXPECT_EQ(names(all), (std::vector<std::string>{"B", "A", "E", "F", "a", "A "}));
  EXPECT_TRUE(all[1].manual);
  EXPECT_EQ(all[1].status, NodeStatus::Usable);
}

TEST(FindSameNode, NeedsNameStatusAndEqualOutbound) {
  const Node current = usable("X", true);
  EXPECT_TRUE(find_same_node({usable("Y"), usable("X")}, current));
  EXPECT_FALSE(find_same_node({}, current));
  EXPECT_FALSE(find_same_node({usable("x")}, current));
  EXPECT_FALSE(find_same_node({incomplete("X")}, current));

  Node reordered = usable("X");
  std::swap(reordered.outbound->tls->alpn[0], reordered.outbound->tls->alpn[1]);
  EXPECT_FALSE(find_same_node({reordered}, current));

  Node insecure_false = usable("X");
  insecure_false.outbound->tls->allow_insecure = false;
  EXPECT_FALSE(find_same_node({insecure_false}, current));  // absent differs from false

  Node reality = usable("R");
  reality.outbound->tls.reset();
  reality.outbound->security = Security::Reality;
  reality.outbound->reality = RealitySettings{"pk", "sid", "sni", "chrome", std::nullopt};
  Node spider = reality;
  spider.outbound->reality->spider_x = "/";
  EXPECT_FALSE(find_same_node({spider}, reality));
  EXPECT_TRUE(find_same_node({reality}, reality));

  Node without = current;
  without.outbound.reset();
  EXPECT_FALSE(find_same_node({current}, without));
}

TEST(RemoveNodesNamed, RemovesEveryMatchKeepingOrder) {
  std::vector<Node> nodes = {usable("A"), usable("B"), usable("A"), usable("C")};
  remove_nodes_named(nodes, "Z");
  EXPECT_EQ(names(nodes), (std::vector<std::string>{"A", "B", "A", "C"}));
  remove_nodes_named(nodes, "A");
  EXPECT_EQ(names(nodes), (std::vector<std::string>{"B", "C"}));
}

TEST(UsableNodes, KeepsUsableInOrder) {
  EXPECT_TRUE(usable_nodes({incomplete("Y")}).empty());
  const auto kept = usable_nodes({usable("X"), incomplete("Y"), usable("Z")});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].name, "X");
  EXPECT_EQ(kept[1].name, "Z");
  EXPECT_EQ(kept[1].outbound, tls_outbound());
}

TEST(NodeEnums, TextsRoundTripAndAreCaseSensitive) {
  for (XhttpMode m : kAllXhttpModes) EXPECT_EQ(parse_xhttp_mode(to_text(m)), m);
  EXPECT_EQ(parse_network("xhttp"), Network::Xhttp);
  EXPECT_EQ(parse_security("reality"), Security::Reality);
  EXPECT_FALSE(parse_network("TCP"));
  EXPECT_FALSE(parse_security("Tls"));
  EXPECT_FALSE(parse_xhttp_mode("packet_up"));
}

TEST(NodeStatusText, BothLanguages) {
  EXPECT_EQ(status_text(NodeStatus::Usable).pick(Language::Persian), "قابل استفاده");
  EXPECT_EQ(status_text(NodeStatus::IncompleteConfig).pick(Language::English), "Incomplete config");
  EXPECT_EQ(status_text(NodeStatus::UnsupportedVersion).pick(Language::Persian), "نسخه پشتیبانینشده");
}

}  // namespace
}  // namespace qm
