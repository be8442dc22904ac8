// The performance report: the active slot, stages and worker metrics, finishing, its two files byte for
// byte, and the faults it guards against (shared paths, a foreign slot, racing recorders, metadata).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/atomic_file.hpp"
#include "instrumentation/performance_monitor.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace mi = movra::instrumentation;
using nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// A tree of one process with a fixed size, for reports that must not depend on the machine.
struct OneProcess : mi::ProcessMetrics {
  // 1572864 bytes are 1.5 times 1024 * 1024, so the report's memory figure comes out as exactly
  // 1.5 MB.
  std::int64_t rss = 1572864;
  // A constant reading means no processor time passes between samples. Tests that need a load
  // replace this function.
  std::function<double()> cpu = [] { return 0.5; };
  int own_pid() const override { return 4242; }
  std::vector<int> descendants(int) const override { return {}; }
  std::int64_t resident_bytes(int) const override { return rss; }
  double cpu_seconds(int) const override { return cpu(); }
};

// Clocks and the process tree sit behind shared pointers, so a test can move time on after a
// report has taken its copy of the environment.
struct Fixed {
  std::shared_ptr<std::atomic<double>> perf = std::make_shared<std::atomic<double>>(100.0);
  // The date has several fields and can't be swapped in one atomic step, so reads and writes take
  // this lock and a reader can't see half of a new time.
  std::shared_ptr<std::mutex> wall_lock = std::make_shared<std::mutex>();
  std::shared_ptr<mi::LocalDateTime> wall = std::make_shared<mi::LocalDateTime>(mi::LocalDateTime{2026, 3, 4, 5, 6, 7});
  std::shared_ptr<OneProcess> tree = std::make_shared<OneProcess>();
  int cpus = 8;

  // The lambdas capture the shared pointers and not this object, so they stay valid after it is
  // gone and still see later changes. The processor count is captured by value, so cpus must be
  // set before this is called.
  mi::ReportEnvironment env() const {
    mi::ReportEnvironment e;
    auto p = perf;
    e.perf_clock = [p] { return p->load(); };
    auto w = wall;
    auto l = wall_lock;
    e.wall_clock = [w, l] {
      std::lock_guard<std::mutex> lk(*l);
      return *w;
    };
    int n = cpus;
    e.logical_cpus = [n] { return n; };
    e.process_metrics = tree;
    return e;
  }
  void set_wall(mi::LocalDateTime t) {
    std::lock_guard<std::mutex> lk(*wall_lock);
    *wall = t;
  }
};

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp = std::make_unique<movra::test::TempDir>("movra-instr");
    dir = temp->path();
    // Relative report folders resolve below the per-user state folder; keep it inside the test's folder.
    ::setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
    // The active slot belongs to the whole process, so a report left there by another test would
    // receive this test's stages.
    mi::set_active_report(nullptr);
  }
  void TearDown() override {
    // The slot is emptied before the folder goes, so it does not keep a report whose output folder
    // has been removed.
    mi::set_active_report(nullptr);
    temp.reset();
  }

  std::shared_ptr<mi::PerformanceReport> make(const std::string& job = "Job", mi::ReportEnvironment env = {}) {
    mi::PerformanceReport::Fields f;
    f.job_name = job;
    f.input_file = "/in/" + job + ".svg";
    f.output_directory = dir / "reports";
    return mi::PerformanceReport::create(std::move(f), std::move(env));
  }

  // Finishes quietly: the report prints itself, which would clutter the test log.
  static mi::PerformanceReport::Paths finish_quiet(mi::PerformanceReport& r, const std::string& status = "completed",
                                                   std::optional<std::string> error = std::nullopt) {
    ::testing::internal::CaptureStdout();
    auto paths = r.finish(status, error);
    ::testing::internal::GetCapturedStdout();
    return paths;
  }

  std::unique_ptr<movra::test::TempDir> temp;
  fs::path dir;
};

