#pragma once
// A failure of our own TLS 1.3 client: a kind and a text. The connector reads both: a record
// failure whose text holds "IO 错误" means the node was unreachable, anything else a failed
// handshake.

#include <cstdint>
#include <string>
#include <string_view>

namespace qm::tls {

struct TlsError {
  enum class Kind : std::uint8_t { Handshake, Record, Cert };
  Kind kind = Kind::Handshake;
  std::string text;

  static TlsError handshake(std::string text) { return {Kind::Handshake, std::move(text)}; }
  static TlsError record(std::string text) { return {Kind::Record, std::move(text)}; }
  static TlsError cert(std::string text) { return {Kind::Cert, std::move(text)}; }

  // The kind's prefix followed by the text.
  std::string display() const {
    switch (kind) {
      case Kind::Handshake: return "握手失败: " + text;
      case Kind::Record: return "记录层错误: " + text;
      case Kind::Cert: return "证书校验失败: " + text;
    }
    return text;
  }
  bool operator==(const TlsError&) const = default;
};

}  // namespace qm::tls
