// The process-tree sampler: spans and averages against a scripted tree and clock, its thread, the one lock
// that keeps samples apart, and the real /proc reader against a busy child process.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "instrumentation/performance_monitor.hpp"
#include "platform/process.hpp"

namespace mi = movra::instrumentation;

namespace {

// A process tree that the test scripts between samples.
struct FakeTree : mi::ProcessMetrics {
  mutable std::mutex m;
  int own = 4242;
  std::vector<int> kids;
  std::map<int, std::int64_t> rss;
  std::map<int, double> cpu;
  std::set<int> ends_before_cpu_read;
  bool listing_fails = false;

  int own_pid() const override { return own; }
  std::vector<int> descendants(int) const override {
    std::lock_guard<std::mutex> lk(m);
    if (listing_fails) throw mi::NoSuchProcess("gone");
    return kids;
  }
  std::int64_t resident_bytes(int pid) const override {
    std::lock_guard<std::mutex> lk(m);
    return rss.at(pid);
  }
  double cpu_seconds(int pid) const override {
    std::lock_guard<std::mutex> lk(m);
    if (ends_before_cpu_read.count(pid)) throw mi::ZombieProcess("ended");
    return cpu.at(pid);
  }
};

struct FakeClock {
  std::shared_ptr<std::atomic<double>> now = std::make_shared<std::atomic<double>>(0.0);
  std::function<double()> fn() const {
    auto n = now;
    return [n] { return n->load(); };
  }
  void set(double t) { now->store(t); }
};

}  // namespace

TEST(Sampler, IntervalFloorAndJoinTimeout) {
  auto tree = std::make_shared<FakeTree>();
  mi::ProcessTreeSampler fast(0.01, tree);
  EXPECT_DOUBLE_EQ(fast.interval_seconds(), 0.05);
  EXPECT_DOUBLE_EQ(fast.join_timeout_seconds(), 1.0);
  mi::ProcessTreeSampler slow(2.0, tree);
  EXPECT_DOUBLE_EQ(slow.join_timeout_seconds(), 8.0);
  auto f = mi::ProcessTreeSampler(0.2, tree).figures();
  EXPECT_TRUE(f.available);
  EXPECT_EQ(f.sample_count, 0);
  EXPECT_EQ(f.peak_process_count, 1);
}

TEST(Sampler, SpansGiveLoadPeakAndTimeWeightedAverage) {
  auto tree = std::make_shared<FakeTree>();
  FakeClock clock;
  tree->rss = {{4242, 1000}};
  tree->cpu = {{4242, 1.0}};
  mi::ProcessTreeSampler s(0.2, tree, clock.fn());

  clock.set(10.0);
  s._sample();  // lays the base only
  EXPECT_EQ(s.figures().peak_cpu_percent, 0.0);

  clock.set(10.5);
  tree->kids = {7};
  tree->rss[7] = 500;
  tree->cpu = {{4242, 1.5}, {7, 3.0}};  // the child is new: nothing of it counts in this span
  s._sample();
  EXPECT_DOUBLE_EQ(s.figures().peak_cpu_percent, 100.0);

  clock.set(11.0);
  tree->cpu = {{4242, 1.5}, {7, 3.25}};
  s._sample();  // 0.25 s over 0.5 s

  clock.set(12.0);
  tree->cpu = {{4242, 2.0}, {7, 3.5}};
  s.stop();  // last sample: 0.75 s over 1.0 s, then the average

  auto f = s.figures();
  EXPECT_EQ(f.sample_count, 4);
  EXPECT_EQ(f.peak_rss_bytes, 1500);
  EXPECT_EQ(f.peak_process_count, 2);
  EXPECT_DOUBLE_EQ(f.peak_cpu_percent, 100.0);
  EXPECT_DOUBLE_EQ(f.average_cpu_percent, (100.0 * 0.5 + 50.0 * 0.5 + 75.0 * 1.0) / 2.0);
  EXPECT_FALSE(s.thread_started());
}

