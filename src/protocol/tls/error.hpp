#pragma once
// A failure of our own TLS 1.3 client: a kind and a text. A socket read or write that failed
// during the handshake is a record failure with `socket_error` set (and the text "IO 错误: ..."):
// the connector reads that flag, not the text, to tell an unreachable node from a failed
// handshake.

#include <cstdint>
#include <string>
#include <string_view>

namespace qm::tls {

struct TlsError {
  enum class Kind : std::uint8_t { Handshake, Record, Cert };
  Kind kind = Kind::Handshake;
  std::string text;
  bool socket_error = false;  // Record only: the socket itself failed

  static TlsError handshake(std::string text) { return {Kind::Handshake, std::move(text)}; }
  static TlsError record(std::string text) { return {Kind::Record, std::move(text)}; }
  static TlsError cert(std::string text) { return {Kind::Cert, std::move(text)}; }
  // The socket failed under the record layer; the text is what the socket said.
  static TlsError io(std::string_view detail) {
    return {Kind::Record, "IO 错误: " + std::string(detail), true};
  }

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
