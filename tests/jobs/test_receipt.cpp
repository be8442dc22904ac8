/*
 * Exercises the on-disk receipt of the active job: saving writes one JSON object, loading gives it
 * back or nothing, and clearing takes a job out of it. A save for a different job nests the
 * earlier receipts inside the new one, so the tests check which job is on top after each call. The
 * later tests put the same store under a failing write, a second process and writers killed in the
 * middle of their work. They look for whole files, no lost receipt and no leftover temporary
 * names. The kill test runs the job index beside the receipt, since both must survive in the same
 * folder.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "fake_job_service.hpp"
#include "jobs/job_index.hpp"
#include "jobs/nest_job_client.hpp"
#include "support/killed_writer.hpp"

using namespace movra::jobs;
using namespace movra::jobs::testing;
namespace fs = std::filesystem;

namespace {

// Full-length ids, because save() refuses a short one such as DN-1 before it writes.
const std::string JOB_A = "DN-20261227-0123456789abcdef";
const std::string JOB_B = "DN-20261227-fedcba9876543210";

// A directory iterator gives entries in no fixed order, so the names are sorted to compare with a
// literal list. Subfolders are listed but not entered.
std::vector<std::string> names(const fs::path& d) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(Receipt, BytesAreExactAndLoadStrips) {
  TempDir dir;
  ActiveJobReceiptStore store(dir.path() / "state" / "stage10_active_job.json");
  // The keys go in unsorted, with visible_ui first, and ordered_json keeps insertion order. The
  // expected text starts with created_at, so the sorting has to come from save().
  ordered_json payload = ordered_json::object();
  payload["visible_ui"] = "original-vizadazu-remote-controller";
  payload["job_id"] = "  " + JOB_A + " ";
  // The literal is split after \x9F because a hex escape takes in every hex digit that follows,
  // and the letter e is one.
  payload["local_directory"] =
      "/tmp/Pakete/Stra\xC3\x9F"
      "e";
  payload["created_at"] = "2026-12-27T01:02:03.000456";
  payload["extra"] = ordered_json::parse(R"({"z":1,"a":[1.5,null]})");
  store.save(payload);
  // Exact bytes: keys sorted at both depths, two-space indent, UTF-8 left unescaped, the blanks
  // round the job id gone and one newline at the end.
  EXPECT_EQ(slurp(store.path),
            "{\n  \"created_at\": \"2026-12-27T01:02:03.000456\",\n  \"extra\": {\n    \"a\": [\n      1.5,\n"
            "      null\n    ],\n    \"z\": 1\n  },\n  \"job_id\": \"" +
                JOB_A +
                "\",\n  \"local_directory\": \"/tmp/Pakete/Stra\xC3\x9F"
                "e\",\n"
                "  \"visible_ui\": \"original-vizadazu-remote-controller\"\n}\n");
  // The state folder did not exist before the save. The lock file stays behind next to the
  // receipt, while a temporary file would show up here as a third name.
  EXPECT_EQ(names(store.path.parent_path()),
            (std::vector<std::string>{"stage10_active_job.json", "stage10_active_job.json.lock"}));
  struct stat st {};
  ASSERT_EQ(::stat((store.path.string() + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::optional<ordered_json> loaded = store.load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["job_id"], JOB_A);
  EXPECT_EQ((*loaded)["extra"]["a"][0], 1.5);

  struct Case {
    std::string text;
    bool valid;
  };
  // Only an object with a usable string id loads, and blanks round that id are allowed. A byte
  // order mark or one invalid UTF-8 byte makes the whole file unreadable, even though the id in it
  // is good.
  const Case cases[] = {{"[1]", false},
                        {"3", false},
                        {"null", false},
                        {R"({"job_id":12})", false},
                        {R"({"job_id":" )" + JOB_B + R"( ","x":1})", true},
                        {"\xEF\xBB\xBF{\"job_id\":\"" + JOB_B + "\"}", false},
                        {"{\"job_id\":\"" + JOB_B + "\",\"n\":\"\xFF\"}", false},
                        {"not json", false}};
  for (const Case& c : cases) {
    // The unnamed stream is closed at the end of this statement, so load() on the next line sees
    // the complete text.
    std::ofstream(store.path, std::ios::binary | std::ios::trunc) << c.text;
    EXPECT_EQ(store.load().has_value(), c.valid) << c.text;
  }
}

TEST(Receipt, InvalidIdCreatesNothingAndClearFollowsTheTable) {
  TempDir dir;
  ActiveJobReceiptStore store(dir.path() / "new" / "stage10_active_job.json");
  for (const char* bad : {R"({})", R"({"job_id":"DN-1"})", R"({"job_id":null})"}) {
    try {
      store.save(ordered_json::parse(bad));
      ADD_FAILURE() << bad;
    } catch (const NestJobClientError& e) {
      EXPECT_STREQ(e.what(), "Cannot save an invalid Stage 10 job ID.");
    }
  }
  // The id is checked before the folder is made, so a refused save leaves no trace on disk.
  EXPECT_FALSE(fs::exists(dir.path() / "new"));
  store.clear(JOB_A);  // no file, no folder: nothing happens
  store.clear();

  store.save({{"job_id", JOB_B}});
  store.clear(JOB_A);
  EXPECT_TRUE(store.load());
  store.clear(" " + JOB_B);  // compared exactly: not the same job
  EXPECT_TRUE(store.load());
  store.clear(JOB_B);
  EXPECT_FALSE(fs::exists(store.path));
  // Text that does not parse names no job to compare with, and clear() removes it whatever id is
  // passed.
  std::ofstream(store.path) << "not json";
  store.clear(JOB_A);
  EXPECT_FALSE(fs::exists(store.path));
  store.save({{"job_id", JOB_B}});
  store.clear();
  EXPECT_FALSE(fs::exists(store.path));
}

// A later job's receipt keeps the ones it replaced: clearing it (its viewer saw it cancelled) brings back the
// job before it, which may still be waiting for its review.
TEST(Receipt, ClearingALaterJobBringsBackTheOneItReplaced) {
  const std::string JOB_C = "DN-20261227-00000000000000cc";
  TempDir dir;
  ActiveJobReceiptStore store(dir.path() / "stage10_active_job.json");
  // Goes through load() on each call, so a step is judged by what is on disk and not by anything
  // kept in memory.
  auto top = [&] {
    const auto r = store.load();
    return r ? (*r)["job_id"].get<std::string>() : std::string("none");
  };
  struct Step {
    const char* what;
    std::function<void()> act;
    std::string top;
  };
  // The steps share one file and must run in this order. After C is saved the receipts stand C, B,
  // A. Clearing B takes it out from the middle, saving C again adds no second C, and so clearing C
  // uncovers A at once.
  const Step steps[] = {
      {"A in review",
       [&] {
         store.save({{"job_id", JOB_A}, {"output_directory", "/a"}});
       },
       JOB_A},
      {"B submitted",
       [&] {
         store.save({{"job_id", JOB_B}});
       },
       JOB_B},
      {"B cancelled", [&] { store.clear(JOB_B); }, JOB_A},
      {"B again, then C",
       [&] {
         store.save({{"job_id", JOB_B}});
         store.save({{"job_id", JOB_C}});
       },
       JOB_C},
      {"B, the middle one, ends", [&] { store.clear(JOB_B); }, JOB_C},
      {"C saved again",
       [&] {
         store.save({{"job_id", JOB_C}, {"n", 2}});
       },
       JOB_C},
      {"C ends", [&] { store.clear(JOB_C); }, JOB_A},
      {"A ends", [&] { store.clear(JOB_A); }, "none"},
  };
  for (const Step& s : steps) {
    s.act();
    EXPECT_EQ(top(), s.top) << s.what;
  }
  EXPECT_FALSE(fs::exists(store.path));

  // The earlier job comes back whole; a job is never its own earlier one; clear() without an id takes them all.
  store.save({{"job_id", JOB_A}, {"output_directory", "/a"}, {"target_software", "lightburn"}});
  // Saving B twice must leave one earlier job, A. If the second save nested the first B as well,
  // the size checked below would be 2.
  store.save({{"job_id", JOB_B}});
  store.save({{"job_id", JOB_B}});
  const auto with_earlier = store.load();
  ASSERT_TRUE(with_earlier);
  ASSERT_EQ((*with_earlier)["earlier_jobs"].size(), 1u);
  store.clear(JOB_B);
  const auto back = store.load();
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["output_directory"], "/a");
  EXPECT_EQ((*back)["target_software"], "lightburn");
  // A had replaced nothing when it was first saved, so it returns without the key, not with an
  // empty list.
  EXPECT_FALSE(back->contains("earlier_jobs"));
  store.save({{"job_id", JOB_B}});
  store.clear();
  EXPECT_FALSE(fs::exists(store.path));
}

TEST(Receipt, FailingSaveKeepsTheOldReceiptAndNoTemp) {
  TempDir dir;
  ActiveJobReceiptStore store(dir.path() / "stage10_active_job.json");
  store.save({{"job_id", JOB_A}, {"note", "old"}});
  const std::string before = slurp(store.path);
  // A file-size limit makes the write fail even for root.
  signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit tiny = old;
  // Only the soft limit is lowered, so the process may raise it again. Eight bytes are fewer than
  // any receipt with a full job id needs.
  tiny.rlim_cur = 8;
  setrlimit(RLIMIT_FSIZE, &tiny);
  EXPECT_ANY_THROW(store.save({{"job_id", JOB_B}, {"note", std::string(100, 'n')}}));
  // The limit holds for the whole process, so it is put back before anything else writes a file.
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(slurp(store.path), before);
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"stage10_active_job.json", "stage10_active_job.json.lock"}));
}

TEST(Receipt, TwoProcessesSavingAndClearingNeverLoseEachOthersReceipt) {
  TempDir dir;
  const fs::path path = dir.path() / "stage10_active_job.json";
  constexpr int kRounds = 300;
  // The fork comes before either store is built, so each process opens its own and they share
  // nothing but the path.
  const pid_t child = fork();
  if (child == 0) {
    // The other process clears its own job again and again. Between its test and its removal our save may land;
    // under the lock that removal can never take our receipt.
    // The child never returns into the test program: a failure here ends it with its own status.
    try {
      ActiveJobReceiptStore other(path);
      // 1200 clears run against 300 rounds in the parent. JOB_B is never saved here, so not one of
      // these calls has a receipt it may remove.
      for (int i = 0; i < kRounds * 4; ++i) other.clear(JOB_B);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "the other process: %s\n", e.what());
      _exit(1);
    }
    // _exit skips destructors, so the child's copy of dir is not torn down while the parent is
    // still working in that folder.
    _exit(0);
  }
  ActiveJobReceiptStore store(path);
  int lost = 0;
  for (int i = 0; i < kRounds; ++i) {
    store.save({{"job_id", JOB_A}});
    if (!store.load()) ++lost;
    // Each round ends without a receipt, so the next save has to create the file again while the
    // other process is clearing.
    store.clear(JOB_A);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A child ended by a signal fails WIFEXITED, so a crash there is not mistaken for a clean run.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(lost, 0);
}

TEST(Receipt, TheStandardPathIsInTheStateFolder) {
  TempDir home;
  const char* old = std::getenv("XDG_DATA_HOME");
  // Copied at once, because setenv() may invalidate the pointer that getenv() returned.
  const std::string saved = old ? old : "";
  setenv("XDG_DATA_HOME", home.path().c_str(), 1);
  EXPECT_EQ(active_job_receipt_file(), fs::path(home.path()) / "Movra" / "ClientState" / "stage10_active_job.json");
  EXPECT_EQ(active_job_receipt_file().filename(), "stage10_active_job.json");
  EXPECT_EQ(active_job_receipt_file().parent_path().filename(), "ClientState");
  EXPECT_EQ(server_jobs_root().filename(), "stage10_server_jobs");
  EXPECT_EQ(server_jobs_root().parent_path().filename(), "temp_true_shape");
  EXPECT_EQ(job_cache_root().parent_path(), server_jobs_root().parent_path());
  // A variable that was unset is unset again, since an empty value is not the same state for later
  // tests.
  if (old)
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else
    unsetenv("XDG_DATA_HOME");
}

TEST(Receipt, KilledWritersOfTheReceiptAndTheIndexLeaveWholeFilesAndTheNextSaveNoTemp) {
  movra::test::TempDir dir("movra-receipt-kill");
  ActiveJobReceiptStore receipt(dir.path() / "stage10_active_job.json");
  JobIndex index(dir.path() / "stage11_job_inbox_local.json");
  auto registration = [&](int n) {
    LocalJobRegistration r;
    r.job_id = JOB_A;
    r.client_request_id = "req-" + std::to_string(n);
    r.local_directory = dir.path() / "pkg";
    // The long run of one letter is compared in full after each kill, so a file cut short or mixed
    // with other bytes shows. The receipt uses y and the index x.
    r.settings = ordered_json{{"n", n}, {"pad", std::string(20000, 'x')}};
    r.target_software = "lightburn";
    r.output_directory = dir.path() / "out";
    return r;
  };
  auto payload = [](int n) { return ordered_json{{"job_id", JOB_A}, {"n", n}, {"pad", std::string(20000, 'y')}}; };
  // Both files exist before the first writer starts, so a round whose writer dies before finishing
  // any save still has something to load.
  receipt.save(payload(0));
  index.register_job(registration(0));
  movra::test::kill_writer_rounds(
      300, 6000,
      [&] {
        // The loop has no exit of its own; the writer stops only when it is killed, at whatever
        // point of a save it has reached.
        for (int n = 1;; ++n) {
          receipt.save(payload(n));
          index.register_job(registration(n));
        }
      },
      [&](int round) {
        const auto saved = receipt.load();
        ASSERT_TRUE(saved) << "round " << round;
        ASSERT_EQ((*saved)["pad"], std::string(20000, 'y')) << "round " << round;
        const auto record = index.get(JOB_A);
        ASSERT_TRUE(record) << "round " << round;
        ASSERT_EQ((*record)["settings"]["pad"], std::string(20000, 'x')) << "round " << round;
      });
  // A killed writer may leave a temporary file behind, and the rounds above do not check for one.
  // One more save by each store must sweep these up, so both have to write before the folder is
  // searched.
  receipt.save(payload(-1));
  index.register_job(registration(-1));
  EXPECT_EQ(movra::test::temp_names_in(dir.path()), std::vector<std::string>{});
}
