#include "core/model/node.hpp"

#include <algorithm>
#include <unordered_set>

namespace qm {

std::optional<Network> parse_network(std::string_view text) noexcept {
  if (text == "tcp") return Network::Tcp;
  if (text == "xhttp") return Network::Xhttp;
  return std::nullopt;
}

std::optional<Security> parse_security(std::string_view text) noexcept {
  if (text == "tls") return Security::Tls;
  if (text == "reality") return Security::Reality;
  return std::nullopt;
}

std::optional<XhttpMode> parse_xhttp_mode(std::string_view text) noexcept {
  for (XhttpMode mode : kAllXhttpModes) {
    if (text == to_text(mode)) return mode;
  }
  return std::nullopt;
}

std::string_view to_text(Network value) noexcept {
  return value == Network::Xhttp ? "xhttp" : "tcp";
}

std::string_view to_text(Security value) noexcept {
  return value == Security::Reality ? "reality" : "tls";
}

std::string_view to_text(XhttpMode value) noexcept {
  switch (value) {
    case XhttpMode::Auto: return "auto";
    case XhttpMode::PacketUp: return "packet-up";
    case XhttpMode::StreamUp: return "stream-up";
    case XhttpMode::StreamOne: return "stream-one";
  }
  return "auto";
}

BiText status_text(NodeStatus status) noexcept {
  switch (status) {
    case NodeStatus::Usable: return {"Usable", "قابل استفاده"};
    case NodeStatus::IncompleteConfig: return {"Incomplete config", "پیکربندی ناقص"};
    case NodeStatus::UnsupportedVersion: return {"Unsupported version", "نسخه پشتیبانینشده"};
  }
  return {"Incomplete config", "پیکربندی ناقص"};
}

std::vector<Node> collect_all_nodes(const std::vector<Node>& manual,
                                    const std::vector<Node>& subscription) {
  std::vector<Node> all;
  all.reserve(manual.size() + subscription.size());
  std::unordered_set<std::string_view> manual_names;
  manual_names.reserve(manual.size());
  for (const Node& node : manual) {
    all.push_back(node);
    manual_names.insert(node.name);
  }
  for (const Node& node : subscription) {
    if (!manual_names.contains(node.name)) all.push_back(node);
  }
  return all;
}

bool find_same_node(std::vector<Node> nodes, const Node& node) {
  if (!node.outbound) return false;
  return std::ranges::any_of(nodes, [&](const Node& listed) {
    return listed.name == node.name && listed.status == NodeStatus::Usable &&
           listed.outbound && *listed.outbound == *node.outbound;
  });
}

void remove_nodes_named(std::vector<Node>& nodes, std::string_view name) {
  std::erase_if(nodes, [&](const Node& node) { return node.name == name; });
}

std::vector<UsableNode> usable_nodes(std::vector<Node> nodes) {
  std::vector<UsableNode> usable;
  for (Node& node : nodes) {
    if (node.status == NodeStatus::Usable && node.outbound) {
      usable.push_back({std::move(node.name), std::move(*node.outbound)});
    }
  }
  return usable;
}

}  // namespace qm
