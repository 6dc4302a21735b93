#include <gtest/gtest.h>

#include "onebot/backoff.hpp"

using namespace vt::onebot;

namespace {

// Drives the policy as the connection loop does; "x" is a failed attempt,
// "c" a connection that opened and later ended. Returns the waits and which
// failures were logged.
struct Trace {
  std::vector<long> waits;
  std::vector<bool> logged;
};
Trace drive(std::string_view attempts) {
  reconnectPolicy p;
  Trace t;
  for (char a : attempts) {
    if (a == 'c') p.connectionEnded();
    else t.logged.push_back(p.logFailure());
    t.waits.push_back(static_cast<long>(p.delay().count()));
    p.waited();
  }
  return t;
}

TEST(Backoff, NapCatNotRunning) {
  auto t = drive("xxxxxxxx");
  EXPECT_EQ(t.waits, (std::vector<long>{2, 4, 8, 16, 30, 30, 30, 30}));
  EXPECT_EQ(t.logged, (std::vector<bool>{true, false, false, false, false, false, false, false}));
}

TEST(Backoff, AfterALostConnection) {
  // The first attempt after a loss already counts as the second in a row: not
  // logged, and the waits go on from 4 seconds.
  auto t = drive("xxxcxxx");
  EXPECT_EQ(t.waits, (std::vector<long>{2, 4, 8, 2, 4, 8, 16}));
  EXPECT_EQ(t.logged, (std::vector<bool>{true, false, false, false, false, false}));
}

TEST(Backoff, ConnectionsInARow) {
  auto t = drive("ccc");
  EXPECT_EQ(t.waits, (std::vector<long>{2, 2, 2}));
}

}  // namespace
