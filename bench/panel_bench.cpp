// Panel server figures against the real program:
//   1. requests/s and latency percentiles of GET /api/accounts with a session
//      cookie over 64 connections (wrk);
//   2. resident memory with 1,000 idle keep-alive connections;
//   3. resident memory with 200 open event streams;
//   4. time for one status event to reach all 200 streams.
// Prints each figure beside its budget; nothing is asserted.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "bench_util.hpp"
#include "sim.hpp"
#include "support.hpp"

namespace vt::bench::panel_bench {

using namespace vt;
using namespace std::chrono;
namespace asio = boost::asio;
using bench::residentKiB;

namespace {

// The panel's figures are small (ms, MiB, KiB per connection): two decimals.
void report(const char* what, double value, const char* unit, const char* budget) {
  // Every panel figure goes through here, so all of them print with two decimals.
  bench::report(what, value, unit, budget, 2);
}

// Opens n connections; each sends its request and reads until marker (or only connects when request is empty).
struct Crowd {
  // One event loop for all sockets. It only runs inside readAll, so connecting and writing are
  // synchronous and replies are read only while readAll runs it.
  asio::io_context io;
  // One socket per connection in opening order; index i here matches index i of got.
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> socks;
  // Everything read so far on socket i, kept across readAll calls. The caller clears it when older
  // data must not satisfy a new marker.
  std::vector<std::string> got;

  // Connects one by one and returns false at the first failed connect, leaving the sockets opened
  // before it in socks. All requests are written before any reply is read.
  bool open(int port, int n, const std::string& request, const std::string& marker) {
    for (int i = 0; i < n; ++i) {
      auto s = std::make_unique<asio::ip::tcp::socket>(io);
      boost::system::error_code ec;
      s->connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
      if (ec) return false;
      socks.push_back(std::move(s));
    }
    // One empty text per opened socket, so indices line up with socks.
    got.assign(socks.size(), {});
    for (auto& s : socks) asio::write(*s, asio::buffer(request));
    // One 30 s limit covers the replies of all n sockets together.
    return readAll(marker, 30s);
  }
  // Reads on every socket until each one's data holds marker.
  bool readAll(const std::string& marker, steady_clock::duration limit) {
    // One 4 KiB buffer per socket, kept for the whole run because pending reads write into them.
    std::vector<std::array<char, 4096>> bufs(socks.size());
    // Counts sockets still waiting. When it reaches zero no read is outstanding, so run_for
    // returns before the limit.
    int pending = 0;
    // A std::function so the handler can start the next read by calling it again. The captured
    // references stay valid because readAll runs the loop until every handler is done.
    std::function<void(std::size_t)> readOne = [&](std::size_t i) {
      socks[i]->async_read_some(asio::buffer(bufs[i]), [&, i](boost::system::error_code ec, std::size_t n) {
        got[i].append(bufs[i].data(), n);
        // A read error also ends the chain, so pending falls to zero once each socket has either
        // its marker or an error.
        if (got[i].find(marker) != std::string::npos || ec) {
          --pending;
          return;
        }
        readOne(i);
      });
    };
    for (std::size_t i = 0; i < socks.size(); ++i) {
      // A socket whose data already holds the marker from an earlier read gets no new read.
      if (got[i].find(marker) != std::string::npos) continue;
      ++pending;
      readOne(i);
    }
    // Required because an earlier run or run_for left the loop stopped; without it run_for would
    // return at once.
    io.restart();
    io.run_for(duration_cast<milliseconds>(limit));
    const bool all = pending == 0;
    // On timeout, outstanding reads are cancelled and the loop runs until their handlers finish,
    // so none runs later against bufs or readOne after this frame is gone.
    if (!all) {
      for (auto& s : socks) s->cancel();
      io.restart();
      io.run();
    }
    return all;
  }
};

// The real program with one account on the simulator, logged in.
struct Program {
  // One simulated account, 10001, which the program will connect to.
  test::Sim sim{{.accounts = {{10001, "压测"}}}};
  test::ProgramRun run;
  // The port is picked before the config is written, because the config names it.
  int port = test::freePort();
  std::string cookie;
  long pid = 0;

  // Points the account at the simulator's first URL and the panel at the picked port with password
  // pw. Start counts as done once the panel address line is printed and the simulator sees one
  // connection.
  bool start() {
    run.writeConfig(R"({"accounts":[{"id":"a1","name":"压测","url":")" + sim.url(0) +
                    R"("}],"panel":{"host":"127.0.0.1","port":)" + std::to_string(port) +
                    R"(,"password":"pw"}})");
    run.start();
    if (!run.waitForOutput("面板地址：") || !sim.waitConnections(1)) {
      std::fprintf(stderr, "program did not start: %s\n", run.err().c_str());
      return false;
    }
    // The cookie is the name=value part of Set-Cookie up to the first ';', e.g. "sid=abc; Path=/"
    // gives "sid=abc".
    auto login = test::httpRequest("127.0.0.1", port, "POST", "/api/login", R"({"password":"pw"})",
                                   {{"Content-Type", "application/json"}});
    const std::string setCookie = login.headers["set-cookie"];
    cookie = setCookie.substr(0, setCookie.find(';'));
    pid = run.proc.pid;
    return true;
  }
};

}  // namespace

