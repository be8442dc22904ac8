#pragma once
// Runs a program from an argument vector (no shell) and waits for it: environment changes, standard input,
// and standard output and error captured or sent to a file. For tests only; the program's own code starts
// children through platform/process.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace movra::test {

struct ProgramOptions {
  std::map<std::string, std::string> set_env;
  std::vector<std::string> unset_env;
  std::string stdin_text;                  // a few bytes for its standard input, which then closes
  std::optional<std::string> stdout_file;  // else captured
  bool stderr_to_stdout = false;           // else captured on its own
};

struct ProgramResult {
  int status = -1;  // exit status; 128 + signal when killed; -1 when it could not start
  std::string out, err;
};

inline ProgramResult run_program(const std::vector<std::string>& argv, const ProgramOptions& opts = {}) {
  ProgramResult r;
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return r;
  if (::pipe2(out, O_CLOEXEC) != 0) return r;
  if (::pipe2(err, O_CLOEXEC) != 0) return r;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& [k, v] : opts.set_env) ::setenv(k.c_str(), v.c_str(), 1);
    for (const auto& k : opts.unset_env) ::unsetenv(k.c_str());
    ::dup2(in[0], 0);
    int out_fd = out[1];
    if (opts.stdout_file) out_fd = ::open(opts.stdout_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out_fd, 1);
    ::dup2(opts.stderr_to_stdout ? out_fd : err[1], 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return r;
  }
  size_t written = 0;
  while (written < opts.stdin_text.size()) {
    const ssize_t n = ::write(in[1], opts.stdin_text.data() + written, opts.stdin_text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  ::close(in[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_fds = 2;
  while (open_fds > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
  return r;
}

}  // namespace movra::test