std::string slurp(const fs::path& p) { return movra::common::read_file(p); }

}  // namespace

TEST_F(ReportTest, StagesSumUnderNormalisedNames) {
  auto r = make();
  // Both spellings share one entry, 1.5 + 0.5 = 2.0. The negative stage adds nothing but still
  // creates its entry with 0.0.
  r->add_stage_duration("Shape Detection", 1.5);
  r->add_stage_duration(" shape_detection ", 0.5);
  r->add_stage_duration("Late Phase", -3.0);
  EXPECT_EQ(r->stage_durations(), (mi::OrderedTable<double>{{"shape_detection", 2.0}, {"late_phase", 0.0}}));
}

TEST_F(ReportTest, WorkerMetricsMergeWithoutClamping) {
  auto r = make();
  r->merge_worker_metrics(ordered_json::parse(R"({"durations": {"NFP Outer": 3.0}, "counts": {"nfp_outer": 2.9}})"));
  // Worker durations are added as they come, so 3.0 - 1.0 gives 2.0, whereas a stage duration
  // below zero would count as nothing.
  r->merge_worker_metrics(ordered_json::parse(R"({"durations": {"nfp_outer": -1.0}})"));
  EXPECT_EQ(r->worker_durations(), (mi::OrderedTable<double>{{"nfp_outer", 2.0}}));
  EXPECT_EQ(r->worker_counts(), (mi::OrderedTable<std::int64_t>{{"nfp_outer", 2}}));
  // A ready document takes the same path as JSON: its name is normalised and its count added
  // unclamped, 2 - 5 = -3.
  mi::MetricsDocument doc;
  doc.counts = {{"NFP_OUTER", -5}};
  r->merge_worker_metrics(doc);
  EXPECT_EQ(r->worker_counts().value_or("nfp_outer", 0), -3);
}

TEST_F(ReportTest, MetadataSkipsNoneAndReplacesOtherwise) {
  auto r = make();
  r->update_metadata({{"sheets", 3}, {"stop_reason", "converged"}});
  // A null value means nothing to report and keeps the earlier 3; it does not erase the key.
  r->update_metadata({{"sheets", nullptr}, {"stop_reason", "time"}});
  EXPECT_EQ(r->metadata(), ordered_json::parse(R"({"sheets": 3, "stop_reason": "time"})"));
}

TEST_F(ReportTest, StagesReachOnlyTheActiveReport) {
  mi::record_stage_duration("svg_loading", 1.0);  // no report: nothing, no error
  mi::merge_worker_metrics(ordered_json::parse(R"({"durations": {"x": 1.0}})"));

  auto r = make();
  {
    // The stage finds its report when it ends, not when it begins. That is why the report started
    // inside this block receives it.
    auto early = mi::performance_stage("Search Total");  // begins before start, ends after it
    r->start();
    EXPECT_EQ(mi::get_active_report(), r);
  }
  EXPECT_TRUE(r->stage_durations().contains("search_total"));
  // The stage is recorded during unwinding, and the exception must arrive with its own type.
  EXPECT_THROW(
      {
        auto stage = mi::performance_stage("export");
        throw std::out_of_range("export failed");
      },
      std::out_of_range);
  EXPECT_TRUE(r->stage_durations().contains("export"));

  // With a report active, null and an empty object are both accepted and leave the worker tables
  // as they are.
  mi::merge_worker_metrics(nullptr);
  mi::merge_worker_metrics(ordered_json::object());
  EXPECT_TRUE(r->worker_durations().empty());
  mi::merge_worker_metrics(ordered_json::parse(R"({"counts": {"evaluations": 4}})"));
  EXPECT_EQ(r->worker_counts().value_or("evaluations", 0), 4);

  // Finishing gives up the active slot, so the stage recorded afterwards reaches no report, not
  // even this one.
  finish_quiet(*r);
  EXPECT_EQ(mi::get_active_report(), nullptr);
  mi::record_stage_duration("after_finish", 1.0);
  EXPECT_FALSE(r->stage_durations().contains("after_finish"));
}

