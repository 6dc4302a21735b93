#pragma once
// The AI endpoint settings, kept as the "ai" member of the global document.
#include <string>

#include "core/json.hpp"

namespace vt::ai {

struct AICfg {
  std::string baseURL;  // the address to which "/chat/completions" is appended
  // The bearer key. In memory it is always the plain key; the global document
  // is the one place that turns it into its stored form and back.
  std::string apiKey;
  std::string model;
  std::string persona;
  flexInt maxLen;
  static constexpr auto jsonFields() {
    using J = AICfg;
    using json::field;
    return std::tuple{field("baseURL", &J::baseURL), field("apiKey", &J::apiKey), field("model", &J::model),
                      field("persona", &J::persona), field("maxLen", &J::maxLen)};
  }
};

inline constexpr int64_t kDefaultMaxLen = 300;

// Trims the texts, strips "/chat/completions" and trailing slashes from the
// address, cuts model and persona, and keeps maxLen within 20..1500 (0 means 300).
void normalizeAI(AICfg& c);

// Address, key and model are all set.
bool ready(const AICfg& c);

}  // namespace vt::ai
