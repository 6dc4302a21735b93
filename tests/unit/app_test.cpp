// The start sequence's panel socket: the wait for a port the replaced instance still holds.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app/app.hpp"
#include "core/clock.hpp"
#include "support.hpp"

using namespace vt;
using namespace vt::test;
using namespace std::chrono_literals;

// A restarted start must retry the port that is still held, pausing opt.retries times for
// opt.retryDelay each, then bind another port; a plain start moves to another port without
// waiting.
TEST(ListenPanel, RestartedWaitsItsWholeRetryTimeThenFallsBack) {
  ManualClock clock;
  boost::asio::io_context io;
  // Port 0 lets the OS pick a free port, and this acceptor stays open so the panel finds it taken.
  boost::asio::ip::tcp::acceptor held(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const int heldPort = held.local_endpoint().port();
  const ListenOptions opt;

  struct Case {
    const char* name;
    bool restarted;
    std::vector<Duration> waits;
  } cases[] = {
      {"restarted: every retry, then another port", true, std::vector<Duration>(opt.retries, opt.retryDelay)},
      {"a plain start: another port at once", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Pauses recorded by the ManualClock are cleared, so each case compares only its own waits.
    clock.clearPauses();
    TempDir dir;
    App app;
    app.rootDir = dir.path;
    app.config.Panel.Host = "127.0.0.1";
    app.config.Panel.Port = heldPort;
    auto acc = listenPanel(app, c.restarted, opt);
    ASSERT_TRUE(acc) << acc.error().msg;
    EXPECT_NE(acc->local_endpoint().port(), heldPort);
    // The chosen port is written back into the config.
    EXPECT_EQ(app.config.Panel.Port, acc->local_endpoint().port());
    EXPECT_EQ(clock.pauses(), c.waits);
  }
}