TEST_F(ReportTest, FinishingAnOlderReportLeavesANewerActiveOne) {
  auto first = make("first");
  auto second = make("second");
  first->start();
  second->start();
  EXPECT_EQ(mi::get_active_report(), second);
  // Finishing clears the slot just when it holds the finishing report. The second report took it
  // over on start, so it must stay and go on collecting stages.
  finish_quiet(*first);
  EXPECT_EQ(mi::get_active_report(), second);
  mi::record_stage_duration("still_recorded", 0.5);
  EXPECT_DOUBLE_EQ(second->stage_durations().value_or("still_recorded", 0.0), 0.5);
  finish_quiet(*second);
  EXPECT_EQ(mi::get_active_report(), nullptr);
}

TEST_F(ReportTest, FinishWithoutStartSamplesOnceAndWritesBothFiles) {
  Fixed fx;
  auto r = make("plain", fx.env());
  // Without a start there is no earlier sample, so finish takes one itself to fill in the memory
  // peak. A single sample spans no interval, so the average processor use stays 0.0.
  auto [txt, json] = finish_quiet(*r, "cancelled", "stopped by user");
  EXPECT_TRUE(fs::exists(txt));
  EXPECT_TRUE(fs::exists(json));
  EXPECT_EQ(txt.parent_path(), dir / "reports");
  auto f = r->resources();
  EXPECT_EQ(f.sample_count, 1);
  EXPECT_EQ(f.peak_rss_bytes, 1572864);
  EXPECT_EQ(f.average_cpu_percent, 0.0);
  EXPECT_EQ(r->status(), "cancelled");
  EXPECT_EQ(r->error(), "stopped by user");
}

TEST_F(ReportTest, SecondFinishOnlyReturnsThePaths) {
  auto r = make("twice");
  auto first = finish_quiet(*r, "failed", "boom");
  // Removing the text file makes a rewrite visible: if the second finish wrote again, the file
  // would be back.
  fs::remove(first.first);
  ::testing::internal::CaptureStdout();
  // The new status is ignored, so the outcome of the first finish stands.
  auto again = r->finish("completed");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(again, first);
  EXPECT_FALSE(fs::exists(first.first));
  EXPECT_EQ(r->status(), "failed");
  EXPECT_EQ(r->error(), "boom");
}

TEST_F(ReportTest, FinishPrintsTheTextAndBothPaths) {
  auto r = make("printed");
  ::testing::internal::CaptureStdout();
  // An exception can be given in place of a text; its what() becomes the stored error.
  auto [txt, json] = r->finish("failed", std::runtime_error("worker crashed"));
  std::string out = ::testing::internal::GetCapturedStdout();
  // The printed report is the text file's content byte for byte, framed by line breaks and
  // followed by the two paths.
  EXPECT_EQ(out, "\n" + slurp(txt) + "\nPerformance report TXT : " + txt.string() +
                     "\nPerformance report JSON: " + json.string() + "\n");
  EXPECT_EQ(r->error(), "worker crashed");
}

TEST_F(ReportTest, WallTimeIsNeverNegative) {
  Fixed fx;
  auto r = make("backwards", fx.env());
  // The clock steps back from 100 to 50 after the report is made. The raw difference is -50
  // seconds, and the total is held at 0.0.
  fx.perf->store(50.0);
  finish_quiet(*r);
  EXPECT_EQ(r->total_wall_seconds(), 0.0);
}

