#include <windows.h>
#include <wincrypt.h>

#include <initializer_list>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "platform/trust.hpp"

namespace vt::platform {

void trustSystemRoots(ssl_ctx_st* ctx) {
  SSL_CTX_set_default_verify_paths(ctx);  // SSL_CERT_FILE and SSL_CERT_DIR
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  // The roots the system trusts, with those an administrator or the user added.
  for (const wchar_t* name : {L"ROOT", L"CA"}) {
    HCERTSTORE sys = CertOpenSystemStoreW(0, name);
    if (!sys) continue;
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(sys, c)) != nullptr;) {
      const unsigned char* der = c->pbCertEncoded;
      X509* x = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded));
      if (!x) continue;
      X509_STORE_add_cert(store, x);  // a duplicate is refused harmlessly
      X509_free(x);
    }
    CertCloseStore(sys, 0);
  }
}

}  // namespace vt::platform
