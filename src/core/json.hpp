#pragma once
// The one JSON codec of the program. Records describe their fields once
// (static jsonFields()); every document, request body and frame is read and
// written through the templates here.
//
// Reading: keys match without regard to letter case (an exact match wins),
// unknown keys are ignored, null leaves a scalar or record as it is and empties
// a list or map, a value of the wrong type fails the whole decode. Decoding over
// an existing value keeps what the JSON does not name; lists and maps named are
// replaced. Writing: records in declared field order.
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/ids.hpp"

namespace vt::json {

using Json = nlohmann::json;           // ad-hoc objects: keys sorted
using OJson = nlohmann::ordered_json;  // records and parsed documents: document order

enum FieldFlags : unsigned {
  kNone = 0,
  kOmitEmpty = 1,    // left out of the output when empty / zero
  kNullIfEmpty = 2,  // an empty list is written as null
};

template <class C, class M>
struct Field {
  std::string_view key;
  M C::*ptr;
  unsigned flags;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*ptr, unsigned flags = kNone) {
  return {key, ptr, flags};
}

template <class T>
concept Record = requires { T::jsonFields(); };

// Parses text. Broken UTF-8 inside strings is replaced by U+FFFD first, so
// hostile bytes never reach a decoder.
Result<OJson> parse(std::string_view text);

// Compact JSON for the panel API: <, >, & and U+2028/U+2029 escaped, line feed at the end.
std::string dumpAPI(const OJson& j);
std::string dumpAPI(const Json& j);
// Two-space indented JSON for files, no line feed at the end.
std::string dumpFile(const OJson& j);
// Compact JSON of j appended to out (broken UTF-8 replaced), with no text of its own in between.
void appendCompact(std::string& out, const OJson& j);
// s as a JSON string, quotes included, appended to out (broken UTF-8 replaced).
void appendQuoted(std::string& out, std::string_view s);

std::string typeName(const OJson& j);

namespace detail {
struct Path {
  std::vector<std::string> parts;
  std::string str() const;
};
Error typeError(const Path& p, std::string_view want, const OJson& got);
Error valueError(const Path& p, std::string_view what);
Result<int64_t> parseIDText(std::string_view raw);
Result<int64_t> parseFlexText(std::string_view raw);
Result<int64_t> readID(const OJson& j, const Path& p);
Result<int64_t> readFlex(const OJson& j, const Path& p);
// Index of the field matching key: exact first, then without regard to case; -1 if none.
int matchKey(std::string_view key, const std::string_view* keys, std::size_t n);
}  // namespace detail

template <class T, class Enable = void>
struct Codec;

// Decodes j over out (fields that j does not name keep their values).
template <class T>
Result<void> decodeOver(const OJson& j, T& out, detail::Path& path) {
  return Codec<T>::decode(j, out, path);
}
template <class T>
Result<void> decodeOver(const OJson& j, T& out) {
  detail::Path path;
  return Codec<T>::decode(j, out, path);
}
// Decodes j into a fresh, empty T.
template <class T>
Result<T> decodeFresh(const OJson& j) {
  T v{};
  if (auto r = decodeOver(j, v); !r) return std::unexpected(r.error());
  return v;
}
template <class T>
OJson encode(const T& v) {
  return Codec<T>::encode(v);
}
template <class T>
bool isEmptyValue(const T& v) {
  return Codec<T>::empty(v);
}

// ---- scalars ----

template <>
struct Codec<bool> {
  static Result<void> decode(const OJson& j, bool& out, detail::Path& p) {
    if (j.is_null()) return {};
    if (!j.is_boolean()) return std::unexpected(detail::typeError(p, "布尔值", j));
    out = j.get<bool>();
    return {};
  }
  static OJson encode(bool v) { return v; }
  static bool empty(bool v) { return !v; }
};

template <>
struct Codec<std::string> {
  static Result<void> decode(const OJson& j, std::string& out, detail::Path& p) {
    if (j.is_null()) return {};
    if (!j.is_string()) return std::unexpected(detail::typeError(p, "字符串", j));
    out = j.get_ref<const std::string&>();
    return {};
  }
  static OJson encode(const std::string& v) { return v; }
  static bool empty(const std::string& v) { return v.empty(); }
};

// Plain integers: a JSON integer in range, nothing else.
template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Result<void> decode(const OJson& j, T& out, detail::Path& p) {
    if (j.is_null()) return {};
    if (j.is_number_unsigned()) {
      const auto u = j.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return std::unexpected(detail::valueError(p, "数值超出范围"));
      out = static_cast<T>(u);
      return {};
    }
    if (j.is_number_integer()) {
      const auto v = j.get<int64_t>();
      if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
        return std::unexpected(detail::valueError(p, "数值超出范围"));
      out = static_cast<T>(v);
      return {};
    }
    return std::unexpected(detail::typeError(p, "整数", j));
  }
  static OJson encode(T v) { return v; }
  static bool empty(T v) { return v == 0; }
};

