#pragma once
// Which certificates a TLS client trusts.

struct ssl_ctx_st;

namespace vt::platform {

// Makes ctx trust the system's root certificates, and those that
// SSL_CERT_FILE and SSL_CERT_DIR name. Windows: the user's and the machine's
// certificate stores, which OpenSSL does not read by itself.
void trustSystemRoots(ssl_ctx_st* ctx);

}  // namespace vt::platform
