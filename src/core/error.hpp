#pragma once
#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace vt {

// What kind of failure an error is: code decides on the kind, never on the text.
enum class ErrKind {
  failed,        // anything without a kind of its own
  closed,        // the stream was closed by us
  endOfStream,   // the peer ended the stream
  timedOut,      // a time limit passed
  cancelled,     // the task was asked to stop
  notConnected,  // the account has no connection
  badInput,      // the request or document is not acceptable
  refused,       // the peer answered with a failure
  notFound,      // no such thing
  tooLarge,      // a size limit was crossed
  busy,          // the one slot for this work is taken (a broadcast already runs)
};

// A failure whose text is shown to the user as it stands (Chinese).
struct Error {
  std::string msg;
  ErrKind kind = ErrKind::failed;

  bool is(ErrKind k) const { return kind == k; }
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string msg) { return std::unexpected(Error{std::move(msg)}); }
inline std::unexpected<Error> fail(ErrKind kind, std::string msg) {
  return std::unexpected(Error{std::move(msg), kind});
}

// A failure worth a log line: anything but the cancellation of an orderly stop.
template <class T>
bool reportable(const Result<T>& r) {
  return !r && !r.error().is(ErrKind::cancelled);
}

template <class... A>
std::unexpected<Error> failf(fmt::format_string<A...> f, A&&... a) {
  return std::unexpected(Error{fmt::format(f, std::forward<A>(a)...)});
}
template <class... A>
std::unexpected<Error> failf(ErrKind kind, fmt::format_string<A...> f, A&&... a) {
  return std::unexpected(Error{fmt::format(f, std::forward<A>(a)...), kind});
}

}  // namespace vt

template <>
struct fmt::formatter<vt::Error> : fmt::formatter<std::string_view> {
  auto format(const vt::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.msg, ctx);
  }
};
