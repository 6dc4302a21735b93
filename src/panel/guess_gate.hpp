#pragma once
// Password and API-token checks. A handful run at a time for the whole
// process, and a failed one keeps its turn through its delay, so guessing
// from many connections at once is no faster than from one. Failures are
// logged at most once a minute; nothing about them is stored and nobody is
// locked out.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "core/error.hpp"

namespace vt::panel {

inline constexpr std::size_t kCheckTurns = 4;
inline constexpr std::chrono::milliseconds kFailDelay{800};
inline constexpr std::chrono::seconds kFailLogEvery{60};

struct GuessGate {
  explicit GuessGate(boost::asio::any_io_executor ex);
  ~GuessGate();

  // Waits for a turn, runs check and, when it fails, waits kFailDelay before
  // giving the turn back. check's answer; an error when the wait was cancelled.
  boost::asio::awaitable<Result<bool>> check(std::function<bool()> check, const boost::asio::ip::address& from);

  // Checks waiting for a turn or running (tests).
  std::size_t inFlight() const;

  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace vt::panel
