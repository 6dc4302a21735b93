#include "ai/chat_http.hpp"

#include <cstdlib>

#include <memory>
#include <mutex>

#include <curl/curl.h>

namespace vt::ai {

namespace {

struct sink {
  std::string body;
  bool full = false;  // the limit was reached and the rest left unread
};

std::size_t onData(char* data, std::size_t size, std::size_t n, void* user) {
  auto& s = *static_cast<sink*>(user);
  const std::size_t len = size * n;
  const std::size_t room = kMaxAnswerBytes - s.body.size();
  if (len <= room) {
    s.body.append(data, len);
    return len;
  }
  s.body.append(data, room);
  s.full = true;
  return 0;  // ends the transfer; what was read is the answer
}

// A short reason in the user's language, with curl's own detail when it has one.
Error transportError(CURLcode code, const char* detail) {
  std::string what;
  ErrKind kind = ErrKind::failed;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      what = "超时没有完成";
      kind = ErrKind::timedOut;
      break;
    case CURLE_URL_MALFORMAT:
      what = "接口地址格式不对";
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      what = "找不到服务器地址";
      break;
    case CURLE_COULDNT_CONNECT:
      what = "无法连接到服务器";
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
      what = "TLS 连接或证书校验失败";
      break;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      what = "连接中断";
      break;
    default:
      what = curl_easy_strerror(code);
  }
  if (detail && *detail) what += fmt::format("（{}）", detail);
  return Error{std::move(what), kind};
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Result<chatReply> postChat(const chatRequest& req) {
  globalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  if (!h) return fail("无法创建 HTTP 客户端");
  curl_slist* list = nullptr;
  list = curl_slist_append(list, "Content-Type: application/json");
  list = curl_slist_append(list, ("Authorization: Bearer " + req.apiKey).c_str());
  // curl would otherwise ask for a 100-continue round trip before a large body.
  list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, &curl_slist_free_all);

  sink out;
  char detail[CURL_ERROR_SIZE] = {};
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.limit.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // many threads: no alarm signal for name lookups
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // every coding curl can decode
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  // The same override of the system's roots that every other TLS client here honours.
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) curl_easy_setopt(c, CURLOPT_CAINFO, f);
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) curl_easy_setopt(c, CURLOPT_CAPATH, d);
  // Where the TLS library has no store of its own (Windows), the system's roots.
  curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));

  const CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && out.full)) return std::unexpected(transportError(code, detail));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return chatReply{static_cast<int>(status), std::move(out.body)};
}

}  // namespace vt::ai
