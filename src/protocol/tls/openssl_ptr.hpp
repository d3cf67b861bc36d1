#pragma once
// Owning pointers for libcrypto objects: one deleter type per free function, so a new kind of
// object needs one line rather than another deleter struct.

#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace qm::tls {

template <auto free_fn>
struct OpensslFree {
  template <class T>
  void operator()(T* object) const {
    free_fn(object);
  }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, OpensslFree<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OpensslFree<EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, OpensslFree<EVP_MD_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, OpensslFree<EVP_CIPHER_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, OpensslFree<BIO_free>>;
using CertPtr = std::unique_ptr<X509, OpensslFree<X509_free>>;

}  // namespace qm::tls
