// A service killed while a job runs: the next start on the same folder retries it until its attempts are spent,
// refunds every charged job that ends unfinished exactly once to the pocket that paid, and charges a completed
// one exactly once. A second service on a folder in use stops at once.
#include <gtest/gtest.h>
#include <signal.h>

#include "common/atomic_file.hpp"
#include "service_child.hpp"
#include "platform/process.hpp"
#include "support/loopback_port.hpp"
#include "support/run_program.hpp"

namespace movra::service::testing {
namespace {

KeyInfo key_of(const fs::path& data) { return *ServiceStore(data).find_key(KEY); }

TEST(ServiceJobRestart, KilledDuringRunningRetriesAndFailsOnceAttemptsAreSpent) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  add_key(data);
  std::string retried, spent;
  long long revision_before = 0;
  {
    ServiceChild first(data);
    retried = first.submit(2, "request-restart-retry");
    const ordered_json running = first.wait_for(retried, "RUNNING");
    ASSERT_EQ(running["status"], "RUNNING") << running.dump();
    EXPECT_EQ(running["attempt"]["number"], 1);
    revision_before = running["revision"];
    first.kill9();
  }
  {
    ServiceChild second(data);
    const ordered_json done = second.wait_for(retried, "COMPLETED");
    ASSERT_EQ(done["status"], "COMPLETED") << done.dump();
    EXPECT_EQ(done["attempt"]["number"], 2);
    EXPECT_GT(done["revision"].get<long long>(), revision_before + 2);
    spent = second.submit(1, "request-restart-spent");
    ASSERT_EQ(second.wait_for(spent, "RUNNING")["status"], "RUNNING");
    second.kill9();
  }
  ServiceChild third(data);
  const ordered_json failed = third.record(spent);
  EXPECT_EQ(failed["status"], "FAILED");
  EXPECT_NE(failed["error"]["message"].get<std::string>().find("No attempts are left"), std::string::npos)
      << failed.dump();
  EXPECT_EQ(third.record(retried)["status"], "COMPLETED");
}

// Each case: a key whose tokens come from one pocket, one job, a kill at one point, then a restart on the
// folder. What the key holds at the end shows how often the job was charged and refunded.
TEST(ServiceJobRestart, KillsAtEachStepChargeACompletedJobOnceAndRefundAnUnfinishedOneOnce) {
  enum class Kill { by_course, while_running, after_cancel };
  struct Case {
    const char* name;
    Kill kill;
    long long max_attempts;
    ordered_json course;
    long long daily_limit;  // 0: the balance pays
    long long spent_today;  // of the allowance, before the job
    const char* end_status;
    long long attempts_at_end;
    long long tokens_at_end;  // the balance, 10 at the start
    long long used_today_at_end;
  };
  const ordered_json hold = {{"hold_ms", 60000}, {"hold_attempts", 1}};
  const ordered_json claimed = {{"kill_at", "claimed"}}, ended = {{"kill_at", "terminal"}};
  const ordered_json failed = {{"kill_at", "terminal"}, {"fail_attempts", 1}, {"fail_at", "running"}};
  const Case cases[] = {
      {"after the claim and its charge, attempts left", Kill::by_course, 2, claimed, 0, 0, "COMPLETED", 2, 9, 0},
      {"after the claim and its charge, no attempt left", Kill::by_course, 1, claimed, 0, 0, "FAILED", 1, 10, 0},
      {"allowance paid, after the claim, no attempt left", Kill::by_course, 1, claimed, 5, 0, "FAILED", 1, 10, 0},
      {"running with its attempts spent", Kill::while_running, 1, hold, 0, 0, "FAILED", 1, 10, 0},
      {"running, paid from the allowance", Kill::while_running, 1, hold, 5, 0, "FAILED", 1, 10, 0},
      {"paid from the balance once the allowance is used up", Kill::while_running, 1, hold, 5, 5, "FAILED", 1, 10, 5},
      {"after a cancel", Kill::after_cancel, 2, hold, 0, 0, "CANCELLED", 1, 10, 0},
      {"after the terminal row of a failed job", Kill::by_course, 1, failed, 0, 0, "FAILED", 1, 10, 0},
      {"after the terminal row of a completed job", Kill::by_course, 1, ended, 0, 0, "COMPLETED", 1, 9, 0},
      {"after the terminal row, paid from the allowance", Kill::by_course, 1, ended, 5, 0, "COMPLETED", 1, 10, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path data = dir.path() / "data";
    add_key(data, c.daily_limit);
    if (c.spent_today) {
      ASSERT_TRUE(ServiceStore(data).charge_tokens(KEY, c.spent_today).ok);
    }
    std::string id;
    {
      ServiceChild first(data);
      id = first.submit(c.max_attempts, std::string("request-kill-") + std::to_string(&c - cases), c.course);
      if (c.kill == Kill::by_course) {
        EXPECT_EQ(first.wait_gone(), 128 + SIGKILL);
      } else {
        ASSERT_EQ(first.wait_for(id, "RUNNING")["status"], "RUNNING");
        if (c.kill == Kill::after_cancel) {
          auto r = first.client().Post("/api/vizadazu/jobs/" + id + "/cancel", key_headers(), "{}", "application/json");
          ASSERT_TRUE(r && r->status == 200);
        }
        first.kill9();
      }
    }
    {
      ServiceChild second(data);
      const ordered_json end = second.wait_for(id, c.end_status);
      EXPECT_EQ(end["status"], c.end_status) << end.dump();
      EXPECT_EQ(end["attempt"]["number"], c.attempts_at_end);
    }
    // A third start finds nothing more to put right.
    { ServiceChild third(data); }
    const KeyInfo key = key_of(data);
    EXPECT_EQ(key.tokens, c.tokens_at_end);
    EXPECT_EQ(key.used_today, c.used_today_at_end);
    for (const auto& e : fs::recursive_directory_iterator(data / "jobs"))
      EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
}

TEST(ServiceJobRestart, AStartSweepsTempsAndUpdatePackagesNoRowNames) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  fs::path named, job_folder;
  {
    ServiceStore store(data);
    const fs::path zip = dir.path() / "package.zip";
    common::write_file_atomic(zip, std::string("PK\x05\x06") + std::string(18, '\0'));
    named = store.publish_update("51.0", zip, std::nullopt).file;
  }
  const fs::path orphan = data / "updates" / (std::string(64, 'a') + ".zip");
  common::write_file_atomic(orphan, "PK\x03\x04 whole but unnamed");
  const fs::path fresh = data / "updates" / (std::string(64, 'b') + ".zip");
  common::write_file_atomic(fresh, "PK\x03\x04 being published now");
  fs::last_write_time(orphan, fs::file_time_type::clock::now() - std::chrono::minutes(5));
  std::string id;
  {
    ServiceConfig config;
    config.data_dir = data;
    ServiceServer server(config);
    id =
        server.jobs().create("key-hash", "request-temps", {{"client_request_id", "request-temps"}}, 1, 1).second.job_id;
    job_folder = server.jobs().job_dir(id);
  }
  const fs::path temps[] = {job_folder / "results" / (id + "_results.zip.tmp"),
                            job_folder / "results" / (id + "_results.zip.tmp.Ab12Cd"),
                            job_folder / "live" / "snapshot_2.json.123.4.00000000000000ff.tmp"};
  for (const fs::path& t : temps) {
    fs::create_directories(t.parent_path());
    common::write_file_atomic(t, "half");
  }
  const fs::path kept = job_folder / "results" / (id + "_results.zip");
  common::write_file_atomic(kept, "whole");
  {
    ServiceConfig config;
    config.data_dir = data;
    ServiceServer server(config);
  }
  for (const fs::path& t : temps) EXPECT_FALSE(fs::exists(t)) << t;
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(named));
}

TEST(ServiceJobRestart, AStartSweepsTheResultsOfAnAttemptKilledWhileExportingAndQueuesTheJobAgain) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  auto yes = [](sql::Db&, const JobRow&) { return std::optional<Payment>(Payment{}); };
  std::string exporting, done;
  std::vector<fs::path> written;
  fs::path done_file;
  {
    JobStore store(data);
    for (std::string* id : {&done, &exporting}) {
      *id = store.create("key-" + std::to_string(id == &done), "request", {{"client_request_id", "request"}}, 2, 1)
                .second.job_id;
      store.store_inputs("key-" + std::to_string(id == &done), *id, {{"source_svg", "input.svg", "<svg/>"}}, true);
      ASSERT_EQ(store.claim("worker", std::chrono::minutes(10), yes)->job_id, *id);
    }
    done_file = store.job_dir(done) / "results" / (done + "_results.zip");
    store.write_job_file(done, "results/" + done_file.filename().string(), "whole");
    store.complete(done, "worker", "COMPLETED", "",
                   nlohmann::ordered_json::array(
                       {{{"artifact_id", "result-bundle"}, {"_file", "results/" + done_file.filename().string()}}}));
    store.advance(exporting, "worker", movra::common::JobStatus::exporting, 0.95, "writing results");
    // Killed here: some result files written, no row names them.
    for (const char* name : {"_sheet_01.svg", "_best_placement.json", "_results.zip"}) {
      store.write_job_file(exporting, std::string("results/") + exporting + name, "written before the kill");
      written.push_back(store.job_dir(exporting) / "results" / (exporting + name));
    }
  }
  JobStore store(data);
  for (const fs::path& f : written) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_TRUE(fs::exists(done_file));
  EXPECT_TRUE(fs::exists(store.job_dir(exporting) / "inputs" / "source_svg"));
  const JobRow again = *store.get_any(exporting);
  EXPECT_EQ(again.status, movra::common::JobStatus::queued);
  EXPECT_EQ(again.attempts, 1);
  EXPECT_EQ(again.error, "The job's worker stopped before it finished.");
  EXPECT_EQ(store.get_any(done)->status, movra::common::JobStatus::completed);
}

TEST(ServiceJobRestart, ASecondServiceOnTheFolderStopsAndTheFirstJobCompletesAtItsFirstAttempt) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  add_key(data);
  ServiceChild first(data);
  const std::string id = first.submit(1, "request-second-service", {{"hold_ms", 1500}});
  ASSERT_EQ(first.wait_for(id, "RUNNING")["status"], "RUNNING");
  const movra::test::ProgramResult second = movra::test::run_program(
      {SERVICE_EXE, "--listen", "127.0.0.1:" + std::to_string(movra::test::free_loopback_port()), "--data",
       data.string()});
  EXPECT_EQ(second.status, 2);
  EXPECT_NE(second.err.find(data.string()), std::string::npos) << second.err;
  EXPECT_NE(second.err.find("pid " + std::to_string(first.pid)), std::string::npos) << second.err;
  const ordered_json done = first.wait_for(id, "COMPLETED");
  EXPECT_EQ(done["status"], "COMPLETED") << done.dump();
  EXPECT_EQ(done["attempt"]["number"], 1);
}

}  // namespace
}  // namespace movra::service::testing
