#pragma once
// One part of a broadcast message, sent to every target group in order.
#include <string>
#include <vector>

namespace vt::messaging {

struct bcPart {
  std::string Msg;   // OneBot string form, CQ codes allowed; sent when File is empty
  std::string File;  // group-file source: an absolute path or "base64://…"; empty for a message
  std::string Name;  // the file's name in the group's file list
};

using bcParts = std::vector<bcPart>;

}  // namespace vt::messaging
