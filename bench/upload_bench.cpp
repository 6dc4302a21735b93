// A 100 MiB screen recording through the panel, end to end against the real
// program:
//   1. uploaded (POST /api/media, the largest body taken): time, and the
//      program's peak resident memory above its idle level;
//   2. downloaded again with a range (GET /api/file, Range from the second
//      MiB to the end): time, and the peak above idle again.
// The body is streamed to and from the disk, so the peak stays within a
// fixed budget whatever the file's size. Prints each figure beside its
// budget; nothing is asserted.
//
//   upload_bench [MiB, default 100]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "bench_util.hpp"
#include "core/json.hpp"
#include "support.hpp"

namespace vt::bench::upload_bench {

using namespace vt;
using namespace std::chrono;
using bench::report;
using bench::residentKiB;
namespace asio = boost::asio;

namespace {

constexpr const char* kToken = "bench-token";
constexpr double kBudgetMiB = 16;

// VmHWM of a process in KiB; -1 when it cannot be read.
long peakKiB(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Watches a process's resident memory from now on: the kernel's peak after a
// reset of it, and a sampled maximum where the reset is not allowed.
struct peakWatch {
  long pid;
  bool reset = false;
  std::atomic<long> sampled{0};
  std::atomic<bool> done{false};
  std::thread sampler;
  explicit peakWatch(long p) : pid(p) {
    std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
    clear << "5";
    clear.flush();
    reset = clear.good();
    sampler = std::thread([this] {
      while (!done) {
        sampled = std::max(sampled.load(), residentKiB(pid));
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  long stop() {
    done = true;
    sampler.join();
    return reset ? std::max(peakKiB(pid), sampled.load()) : sampled.load();
  }
};

asio::ip::tcp::socket connectTo(asio::io_context& io, int port) {
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  return s;
}

// The answer's header (up to the blank line) and its Content-Length.
std::pair<std::string, std::size_t> readHead(asio::ip::tcp::socket& s, asio::streambuf& buf) {
  asio::read_until(s, buf, "\r\n\r\n");
  std::string all(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
  const auto end = all.find("\r\n\r\n") + 4;
  std::string head = all.substr(0, end);
  buf.consume(end);
  std::size_t length = 0;
  if (auto at = head.find("Content-Length: "); at != std::string::npos) length = std::stoull(head.substr(at + 16));
  return {head, length};
}

}  // namespace

int benchMain(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  const std::size_t size = mib << 20;

  test::ProgramRun run;
  const int port = test::freePort();
  run.writeConfig(R"({"accounts":null,"panel":{"host":"127.0.0.1","port":)" + std::to_string(port) +
                  R"(,"password":"pw","apiToken":")" + kToken + R"("}})");
  run.start({}, {{"XDG_CONFIG_HOME", (run.root.path / "xdg").string()}});
  if (!run.waitForOutput("面板地址：")) {
    std::fprintf(stderr, "the program did not start:\n%s%s", run.out().c_str(), run.err().c_str());
    return 1;
  }
  const long pid = run.proc.pid;
  std::this_thread::sleep_for(1s);  // start-up work (the media cleaner) is over
  const long idle = residentKiB(pid);
  report("resident memory, idle program", idle / 1024.0, "MiB", "none yet", 1);

  asio::io_context io;
  std::string ref;
  {
    auto s = connectTo(io, port);
    const std::string head = "POST /api/media HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nAuthorization: Bearer " + kToken +
                             "\r\nContent-Type: video/webm\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 + 7);
    peakWatch watch(pid);
    const double cpu0 = cpuSeconds(pid);
    const auto t0 = steady_clock::now();
    asio::write(s, asio::buffer(head));
    for (std::size_t sent = 0; sent < size; sent += block.size())
      asio::write(s, asio::buffer(block.data(), std::min(block.size(), size - sent)));
    asio::streambuf buf;
    auto [answerHead, length] = readHead(s, buf);
    if (buf.size() < length) asio::read(s, buf, asio::transfer_exactly(length - buf.size()));
    const double secs = duration<double>(steady_clock::now() - t0).count();
    const long peak = watch.stop();
    const std::string body(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    auto answer = json::parse(body);
    if (!answerHead.starts_with("HTTP/1.1 200") || !answer || !answer->contains("id")) {
      std::fprintf(stderr, "upload refused:\n%s%s\n", answerHead.c_str(), body.c_str());
      return 1;
    }
    ref = (*answer)["id"].get<std::string>();
    report(("upload of " + std::to_string(mib) + " MiB (POST /api/media), time").c_str(), secs, "s", "none yet", 2);
    report("  throughput", static_cast<double>(mib) / secs, "MiB/s", "none yet", 0);
    report("  CPU time of the program", cpuSeconds(pid) - cpu0, "s", "none yet", 2);
    report("  peak resident memory above idle", (peak - idle) / 1024.0, "MiB", "<= 16 MiB", 1);
    if (peak - idle > kBudgetMiB * 1024) std::printf("  OVER BUDGET\n");
  }
  {
    auto s = connectTo(io, port);
    const std::string get = "GET /api/file?ref=" + ref + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nAuthorization: Bearer " + kToken + "\r\nRange: bytes=1048576-\r\n\r\n";
    peakWatch watch(pid);
    const double cpu0 = cpuSeconds(pid);
    const auto t0 = steady_clock::now();
    asio::write(s, asio::buffer(get));
    asio::streambuf buf;
    auto [answerHead, length] = readHead(s, buf);
    std::size_t got = buf.size();
    buf.consume(buf.size());
    std::string sink(1 << 20, '\0');
    boost::system::error_code ec;
    while (got < length && !ec) got += s.read_some(asio::buffer(sink), ec);
    const double secs = duration<double>(steady_clock::now() - t0).count();
    const long peak = watch.stop();
    if (!answerHead.starts_with("HTTP/1.1 206") || got != size - (1 << 20)) {
      std::fprintf(stderr, "ranged download failed (%zu of %zu bytes):\n%s\n", got, size - (1 << 20),
                   answerHead.c_str());
      return 1;
    }
    report(("ranged download of " + std::to_string(mib - 1) + " MiB (GET /api/file, 206), time").c_str(), secs, "s",
           "none yet", 2);
    report("  throughput", static_cast<double>(mib - 1) / secs, "MiB/s", "none yet", 0);
    report("  CPU time of the program", cpuSeconds(pid) - cpu0, "s", "none yet", 2);
    report("  peak resident memory above idle", (peak - idle) / 1024.0, "MiB", "<= 16 MiB", 1);
    if (peak - idle > kBudgetMiB * 1024) std::printf("  OVER BUDGET\n");
  }
  return 0;
}

}  // namespace vt::bench::upload_bench
