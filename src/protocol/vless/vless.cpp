#include "protocol/vless/vless.hpp"

#include <algorithm>

#include "protocol/tls/hex.hpp"

namespace qm::vless {
namespace {

void append(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

}  // namespace

std::optional<Uuid> parse_uuid(std::string_view text) {
  std::string digits(text);
  digits.erase(std::remove(digits.begin(), digits.end(), '-'), digits.end());
  Uuid out{};
  if (!protocol::decode_hex(digits, out)) return std::nullopt;
  return out;
}

Bytes vless_addons(std::string_view flow) {
  if (flow != kVisionFlowName) return Bytes{0x00};
  // 0x12 is 18: the tag byte, the length byte 0x10 and the 16 bytes of the flow name.
  Bytes out{0x12, 0x0A, 0x10};
  out.insert(out.end(), flow.begin(), flow.end());
  return out;
}

std::expected<Bytes, HeaderError> vless_request_header(const Uuid& uuid, std::uint8_t command,
                                                       const VlessAddress& address, std::uint16_t port,
                                                       std::string_view flow) {
  Bytes out;
  // Room for the largest header, 296 bytes; the last 256 are a domain's length byte and 255 name
  // bytes.
  out.reserve(1 + 16 + 19 + 1 + 2 + 1 + 256);
  out.push_back(kVersion);
  append(out, uuid);
  append(out, vless_addons(flow));
  out.push_back(command);
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port));
  if (const auto* v4 = std::get_if<VlessAddress::Ipv4>(&address.value)) {
    out.push_back(kAddressIpv4);
    append(out, v4->bytes);
  } else if (const auto* v6 = std::get_if<VlessAddress::Ipv6>(&address.value)) {
    out.push_back(kAddressIpv6);
    append(out, v6->bytes);
  } else {
    const auto& name = std::get<VlessAddress::Domain>(address.value).name;
    // The length must fit in one byte; a refusal discards the partly built header.
    if (name.empty() || name.size() > 255) return std::unexpected(HeaderError::DomainLength);
    out.push_back(kAddressDomain);
    out.push_back(static_cast<std::uint8_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
  }
  return out;
}

void ResponseReader::deliver(ByteView payload, Bytes& decoded) {
  if (unpadder_) {
    vision_unpad(*unpadder_, payload, decoded);
  } else {
    append(decoded, payload);
  }
}

void ResponseReader::on_bytes(ByteView received, Bytes& decoded) {
  if (consumed_) {
    deliver(received, decoded);
    return;
  }
  append(header_, received);
  // The size test comes first so that the length byte is not read before it arrives. For 00 02 and
  // two addon bytes the header is 4 bytes long, and later bytes of the same read are payload.
  if (header_.size() < 2 || header_.size() < 2 + std::size_t{header_[1]}) return;
  const std::size_t length = 2 + std::size_t{header_[1]};
  consumed_ = true;
  const Bytes held = std::move(header_);
  header_.clear();
  deliver(ByteView(held).subspan(length), decoded);
}

void ResponseReader::on_end(Bytes& decoded) {
  if (!header_.empty()) {
    const Bytes held = std::move(header_);
    header_.clear();
    deliver(held, decoded);
  }
  if (unpadder_) vision_unpad_end(*unpadder_, decoded);
}

}  // namespace qm::vless