TEST(Sampler, VanishedReusedAndUnlistableProcesses) {
  auto tree = std::make_shared<FakeTree>();
  FakeClock clock;
  tree->kids = {7, 8};
  tree->rss = {{4242, 100}, {7, 10}, {8, 1}};
  tree->cpu = {{4242, 1.0}, {7, 5.0}, {8, 1.0}};
  tree->ends_before_cpu_read = {8};  // ends between its memory and its processor read
  mi::ProcessTreeSampler s(0.2, tree, clock.fn());
  clock.set(1.0);
  s._sample();
  EXPECT_EQ(s.figures().peak_rss_bytes, 110);
  EXPECT_EQ(s.figures().peak_process_count, 2);

  clock.set(2.0);
  tree->cpu[7] = 0.5;  // the id now names another process: its total went down
  s._sample();
  EXPECT_EQ(s.figures().peak_cpu_percent, 0.0);

  clock.set(3.0);
  tree->listing_fails = true;  // nothing measured: load 0.0 over the full span
  s._sample();
  EXPECT_EQ(s._processes(), std::vector<int>{});
  clock.set(5.0);
  tree->listing_fails = false;
  tree->cpu = {{4242, 3.0}, {7, 2.5}, {8, 1.0}};
  s._sample();  // the previous sample saw nothing, so nothing counts again
  s.stop();
  auto f = s.figures();
  EXPECT_EQ(f.sample_count, 5);
  EXPECT_EQ(f.peak_process_count, 2);
  EXPECT_EQ(f.peak_cpu_percent, 0.0);
  EXPECT_EQ(f.average_cpu_percent, 0.0);
}

TEST(Sampler, StopWithoutStartTakesOneSample) {
  auto tree = std::make_shared<FakeTree>();
  tree->rss = {{4242, 64}};
  tree->cpu = {{4242, 9.0}};
  mi::ProcessTreeSampler s(0.2, tree);
  s.stop();
  auto f = s.figures();
  EXPECT_EQ(f.sample_count, 1);
  EXPECT_EQ(f.peak_rss_bytes, 64);
  EXPECT_EQ(f.average_cpu_percent, 0.0);
  EXPECT_EQ(f.peak_cpu_percent, 0.0);
  // The stop signal stays set: a later start samples once and its thread ends at once.
  s.start();
  s.stop();
  EXPECT_EQ(s.figures().sample_count, 3);
}

TEST(Sampler, WithoutProcessMetricsNothingHappens) {
  mi::ProcessTreeSampler s(0.2, nullptr);
  s.start();
  s.stop();
  auto f = s.figures();
  EXPECT_FALSE(f.available);
  EXPECT_EQ(f.sample_count, 0);
  EXPECT_EQ(f.peak_process_count, 1);
  EXPECT_FALSE(s.thread_started());
  EXPECT_TRUE(s._processes().empty());
}

namespace {

bool sampler_thread_visible() {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string name;
    std::getline(in, name);
    if (name == "vizadazu-perfor") return true;
  }
  return false;
}

}  // namespace

TEST(Sampler, ThreadSamplesPeriodicallyAndStopsAtOnce) {
  auto tree = std::make_shared<FakeTree>();
  tree->rss = {{4242, 64}};
  tree->cpu = {{4242, 1.0}};
  mi::ProcessTreeSampler s(0.05, tree);
  s.start();
  EXPECT_TRUE(s.thread_started());
  EXPECT_EQ(s.figures().sample_count, 1);  // start's own sample, before any interval
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (s.figures().sample_count < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(s.figures().sample_count, 3);
  EXPECT_TRUE(sampler_thread_visible());
  auto before = std::chrono::steady_clock::now();
  s.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(900));
  auto after_stop = s.figures().sample_count;
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(s.figures().sample_count, after_stop);
}

