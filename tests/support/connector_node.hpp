#pragma once
// One test node of each kind the connector speaks to, with the outbound that reaches it:
// TLS 1.3 or REALITY, with or without Vision. REALITY nodes pass clients they cannot
// authenticate to a "dest" TLS server whose certificate is valid under the test authority,
// so the client must be given that authority (SSL_CERT_FILE) for the fallback to look real.

#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/model/node.hpp"
#include "protocol/tls/crypto.hpp"
#include "support/node/reality_front.hpp"
#include "support/node/test_node.hpp"
#include "support/peers.hpp"
#include "support/test_pki.hpp"

namespace qm::test {

enum class NodeKind { Tls, TlsVision, RealityVision, Reality };

inline constexpr NodeKind kAllNodeKinds[] = {NodeKind::Tls, NodeKind::TlsVision, NodeKind::RealityVision,
                                             NodeKind::Reality};

inline const char* node_kind_name(NodeKind kind) {
  switch (kind) {
    case NodeKind::Tls: return "tls";
    case NodeKind::TlsVision: return "tls+vision";
    case NodeKind::RealityVision: return "reality+vision";
    case NodeKind::Reality: return "reality";
  }
  return "?";
}

inline bool is_reality(NodeKind kind) { return kind == NodeKind::RealityVision || kind == NodeKind::Reality; }
inline bool has_vision(NodeKind kind) { return kind == NodeKind::TlsVision || kind == NodeKind::RealityVision; }

inline constexpr const char* kNodeUser = "5783a3e7-e373-51cd-8642-c83782b807c5";
inline constexpr const char* kNodeShortId = "a1b2c3";

class ConnectorNode {
 public:
  // The dest server for REALITY is started only when `with_dest` is set.
  ConnectorNode(NodeKind kind, TestPki& pki, const std::filesystem::path& dir,
                node::Misbehave misbehave = node::Misbehave::None, bool with_dest = true)
      : kind_(kind) {
    node::TestNodeOptions options;
    options.uuid = kNodeUser;
    options.misbehave = misbehave;
    if (is_reality(kind)) {
      keys_ = node::reality_keypair();
      if (with_dest) {
        dest_.emplace(pki.identity(KeyKind::EcdsaP256), dir, std::vector<std::string>{"-www"});
        options.dest_port = dest_->port();
      }
      options.front = node::Front::Reality;
      options.reality_private_key = keys_.private_key;
      options.short_ids = {kNodeShortId};
    } else {
      const auto& id = pki.identity(KeyKind::EcdsaP256);
      options.front = node::Front::Tls;
      options.cert_pem = id.cert;
      options.key_pem = id.key;
    }
    node_ = node::TestNode::start(std::move(options));
  }

  bool ready() const { return node_ != nullptr && (!dest_ || dest_->ready()); }
  node::TestNode& node() { return *node_; }
  std::uint16_t port() const { return node_->port(); }
  NodeKind kind() const { return kind_; }

  Outbound outbound() const {
    Outbound o;
    o.address = "127.0.0.1";
    o.port = node_->port();
    o.id = kNodeUser;
    o.flow = has_vision(kind_) ? "xtls-rprx-vision" : "";
    if (is_reality(kind_)) {
      o.security = Security::Reality;
      o.reality = RealitySettings{tls::hex_lower(keys_.public_key), kNodeShortId, "localhost", "chrome", std::nullopt};
    } else {
      o.security = Security::Tls;
      o.tls = TlsSettings{"localhost", {}, std::nullopt};
    }
    return o;
  }

 private:
  NodeKind kind_;
  node::RealityKeypair keys_;
  std::optional<OpensslServer> dest_;
  std::unique_ptr<node::TestNode> node_;
};

}  // namespace qm::test
