#pragma once
// The node model: one node's VLESS outbound settings and the node lists built from them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/language.hpp"

namespace qm {

enum class Network : std::uint8_t { Tcp = 0, Xhttp = 1 };
enum class Security : std::uint8_t { Tls = 0, Reality = 1 };
enum class XhttpMode : std::uint8_t { Auto = 0, PacketUp = 1, StreamUp = 2, StreamOne = 3 };

inline constexpr std::string_view kVisionFlow = "xtls-rprx-vision";

// The names used in subscription documents and share links, compared byte for byte.
std::optional<Network> parse_network(std::string_view text) noexcept;
std::optional<Security> parse_security(std::string_view text) noexcept;
std::optional<XhttpMode> parse_xhttp_mode(std::string_view text) noexcept;
std::string_view to_text(Network value) noexcept;
std::string_view to_text(Security value) noexcept;
std::string_view to_text(XhttpMode value) noexcept;

inline constexpr XhttpMode kAllXhttpModes[] = {XhttpMode::Auto, XhttpMode::PacketUp,
                                               XhttpMode::StreamUp, XhttpMode::StreamOne};

struct RealitySettings {
  std::string public_key;
  std::string short_id;
  std::string server_name;
  std::optional<std::string> fingerprint;
  std::optional<std::string> spider_x;
  bool operator==(const RealitySettings&) const = default;
};

struct TlsSettings {
  std::optional<std::string> server_name;
  std::vector<std::string> alpn;
  std::optional<bool> allow_insecure;
  bool operator==(const TlsSettings&) const = default;
};

struct XhttpSettings {
  std::string path;
  std::optional<std::string> host;
  // Compact JSON text with members in key order, so equal objects give equal text.
  std::optional<std::string> extra;
  XhttpMode mode = XhttpMode::Auto;
  bool operator==(const XhttpSettings&) const = default;
};

struct Outbound {
  std::string address;  // IPv6 literals without brackets
  std::uint16_t port = 443;
  std::string id;
  std::string flow;  // empty: none
  Network network = Network::Tcp;
  Security security = Security::Tls;
  std::optional<RealitySettings> reality;
  std::optional<TlsSettings> tls;
  std::optional<XhttpSettings> xhttp;
  // Field by field: texts by bytes, lists in order, an absent optional equals only an absent one.
  bool operator==(const Outbound&) const = default;
};

enum class NodeStatus : std::uint8_t { Usable = 0, IncompleteConfig = 1, UnsupportedVersion = 2 };

BiText status_text(NodeStatus status) noexcept;

struct Node {
  std::string name;
  std::optional<Outbound> outbound;  // present exactly when usable
  // In node lists: imported from a share link. In the engine's connected slot: picked by name.
  bool manual = false;
  NodeStatus status = NodeStatus::IncompleteConfig;
  bool operator==(const Node&) const = default;
};

struct UsableNode {
  std::string name;
  Outbound outbound;
  bool operator==(const UsableNode&) const = default;
};

// Manual nodes first, then each subscription node whose name no manual node has.
std::vector<Node> collect_all_nodes(const std::vector<Node>& manual,
                                    const std::vector<Node>& subscription);

// Whether a usable node of the same name with an equal outbound is in the list.
bool find_same_node(std::vector<Node> nodes, const Node& node);

void remove_nodes_named(std::vector<Node>& nodes, std::string_view name);

// The usable nodes with their outbounds, in list order.
std::vector<UsableNode> usable_nodes(std::vector<Node> nodes);

}  // namespace qm
