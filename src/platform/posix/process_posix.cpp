#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "platform/platform.hpp"

extern char** environ;

namespace vt::platform {

Result<Process> startProcess(const ProcessSpec& spec) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : spec.env) env[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argStrings{spec.exe.string()};
  argStrings.insert(argStrings.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!spec.stdoutFile.empty())
    posix_spawn_file_actions_addopen(&fa, 1, spec.stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!spec.stderrFile.empty())
    posix_spawn_file_actions_addopen(&fa, 2, spec.stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.cwd.c_str());
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, spec.exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return failf("启动 {} 失败：{}", spec.exe.string(), std::strerror(rc));
  Process p;
  p.pid = pid;
  return p;
}

bool Process::running() {
  if (exitCode || pid <= 0) return false;
  int status = 0;
  const pid_t r = ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
  if (r == 0) return true;
  if (r == static_cast<pid_t>(pid))
    exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  else
    exitCode = -1;
  return false;
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return exitCode;
}

void Process::interrupt() {
  if (pid > 0 && !exitCode) ::kill(static_cast<pid_t>(pid), SIGINT);
}

void Process::stop(std::chrono::milliseconds grace) {
  if (pid <= 0 || exitCode) return;
  ::kill(static_cast<pid_t>(pid), SIGTERM);
  if (!wait(grace)) {
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    wait(std::chrono::milliseconds(5000));
  }
}

}  // namespace vt::platform
