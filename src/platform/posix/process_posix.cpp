/*
 * Starts child processes with fork and execve, passing the current environment merged with extra
 * variables, optional output files and a working folder, and tracks each by its pid. running polls
 * with a non-blocking waitpid and caches the exit code; wait polls it until a deadline, and stop
 * escalates from SIGTERM to SIGKILL.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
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
  // A map keyed by name lets spec.env override inherited variables and yields them sorted.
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

  // fork + exec rather than posix_spawn: the child must not inherit the parent's
  // descriptors (a listening socket handed down would keep its port taken).
  const std::string exe = spec.exe.string(), out = spec.stdoutFile.string(), err = spec.stderrFile.string(),
                    cwd = spec.cwd.string();
  // Every string and array is prepared before fork, so the child only makes system calls.
  const pid_t pid = ::fork();
  if (pid < 0) return failf("启动 {} 失败：{}", exe, std::strerror(errno));
  if (pid == 0) {
    if (!out.empty()) {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) ::dup2(fd, 1);
    }
    if (!err.empty()) {
      const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) ::dup2(fd, 2);
    }
    // Exit status 127 means the child could not change folder or could not exec.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::syscall(SYS_close_range, 3u, ~0u, 0u);
    ::execve(exe.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  Process p;
  p.pid = pid;
  return p;
}

bool Process::running() {
  // Once an exit code is cached the pid has been reaped, so it is never waited on again.
  if (exitCode || pid <= 0) return false;
  int status = 0;
  const pid_t r = ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
  if (r == 0) return true;
  // A normal exit keeps its status and a death by signal gives 128 plus the signal, so SIGKILL
  // gives 137; a waitpid error records -1.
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
  // With a 2000 ms grace, a process ignoring SIGTERM gets SIGKILL after about two seconds, then up
  // to five more to be reaped.
  if (!wait(grace)) {
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    wait(std::chrono::milliseconds(5000));
  }
}

}  // namespace vt::platform
