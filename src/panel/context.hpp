#pragma once
// One request as a route sees it: what was asked, the answer being built and,
// for the routes that need them, the connection's body and streaming.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/status.hpp>

#include "panel/router.hpp"

namespace vt::onebot {
struct Account;
}

namespace vt::panel {

namespace http = boost::beast::http;

struct Panel;
struct Conn;
struct Program;

struct Reply {
  unsigned status = 200;
  http::fields headers;
  std::string body;
  bool close = false;  // the connection ends after this answer
};

struct Ctx {
  Panel& panel;
  Program& program;
  Conn* conn = nullptr;  // none when a handler runs without a socket

  // The request.
  std::string method;           // as sent ("GET", "POST", ...)
  std::string path;             // clean, still escaped
  std::string query;            // raw text after "?"
  const http::fields* headers;  // the request's header fields
  std::optional<uint64_t> contentLength;
  unsigned version = 11;  // 10 or 11
  boost::asio::ip::address remote;
  Params params;  // {name} segments, unescaped
  std::shared_ptr<onebot::Account> account;  // set by withAccount

  // The answer; written by the server after the handler returns unless the
  // handler took the connection over (an event stream).
  Reply res;
  bool streamed = false;
  // A streamed answer that went out whole with its length: the connection
  // may carry the next request.
  bool streamKeepAlive = false;

  bool isHead() const { return method == "HEAD"; }
  std::string_view header(http::field f) const;
  std::string_view header(std::string_view name) const;
  std::string param(std::string_view name) const;
  // {gid} and {qq}: 0 when not a number, the nearest limit when out of range.
  int64_t paramInt(std::string_view name) const;
  // First value of a query parameter, decoded; nullopt when absent.
  std::optional<std::string> queryValue(std::string_view name) const;
};

}  // namespace vt::panel
