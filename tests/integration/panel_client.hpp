#pragma once
// The real program with its panel, and a raw socket client for what the
// ordinary HTTP helper cannot show (exact bytes, pipelining, abuse).
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "core/json.hpp"
#include "support.hpp"

namespace vt::test {

namespace asio = boost::asio;

// A blocking client with time limits, driven by its own io_context.
struct RawClient {
  asio::io_context io;
  asio::ip::tcp::socket sock{io};
  std::string data;  // everything received so far
  bool eof = false;

  // A small receive buffer makes a client that stops reading stall sooner.
  bool connect(int port, int receiveBuffer = 0) {
    boost::system::error_code ec;
    sock.open(asio::ip::tcp::v4(), ec);
    if (receiveBuffer > 0) sock.set_option(asio::socket_base::receive_buffer_size(receiveBuffer), ec);
    sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    return !ec;
  }
  bool send(std::string_view bytes, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    bool done = false, ok = false;
    asio::async_write(sock, asio::buffer(bytes), [&](boost::system::error_code ec, std::size_t) {
      done = true;
      ok = !ec;
    });
    io.restart();
    io.run_for(limit);
    if (!done) {
      sock.cancel();
      io.restart();
      io.run();
    }
    return ok;
  }
  // Reads until cond holds for the data, the peer closes, or the limit passes.
  bool readUntil(const std::function<bool(const std::string&)>& cond,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (!cond(data) && !eof) {
      const auto left = end - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return false;
      bool done = false;
      sock.async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, std::size_t n) {
        done = true;
        data.append(buf, n);
        if (ec && ec != asio::error::operation_aborted) eof = true;  // not our own cancel at the limit
      });
      io.restart();
      io.run_for(std::chrono::duration_cast<std::chrono::milliseconds>(left));
      if (!done) {
        sock.cancel();
        io.restart();
        io.run();
      }
    }
    return cond(data);
  }
  bool readContains(std::string_view s, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return readUntil([&](const std::string& d) { return d.find(s) != std::string::npos; }, limit);
  }
  // True when the peer closed the connection within the limit.
  bool closedWithin(std::chrono::milliseconds limit) {
    readUntil([](const std::string&) { return false; }, limit);
    return eof;
  }
};

// How often what stands in d, without overlaps.
inline std::size_t countOf(const std::string& d, std::string_view what) {
  std::size_t n = 0;
  for (auto at = d.find(what); at != std::string::npos; at = d.find(what, at + what.size())) ++n;
  return n;
}

// One complete answer at the start of raw bytes: header and Content-Length body.
inline std::size_t answerLength(const std::string& d, std::size_t from = 0) {
  const auto end = d.find("\r\n\r\n", from);
  if (end == std::string::npos) return 0;
  const auto cl = d.find("Content-Length: ", from);
  std::size_t len = 0;
  if (cl != std::string::npos && cl < end) len = std::stoul(d.substr(cl + 16));
  if (d.size() < end + 4 + len) return 0;
  return end + 4 + len - from;
}

struct PanelProgram {
  ProgramRun run;
  int port = 0;
  std::string password = "pw";
  std::string token = "tok";

  // accounts: the JSON list for config.json.
  explicit PanelProgram(const std::string& accounts = "null", std::vector<std::string> args = {}) {
    port = freePort();
    run.writeConfig(R"({"accounts":)" + accounts + R"(,"panel":{"host":"127.0.0.1","port":)" +
                    std::to_string(port) + R"(,"password":")" + password + R"(","apiToken":")" + token + R"("}})");
    // The AI key's sealing key goes into the run's own folder, not the user's.
    run.start(std::move(args), {{"TZ", "Asia/Shanghai"}, {"XDG_CONFIG_HOME", (run.root.path / "xdg").string()}});
    if (!run.waitForOutput("面板地址："))
      throw std::runtime_error("program did not start: " + run.out() + run.err());
  }

  HttpResponse req(const std::string& method, const std::string& target, const std::string& body = {},
                   const std::map<std::string, std::string>& headers = {}) {
    return httpRequest("127.0.0.1", port, method, target, body, headers);
  }
  // With the API token and a JSON content type.
  HttpResponse api(const std::string& method, const std::string& target, const std::string& body = {}) {
    std::map<std::string, std::string> h{{"Authorization", "Bearer " + token}};
    if (!body.empty()) h["Content-Type"] = "application/json";
    return req(method, target, body, h);
  }
  // "sid=..." of a fresh password login.
  std::string login() {
    auto r = req("POST", "/api/login", R"({"password":")" + password + "\"}", {{"Content-Type", "application/json"}});
    const auto& c = r.headers["set-cookie"];
    return c.substr(0, c.find(';'));
  }
};

// An answer's body as JSON (a failed test when it is not).
inline json::OJson parsed(const HttpResponse& r) {
  auto j = json::parse(r.body);
  EXPECT_TRUE(j) << r.body;
  return j ? *j : json::OJson();
}

// The body of an {"error": message} answer.
inline std::string errorBody(std::string_view message) {
  return "{\"error\":" + json::OJson(message).dump() + "}\n";
}

// An object's keys in their order.
inline std::vector<std::string> keysOf(const json::OJson& o) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : o.items()) keys.push_back(k);
  return keys;
}

}  // namespace vt::test
