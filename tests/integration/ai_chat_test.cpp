// The chat-completions exchange over real sockets: what goes on the wire, the
// answer limit, transport failures, redirects, TLS, and a whole composition.
#include <gtest/gtest.h>

#include <boost/asio/ssl.hpp>
#include <boost/asio/thread_pool.hpp>

#include "ai/chat_http.hpp"
#include "ai/compose.hpp"
#include "settings/global.hpp"
#include "chat_peer.hpp"
#include "support.hpp"

using namespace vt;
using namespace vt::ai;
using namespace vt::test;
using namespace std::chrono_literals;
namespace ssl = boost::asio::ssl;

namespace {

// Every request carries the same fixed key and minimal JSON body, so only the URL varies between
// tests.
chatRequest request(std::string url) { return {std::move(url), "sk-test-key", R"({"model":"m"})"}; }

}  // namespace

// A 401 is still a completed exchange: postChat returns its status and body rather than an error,
// and the peer records the request for checking.
TEST(AIChat, WhatGoesOnTheWireAndWhatComesBack) {
  const std::string answerBody = R"({"error":{"message":"bad key"}})";
  ChatPeer peer([&](const seenRequest&) -> std::optional<std::string> { return httpAnswer(401, answerBody); });
  auto r = postChat(request(peer.url()));
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, answerBody);

  const auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].head.starts_with("POST /v1/chat/completions HTTP/1.1\r\n")) << seen[0].head;
  EXPECT_EQ(headerValue(seen[0].head, "Authorization"), "Bearer sk-test-key");
  EXPECT_EQ(headerValue(seen[0].head, "Content-Type"), "application/json");
  EXPECT_EQ(seen[0].body, R"({"model":"m"})");
}

TEST(AIChat, AnswerIsReadUpToFourMiB) {
  // The peer sends 1 MiB beyond kMaxAnswerBytes; the call still succeeds and the body is cut to
  // exactly kMaxAnswerBytes.
  const std::string big(kMaxAnswerBytes + 1024 * 1024, 'x');
  ChatPeer peer([&](const seenRequest&) -> std::optional<std::string> { return httpAnswer(200, big); });
  auto r = postChat(request(peer.url()));
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), kMaxAnswerBytes);
}

// Each case maps to a message prefix and an ErrKind. A refused connect is failed, no answer within
// 300 ms is timedOut, and a close with no reply is failed.
TEST(AIChat, TransportFailures) {
  // Reads the request and never answers; the client's limit ends the wait.
  ChatPeer silent([](const seenRequest&) { return std::nullopt; });
  auto slow = request(silent.url());
  slow.limit = 300ms;
  // Closes without an answer.
  ChatPeer mute([](const seenRequest&) { return std::string(); });
  struct Case {
    chatRequest req;
    std::string prefix;
    ErrKind kind;
  };
  std::vector<Case> cases;
  // freePort returns a port that nothing listens on, so the connection is refused.
  cases.push_back({request(fmt::format("http://127.0.0.1:{}/v1/chat/completions", freePort())), "无法连接到服务器",
                   ErrKind::failed});
  cases.push_back({slow, "超时没有完成", ErrKind::timedOut});
  cases.push_back({request(mute.url()), "连接中断", ErrKind::failed});
  for (const auto& c : cases) {
    auto r = postChat(c.req);
    ASSERT_FALSE(r) << c.req.url;
    EXPECT_TRUE(r.error().msg.starts_with(c.prefix)) << r.error().msg;
    EXPECT_TRUE(r.error().is(c.kind)) << r.error().msg;
  }
}

// The 307 is returned as the result. The second peer's accepted count staying at 0 shows the key
// never went to the Location target.
TEST(AIChat, RedirectIsNotFollowed) {
  ChatPeer elsewhere([](const seenRequest&) -> std::optional<std::string> { return httpAnswer(200, "{}"); });
  ChatPeer first([&](const seenRequest&) -> std::optional<std::string> {
    return httpAnswer(307, "", "Location: " + elsewhere.url() + "\r\n");
  });
  auto r = postChat(request(first.url()));
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->status, 307);
  EXPECT_EQ(elsewhere.tcp.accepted(), 0) << "the key goes to no other host";
}