namespace {

// A tree whose listing is slow on the sampler's thread, so that stop's wait times out mid-sample.
struct SlowTree : FakeTree {
  std::thread::id test_thread = std::this_thread::get_id();
  mutable std::atomic<int> inside{0};
  mutable std::atomic<int> most_inside{0};
  mutable std::atomic<int> slow_samples{0};
  std::vector<int> descendants(int pid) const override {
    int now = ++inside;
    int seen = most_inside.load();
    while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {}
    if (std::this_thread::get_id() != test_thread && slow_samples++ == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto out = FakeTree::descendants(pid);
    --inside;
    return out;
  }
};

}  // namespace

TEST(Sampler, LateSampleAndLastSampleNeverOverlap) {
  auto tree = std::make_shared<SlowTree>();
  tree->rss = {{4242, 64}};
  tree->cpu = {{4242, 1.0}};
  mi::ProcessTreeSampler s(0.05, tree);
  s.start();
  while (tree->slow_samples.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto before = std::chrono::steady_clock::now();
  s.stop();  // the wait gives up after 1 s; the last sample waits for the slow one to end
  auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_GE(waited, std::chrono::milliseconds(1000));
  EXPECT_EQ(tree->most_inside.load(), 1);
  EXPECT_EQ(s.figures().sample_count, 3);
}

TEST(Sampler, SeesABusyChildProcess) {
  auto metrics = mi::default_process_metrics();
  ASSERT_NE(metrics, nullptr);
  pid_t child = movra::platform::spawn_process({"sh", "-c", "while :; do :; done"});
  mi::ProcessTreeSampler s(0.2, metrics);
  s._sample();
  const auto first = std::chrono::steady_clock::now();
  const double child_before = metrics->cpu_seconds(child);
  auto pids = s._processes();
  ASSERT_FALSE(pids.empty());
  EXPECT_EQ(pids.front(), getpid());
  EXPECT_NE(std::find(pids.begin(), pids.end(), child), pids.end());
  // A loaded machine gives the child what it can: sampled until it has had half a second of CPU.
  double child_after = child_before;
  auto last = first;
  const auto deadline = first + std::chrono::seconds(60);
  while (child_after - child_before < 0.5 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    s._sample();
    last = std::chrono::steady_clock::now();
    child_after = metrics->cpu_seconds(child);
  }
  ::kill(child, SIGKILL);
  movra::platform::wait_process(child);
  auto f = s.figures();
  EXPECT_GE(f.peak_process_count, 2);
  // The busiest interval of the tree had at least the share the child really got over all of them.
  const double share = (child_after - child_before) / std::chrono::duration<double>(last - first).count() * 100.0;
  EXPECT_GT(share, 0.0);
  EXPECT_GE(f.peak_cpu_percent, 0.9 * share) << "the child had " << share << "% of a core";
  EXPECT_GT(f.peak_rss_bytes, 0);
  // The reaped child no longer belongs to the tree.
  auto after = s._processes();
  EXPECT_EQ(std::find(after.begin(), after.end(), child), after.end());
}

TEST(Sampler, ProcReaderFailsForAMissingProcess) {
  auto metrics = mi::default_process_metrics();
  ASSERT_NE(metrics, nullptr);
  pid_t child = movra::platform::spawn_process({"true"});
  movra::platform::wait_process(child);
  EXPECT_THROW(metrics->cpu_seconds(child), mi::NoSuchProcess);
  EXPECT_THROW(metrics->resident_bytes(child), mi::NoSuchProcess);
  EXPECT_THROW(metrics->descendants(child), mi::NoSuchProcess);
  EXPECT_GT(metrics->resident_bytes(getpid()), 0);
}

TEST(Sampler, ProcReaderTreatsAZombieAsGone) {
  auto metrics = mi::default_process_metrics();
  ASSERT_NE(metrics, nullptr);
  pid_t child = movra::platform::spawn_process({"true"});
  // Not reaped yet: a zombie once it has ended.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool zombie = false;
  while (!zombie && std::chrono::steady_clock::now() < deadline) {
    try {
      (void)metrics->cpu_seconds(child);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } catch (const mi::ZombieProcess&) {
      zombie = true;
    }
  }
  EXPECT_TRUE(zombie);
  movra::platform::wait_process(child);
}

TEST(Sampler, ListsGrandchildrenAfterTheirParents) {
  auto metrics = mi::default_process_metrics();
  ASSERT_NE(metrics, nullptr);
  pid_t child = movra::platform::spawn_process({"sh", "-c", "sleep 30 & wait"});
  mi::ProcessTreeSampler s(0.2, metrics);
  std::vector<int> pids;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((pids = s._processes()).size() < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(pids.size(), 3u);
  EXPECT_EQ(pids[0], getpid());
  EXPECT_EQ(pids[1], child);
  ::kill(pids[2], SIGKILL);
  movra::platform::wait_process(child);
  EXPECT_EQ(s._processes(), std::vector<int>{getpid()});
}

TEST(Sampler, AnIdleTreeOfOneProcess) {
  mi::ProcessTreeSampler s(0.2);
  s._sample();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  s.stop();
  auto f = s.figures();
  EXPECT_EQ(f.peak_process_count, 1);
  EXPECT_EQ(f.sample_count, 2);
  EXPECT_LT(f.peak_cpu_percent, 50.0);
  EXPECT_DOUBLE_EQ(f.average_cpu_percent, f.peak_cpu_percent);  // one span only
}