TEST_F(ReportTest, RelativeFoldersLiveInTheWorkingFolder) {
  mi::PerformanceReport::Fields f;
  f.job_name = "default";
  f.input_file = "in.svg";
  auto r = mi::PerformanceReport::create(f);
  EXPECT_EQ(r->output_directory(), dir / "xdg" / "Movra" / "ClientState" / "performance_reports");
  // An empty folder differs from one left unset: it resolves to the state folder itself, without
  // performance_reports below it.
  f.output_directory = "";
  EXPECT_EQ(mi::PerformanceReport::create(f)->output_directory(), dir / "xdg" / "Movra" / "ClientState");
  auto [txt, json] = finish_quiet(*r);
  // The first report was made before the field changed, so it keeps the folder it resolved at
  // creation.
  EXPECT_EQ(txt.parent_path(), r->output_directory());
}

TEST_F(ReportTest, SafeNamesInThePaths) {
  Fixed fx;
  // Letters and digits of any script, hyphens and underscores stay, and each other character
  // becomes one underscore, so " #" gives two. Underscores at the ends are then removed, and a
  // name with nothing left falls back to nesting_job.
  struct Case {
    const char* job;
    const char* safe;
  } cases[] = {
      {"Sheet #1 (final).svg", "Sheet__1__final__svg"},
      {"__a b__", "a_b"},
      {"-x-", "-x-"},
      {"Caf\xc3\xa9 plate", "Caf\xc3\xa9_plate"},
      {"\xd0\x9b\xd0\xb8\xd1\x81\xd1\x82 \xd9\xa3",
       "\xd0\x9b\xd0\xb8\xd1\x81\xd1\x82_\xd9\xa3"},  // Cyrillic, Arabic digit
      {" .,!? ", "nesting_job"},
  };
  for (const auto& c : cases) {
    // The stamp comes from the fixed wall clock, 2026-03-04 05:06:07, so names are predictable
    // without finishing the report.
    auto [txt, json] = make(c.job, fx.env())->_paths();
    EXPECT_EQ(txt.filename().string(), std::string("stage1_") + c.safe + "_20260304_050607.txt") << c.job;
    EXPECT_EQ(json.filename().string(), std::string("stage1_") + c.safe + "_20260304_050607.json") << c.job;
  }
}

