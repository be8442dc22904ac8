// Process-wide timers and counters: names, recordings, snapshots, differences and the two timers.
// The tables live for the whole process, so every test records under names of its own.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "instrumentation/performance_monitor.hpp"

namespace mi = movra::instrumentation;

namespace {

// Takes a fresh snapshot on each call, so it sees whatever was recorded just before. An absent
// name reads as -1.0, which a recorded duration can't reach because negative amounts add nothing;
// a missing entry therefore can't pass for one holding 0.0.
double duration_of(const std::string& name) { return mi::local_metrics_snapshot().durations.value_or(name, -1.0); }

// Counts can fall below zero, so the marker for an absent name is -999 rather than -1, which the
// counter test below really reaches.
std::int64_t count_of(const std::string& name) { return mi::local_metrics_snapshot().counts.value_or(name, -999); }

}  // namespace

TEST(NormaliseName, Table) {
  // White space is trimmed at both ends, but inside the name just the plain space turns into an
  // underscore, one for one: "a  b" gives two. Some literals are split because a hex escape
  // swallows every hex digit after it, so "\x83" directly followed by B would be read as one
  // longer escape.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  Display Geometry Cache Hit  ", "display_geometry_cache_hit"},
      {"a  b", "a__b"},
      {"a\tb", "a\tb"},
      {"\t\n x \v\f\r", "x"},
      {"\x1c\x1f x \x1d", "x"},
      {"\xc2\xa0 NBSP \xc2\x85", "nbsp"},                                  // no-break space, U+0085
      {"\xe2\x80\x83\xc3\x89mile Zola\xe3\x80\x80", "\xc3\xa9mile_zola"},  // em space, ideographic space
      {"A\xe2\x80\x83"
       "B",
       "a\xe2\x80\x83"
       "b"},                                                                     // inner white space stays
      {"\xce\x9f\xce\x94\xce\x9f\xce\xa3", "\xce\xbf\xce\xb4\xce\xbf\xcf\x82"},  // final sigma
      {"\xc4\xb0", "i\xcc\x87"},                                                 // full mapping of dotted I
      {"", ""},
      {"   ", ""},
      {"already_normal", "already_normal"},
  };
  for (const auto& c : cases) EXPECT_EQ(mi::_normalise_name(c.in), c.out) << c.in;
}

TEST(LocalMetrics, DurationsAddUpWithTheirCalls) {
  mi::record_local_duration("lm_add", 0.25);
  mi::record_local_duration("lm_add", 0.5);
  EXPECT_DOUBLE_EQ(duration_of("lm_add"), 0.75);
  EXPECT_EQ(count_of("lm_add"), 2);

  // Both spellings normalise to lm_mixed_case, so 1.0 and 2.0 meet in one entry with two calls.
  mi::record_local_duration("  LM Mixed Case ", 1.0);
  mi::record_local_duration("lm_mixed_case", 2.0);
  EXPECT_DOUBLE_EQ(duration_of("lm_mixed_case"), 3.0);
  EXPECT_EQ(count_of("lm_mixed_case"), 2);
}

