/*
 * Accessors over one request's context. header gives an empty view when the context holds no
 * header fields. param searches the path parameters in order and returns the first match or an
 * empty string. queryValue splits the raw query on "&", percent-decodes key and value, and returns
 * the first exact key match.
 */
#include "panel/context.hpp"

namespace vt::panel {

std::string_view Ctx::header(http::field f) const { return headers ? std::string_view((*headers)[f]) : std::string_view{}; }
std::string_view Ctx::header(std::string_view name) const {
  return headers ? std::string_view((*headers)[name]) : std::string_view{};
}

std::string Ctx::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return {};
}

int64_t Ctx::paramInt(std::string_view name) const { return readPathInt(param(name)); }

std::optional<std::string> Ctx::queryValue(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    // A pair holding ";" is skipped whole: in "a=1;b=2&c=3" only c is seen.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;  // ";" separates nothing
    const auto eq = pair.find('=');
    auto key = percentDecode(pair.substr(0, eq), true);
    if (!key || *key != name) continue;
    // A key without "=" has an empty value: "?flag" gives "".
    auto value = percentDecode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    // An undecodable value is skipped, so a later pair of the same name can still match.
    if (!value) continue;
    return value;
  }
  return std::nullopt;
}

}  // namespace vt::panel
