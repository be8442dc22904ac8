#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace movra::platform {

namespace {

std::vector<std::string> build_env(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos && overrides.count(kv.substr(0, eq))) continue;
    env.push_back(kv);
  }
  for (const auto& [k, v] : overrides) env.push_back(k + "=" + v);
  return env;
}

std::vector<char*> c_vector(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

pid_t spawn_impl(const std::vector<std::string>& argv_in, const SpawnOptions& opts, int stdout_fd) {
  if (argv_in.empty()) throw ProcessError("No program given");
  std::vector<std::string> args = argv_in;
  std::vector<std::string> env = build_env(opts.env_overrides);
  auto cargs = c_vector(args);
  auto cenv = c_vector(env);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (opts.quiet) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdout_fd, 1);
  if (opts.detached) posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (opts.working_dir) posix_spawn_file_actions_addchdir_np(&fa, opts.working_dir->c_str());
  int input[2] = {-1, -1};
  if (opts.stdin_bytes && !opts.detached) {
    if (pipe2(input, O_CLOEXEC) != 0) {
      posix_spawn_file_actions_destroy(&fa);
      throw ProcessError("Cannot create a pipe");
    }
    posix_spawn_file_actions_adddup2(&fa, input[0], 0);
  }

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opts.detached) flags |= POSIX_SPAWN_SETSID;
  if (opts.new_process_group && !opts.detached) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, cargs[0], &fa, &attr, cargs.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (input[0] >= 0) ::close(input[0]);
  if (rc != 0) {
    if (input[1] >= 0) ::close(input[1]);
    throw ProcessError("Cannot start " + argv_in[0] + ": " + std::strerror(rc));
  }
  if (input[1] >= 0) {
    // A child that ended early makes this fail with EPIPE; its end is reported by whoever waits for it.
    const char* data = opts.stdin_bytes->data();
    size_t left = opts.stdin_bytes->size();
    while (left > 0) {
      const ssize_t n = ::write(input[1], data, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      data += n;
      left -= static_cast<size_t>(n);
    }
    ::close(input[1]);
  }
  if (opts.detached) {
    // Reap it in the background so it never lingers as a zombie.
    std::thread([pid] {
      int st;
      while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
    }).detach();
  }
  return pid;
}

}  // namespace

pid_t spawn_process(const std::vector<std::string>& argv, const SpawnOptions& opts) {
  return spawn_impl(argv, opts, -1);
}

int wait_process(pid_t pid) {
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

std::optional<int> try_wait_process(pid_t pid) {
  int st = 0;
  pid_t got;
  while ((got = waitpid(pid, &st, WNOHANG)) < 0 && errno == EINTR) {}
  if (got <= 0) return std::nullopt;
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

int run_process(const std::vector<std::string>& argv, std::string* output, const SpawnOptions& opts) {
  SpawnOptions o = opts;
  o.detached = false;
  if (!output) return wait_process(spawn_impl(argv, o, -1));
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw ProcessError("Cannot create a pipe");
  pid_t pid;
  try {
    pid = spawn_impl(argv, o, fds[1]);
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw;
  }
  ::close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    output->append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  return wait_process(pid);
}

bool process_alive(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) == 0) {
    // A zombie still answers kill(); look at its state.
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return true;
    char line[512] = {0};
    size_t n = std::fread(line, 1, sizeof line - 1, f);
    std::fclose(f);
    std::string s(line, n);
    auto rp = s.rfind(')');
    if (rp != std::string::npos && rp + 2 < s.size() && s[rp + 2] == 'Z') return false;
    return true;
  }
  return errno == EPERM;
}

void open_folder(const std::filesystem::path& folder) {
  try {
    spawn_process({"xdg-open", folder.string()}, SpawnOptions{std::nullopt, {}, true, true, std::nullopt, false});
  } catch (...) {}
}

void show_file_selected(const std::filesystem::path& file) {
  try {
    std::string uri = "file://";
    for (unsigned char c : std::filesystem::absolute(file).string()) {
      if (std::isalnum(c) || std::strchr("/-._~", c)) {
        uri += static_cast<char>(c);
      } else {
        char b[4];
        std::snprintf(b, sizeof b, "%%%02X", c);
        uri += b;
      }
    }
    std::string out;
    int rc = run_process(
        {"gdbus", "call", "--session", "--timeout", "5", "--dest", "org.freedesktop.FileManager1", "--object-path",
         "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems", "['" + uri + "']", ""},
        &out, SpawnOptions{std::nullopt, {}, false, true, std::nullopt, false});
    if (rc == 0) return;
  } catch (...) {}
  open_folder(file.parent_path());
}

}  // namespace movra::platform
