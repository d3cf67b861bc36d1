#pragma once
// Certificates made fresh for a test run: an authority and a server certificate it
// signed for 127.0.0.1 and localhost, as PEM text. Built with OpenSSL (tests only).

#include <string>

namespace qm::test {

struct TestPki {
  std::string ca_pem;           // the authority's certificate: the roots a client trusts
  std::string server_cert_pem;  // for 127.0.0.1 / localhost, signed by the authority
  std::string server_key_pem;
};

// A new authority and server certificate (P-256 keys, valid from yesterday for a week).
TestPki make_test_pki();

}  // namespace qm::test