template <>
struct Codec<double> {
  static Result<void> decode(const OJson& j, double& out, detail::Path& p) {
    if (j.is_null()) return {};
    if (!j.is_number()) return std::unexpected(detail::typeError(p, "数字", j));
    out = j.get<double>();
    return {};
  }
  static OJson encode(double v) { return v; }
  static bool empty(double v) { return v == 0; }
};

template <>
struct Codec<ID> {
  static Result<void> decode(const OJson& j, ID& out, detail::Path& p) {
    auto r = detail::readID(j, p);
    if (!r) return std::unexpected(r.error());
    out = ID{*r};
    return {};
  }
  static OJson encode(ID v) { return v.value; }
  static bool empty(ID v) { return v.value == 0; }
};

template <>
struct Codec<flexInt> {
  static Result<void> decode(const OJson& j, flexInt& out, detail::Path& p) {
    auto r = detail::readFlex(j, p);
    if (!r) return std::unexpected(r.error());
    out = flexInt{*r};
    return {};
  }
  static OJson encode(flexInt v) { return v.value; }
  static bool empty(flexInt v) { return v.value == 0; }
};

// Raw values pass through untouched.
template <>
struct Codec<OJson> {
  static Result<void> decode(const OJson& j, OJson& out, detail::Path&) {
    out = j;
    return {};
  }
  static OJson encode(const OJson& v) { return v; }
  static bool empty(const OJson& v) { return v.is_null(); }
};

// ---- containers ----

template <class T>
struct Codec<std::vector<T>> {
  static Result<void> decode(const OJson& j, std::vector<T>& out, detail::Path& p) {
    if (j.is_null()) {
      out.clear();
      return {};
    }
    if (!j.is_array()) return std::unexpected(detail::typeError(p, "列表", j));
    std::vector<T> fresh;
    fresh.reserve(j.size());
    std::size_t i = 0;
    for (const auto& e : j) {
      p.parts.push_back("[" + std::to_string(i++) + "]");
      T v{};
      auto r = Codec<T>::decode(e, v, p);
      p.parts.pop_back();
      if (!r) return r;
      fresh.push_back(std::move(v));
    }
    out = std::move(fresh);
    return {};
  }
  static OJson encode(const std::vector<T>& v) {
    OJson a = OJson::array();
    for (const auto& e : v) a.push_back(Codec<T>::encode(e));
    return a;
  }
  static bool empty(const std::vector<T>& v) { return v.empty(); }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static Result<void> decode(const OJson& j, std::map<std::string, T>& out, detail::Path& p) {
    if (j.is_null()) {
      out.clear();
      return {};
    }
    if (!j.is_object()) return std::unexpected(detail::typeError(p, "对象", j));
    std::map<std::string, T> fresh;
    for (const auto& [k, e] : j.items()) {
      p.parts.push_back(k);
      T v{};
      auto r = Codec<T>::decode(e, v, p);
      p.parts.pop_back();
      if (!r) return r;
      fresh[k] = std::move(v);
    }
    out = std::move(fresh);
    return {};
  }
  static OJson encode(const std::map<std::string, T>& v) {
    OJson o = OJson::object();
    for (const auto& [k, e] : v) o[k] = Codec<T>::encode(e);
    return o;
  }
  static bool empty(const std::map<std::string, T>& v) { return v.empty(); }
};

