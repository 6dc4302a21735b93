#include <openssl/ssl.h>

#include "platform/trust.hpp"

namespace vt::platform {

// OpenSSL's default paths are the system's store and honour SSL_CERT_FILE and SSL_CERT_DIR.
void trustSystemRoots(ssl_ctx_st* ctx) { SSL_CTX_set_default_verify_paths(ctx); }

}  // namespace vt::platform
