/*
 * Implements the helpers shared by integration tests: build and source paths fixed at compile
 * time, a uniquely named temporary folder, whole-file reads and writes, a polling wait and a
 * one-shot HTTP client on Beast. ProgramRun's constructor copies the program binary into its
 * temporary root, and start launches that copy with an environment confined to the root. Its
 * stdout and stderr are redirected into files that out, err and waitForOutput read back.
 */
#include "support.hpp"

#include <fstream>
#include <sstream>
#include <random>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace vt::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// VT_BINARY_DIR and VT_SOURCE_DIR are macros the build supplies.
fs::path binaryDir() { return VT_BINARY_DIR; }
fs::path sourceDir() { return VT_SOURCE_DIR; }

TempDir::TempDir() {
  std::random_device rd;
  for (;;) {
    path = fs::temp_directory_path() / ("vt-test-" + std::to_string(rd()));
    std::error_code ec;
    // create_directory returns false when the name already exists, so the loop tries a new random
    // suffix.
    if (fs::create_directory(path, ec)) break;
  }
}
TempDir::~TempDir() {
  std::error_code ec;
  // If VT_KEEP_TEMP is set to any value, the folder is kept for inspection.
  if (!std::getenv("VT_KEEP_TEMP")) fs::remove_all(path, ec);
}

std::string readText(const fs::path& p) {
  // In bulk: tests read whole programs, and a character at a time is slow in unoptimised builds.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  // A missing or unreadable file yields "".
  if (in) out << in.rdbuf();
  return std::move(out).str();
}
void writeText(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is evaluated before the deadline check, so it runs at least once even with a
  // zero limit.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

int freePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  // The acceptor closes on return, so another process may take the port before the caller binds
  // it.
  return acc.local_endpoint().port();
}

ProgramRun::ProgramRun() {
  fs::copy_file(binaryDir() / "vantorel", root.path / "vantorel", fs::copy_options::overwrite_existing);
}
ProgramRun::~ProgramRun() { proc.stop(); }

void ProgramRun::start(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env) {
  // Each program its own instance lock, request socket, autostart folder and no
  // display, unless the test says otherwise: programs of parallel tests must not
  // find each other, nor open windows on a developer's desktop.
  auto preset = [&](const std::string& name, const std::string& value) {
    // A variable the caller already passed wins over the preset.
    for (const auto& [k, v] : env)
      if (k == name) return;
    env.emplace_back(name, value);
  };
  fs::create_directories(root.path / "run");
  // Owner-only permissions, because the XDG base directory rules require the runtime directory to
  // have mode 0700.
  fs::permissions(root.path / "run", fs::perms::owner_all, fs::perm_options::replace);
  preset("XDG_RUNTIME_DIR", (root.path / "run").string());
  preset("XDG_CONFIG_HOME", (root.path / "config").string());
  preset("HOME", (root.path / "home").string());
  // Empty DISPLAY and WAYLAND_DISPLAY leave the program with no display to connect to.
  preset("DISPLAY", "");
  preset("WAYLAND_DISPLAY", "");
  platform::ProcessSpec spec{root.path / "vantorel", std::move(args), root.path, std::move(env), stdoutPath(),
                             stderrPath()};
  auto p = platform::startProcess(spec);
  if (!p) throw std::runtime_error(p.error().msg);
  proc = *p;
}

bool ProgramRun::waitForOutput(std::string_view text, std::chrono::milliseconds limit) const {
  return waitUntil([&] { return out().find(text) != std::string::npos; }, limit);
}

HttpResponse httpRequest(const std::string& host, int port, const std::string& method, const std::string& target,
                         const std::string& body, const std::map<std::string, std::string>& headers) {
  HttpResponse out;
  try {
    asio::io_context io;
    boost::beast::tcp_stream stream(io);
    stream.expires_after(30s);
    stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address(host), static_cast<unsigned short>(port)));
    // 11 selects HTTP/1.1.
    http::request<http::string_body> req(http::string_to_verb(method), target, 11);
    req.set(http::field::host, host + ":" + std::to_string(port));
    for (const auto& [k, v] : headers) req.set(k, v);
    // A POST always gets a Content-Length, even with an empty body.
    if (!body.empty() || method == "POST") {
      req.body() = body;
      req.prepare_payload();
    }
    http::write(stream, req);
    boost::beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    // Raises Beast's default body limit so large answers can be read.
    parser.body_limit(256 * 1024 * 1024);
    // A HEAD answer announces a length but carries no body; skip stops the parser from waiting for
    // one.
    if (method == "HEAD") parser.skip(true);
    http::read(stream, buf, parser);
    auto& res = parser.get();
    out.status = res.result_int();
    for (const auto& f : res) {
      std::string name(f.name_string());
      // Header names are lowercased; if a name repeats, the last value wins.
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out.headers[name] = std::string(f.value());
    }
    out.body = res.body();
  } catch (const std::exception&) {
    // Any failure, including the 30 s expiry or a parse error, reports status 0.
    out.status = 0;
  }
  return out;
}

}  // namespace vt::test
