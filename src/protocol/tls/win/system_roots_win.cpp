// The Windows side of root loading: the certificates of the ROOT system store.

#include <memory>
#include <type_traits>

#include <fmt/format.h>

#include <windows.h>
#include <wincrypt.h>

#include "protocol/tls/system_roots.hpp"

namespace qm::tls::roots {

namespace {

struct StoreClose {
  void operator()(HCERTSTORE store) const { CertCloseStore(store, 0); }
};
using StoreHandle = std::unique_ptr<std::remove_pointer_t<HCERTSTORE>, StoreClose>;

}  // namespace

void load_platform_store(RootLoad& out) {
  StoreHandle store(CertOpenSystemStoreW(0, L"ROOT"));
  if (!store) {
    out.errors.push_back(fmt::format("ROOT system store: cannot be opened (error {})", GetLastError()));
    return;
  }
  // Each call frees the context it is given, and the last one returns null.
  for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store.get(), nullptr); cert != nullptr;
       cert = CertEnumCertificatesInStore(store.get(), cert)) {
    if ((cert->dwCertEncodingType & X509_ASN_ENCODING) == 0) continue;
    out.certs.emplace_back(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded);
  }
}

}  // namespace qm::tls::roots
