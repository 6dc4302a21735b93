#pragma once
// One JSON message from NapCat: a response to a call (it carries "echo") or
// an event (it carries "post_type"). Absent fields stay empty or 0.
#include <cstdint>
#include <optional>
#include <string>

#include "core/ids.hpp"
#include "core/json.hpp"

namespace vt::onebot {

struct FrameSender {
  std::string role;  // "owner", "admin" or "member"
  std::string nickname;
  std::string card;
  static constexpr auto jsonFields() {
    using J = FrameSender;
    return std::tuple{json::field("role", &J::role), json::field("nickname", &J::nickname),
                      json::field("card", &J::card)};
  }
};

struct Frame {
  json::OJson echo;               // response: the call's echo
  std::string status;             // response: "ok" on success
  std::optional<int64_t> retcode;  // response: absence is told apart from 0
  json::OJson data;               // response: the result, undecoded
  std::string msg;
  std::string wording;
  std::string post_type;
  std::string message_type;
  std::string notice_type;
  std::string sub_type;
  ID self_id;
  ID group_id;
  ID user_id;
  json::OJson message_id;  // a number or a string, passed on unchanged
  std::string raw_message;
  std::string request_type;
  std::string flag;
  std::string comment;
  FrameSender sender;

  static constexpr auto jsonFields() {
    using J = Frame;
    using json::field;
    return std::tuple{field("echo", &J::echo),
                      field("status", &J::status),
                      field("retcode", &J::retcode),
                      field("data", &J::data),
                      field("msg", &J::msg),
                      field("wording", &J::wording),
                      field("post_type", &J::post_type),
                      field("message_type", &J::message_type),
                      field("notice_type", &J::notice_type),
                      field("sub_type", &J::sub_type),
                      field("self_id", &J::self_id),
                      field("group_id", &J::group_id),
                      field("user_id", &J::user_id),
                      field("message_id", &J::message_id),
                      field("raw_message", &J::raw_message),
                      field("request_type", &J::request_type),
                      field("flag", &J::flag),
                      field("comment", &J::comment),
                      field("sender", &J::sender)};
  }
};

// A message from the connection as a Frame; an error when it is not JSON of that shape.
Result<Frame> decodeFrame(std::string_view text);

}  // namespace vt::onebot