int benchMain(int, char**) {
  // Held by pointer so the first program can be destroyed before the second one starts.
  auto first = std::make_unique<Program>();
  if (!first->start()) return 1;
  auto& run = first->run;
  const int port = first->port;
  const std::string cookie = first->cookie;
  const long pid = first->pid;
  // Taken after login and before any benchmark connection; step 2 measures against it.
  const long baseline = residentKiB(pid);
  report("resident memory, idle program", baseline / 1024.0, "MiB", "none yet");

  // 1. wrk over 64 connections.
  {
    const auto out = run.root.path / "wrk.txt";
    // 2 threads, 64 connections, 5 seconds, latency distribution on. Output goes to wrk.txt for
    // the regex parsing below.
    auto wrk = platform::startProcess({"/usr/bin/wrk",
                                       {"-t2", "-c64", "-d5s", "--latency", "-H", "Cookie: " + cookie,
                                        "http://127.0.0.1:" + std::to_string(port) + "/api/accounts"},
                                       run.root.path,
                                       {},
                                       out,
                                       run.root.path / "wrk.err"});
    if (!wrk || !wrk->wait(30s)) {
      std::fprintf(stderr, "wrk did not run\n");
    } else {
      const std::string text = test::readText(out);
      std::smatch m;
      if (std::regex_search(text, m, std::regex(R"(Requests/sec:\s+([\d.]+))")))
        report("GET /api/accounts, 64 connections (wrk)", std::stod(m[1]), "req/s", "none yet");
      for (const char* pct : {"50%", "99%"}) {
        // wrk prints each percentile with its own unit; the value is brought to ms, e.g.
        // "850.00us" gives 0.85 and "1.20s" gives 1200.
        if (std::regex_search(text, m, std::regex(std::string(pct) + R"(\s+([\d.]+)(us|ms|s))"))) {
          double v = std::stod(m[1]);
          if (m[2] == "us") v /= 1000;
          if (m[2] == "s") v *= 1000;
          // The label keeps the first two characters of the percentile, "99%" giving "latency
          // p99".
          report((std::string("  latency p") + std::string(pct).substr(0, 2)).c_str(), v, "ms", "none yet");
        }
      }
      if (text.find("Non-2xx") != std::string::npos) std::printf("  wrk saw non-2xx answers:\n%s\n", text.c_str());
    }
  }

  // 2. 1,000 idle keep-alive connections (each answered once, then idle within the header limit).
  {
    Crowd crowd;
    const auto t0 = steady_clock::now();
    // A connection counts as answered once "broadcastTask" appears in what it read.
    const bool ok = crowd.open(port, 1000, "GET /api/accounts HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie + "\r\n\r\n",
                               "\"broadcastTask\"");
    // Covers connecting all 1,000 sockets, writing every request and reading every answer.
    const double took = duration<double, std::milli>(steady_clock::now() - t0).count();
    if (!ok) std::printf("  not every idle connection was answered\n");
    report("time to open and serve 1,000 connections", took, "ms", "none yet");
    const long rss = residentKiB(pid);
    report("resident memory with 1,000 idle keep-alive connections", rss / 1024.0, "MiB", "none yet");
    // KiB above the idle baseline divided by 1,000, e.g. 40,960 KiB more gives 40.96 KiB per
    // connection.
    report("  per connection", (rss - baseline) / 1000.0, "KiB", "none yet");
  }

  // 3. 200 event streams, 4. one publish reaching all of them. A fresh
  // program: memory freed by the idle connections would hide the streams' own.
  first->run.proc.stop();
  // The first program's simulator and run are released here, before the second program is built.
  first.reset();
  Program second;
  if (!second.start()) return 1;
  {
    const int port = second.port;
    const std::string& cookie = second.cookie;
    const long pid = second.pid;
    Crowd streams;
    // This program's own level after start, so the per-stream figure counts only the streams.
    const long before = residentKiB(pid);
    // A stream counts as open once its first status event has arrived.
    const bool ok = streams.open(
        port, 200, "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie + "\r\n\r\n", "event: status\n");
    if (!ok) std::printf("  not every stream opened\n");
    const long rss = residentKiB(pid);
    report("resident memory with 200 open event streams", rss / 1024.0, "MiB", "none yet");
    report("  per stream", (rss - before) / 200.0, "KiB", "none yet");

    std::vector<double> fanout, saves;
    // Round r saves r managed groups, e.g. round 3 sends [100001,100002,100003]. The marker
    // "managedCount":3, therefore matches only that round's status event.
    for (int round = 1; round <= 20; ++round) {
      // Cleared so an earlier round's event cannot satisfy this round's marker.
      for (auto& g : streams.got) g.clear();
      const std::string marker = "\"managedCount\":" + std::to_string(round) + ",";
      std::string groups;
      for (int i = 1; i <= round; ++i) groups += (i > 1 ? "," : "") + std::to_string(100000 + i);
      // Started before the PUT, so each fan-out time includes the save.
      const auto t0 = steady_clock::now();
      auto put = test::httpRequest("127.0.0.1", port, "PUT", "/api/a/a1/settings",
                                   R"({"managedGroups":[)" + groups + "]}",
                                   {{"Cookie", cookie}, {"Content-Type", "application/json"}});
      // Recorded even when the round fails; fanout only gets the rounds where every stream saw the
      // event.
      saves.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
      if (put.status != 200 || !streams.readAll(marker, 10s)) {
        std::printf("  round %d: not every stream received the event\n", round);
        continue;
      }
      fanout.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    }
    // Sorted so index size/2 is the median (index 10 of 20) and back() is the worst.
    std::sort(fanout.begin(), fanout.end());
    std::sort(saves.begin(), saves.end());
    if (!fanout.empty()) {
      report("settings save answered (median of 20, includes the file save)", saves[saves.size() / 2], "ms",
             "none yet");
      report("one publish reaches 200 streams, from the save (median)", fanout[fanout.size() / 2], "ms", "none yet");
      report("  worst of 20", fanout.back(), "ms", "none yet");
    }
  }
  second.run.proc.stop();
  return 0;
}

}  // namespace vt::bench::panel_bench
