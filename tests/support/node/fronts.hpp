#pragma once
// What the node runs on an accepted connection before the application: a TLS 1.3 server
// (libssl) or the REALITY front, each handing a byte stream to the application handler.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/node/node_stream.hpp"

namespace qm::test::node {

struct FrontInfo {
  std::string alpn;                    // the protocol agreed by ALPN; empty when none
  bool reality_authenticated = false;  // the client proved itself with a sealed session id
};

// Called on the connection's own thread once the front is done; the connection ends when
// it returns.
using AppHandler = std::function<void(NodeStream&, const FrontInfo&)>;

class NodeFront {
 public:
  virtual ~NodeFront() = default;
  // Serves one accepted connection: the front's handshake, then the handler (or whatever
  // the front does instead, such as the REALITY fallback).
  virtual void serve(FdStream& tcp, const AppHandler& handler) = 0;
  // Connections handed to a fallback server instead of the handler.
  virtual std::size_t fallbacks() const { return 0; }
};

// TLS 1.3 with the identity in the two PEM files; agrees by ALPN to the first name of `alpn`
// that the client offers (none when the list is empty). Null, with a line on standard
// error, when the identity cannot be loaded.
std::unique_ptr<NodeFront> make_tls_front(const std::filesystem::path& cert_pem,
                                          const std::filesystem::path& key_pem,
                                          const std::vector<std::string>& alpn);

// The ALPN wire form (length-prefixed names) of a list of names.
std::vector<std::uint8_t> alpn_wire(const std::vector<std::string>& names);

}  // namespace qm::test::node
