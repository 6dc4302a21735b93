#pragma once
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace vt {

inline constexpr int kMaxAccounts = 10;

struct AccountDef {
  std::string ID;
  std::string Name;
  std::string URL;
  std::string AccessToken;
  static constexpr auto jsonFields() {
    using J = AccountDef;
    return std::tuple{json::field("id", &J::ID), json::field("name", &J::Name), json::field("url", &J::URL),
                      json::field("accessToken", &J::AccessToken)};
  }
};

struct PanelCfg {
  std::string Host;
  int64_t Port = 0;
  std::string Password;
  std::string APIToken;
  static constexpr auto jsonFields() {
    using J = PanelCfg;
    return std::tuple{json::field("host", &J::Host), json::field("port", &J::Port),
                      json::field("password", &J::Password),
                      json::field("apiToken", &J::APIToken, json::kOmitEmpty)};
  }
};

struct Config {
  std::vector<AccountDef> Accounts;
  PanelCfg Panel;
  static constexpr auto jsonFields() {
    using J = Config;
    return std::tuple{json::field("accounts", &J::Accounts, json::kNullIfEmpty), json::field("panel", &J::Panel)};
  }
};

// The account rules; the first failure is returned.
Result<void> validateAccounts(const std::vector<AccountDef>& list);

// Reads, defaults and checks root/config.json (host and port defaults applied in
// memory). Every failure carries the full start-error text; the caller stops with it.
Result<Config> loadConfigFile(const std::filesystem::path& root);

// Saves config.json readable by the user only (it holds the password and tokens).
Result<void> saveConfig(const std::filesystem::path& root, const Config& cfg);

}  // namespace vt
