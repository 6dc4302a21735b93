#pragma once
// Servers for the WebSocket client's tests: a TCP server that runs a function
// per connection on a thread of its own (for canned handshakes and Beast's
// synchronous WebSocket server), and an io_context for the code under test.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

namespace vt::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The code under test runs here, on two threads so that races can show.
struct ClientIo {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;

  explicit ClientIo(int n = 2) {
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~ClientIo() {
    io.stop();
    for (auto& t : threads) t.join();
  }

  template <class T>
  std::future<T> spawn(asio::awaitable<T> aw) {
    return asio::co_spawn(io, std::move(aw), asio::use_future);
  }
  // Runs a coroutine to its end; a hang fails the test instead of stalling it.
  template <class T>
  T run(asio::awaitable<T> aw, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto fut = spawn(std::move(aw));
    if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("coroutine did not finish");
    return fut.get();
  }
};

// Accepts connections on 127.0.0.1 and runs handler for each on a thread of
// its own. On destruction open connections are shut down and threads joined.
class TcpPeer {
 public:
  using Handler = std::function<void(tcp::socket&)>;
  explicit TcpPeer(Handler handler);
  ~TcpPeer();
  TcpPeer(const TcpPeer&) = delete;
  TcpPeer& operator=(const TcpPeer&) = delete;

  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  Handler handler_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
  std::vector<std::thread> workers_;
  std::thread acceptThread_;
};

// Reads an HTTP request or response header up to the blank line; "" on failure.
// Bytes after the header are returned in rest.
std::string readHead(tcp::socket& s, std::string* rest = nullptr);
// A header's value from a head text (name matched without regard to case).
std::string headerValue(const std::string& head, const std::string& name);
// A complete 101 answer for the request head, with the right accept value.
std::string switchingProtocols(const std::string& requestHead);
void writeAll(tcp::socket& s, const std::string& bytes);

// Creates a test CA and a server certificate for "localhost" (no IP name) in dir
// with the openssl command; false when that fails.
struct TestCerts {
  std::string caFile, certFile, keyFile;
};
bool makeTestCerts(const std::string& dir, TestCerts& out);

// Sets or replaces an environment variable of this process.
void setEnv(const char* name, const std::string& value);

}  // namespace vt::test