// Two separate authorities are created; the server's certificate comes from the first, so trusting
// only the second must fail the handshake.
TEST(AIChat, HttpsWithATestAuthority) {
  TempDir dir;
  TestCerts certs, other;
  ASSERT_TRUE(makeTestCerts(dir.path.string(), certs));
  std::filesystem::create_directories(dir.path / "other");
  ASSERT_TRUE(makeTestCerts((dir.path / "other").string(), other));
  ssl::context ctx{ssl::context::tls_server};
  ctx.use_certificate_chain_file(certs.certFile);
  ctx.use_private_key_file(certs.keyFile, ssl::context::pem);
  const std::string answer = R"({"choices":[{"message":{"content":"加密通道"}}]})";
  TcpPeer peer([&](tcp::socket& s) {
    ssl::stream<tcp::socket&> tls(s, ctx);
    boost::system::error_code ec;
    tls.handshake(ssl::stream_base::server, ec);
    if (ec) return;
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && asio::read(tls, asio::buffer(&c, 1), ec) == 1) head += c;
    const std::string len = headerValue(head, "Content-Length");
    // A missing Content-Length means an empty body is read.
    std::string body(len.empty() ? 0 : std::stoul(len), '\0');
    asio::read(tls, asio::buffer(body), ec);
    asio::write(tls, asio::buffer(httpAnswer(200, answer)), ec);
    tls.shutdown(ec);
  });
  const auto url = fmt::format("https://localhost:{}/v1/chat/completions", peer.port());

  // Trusted through SSL_CERT_FILE, as every TLS client of the program is.
  setEnv("SSL_CERT_FILE", certs.caFile);
  auto r = postChat(request(url));
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, answer);

  // Another authority is not trusted.
  setEnv("SSL_CERT_FILE", other.caFile);
  auto refused = postChat(request(url));
  // The variable is cleared before the asserts, so a failure here cannot leave the other authority
  // in force for later tests.
  setEnv("SSL_CERT_FILE", "");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().msg.starts_with("TLS 连接或证书校验失败")) << refused.error().msg;
}

// No SSL_CERT_FILE names the test authority here, so the client must refuse the server's
// certificate.
TEST(AIChat, UntrustedCertificateIsRefused) {
  TempDir dir;
  TestCerts certs;
  ASSERT_TRUE(makeTestCerts(dir.path.string(), certs));
  ssl::context ctx{ssl::context::tls_server};
  ctx.use_certificate_chain_file(certs.certFile);
  ctx.use_private_key_file(certs.keyFile, ssl::context::pem);
  TcpPeer peer([&](tcp::socket& s) {
    ssl::stream<tcp::socket&> tls(s, ctx);
    tls.handshake(ssl::stream_base::server);
  });
  auto r = postChat(request(fmt::format("https://localhost:{}/v1/chat/completions", peer.port())));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().msg.starts_with("TLS 连接或证书校验失败")) << r.error().msg;
}

TEST(AIChat, ComposeThroughTheRealClient) {
  ChatPeer peer([](const seenRequest&) -> std::optional<std::string> {
    // The model's answer is wrapped in curly quotes and holds a CQ code. The expected result drops
    // the quotes and turns the square brackets into 【】.
    return httpAnswer(200, R"({"choices":[{"message":{"role":"assistant","content":"“周末见 [CQ:face,id=1]”"}}]})",
                      "Content-Type: application/json\r\n");
  });
  globalStore store;
  Global g = defaultGlobal();
  // The base URL ends in "/v1/", and the request line checked below shows the client adds
  // chat/completions to it.
  g.ai = {peer.url("/v1/"), "sk-real", "gpt-x", "", 300};
  normalizeGlobal(g);
  store.doc = std::make_shared<const Global>(std::move(g));

  boost::asio::thread_pool pool(1);
  aiComposer composer{&store, pool.get_executor()};
  ClientIo io;
  auto r = io.run(aiCompose(composer, true, "写个通知", "", {}));
  // Joining the pool before the checks ensures no work on it outlives the store and the peer.
  pool.join();
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(*r, "周末见 【CQ:face,id=1】");

  const auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].head.starts_with("POST /v1/chat/completions HTTP/1.1\r\n")) << seen[0].head;
  EXPECT_EQ(headerValue(seen[0].head, "Authorization"), "Bearer sk-real");
  const auto body = json::OJson::parse(seen[0].body);
  EXPECT_EQ(body["model"], "gpt-x");
  // The second message is the writing request with the prefix "写作要求：" and a trailing newline.
  EXPECT_EQ(body["messages"][1]["content"], "写作要求：写个通知\n");
}