TEST_F(ReportTest, PrettyNames) {
  // A few names have fixed titles and must match exactly: SVG_LOADING misses its entry and is
  // capitalised word by word. A letter after any non-letter starts a word, which is why 2b becomes
  // 2B and x's becomes X'S.
  struct Case {
    const char* name;
    const char* title;
  } cases[] = {
      {"svg_loading", "SVG loading"},
      {"nfp_inner", "Inner-fit calculations (includes outer NFP calls)"},
      {"SVG_LOADING", "Svg Loading"},
      {"svg_extract_total", "Svg Extract Total"},
      {"display_geometry_cache_hit", "Display Geometry Cache Hit"},
      {"input_parts", "Input Parts"},
      {"phase_2b-step.x's", "Phase 2B-Step.X'S"},
      {"\xc3\xa9tape_finale", "\xc3\x89tape Finale"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mi::PerformanceReport::_pretty_name(c.name), c.title) << c.name;
}

TEST_F(ReportTest, EmptyReportBeforeFinish) {
  Fixed fx;
  fx.cpus = 0;  // the system says nothing: one processor
  auto env = fx.env();
  // With no source of process data, sampling is marked unavailable and the sample count is 0, yet
  // the text still gives a process count of 1.
  env.process_metrics = nullptr;
  auto r = make("empty", env);
  auto d = r->to_dict();
  EXPECT_TRUE(d["finished_at"].is_null());
  EXPECT_TRUE(d["error"].is_null());
  EXPECT_EQ(d["status"], "running");
  EXPECT_EQ(d["total_wall_seconds"].get<double>(), 0.0);
  // The comparison above would also accept the integer 0, so the kind is checked separately to
  // keep the field a float in the JSON.
  EXPECT_TRUE(d["total_wall_seconds"].is_number_float());
  EXPECT_EQ(d["wall_clock_stages_seconds"], ordered_json::object());
  EXPECT_EQ(d["cumulative_compute_seconds"], ordered_json::object());
  EXPECT_EQ(d["operation_counts"], ordered_json::object());
  EXPECT_EQ(d["result"], ordered_json::object());
  EXPECT_EQ(d["resources"]["logical_cpu_cores"], 1);
  EXPECT_EQ(d["resources"]["resource_sampling_available"], false);
  EXPECT_EQ(d["resources"]["resource_sample_count"], 0);
  // Pins the number of top-level keys, so adding or dropping a field has to be a deliberate change
  // here.
  EXPECT_EQ(d.size(), 14u);

  std::string text = r->to_text();
  // Each expected text is wrapped in line breaks, so it must match a whole line and not just part
  // of one.
  for (const char* line :
       {"Finished                   : -", "No wall-clock phase data recorded.", "No cumulative compute data recorded.",
        "No operation counts recorded.", "No result metadata recorded.", "Peak process count          : 1",
        "Average CPU                 : 0.0%  (~0.00 cores)", "Logical CPU cores           : 1"})
    EXPECT_THAT(text, HasSubstr(std::string("\n") + line + "\n")) << line;
  EXPECT_THAT(text, Not(HasSubstr("Error:")));
  EXPECT_NE(text.back(), '\n');
}

TEST_F(ReportTest, EmptyErrorGivesNoErrorLine) {
  auto r = make("empty-error");
  // An empty error is kept as "" in the JSON, distinct from the null of a report without an error,
  // but the text leaves the line out.
  auto [txt, json] = finish_quiet(*r, "failed", "");
  EXPECT_THAT(slurp(txt), Not(HasSubstr("Error:")));
  EXPECT_EQ(ordered_json::parse(slurp(json))["error"], "");
}

TEST_F(ReportTest, ResourceLinesOfABusyTree) {
  // Each clock reading moves on by half a second, and the tree uses one and a half processors.
  auto perf = std::make_shared<std::atomic<double>>(100.0);
  auto tree = std::make_shared<OneProcess>();
  auto last = std::make_shared<std::atomic<double>>(100.0);
  // Processor time is 1.5 times the last clock reading. A step of 0.5 seconds therefore adds 0.75
  // processor seconds, and 0.75 / 0.5 gives 150%.
  tree->cpu = [last] { return 1.5 * last->load(); };
  mi::ReportEnvironment env;
  env.perf_clock = [perf, last] {
    // fetch_add returns the old value, so the step is added again to get the new one. It is stored
    // in last so that the processor reading that follows belongs to the same instant.
    double t = perf->fetch_add(0.5) + 0.5;
    last->store(t);
    return t;
  };
  env.process_metrics = tree;
  auto r = make("busy", env);
  r->start();
  // Leaves time for samples between start and finish. How many are taken depends on scheduling, so
  // the test asks for at least 2 and not an exact number.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto [txt, json] = finish_quiet(*r);
  std::string text = slurp(txt);
  EXPECT_THAT(text, HasSubstr("\nAverage CPU                 : 150.0%  (~1.50 cores)\n"));
  EXPECT_THAT(text, HasSubstr("\nPeak CPU                    : 150.0%  (~1.50 cores)\n"));
  EXPECT_THAT(text, HasSubstr("\nPeak RAM                    : 1.5 MB\n"));
  auto res = ordered_json::parse(slurp(json))["resources"];
  EXPECT_EQ(res["peak_ram_mb_process_tree"].get<double>(), 1.5);
  EXPECT_NEAR(res["average_cpu_cores_used"].get<double>(), 1.5, 1e-9);
  EXPECT_GE(res["resource_sample_count"].get<int>(), 2);
}

TEST_F(ReportTest, GoldenFilesWithFixedClocks) {
  Fixed fx;
  mi::PerformanceReport::Fields f;
  f.job_name = "Caf\xc3\xa9 plate #1";
  f.input_file = "/jobs/Caf\xc3\xa9 plate.svg";
  f.output_directory = dir / "golden";
  auto r = mi::PerformanceReport::create(f, fx.env());

  r->add_stage_duration("SVG Loading ", 1.5);
  // This stage and export have equal durations, as zeta and alpha have equal counts below, so the
  // golden files also pin the order of ties.
  r->add_stage_duration("shape_detection", 0.5);
  r->add_stage_duration("export", 0.5);
  r->add_stage_duration("Custom Phase 2b", 0.125);
  // As a stage this becomes 0.0, while the -1.0 of nfp_outer in the worker data below stays
  // negative.
  r->add_stage_duration("nfp_cpp", -1.0);
  r->merge_worker_metrics(ordered_json::parse(R"({
      "durations": {"nfp_inner": 3.75, "Genome Evaluation": 2.0, "nfp_outer": -1.0},
      "counts": {"nfp_inner": 1234, "genome_evaluation": 2.9, "zeta": 7, "alpha": 7}})"));
  // The own process's growth since the report was made joins the worker tables at finish.
  mi::record_local_duration("golden_local_step", 0.25);
  mi::increment_local_counter("golden_local_items", 1000000);
  r->update_metadata({{"input_parts", 12},
                      {"shared_edge_length_mm", 1234.5},
                      {"stop_reason",
                       "Zeit \xc3\xbc"
                       "berschritten"},
                      {"converged", true},
                      {"notes_list", ordered_json::array({1, "a"})},
                      {"missing", nullptr},
                      {"ratio", 3e-06}});
  // The null must leave the 12 set above in place, and the golden files show whether it did.
  r->update_metadata({{"input_parts", nullptr}});

  // Both clocks move before finish: the total is 112.375 - 100 = 12.375 seconds, and the finishing
  // time is 05:07:08.
  fx.perf->store(112.375);
  fx.set_wall({2026, 3, 4, 5, 7, 8});
  auto [txt, json] = finish_quiet(*r, "failed", std::string("Sheet too small"));

  // The stamp is still 05:06:07 although the wall clock has moved on, so file names follow the
  // beginning of the report and not its end.
  EXPECT_EQ(txt, dir / "golden" / "stage1_Caf\xc3\xa9_plate__1_20260304_050607.txt");
  EXPECT_EQ(json, dir / "golden" / "stage1_Caf\xc3\xa9_plate__1_20260304_050607.json");
  EXPECT_EQ(slurp(txt), slurp(fs::path(MOVRA_INSTR_GOLDEN) / "report.txt"));
  EXPECT_EQ(slurp(json), slurp(fs::path(MOVRA_INSTR_GOLDEN) / "report.json"));
  std::string json_text = slurp(json);
  // Characters beyond ASCII must be written as JSON escapes. The cast is needed because char may
  // be signed, and bytes from 0x80 up would then be negative and pass the comparison.
  EXPECT_TRUE(
      std::all_of(json_text.begin(), json_text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
}

TEST_F(ReportTest, TwoReportsOfOneJobInOneSecondKeepBothPairs) {
  Fixed fx;
  auto a = make("same job", fx.env());
  auto b = make("same job", fx.env());
  EXPECT_EQ(a->_paths(), b->_paths());  // the naming rule alone would collide
  a->update_metadata({{"which", "first"}});
  b->update_metadata({{"which", "second"}});
  auto pa = finish_quiet(*a);
  // The plain names are taken by the first report, so the suffix _2 goes on both files, which
  // keeps the text and JSON of one report recognisable as a pair.
  auto pb = finish_quiet(*b);
  EXPECT_EQ(pa, a->_paths());
  EXPECT_NE(pa.first, pb.first);
  EXPECT_NE(pa.second, pb.second);
  EXPECT_EQ(pb.first.filename().string(), "stage1_same_job_20260304_050607_2.txt");
  EXPECT_EQ(pb.second.filename().string(), "stage1_same_job_20260304_050607_2.json");
  EXPECT_EQ(ordered_json::parse(slurp(pa.second))["result"]["which"], "first");
  EXPECT_EQ(ordered_json::parse(slurp(pb.second))["result"]["which"], "second");
  EXPECT_THAT(slurp(pa.first), HasSubstr("Which                         : first"));
  EXPECT_THAT(slurp(pb.first), HasSubstr("Which                         : second"));
  EXPECT_EQ(b->finish(), pb);  // a repeated finish names the pair it really wrote
}

TEST_F(ReportTest, MetadataWithoutAJsonFormIsConvertedOrRefusedWhenSet) {
  auto r = make("odd metadata");
  // JSON has no form for NaN, so it is written as null and shows as None in the text. The path is
  // stored as a plain string.
  r->update_metadata({{"ratio", std::numeric_limits<double>::quiet_NaN()},
                      {"nested", ordered_json::parse(R"({"a": [1.5]})")},
                      {"output", fs::path("/tmp/out dir/sheet.dxf")}});
  ordered_json nested = ordered_json::parse(R"({"a": [1.5]})");
  // Infinity can't be written in JSON text, so it is appended by hand. It sits inside an array
  // inside an object, which shows that the conversion reaches nested values.
  nested["a"].push_back(std::numeric_limits<double>::infinity());
  r->update_metadata({{"nested", nested}});
  // The valid key comes first in the call, so it would already be stored if values were checked
  // and stored one at a time.
  EXPECT_THROW(r->update_metadata({{"kept", 1}, {"raw", ordered_json::binary({1, 2, 3})}}), mi::PerformanceError);
  EXPECT_FALSE(r->metadata().contains("kept"));  // a refused call stores nothing

  auto [txt, json] = finish_quiet(*r);
  ASSERT_TRUE(fs::exists(txt));
  ASSERT_TRUE(fs::exists(json));
  auto doc = ordered_json::parse(slurp(json));
  EXPECT_TRUE(doc["result"]["ratio"].is_null());
  EXPECT_EQ(doc["result"]["nested"], ordered_json::parse(R"({"a": [1.5, null]})"));
  EXPECT_EQ(doc["result"]["output"], "/tmp/out dir/sheet.dxf");
  EXPECT_THAT(slurp(txt), HasSubstr("Ratio                         : None"));
}

TEST_F(ReportTest, RecordersOnManyThreadsNeverLoseAnUpdate) {
  auto r = make("threads");
  r->start();
  std::vector<std::thread> threads;
  std::atomic<bool> reading{true};
  // Reads the whole report in both forms while the writers change the same tables, so reading must
  // be guarded as well as writing.
  std::thread reader([&] {
    while (reading) {
      (void)r->to_dict();
      (void)r->to_text();
    }
  });
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        // i % 7 spreads the calls over seven shared names, so the threads keep meeting on the same
        // entries.
        mi::record_stage_duration("stage " + std::to_string(i % 7), 1.0);
        // Each thread has a counter of its own, and all of them raise "all", which must reach 8 *
        // 1000 = 8000.
        r->merge_worker_metrics(ordered_json{{"counts", {{"op_" + std::to_string(t), 1}, {"all", 1}}}});
        r->update_metadata({{"last_" + std::to_string(t), i}});
      }
    });
  for (auto& th : threads) th.join();
  // The reader is stopped after the writers have been joined, so it can overlap with all of their
  // work.
  reading = false;
  reader.join();
  double total = 0.0;
  for (const auto& [name, seconds] : r->stage_durations()) total += seconds;
  // Sums of whole numbers this small are exact in a double, so plain equality holds.
  EXPECT_EQ(total, 8000.0);
  EXPECT_EQ(r->stage_durations().size(), 7u);
  EXPECT_EQ(r->worker_counts().value_or("all", 0), 8000);
  // Each key is written by one thread in rising order, so the value left at the end must be 999.
  for (int t = 0; t < 8; ++t) EXPECT_EQ(r->metadata()["last_" + std::to_string(t)], 999);
  finish_quiet(*r);
}
