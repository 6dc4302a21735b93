#pragma once
#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace vt {

// A failure whose text is shown to the user as it stands (Chinese).
struct Error {
  std::string msg;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string msg) { return std::unexpected(Error{std::move(msg)}); }

template <class... A>
std::unexpected<Error> failf(fmt::format_string<A...> f, A&&... a) {
  return std::unexpected(Error{fmt::format(f, std::forward<A>(a)...)});
}

}  // namespace vt

template <>
struct fmt::formatter<vt::Error> : fmt::formatter<std::string_view> {
  auto format(const vt::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.msg, ctx);
  }
};
