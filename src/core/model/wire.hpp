#pragma once
// Byte reading and writing for binary protocols (TLS structures, SOCKS5 requests): a reader
// whose reads return std::optional, so a parser states each truncation once and ends by
// checking that it used the message up exactly, and a writer with length-prefixed scopes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qm {

class WireReader {
 public:
  explicit WireReader(std::span<const std::uint8_t> data) : data_(data) {}

  std::size_t remaining() const { return data_.size() - pos_; }
  bool empty() const { return remaining() == 0; }
  std::size_t position() const { return pos_; }
  std::span<const std::uint8_t> rest() const { return data_.subspan(pos_); }

  std::optional<std::uint8_t> u8() {
    if (remaining() < 1) return std::nullopt;
    return data_[pos_++];
  }
  std::optional<std::uint16_t> u16() {
    if (remaining() < 2) return std::nullopt;
    std::uint16_t v = static_cast<std::uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  std::optional<std::uint32_t> u24() {
    if (remaining() < 3) return std::nullopt;
    std::uint32_t v = std::uint32_t{data_[pos_]} << 16 | std::uint32_t{data_[pos_ + 1]} << 8 |
                      data_[pos_ + 2];
    pos_ += 3;
    return v;
  }
  std::optional<std::span<const std::uint8_t>> bytes(std::size_t n) {
    if (remaining() < n) return std::nullopt;
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  // A length of 1, 2 or 3 bytes, then that many bytes. Nothing is consumed when either the
  // length or the bytes it announces are missing.
  std::optional<std::span<const std::uint8_t>> u8_prefixed() { return prefixed(1); }
  std::optional<std::span<const std::uint8_t>> u16_prefixed() { return prefixed(2); }
  std::optional<std::span<const std::uint8_t>> u24_prefixed() { return prefixed(3); }

 private:
  std::optional<std::span<const std::uint8_t>> prefixed(std::size_t width) {
    if (remaining() < width) return std::nullopt;
    std::size_t n = 0;
    for (std::size_t i = 0; i < width; ++i) n = n << 8 | data_[pos_ + i];
    if (remaining() - width < n) return std::nullopt;
    pos_ += width;
    return bytes(n);
  }

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

class WireWriter {
 public:
  explicit WireWriter(std::vector<std::uint8_t>& out) : out_(out) {}

  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void u24(std::uint32_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 16));
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void bytes(std::span<const std::uint8_t> data) { out_.insert(out_.end(), data.begin(), data.end()); }

  // A length prefix of `width` bytes, filled in when the scope closes.
  class Scope {
   public:
    Scope(std::vector<std::uint8_t>& out, int width) : out_(out), width_(width), at_(out.size()) {
      out_.resize(out_.size() + static_cast<std::size_t>(width));
    }
    ~Scope() {
      std::size_t n = out_.size() - at_ - static_cast<std::size_t>(width_);
      for (int i = width_ - 1; i >= 0; --i, n >>= 8) {
        out_[at_ + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n);
      }
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    std::vector<std::uint8_t>& out_;
    int width_;
    std::size_t at_;
  };
  [[nodiscard]] Scope prefixed(int width) { return Scope(out_, width); }

  std::vector<std::uint8_t>& buffer() { return out_; }

 private:
  std::vector<std::uint8_t>& out_;
};

}  // namespace qm