TEST(LocalMetrics, NegativeAndNotANumberAddNothingButCreateTheEntry) {
  // The amount is dropped but the call still counts, so the entry exists with 0.0 seconds and a
  // count of 1.
  mi::record_local_duration("lm_negative", -2.0);
  EXPECT_EQ(duration_of("lm_negative"), 0.0);
  EXPECT_EQ(count_of("lm_negative"), 1);
  // A NaN that reached the sum would make every later total of this name NaN as well.
  mi::record_local_duration("lm_nan", std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(duration_of("lm_nan"), 0.0);

  mi::record_local_duration("lm_calls", 0.5, 3);
  EXPECT_EQ(count_of("lm_calls"), 3);
  // Seconds and calls are limited separately: -4 calls add none and the count stays 3, while the
  // 0.5 seconds still bring the sum to 1.0.
  mi::record_local_duration("lm_calls", 0.5, -4);
  EXPECT_EQ(count_of("lm_calls"), 3);
  EXPECT_DOUBLE_EQ(duration_of("lm_calls"), 1.0);

  mi::record_local_duration("lm_zero_calls", 0.5, 0);
  EXPECT_EQ(count_of("lm_zero_calls"), 0);
}

TEST(LocalMetrics, CountersShareTheCountTableAndMayFall) {
  // Unlike the call count of a duration, a counter step is taken as given, so a new name starts at
  // 0 and drops to -1.
  mi::increment_local_counter("lm_down", -1);
  EXPECT_EQ(count_of("lm_down"), -1);
  EXPECT_FALSE(mi::local_metrics_snapshot().durations.contains("lm_down"));

  mi::record_local_duration("lm_shared", 0.125);
  // The timed call left a count of 1 under the same normalised name, so adding 5 gives 6.
  mi::increment_local_counter("LM Shared", 5);
  EXPECT_EQ(count_of("lm_shared"), 6);
}

TEST(LocalMetrics, SnapshotIsACopyInFirstRecordingOrder) {
  mi::increment_local_counter("lm_order_b");
  mi::increment_local_counter("lm_order_a");
  auto snap = mi::local_metrics_snapshot();
  // Raising the live counter after the snapshot must leave the copy at 1.
  mi::increment_local_counter("lm_order_b", 10);
  EXPECT_EQ(snap.counts.value_or("lm_order_b", 0), 1);
  std::vector<std::string> names;
  // The table also holds names from other tests in this process, so the order is compared for this
  // test's prefix alone.
  for (const auto& [name, v] : snap.counts)
    if (name.rfind("lm_order_", 0) == 0) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"lm_order_b", "lm_order_a"}));
  // Every timed name has a count beside its duration.
  for (const auto& [name, v] : snap.durations) EXPECT_TRUE(snap.counts.contains(name)) << name;
}

TEST(LocalMetrics, DeltaReportsGrowthOfDurationsAndAnyChangeOfCounts) {
  mi::MetricsDocument before, after;
  // The entries stand in a different order before and after, which shows that the result follows
  // the order of the later document.
  before.durations = {{"same", 1.0}, {"shrunk", 2.0}, {"grew", 1.0}, {"only_before", 5.0}};
  before.counts = {{"same", 3}, {"fell", 5}, {"only_before", 1}};
  after.durations = {{"grew", 1.5}, {"same", 1.0}, {"shrunk", 1.0}, {"new", 0.25}, {"new_zero", 0.0}};
  after.counts = {{"fell", 3}, {"same", 3}, {"new", 2}, {"new_zero", 0}};

  auto d = mi::local_metrics_delta(before, after);
  // "grew" gives 1.5 - 1.0 = 0.5 and "new" counts from zero. "shrunk" and "same" have no growth,
  // "new_zero" adds 0.0, and "only_before" is absent from the later document, so none of them
  // appears.
  EXPECT_EQ(d.durations, (mi::OrderedTable<double>{{"grew", 0.5}, {"new", 0.25}}));
  EXPECT_EQ(d.counts, (mi::OrderedTable<std::int64_t>{{"fell", -2}, {"new", 2}}));

  auto from_nothing = mi::local_metrics_delta(mi::MetricsDocument{}, after);
  EXPECT_EQ(from_nothing.durations,
            (mi::OrderedTable<double>{{"grew", 1.5}, {"same", 1.0}, {"shrunk", 1.0}, {"new", 0.25}}));
  EXPECT_EQ(from_nothing.counts, (mi::OrderedTable<std::int64_t>{{"fell", 3}, {"same", 3}, {"new", 2}}));
}

