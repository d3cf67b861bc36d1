#pragma once
// TransportConnector: the Connector port over the real transport. It dials the node, runs
// our TLS 1.3 client or REALITY, and wraps the stream in VLESS; it also times the transport
// handshake alone (probe) and judges an outbound without dialing (validate).
//
// The connector holds no state of its own, so one object serves every worker thread and any
// number of calls at once; each call's coroutines run on the caller's executor.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/node.hpp"
#include "core/ports/ports.hpp"
#include "protocol/connector/name_lookup.hpp"
#include "protocol/connector/transport_reality.hpp"
#include "protocol/connector/transport_tls.hpp"
#include "protocol/tls/handshake.hpp"
#include "protocol/vless/vless.hpp"
#include "protocol/vless/vless_stream.hpp"

namespace qm::transport {

// Accepts the outbound or refuses it with ConnectError::IncompleteConfig: the id must be a
// UUID, an XHTTP outbound must not ask for Vision and its settings must parse, and the
// security settings must name what the handshake needs.
std::expected<void, ConnectError> check_outbound(const Outbound& outbound);

// The VLESS address of a target host: an IPv4 literal, an IPv6 literal (no brackets), or a
// domain name of 1 to 255 bytes; nothing for anything else.
std::optional<vless::VlessAddress> vless_address(std::string_view host);

// The VLESS request for a target: the header, the user and whether Vision is on.
struct VlessRequest {
  vless::Bytes header;
  vless::Uuid uuid{};
  bool vision = false;
};
std::expected<VlessRequest, ConnectError> vless_request(const Outbound& outbound, const Target& target);

// VLESS around an established TLS stream, the request header pending.
std::expected<std::unique_ptr<VlessTlsStream>, ConnectError> vless_wrap(
    const Outbound& outbound, const Target& target, std::unique_ptr<tls::TlsStream> stream);

class TransportConnector final : public Connector {
 public:
  // Name lookups go to the process-wide pool unless a test gives one of its own.
  explicit TransportConnector(NameLookup* lookup = nullptr) : lookup_(lookup) {}

  Task<std::expected<Tunnel, ConnectError>> connect(const Outbound& outbound, const Target& target) override;
  Task<std::expected<Duration, ConnectError>> probe(const Outbound& outbound) override;
  std::expected<void, ConnectError> validate(const Outbound& outbound) override;

 private:
  NameLookup& lookup() const { return lookup_ ? *lookup_ : NameLookup::system(); }
  // The transport handshake of the outbound's security; the stream it yields is TLS 1.3.
  Task<std::expected<tls::HandshakeResult, ConnectError>> secure_connect(const Outbound& outbound,
                                                                        tls::FinishedFlight finished);

  NameLookup* lookup_;
};

}  // namespace qm::transport
