#pragma once
// An environment variable of this test process set (or, with nullopt, unset) for one scope.
#include <cstdlib>
#include <optional>
#include <string>

namespace vt::test {

struct ScopedEnv {
  std::string name;
  std::optional<std::string> saved;
  ScopedEnv(std::string n, std::optional<std::string> value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) saved = v;
    set(value);
  }
  ~ScopedEnv() { set(saved); }
  void set(const std::optional<std::string>& value) const {
#ifdef _WIN32
    // The C runtime's call, which changes the process's own environment too; an empty value removes.
    ::_putenv_s(name.c_str(), value ? value->c_str() : "");
#else
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
#endif
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
};

}  // namespace vt::test