TEST(LocalMetrics, JsonFormOfADocument) {
  auto doc = mi::metrics_from_json(nlohmann::ordered_json::parse(R"({"durations": {"b": 1, "a": 0.5}})"));
  EXPECT_EQ(doc.durations, (mi::OrderedTable<double>{{"b", 1.0}, {"a", 0.5}}));
  EXPECT_TRUE(doc.counts.empty());
  // Fractions are cut towards zero, so -2.9 becomes -2; rounding down would give -3.
  doc = mi::metrics_from_json(nlohmann::ordered_json::parse(R"({"counts": {"x": 2.9, "y": -2.9}})"));
  EXPECT_EQ(doc.counts, (mi::OrderedTable<std::int64_t>{{"x", 2}, {"y", -2}}));
  EXPECT_TRUE(mi::metrics_from_json(nullptr).durations.empty());
  EXPECT_THROW(mi::metrics_from_json(nlohmann::ordered_json::parse(R"({"counts": {"x": "many"}})")),
               mi::PerformanceError);
  // The call that threw assigned nothing, so doc still holds the counts parsed before it. Both
  // keys are written even when a table is empty.
  EXPECT_EQ(mi::metrics_to_json(doc).dump(), R"({"durations":{},"counts":{"x":2,"y":-2}})");
}

TEST(LocalMetrics, MeasureLocalRecordsAlsoWhenTheBodyThrows) {
  { auto scope = mi::measure_local("lm_scope"); }
  EXPECT_EQ(count_of("lm_scope"), 1);
  EXPECT_GE(duration_of("lm_scope"), 0.0);
  try {
    // The scope object is destroyed while the exception unwinds, before the handler runs, so the
    // second call is already recorded when the count is read.
    auto scope = mi::measure_local("LM Scope");
    throw std::runtime_error("body failed");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "body failed");
  }
  EXPECT_EQ(count_of("lm_scope"), 2);
}

int lm_add_numbers(int a, int b) { return a + b; }

TEST(LocalMetrics, ProfiledKeepsResultsAndExceptions) {
  auto add = mi::profiled("LM Profiled")(lm_add_numbers);
  EXPECT_EQ(add(2, 3), 5);
  EXPECT_EQ(count_of("lm_profiled"), 1);

  std::string moved = "text";
  // The wrapper must pass the reference through in both directions; a copied argument or result
  // would break the address check or leave the string unchanged.
  auto by_ref = mi::profiled("lm_profiled")([](std::string& s) -> std::string& { return s += "!"; });
  std::string& same = by_ref(moved);
  EXPECT_EQ(&same, &moved);
  EXPECT_EQ(moved, "text!");

  // The throwing call is counted too: one for add, one for by_ref and one here make 3.
  auto failing = mi::profiled("lm_profiled")([](int) -> int { throw std::logic_error("no"); });
  EXPECT_THROW(failing(1), std::logic_error);
  EXPECT_EQ(count_of("lm_profiled"), 3);
}

TEST(LocalMetrics, ProfiledRecursionCountsEveryLevel) {
  std::function<int(int)> recurse;
  // The inner call goes through recurse, which holds the wrapper itself, so depths 3, 2 and 1 are
  // each recorded. The lambda captures recurse by reference, so it must be assigned before the
  // first call.
  auto wrapped = mi::profiled("lm_recursive")([&](int depth) { return depth <= 1 ? 1 : 1 + recurse(depth - 1); });
  recurse = wrapped;
  EXPECT_EQ(recurse(3), 3);
  EXPECT_EQ(count_of("lm_recursive"), 3);
}

TEST(LocalMetrics, TwoThreadsOfAThousandRecordingsGiveExactlyTwoThousand) {
  auto work = [] {
    for (int i = 0; i < 1000; ++i) {
      mi::record_local_duration("lm_threads", 0.001);
      mi::increment_local_counter("lm_thread_events");
    }
  };
  // Both threads update the same two names, so an unguarded read and write back would lose steps
  // and miss 2000. The seconds are compared with a tolerance because 0.001 has no exact binary
  // form.
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(count_of("lm_threads"), 2000);
  EXPECT_EQ(count_of("lm_thread_events"), 2000);
  EXPECT_NEAR(duration_of("lm_threads"), 2.0, 1e-9);
}
