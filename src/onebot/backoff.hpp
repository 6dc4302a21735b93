#pragma once
// The reconnect policy of an account's connection loop as plain state:
// waits of 2, 4, 8, 16 and then 30 seconds; only the first failure in a row
// is logged, and the first attempt after a lost connection already counts as
// the second in a row.
#include <algorithm>
#include <chrono>

namespace vt::onebot {

struct reconnectPolicy {
  int failures = 0;  // failed attempts since the last connection

  // A failed attempt is logged only when it is the first in a row.
  bool logFailure() const { return failures == 0; }
  // The wait before the next attempt.
  std::chrono::seconds delay() const {
    const int shift = std::min(failures, 4);
    return std::min(std::chrono::seconds(2 << shift), std::chrono::seconds(30));
  }
  // Called after each wait.
  void waited() { ++failures; }
  // Called when a connection that was open has ended.
  void connectionEnded() { failures = 0; }
};

}  // namespace vt::onebot
