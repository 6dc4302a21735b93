/*
 * Test-side network peers and helpers for the WebSocket client's tests. TcpPeer accepts loopback
 * connections on a background thread and hands each socket to a handler running on a worker thread
 * of its own. readHead, headerValue and switchingProtocols let such a handler read an upgrade
 * request and answer it with a 101. makeTestCerts uses the OpenSSL library in process to build a
 * P-256 CA and a localhost server certificate signed by it, and writes both as PEM files. Teardown
 * depends on stopping_ being set before a self-connection wakes the blocking accept.
 */
#include "ws_test_peers.hpp"

#include <cstdio>
#include <cstdlib>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "onebot/ws_handshake.hpp"

namespace vt::test {

// Port 0 lets the system choose a free port. It is read back into port_ before the accept thread
// starts, so port() is valid as soon as construction ends.
TcpPeer::TcpPeer(Handler handler)
    : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), handler_(std::move(handler)) {
  port_ = acceptor_.local_endpoint().port();
  acceptThread_ = std::thread([this] {
    for (;;) {
      // The socket is shared between sockets_ and the worker lambda, so it lives as long as either
      // still needs it.
      auto sock = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*sock, ec);
      // stopping_ is tested after accept returns, so the destructor's wake-up connection ends the
      // loop without being counted or passed to the handler.
      if (stopping_) return;
      if (ec) continue;
      ++accepted_;
      // mu_ guards sockets_ and workers_, which the destructor walks.
      std::lock_guard lock(mu_);
      sockets_.push_back(sock);
      workers_.emplace_back([this, sock] {
        try {
          handler_(*sock);
        } catch (const std::exception&) {
          // The client going away mid-script is part of several tests.
        }
      });
    }
  });
}

// The steps run in this order: raise the flag, wake accept, join the accept thread, shut down
// sockets so blocked handler I/O fails, and only then join the workers. Joining the workers before
// the shutdown could wait forever on a handler stuck in a read.
TcpPeer::~TcpPeer() {
  stopping_ = true;
  {
    // Wakes the blocking accept.
    asio::io_context io;
    tcp::socket poke(io);
    boost::system::error_code ec;
    // Errors are ignored: the connection only has to reach the blocking accept.
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)), ec);
  }
  acceptThread_.join();
  std::lock_guard lock(mu_);
  for (auto& s : sockets_) {
    boost::system::error_code ec;
    // shutdown_both makes a handler's pending or next read or write fail, so its thread returns.
    // An error from a socket the client already closed is ignored.
    s->shutdown(tcp::socket::shutdown_both, ec);
  }
  for (auto& t : workers_) t.join();
}

// Appends read_some chunks until CRLFCRLF appears. For example, a request followed by a frame in
// the same read returns the head with its terminator, and the frame's bytes go to rest. Any read
// error, including EOF, before the blank line drops the partial data and returns "".
std::string readHead(tcp::socket& s, std::string* rest) {
  std::string data;
  char buf[4096];
  for (;;) {
    const auto end = data.find("\r\n\r\n");
    if (end != std::string::npos) {
      if (rest) *rest = data.substr(end + 4);
      return data.substr(0, end + 4);
    }
    boost::system::error_code ec;
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) return {};
    data.append(buf, n);
  }
}

std::string headerValue(const std::string& head, const std::string& name) {
  // The first line (request or status line) is skipped. Each later CRLF-terminated line is checked
  // in turn, and the first matching name wins.
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    const std::size_t start = pos + 2;
    const std::size_t end = head.find("\r\n", start);
    // On the last line end is npos, so end - start is huge and substr takes the rest of the head.
    const std::string line = head.substr(start, end - start);
    const auto colon = line.find(':');
    if (colon != std::string::npos && line.size() > colon) {
      std::string key = line.substr(0, colon);
      bool same = key.size() == name.size();
      for (std::size_t i = 0; same && i < key.size(); ++i)
        same = std::tolower(static_cast<unsigned char>(key[i])) == std::tolower(static_cast<unsigned char>(name[i]));
      if (same) {
        std::size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        return line.substr(v);
      }
    }
    pos = end;
  }
  return {};
}

std::string switchingProtocols(const std::string& requestHead) {
  // The accept value is derived by onebot::expectedAccept from the request's Sec-WebSocket-Key.
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         onebot::expectedAccept(headerValue(requestHead, "Sec-WebSocket-Key")) + "\r\n\r\n";
}

// asio::write throws on error; TcpPeer's worker catches this as std::exception.
void writeAll(tcp::socket& s, const std::string& bytes) { asio::write(s, asio::buffer(bytes)); }

namespace {

// Returns null on failure, which makeTestCerts checks before using the key.
EVP_PKEY* newKey() { return EVP_EC_gen("P-256"); }

bool addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are set in the context because the "hash" and "keyid:always" values are
  // computed from their keys.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so the local extension is freed either way.
  X509_EXTENSION_free(ext);
  return ok;
}

X509* newCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, long serial) {
  X509* c = X509_new();
  // Version value 2 means X.509 v3, which extensions require.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Valid from one hour in the past (-3600 s) to two days ahead, which tolerates small clock
  // differences.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 2 * 86400);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  // With no issuer the certificate is self-signed: it names itself as issuer and is signed with
  // its own key.
  X509* signer = issuer ? issuer : c;
  bool ok = true;
  if (!issuer) {
    ok = addExt(c, signer, NID_basic_constraints, "critical,CA:TRUE") &&
         addExt(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         addExt(c, signer, NID_subject_key_identifier, "hash");
  } else {
    ok = addExt(c, signer, NID_basic_constraints, "critical,CA:FALSE") &&
         addExt(c, signer, NID_subject_alt_name, "DNS:localhost") &&
         addExt(c, signer, NID_ext_key_usage, "serverAuth") &&
         addExt(c, signer, NID_authority_key_identifier, "keyid:always");
  }
  // X509_sign returns the signature length, or 0 on failure. Any failure frees the certificate and
  // returns null.
  if (!ok || X509_sign(c, issuerKey ? issuerKey : key, EVP_sha256()) == 0) {
    X509_free(c);
    return nullptr;
  }
  return c;
}

bool writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  // Writes the certificate when one is given; otherwise it writes the key without encryption.
  const bool ok = cert ? PEM_write_X509(f, cert) == 1 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  return ok;
}

}  // namespace

bool makeTestCerts(const std::string& dir, TestCerts& out) {
  EVP_PKEY* caKey = newKey();
  EVP_PKEY* srvKey = newKey();
  // Each step runs only if the previous one produced a value, so a failure propagates as null down
  // to ok.
  X509* ca = caKey ? newCert(caKey, "Vantorel Test CA", nullptr, nullptr, 1) : nullptr;
  X509* srv = (ca && srvKey) ? newCert(srvKey, "localhost", ca, caKey, 2) : nullptr;
  // The paths are filled in even when creation fails.
  out = {dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  const bool ok = srv && writePem(out.caFile, ca, nullptr) && writePem(out.certFile, srv, nullptr) &&
                  writePem(out.keyFile, nullptr, srvKey);
  // The OpenSSL free functions accept null, so cleanup runs unconditionally.
  X509_free(srv);
  X509_free(ca);
  EVP_PKEY_free(srvKey);
  EVP_PKEY_free(caKey);
  return ok;
}

void setEnv(const char* name, const std::string& value) {
#ifdef _WIN32
  // On POSIX the third argument 1 overwrites an existing value.
  _putenv_s(name, value.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

}  // namespace vt::test
