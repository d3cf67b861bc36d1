#include "support/tls/fault_server.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstring>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "support/tls_pins.hpp"

#include "protocol/tls/handshake.hpp"

namespace qm::test {
namespace {

// The few socket calls that differ between Winsock and POSIX. A Winsock handle fits an int,
// as libssl's SSL_set_fd takes it too.
#ifdef _WIN32
constexpr int kSendFlags = 0;
void close_socket(int fd) { ::closesocket(static_cast<SOCKET>(fd)); }
int open_listener() {
  WSADATA data;
  ::WSAStartup(MAKEWORD(2, 2), &data);  // counted; asio's own start-up may come later
  return static_cast<int>(::socket(AF_INET, SOCK_STREAM, 0));
}
bool wait_readable(int fd, int ms) {
  WSAPOLLFD p{static_cast<SOCKET>(fd), POLLIN, 0};
  return ::WSAPoll(&p, 1, ms) == 1;
}
int accept_one(int fd) {
  const SOCKET s = ::accept(static_cast<SOCKET>(fd), nullptr, nullptr);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
using SockLen = int;
#else
// Sending to a peer that has closed then returns an error instead of raising SIGPIPE, which would
// end the test process.
constexpr int kSendFlags = MSG_NOSIGNAL;
void close_socket(int fd) { ::close(fd); }
int open_listener() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
bool wait_readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}
int accept_one(int fd) { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
using SockLen = socklen_t;
#endif

// Two digits make one byte: "0aff" gives 10 and 255. A last odd digit is dropped.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// libssl's key log lines, per connection (the SSL's app data points at the string).
void keylog(const SSL* ssl, const char* line) {
  auto* log = static_cast<std::string*>(SSL_get_app_data(ssl));
  if (log) log->append(line).append("\n");
}

// recv may hand over less than asked for, so it loops; false means the stream ended or failed
// before n bytes came.
bool read_exact(int fd, std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const auto r = ::recv(fd, reinterpret_cast<char*>(out + got), static_cast<int>(n - got), 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

// SSL_set_fd leaves the descriptor with its caller, so freeing the SSL does not close it and
// close() still has to.
FaultConnection::~FaultConnection() {
  if (ssl_) SSL_free(static_cast<SSL*>(ssl_));
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
  close();
}

// Loops over partial writes and gives up silently on an error, since a client may well hang up in
// the middle of a script.
void FaultConnection::send(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto n = ::send(fd_, reinterpret_cast<const char*>(bytes.data() + done),
                          static_cast<int>(bytes.size() - done), kSendFlags);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::vector<std::uint8_t> FaultConnection::read_raw_record() {
  std::vector<std::uint8_t> record(5);
  if (!read_exact(fd_, record.data(), 5)) return {};
  // The length is big-endian: header bytes 01 02 mean 258, so the whole record takes 263 bytes.
  const std::size_t n = std::size_t{record[3]} << 8 | record[4];
  record.resize(5 + n);
  if (!read_exact(fd_, record.data() + 5, n)) return {};
  return record;
}

void FaultConnection::close() {
  if (fd_ >= 0) close_socket(fd_);
  // Makes a second close harmless; the destructor calls it again after a script has closed the
  // socket.
  fd_ = -1;
}

bool FaultConnection::accept_tls(const TestIdentity& identity, const char* ciphersuite) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ctx_ = ctx;
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  if (!tls_pins::pin(ctx)) return false;
  SSL_CTX_set_ciphersuites(ctx, ciphersuite);
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_keylog_callback(ctx, keylog);
  if (SSL_CTX_use_certificate_chain_file(ctx, identity.cert.string().c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, identity.key.string().c_str(), SSL_FILETYPE_PEM) != 1) {
    return false;
  }
  SSL* ssl = SSL_new(ctx);
  ssl_ = ssl;
  std::string log;
  SSL_set_app_data(ssl, &log);
  SSL_set_fd(ssl, fd_);
  const bool ok = SSL_accept(ssl) == 1;
  SSL_set_app_data(ssl, nullptr);
  if (!ok) return false;

  const auto suite = tls::suite_params(
      static_cast<std::uint16_t>(SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(ssl))));
  std::istringstream lines(log);
  std::string label, random, secret;
  while (lines >> label >> random >> secret) {
    if (label == "SERVER_TRAFFIC_SECRET_0" && suite) {
      write_secret_ = tls::TrafficSecret{suite->aead, suite->hash, from_hex(secret)};
      write_cipher_.emplace(tls::make_record_cipher(*write_secret_, tls::AeadContext::Direction::Seal));
    }
  }
  return write_cipher_.has_value();
}

// Five content bytes with padding 3 and a 16-byte tag make inner 9, body 25 and a 30-byte record.
// The header is filled in before sealing because it is authenticated with the record. Records must
// be sent in the order they were sealed, as each uses the next sequence number.
std::vector<std::uint8_t> FaultConnection::seal(std::uint8_t inner_type,
                                                std::span<const std::uint8_t> content,
                                                std::size_t padding) {
  const std::size_t inner = content.size() + 1 + padding;
  const std::size_t body = inner + tls::kAeadTagLength;
  std::vector<std::uint8_t> out(5 + body, 0);
  out[0] = 23;
  out[1] = 3;
  out[2] = 3;
  out[3] = static_cast<std::uint8_t>(body >> 8);
  out[4] = static_cast<std::uint8_t>(body);
  std::copy(content.begin(), content.end(), out.begin() + 5);
  out[5 + content.size()] = inner_type;
  write_cipher_->seal(std::span(out).first(5), std::span(out).subspan(5, inner),
                      std::span<std::uint8_t, tls::kAeadTagLength>(out.data() + 5 + inner, tls::kAeadTagLength));
  write_cipher_->advance();
  return out;
}

void FaultConnection::send_sealed(std::uint8_t inner_type, std::span<const std::uint8_t> content) {
  send(seal(inner_type, content));
}

// The KeyUpdate message itself has to be sealed before this call, under the old keys. libssl's own
// write keys stay as they were.
void FaultConnection::update_write_keys() {
  tls::update_traffic_secret(*write_secret_);
  write_cipher_.emplace(tls::make_record_cipher(*write_secret_, tls::AeadContext::Direction::Seal));
}

std::string FaultConnection::tls_read() {
  char buf[16384];
  const int n = SSL_read(static_cast<SSL*>(ssl_), buf, sizeof buf);
  if (n <= 0) {
    // Errors left in this thread's queue would confuse a later libssl call.
    ERR_clear_error();
    return {};
  }
  return std::string(buf, static_cast<std::size_t>(n));
}

bool FaultConnection::tls_write(std::span<const std::uint8_t> bytes) {
  return SSL_write(static_cast<SSL*>(ssl_), bytes.data(), static_cast<int>(bytes.size())) ==
         static_cast<int>(bytes.size());
}

FaultServer::FaultServer(Script script) {
  listen_fd_ = open_listener();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 4) != 0) {
    throw std::runtime_error("fault server cannot listen");
  }
  // The address was bound with port 0, so the system chose the port and it is read back here.
  SockLen len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this, script = std::move(script)] {
    // The limit of 20 seconds lets the destructor's join finish even when no client connects.
    if (!wait_readable(listen_fd_, 20000)) return;
    const int fd = accept_one(listen_fd_);
    if (fd < 0) return;
    FaultConnection connection(fd);
    script(connection);
  });
}

FaultServer::~FaultServer() {
  // The thread still uses the listening socket, so it is joined before the close; this waits for
  // the script to end.
  if (thread_.joinable()) thread_.join();
  close_socket(listen_fd_);
}

}  // namespace qm::test