template <class T>
struct Codec<std::optional<T>> {
  static Result<void> decode(const OJson& j, std::optional<T>& out, detail::Path& p) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return Codec<T>::decode(j, *out, p);
  }
  static OJson encode(const std::optional<T>& v) { return v ? Codec<T>::encode(*v) : OJson(nullptr); }
  static bool empty(const std::optional<T>& v) { return !v.has_value(); }
};

// ---- records ----

template <Record T>
struct Codec<T> {
  static constexpr auto fields() { return T::jsonFields(); }
  static constexpr std::size_t N = std::tuple_size_v<decltype(T::jsonFields())>;

  static Result<void> decode(const OJson& j, T& out, detail::Path& p) {
    if (j.is_null()) return {};
    if (!j.is_object()) return std::unexpected(detail::typeError(p, "对象", j));
    static const auto keys = std::apply(
        [](const auto&... f) { return std::array<std::string_view, N>{f.key...}; }, fields());
    for (const auto& [k, v] : j.items()) {
      const int idx = detail::matchKey(k, keys.data(), N);
      if (idx < 0) continue;
      Result<void> r;
      std::size_t i = 0;
      p.parts.emplace_back(keys[idx]);
      std::apply(
          [&](const auto&... f) {
            ((i++ == static_cast<std::size_t>(idx) ? (void)(r = decodeOver(v, out.*(f.ptr), p)) : (void)0), ...);
          },
          fields());
      p.parts.pop_back();
      if (!r) return r;
    }
    return {};
  }

  static OJson encode(const T& v) {
    OJson o = OJson::object();
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& m = v.*(f.ptr);
                if ((f.flags & kOmitEmpty) && isEmptyValue(m)) return;
                if ((f.flags & kNullIfEmpty) && isEmptyValue(m)) {
                  o[std::string(f.key)] = nullptr;
                  return;
                }
                o[std::string(f.key)] = json::encode(m);
              }(),
              ...);
        },
        fields());
    return o;
  }
  static bool empty(const T&) { return false; }
};

// Replaces the field named key (matched as in decoding) with raw decoded into a
// fresh, empty value. nullopt when the record has no such field.
template <Record T>
std::optional<Result<void>> replaceField(T& rec, std::string_view key, const OJson& raw) {
  constexpr std::size_t N = Codec<T>::N;
  static const auto keys =
      std::apply([](const auto&... f) { return std::array<std::string_view, N>{f.key...}; }, T::jsonFields());
  const int idx = detail::matchKey(key, keys.data(), N);
  if (idx < 0) return std::nullopt;
  Result<void> r;
  std::size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (i++ != static_cast<std::size_t>(idx)) return;
              using M = std::remove_cvref_t<decltype(rec.*(f.ptr))>;
              auto v = decodeFresh<M>(raw);
              if (!v) r = std::unexpected(v.error());
              else rec.*(f.ptr) = std::move(*v);
            }(),
            ...);
      },
      T::jsonFields());
  return r;
}

// Each field's key with its JSON, in declared order.
template <Record T>
std::vector<std::pair<std::string, OJson>> fieldValues(const T& rec) {
  std::vector<std::pair<std::string, OJson>> out;
  std::apply([&](const auto&... f) { (out.emplace_back(std::string(f.key), json::encode(rec.*(f.ptr))), ...); },
             T::jsonFields());
  return out;
}

// Decodes a document's text over out.
template <class T>
Result<void> decodeText(std::string_view text, T& out) {
  auto j = parse(text);
  if (!j) return std::unexpected(j.error());
  return decodeOver(*j, out);
}

}  // namespace vt::json
