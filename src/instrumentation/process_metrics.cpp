/*
 * Reads memory and processor figures of processes from /proc and turns a failed read into one of
 * the process errors. The file reader and the stat parser at the top serve the single
 * ProcessMetrics implementation, which keeps no state beyond the tick rate and page size it asks
 * for at construction. default_process_metrics tries that reader on the own process once and hands
 * out the same instance, or null, from then on.
 */
#include "instrumentation/process_metrics.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>

namespace movra::instrumentation {

namespace {

// Reads a small /proc file in one go; the kinds of failure map to the three process errors.
std::string read_proc(int pid, const char* leaf) {
  std::string path = "/proc/" + std::to_string(pid) + "/" + leaf;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // The code is saved first, because building the message text may change errno.
    int err = errno;
    if (err == EACCES || err == EPERM) throw AccessDenied("access denied: " + path);
    throw NoSuchProcess("no such process: " + path);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      if (err == EACCES || err == EPERM) throw AccessDenied("access denied: " + path);
      throw NoSuchProcess("no such process: " + path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // The files read here hold text for a live process, so an empty one is treated as a process that
  // has gone.
  if (out.empty()) throw NoSuchProcess("no such process: " + path);
  return out;
}

// The fields of /proc/<pid>/stat after the command name, which may itself hold blanks and brackets.
struct StatLine {
  char state = '?';
  int ppid = 0;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
};

StatLine parse_stat(int pid, const std::string& text) {
  // The last bracket ends the command name, even when the name holds one itself: in "42 (a) b) S
  // 1" the state is S, not b.
  auto close = text.rfind(')');
  if (close == std::string::npos) throw NoSuchProcess("unreadable stat of process " + std::to_string(pid));
  const char* p = text.c_str() + close + 1;
  StatLine s;
  // Field 3 is the state, 4 the parent, 14 and 15 the user and system ticks.
  for (int field = 3; field <= 15; ++field) {
    while (*p == ' ') ++p;
    if (*p == '\0') throw NoSuchProcess("short stat of process " + std::to_string(pid));
    char* end = nullptr;
    if (field == 3) {
      s.state = *p;
      ++p;
      continue;
    }
    unsigned long long v = std::strtoull(p, &end, 10);
    if (end == p) {
      // A negative field (such as tty_nr on some systems) still has to be skipped.
      (void)std::strtoll(p, &end, 10);
      if (end == p) throw NoSuchProcess("bad stat of process " + std::to_string(pid));
    }
    if (field == 4) s.ppid = static_cast<int>(v);
    if (field == 14) s.utime = v;
    if (field == 15) s.stime = v;
    p = end;
  }
  return s;
}

StatLine read_stat(int pid) { return parse_stat(pid, read_proc(pid, "stat")); }

class ProcProcessMetrics final : public ProcessMetrics {
 public:
  ProcProcessMetrics() : ticks_(static_cast<double>(::sysconf(_SC_CLK_TCK))), page_(::sysconf(_SC_PAGESIZE)) {
    if (ticks_ <= 0) ticks_ = 100.0;
    if (page_ <= 0) page_ = 4096;
  }

  int own_pid() const override { return static_cast<int>(::getpid()); }

  std::vector<int> descendants(int pid) const override {
    if (read_stat(pid).state == 'Z') throw ZombieProcess("zombie process " + std::to_string(pid));
    // One pass over /proc groups the processes by parent, so the walk below needs no further
    // reads. It goes breadth first: with 10 as parent of 11 and 12, and 11 as parent of 13, the
    // result is 11, 12, 13.
    std::map<int, std::vector<int>> children;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) throw AccessDenied("cannot list /proc");
    while (dirent* e = ::readdir(dir)) {
      char* end = nullptr;
      long child = std::strtol(e->d_name, &end, 10);
      // Only names that are wholly a positive number are processes; entries such as self or
      // meminfo are passed over.
      if (end == e->d_name || *end != '\0' || child <= 0) continue;
      try {
        StatLine s = read_stat(static_cast<int>(child));
        children[s.ppid].push_back(static_cast<int>(child));
      } catch (const PerformanceError&) {
        // Ended or hidden while the folder was listed.
      }
    }
    ::closedir(dir);
    std::vector<int> out;
    std::deque<int> queue{pid};
    while (!queue.empty()) {
      int parent = queue.front();
      queue.pop_front();
      auto it = children.find(parent);
      if (it == children.end()) continue;
      for (int c : it->second) {
        // The start process is never its own descendant, and queueing it again would make the walk
        // go round.
        if (c == pid) continue;
        out.push_back(c);
        queue.push_back(c);
      }
    }
    return out;
  }

  std::int64_t resident_bytes(int pid) const override {
    std::string text = read_proc(pid, "statm");
    char* end = nullptr;
    const char* p = text.c_str();
    (void)std::strtoull(p, &end, 10);  // total program size
    if (end == p) throw NoSuchProcess("bad statm of process " + std::to_string(pid));
    p = end;
    unsigned long long resident = std::strtoull(p, &end, 10);
    if (end == p) throw NoSuchProcess("bad statm of process " + std::to_string(pid));
    // The second figure counts pages: 250 pages of 4096 bytes are 1024000 bytes.
    return static_cast<std::int64_t>(resident) * page_;
  }

  double cpu_seconds(int pid) const override {
    StatLine s = read_stat(pid);
    if (s.state == 'Z') throw ZombieProcess("zombie process " + std::to_string(pid));
    // 150 user and 50 system ticks at 100 ticks a second are 2.0 seconds.
    return static_cast<double>(s.utime + s.stime) / ticks_;
  }

 private:
  double ticks_;
  long page_;
};

}  // namespace

std::shared_ptr<ProcessMetrics> default_process_metrics() {
  // Set up once, even when several threads arrive first together; the trial reads decide between
  // reader and null, and a null result also stays for the life of the process.
  static const std::shared_ptr<ProcessMetrics> metrics = []() -> std::shared_ptr<ProcessMetrics> {
    try {
      auto m = std::make_shared<ProcProcessMetrics>();
      (void)m->cpu_seconds(m->own_pid());
      (void)m->resident_bytes(m->own_pid());
      return m;
    } catch (const PerformanceError&) {
      return nullptr;
    }
  }();
  return metrics;
}

int logical_cpu_count() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf answers -1 when it cannot tell, which becomes 0 here.
  return n > 0 ? static_cast<int>(n) : 0;
}

}  // namespace movra::instrumentation
