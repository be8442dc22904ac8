// The local job index on real files: its byte layout, replacement, the 200-record cap, failures while saving,
// damaged files, and the package search of `discover`.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "jobs/job_index.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/file_text.hpp"

namespace {

namespace fs = std::filesystem;
using movra::jobs::JobIndex;
using movra::jobs::LocalJobDiscovery;
using movra::jobs::LocalJobRegistration;
using ordered_json = nlohmann::ordered_json;

// The two ids differ in their last two characters, which `registration` copies into the request
// id, so their records can be told apart: "req-aa" and "req-bb".
const std::string JOB = "DN-20250305-00000000000000aa";
const std::string OTHER = "DN-20250305-00000000000000bb";

using movra::test::slurp;
// Binary mode keeps the bytes exactly as given, which the damaged-file tests rely on. The stream
// is a temporary, so it is flushed and closed before the function returns and the next read sees
// the whole content.
void spit(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Records compared by content, not key order (the file sorts its keys).
nlohmann::json plain(const ordered_json& v) { return nlohmann::json::parse(v.dump()); }
// An empty optional becomes JSON null, so a missing record shows up as a failed comparison instead
// of a dereference of nothing.
nlohmann::json plain(const std::optional<ordered_json>& v) { return v ? plain(*v) : nlohmann::json(); }

// Directory iteration has no defined order, so the names are sorted to be comparable with a
// literal list. Subfolders are listed by name but not entered.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// gtest builds a new fixture for each test. The members depend on one another in declaration
// order: `dir` must come first because the home folder, the index path and the store are all
// derived from it.
class LocalStoreTest : public ::testing::Test {
 protected:
  movra::test::TempDir dir{"movra-inbox-store"};
  // HOME points into the temporary folder, so the Downloads fallback of `discover` resolves to a
  // path the test can predict and never to the real home.
  movra::test::ScopedEnv home{"HOME", (dir / "home").string()};
  // Neither "state" nor "nested" exists at the start, so the first registration has to create
  // both.
  fs::path index = dir / "state" / "nested" / "stage11_job_inbox_local.json";
  JobIndex store{index};

  // `parent_job_id` is left unset here, which the stored record shows as null. The package folder
  // is only named, not created; a test that needs it calls `package`.
  LocalJobRegistration registration(const std::string& id, const std::string& folder = "pkg") const {
    LocalJobRegistration r;
    r.job_id = id;
    // The id needs at least two characters, otherwise the subtraction wraps round and `substr`
    // throws. For JOB the result is "req-aa".
    r.client_request_id = "req-" + id.substr(id.size() - 2);
    r.local_directory = dir / folder;
    // Each value probes the writer: the name must come out as raw UTF-8, 2.0 must keep its decimal
    // point, and "name" is inserted before "gap" so that sorting of the keys is visible.
    r.settings = ordered_json{{"name", "Z\u00fcrich"}, {"gap", 2.0}};
    r.target_software = "lightburn";
    r.output_directory = dir / "out";
    return r;
  }
  ordered_json file_json() const { return ordered_json::parse(slurp(index)); }
};

TEST_F(LocalStoreTest, FirstRegistrationWritesTheExactLayoutIntoAMissingFolder) {
  const ordered_json record = store.register_job(registration(JOB));
  // The time of registration can't be known beforehand, so it is taken from the returned record,
  // checked for its shape and then spliced into the expected text.
  const std::string at = record["updated_at"];
  // `regex_match` must cover the whole string, so fractions of a second or a zone suffix would
  // fail.
  EXPECT_TRUE(std::regex_match(at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)"))) << at;
  const std::string d = dir.string();
  // The text fixes the layout byte for byte: keys sorted at every level, two spaces of indent,
  // null for the missing parent and a newline at the end.
  const std::string expected =
      "{\n"
      "  \"jobs\": {\n"
      "    \"" +
      JOB +
      "\": {\n"
      "      \"client_request_id\": \"req-aa\",\n"
      "      \"job_id\": \"" +
      JOB +
      "\",\n"
      "      \"local_directory\": \"" +
      d +
      "/pkg\",\n"
      "      \"output_directory\": \"" +
      d +
      "/out\",\n"
      "      \"parent_job_id\": null,\n"
      "      \"settings\": {\n"
      "        \"gap\": 2.0,\n"
      "        \"name\": \"Z\u00fcrich\"\n"
      "      },\n"
      "      \"target_software\": \"lightburn\",\n"
      "      \"updated_at\": \"" +
      at +
      "\"\n"
      "    }\n"
      "  },\n"
      "  \"version\": \"movra-job-inbox-local-v1\"\n"
      "}\n";
  EXPECT_EQ(slurp(index), expected);
  // The index is alone in its folder, so saving left no temporary file beside it.
  EXPECT_EQ(names_in(index.parent_path()), std::vector<std::string>{"stage11_job_inbox_local.json"});
  // The returned record and the one read back are copies.
  std::optional<ordered_json> got = store.get(JOB);
  // ASSERT rather than EXPECT, because the next line dereferences the optional.
  ASSERT_TRUE(got);
  (*got)["settings"]["gap"] = 9;
  EXPECT_EQ(store.get(JOB)->at("settings")["gap"], 2.0);
}

TEST_F(LocalStoreTest, ReRegistrationReplacesTheRecordWhole) {
  LocalJobRegistration first = registration(JOB);
  // The parent and the extra setting exist only in the first registration; a merge instead of a
  // replacement would let them survive.
  first.parent_job_id = OTHER;
  first.settings["only_first"] = true;
  store.register_job(first);
  // Proves that the parent was really stored, since otherwise the null check after the second
  // registration would show nothing.
  ASSERT_EQ(store.get(JOB)->at("parent_job_id"), OTHER);

  LocalJobRegistration second = registration(JOB, "pkg2");
  // An empty target is stored as an empty string, unlike an unset parent, which becomes null.
  second.target_software = "";
  store.register_job(second);
  const ordered_json got = *store.get(JOB);
  EXPECT_TRUE(got["parent_job_id"].is_null());
  EXPECT_FALSE(got["settings"].contains("only_first"));
  EXPECT_EQ(got["local_directory"], (dir / "pkg2").string());
  EXPECT_EQ(got["target_software"], "");
  EXPECT_EQ(file_json()["jobs"].size(), 1u);
}

// Each round starts with a full index of 200 records, so one registration makes 201 and exactly
// one has to go.
TEST_F(LocalStoreTest, TheCapOf200DropsTheOldestAndAmongEqualTimesTheLastInFileOrder) {
  struct Case {
    const char* what;
    int older;  // index of a record with an older time, -1 for none
    int dropped;
  };
  for (const Case c : {Case{"all equal: the last in id order goes", -1, 199}, Case{"an older one goes", 17, 17}}) {
    SCOPED_TRACE(c.what);
    ordered_json jobs = ordered_json::object();
    auto id_of = [](int i) {
      char buf[64];
      // Zero-padded hex makes text order equal to number order: 17 ends in "11" and 199 in "c7".
      // JOB sorts after all of these ids, yet it must stay because its time is newer.
      std::snprintf(buf, sizeof buf, "DN-20240101-%016x", i);
      return std::string(buf);
    };
    for (int i = 0; i < 200; ++i)
      jobs[id_of(i)] = {{"job_id", id_of(i)},
                        {"updated_at", i == c.older ? "2019-01-01T00:00:00" : "2020-01-01T00:00:00"}};
    // The foreign version string shows that the records of such a file are still used, while the
    // version is rewritten on saving.
    spit(index, ordered_json{{"version", "old"}, {"jobs", jobs}}.dump());
    store.register_job(registration(JOB));
    const ordered_json stored = file_json();
    EXPECT_EQ(stored["version"], "movra-job-inbox-local-v1");
    EXPECT_EQ(stored["jobs"].size(), 200u);
    EXPECT_TRUE(stored["jobs"].contains(JOB));
    EXPECT_FALSE(stored["jobs"].contains(id_of(c.dropped)));
  }
}

TEST_F(LocalStoreTest, AFailedMoveLeavesTheOldFileAndNoTemporaryFile) {
  // A folder in the index's place: the final move over it fails.
  fs::create_directories(index / "keep");
  // The file inside gives the test something to find unchanged after the failed save.
  spit(index / "keep" / "x", "old");
  EXPECT_THROW(store.register_job(registration(JOB)), std::exception);
  EXPECT_EQ(slurp(index / "keep" / "x"), "old");
  EXPECT_EQ(names_in(index.parent_path()), std::vector<std::string>{"stage11_job_inbox_local.json"});
}

TEST_F(LocalStoreTest, ACorruptEntryIsKeptAndTheRegistrationDone) {
  spit(index, R"({"version": "movra-job-inbox-local-v1", "jobs": {"broken": 5, "noid": {"x": 1}}})");
  // An entry that is not an object is reported as no record, although it stays in the file when
  // another job is registered.
  EXPECT_FALSE(store.get("broken"));
  store.register_job(registration(JOB));
  const ordered_json jobs = file_json()["jobs"];
  EXPECT_EQ(jobs["broken"], 5);
  EXPECT_EQ(jobs["noid"], (ordered_json{{"x", 1}}));
  EXPECT_EQ(jobs[JOB]["job_id"], JOB);
}

TEST_F(LocalStoreTest, AFileThatCountsAsEmptyIsKeptAsideBeforeItIsOverwritten) {
  // Three ways to count as empty: text that doesn't parse, a string with bytes that are not UTF-8,
  // and valid JSON whose top level is an array.
  for (const std::string& bytes :
       {std::string("{not json"), std::string("{\"jobs\": {\"a\": \"\xff\xfe\"}}"), std::string("[1, 2]")}) {
    SCOPED_TRACE(bytes);
    // Clears the ".bad" copy of the previous round as well, so that each round checks its own copy
    // under the same name.
    fs::remove_all(index.parent_path());
    spit(index, bytes);
    EXPECT_FALSE(store.get(JOB));
    EXPECT_EQ(store._load_all(),
              (ordered_json{{"version", "movra-job-inbox-local-v1"}, {"jobs", ordered_json::object()}}));
    store.register_job(registration(JOB));
    EXPECT_EQ(slurp(index.string() + ".bad"), bytes);
    EXPECT_EQ(file_json()["jobs"].size(), 1u);
    store.register_job(registration(OTHER));  // a readable index is not kept aside again
    EXPECT_FALSE(fs::exists(index.string() + ".bad.1"));
  }
}

// ---- discover

class DiscoverTest : public LocalStoreTest {
 protected:
  // Only the path is set; the folder appears when a test puts a package into it. Some tests depend
  // on its absence.
  fs::path root = dir / "work_root";

  // Builds a package whose marker files hold just "x", so acceptance can't depend on their
  // content, even for the two named as JSON. Without a session no session file is written. The
  // folder is returned so that calls can be nested.
  fs::path package(const fs::path& folder, const std::optional<ordered_json>& session = std::nullopt,
                   const std::vector<std::string>& files = {"input.svg", "source_manifest.json", "job.json"}) {
    fs::create_directories(folder);
    for (const std::string& f : files) spit(folder / f, "x");
    if (session) spit(folder / "stage10_remote_ui_session.json", session->dump());
    return folder;
  }
  // The fallbacks are left at their defaults; a test that needs them sets them on the result.
  LocalJobDiscovery args(std::optional<ordered_json> receipt = std::nullopt) const {
    LocalJobDiscovery d;
    d.job_id = JOB;
    d.active_receipt = std::move(receipt);
    d.work_root = root;
    return d;
  }
};

TEST_F(DiscoverTest, OwnRecordWithItsPackageIsReturnedUnchanged) {
  package(dir / "pkg");
  const ordered_json own = store.register_job(registration(JOB));
  // Comparing the bytes afterwards shows that a hit on the own record rewrites nothing, not even
  // its time.
  const std::string before = slurp(index);
  package(root / "other", ordered_json{{"job_id", JOB}});
  // `plain` is needed because `ordered_json` compares objects in key order, and a record read from
  // the file has its keys sorted.
  EXPECT_EQ(plain(store.discover(args())), plain(own));
  EXPECT_EQ(slurp(index), before);
}

TEST_F(DiscoverTest, OwnRecordWithoutPackageFallsToAWorkRootFolderWhoseSessionNamesTheJob) {
  // The folder "gone" is never created, so the record alone is not enough and the search goes on
  // to the work root.
  store.register_job(registration(JOB, "gone"));
  package(root / "req-other", ordered_json{{"job_id", OTHER}});
  package(root / "req-none");  // no session file and no receipt: not this job's
  package(root / "req-1", ordered_json{{"job_id", JOB},
                                       {"settings", {{"gap", 3}}},
                                       {"target_software", "rdworks"},
                                       {"output_directory", (dir / "session_out").string()}});
  const std::optional<ordered_json> found = store.discover(args());
  ASSERT_TRUE(found);
  // The request id is the name of the found folder, not the "req-aa" of the earlier record.
  EXPECT_EQ((*found)["client_request_id"], "req-1");
  EXPECT_EQ((*found)["local_directory"], (root / "req-1").string());
  EXPECT_EQ((*found)["settings"], (ordered_json{{"gap", 3}}));
  EXPECT_EQ((*found)["target_software"], "rdworks");
  EXPECT_EQ((*found)["output_directory"], (dir / "session_out").string());
  EXPECT_TRUE((*found)["parent_job_id"].is_null());
  // A package found by the search is also registered: the index now holds this record in place of
  // the one that pointed to "gone".
  EXPECT_EQ(plain(store.get(JOB)), plain(found));
}

TEST_F(DiscoverTest, CandidatesAcceptedOrRefused) {
  struct Case {
    const char* what;
    std::optional<ordered_json> session;  // of the folder the receipt names (outside the work root)
    bool receipt_names_job;
    std::vector<std::string> files;
    bool accepted;
  };
  const std::vector<std::string> all = {"input.svg", "source_manifest.json", "job.json"};
  // Acceptance needs all three marker files and a receipt that names JOB, while the session may be
  // missing, unreadable, without a job id or naming JOB. A session of another job overrules the
  // receipt, and a matching session does not make up for a receipt of another job.
  const std::vector<Case> cases = {
      {"receipt folder without session", std::nullopt, true, all, true},
      {"receipt folder whose session names no job", ordered_json{{"job_id", nullptr}}, true, all, true},
      {"receipt of another job, no session", std::nullopt, false, all, false},
      {"session of another job despite the receipt", ordered_json{{"job_id", OTHER}}, true, all, false},
      {"session names the job, receipt of another", ordered_json{{"job_id", JOB}}, false, all, false},
      {"no input.svg", std::nullopt, true, {"source_manifest.json", "job.json"}, false},
      {"no source_manifest.json", std::nullopt, true, {"input.svg", "job.json"}, false},
      {"no job.json", std::nullopt, true, {"input.svg", "source_manifest.json"}, false},
      {"unreadable session (not UTF-8)", std::nullopt, true, all, true},
  };
  // Numbers the folders "outside0", "outside1" and so on, so no case sees the files of an earlier
  // one.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A record registered by an earlier accepted case would otherwise still be there, and the
    // check that nothing was written would fail.
    fs::remove(index);
    const fs::path folder = package(dir / ("outside" + std::to_string(n++)), c.session, c.files);
    // The case is picked by its label, so "UTF-8" must stay in that text and in no other. The
    // bytes are written by hand because `dump` throws on invalid UTF-8.
    if (std::string(c.what).find("UTF-8") != std::string::npos)
      spit(folder / "stage10_remote_ui_session.json", "{\"job_id\": \"\xff\"}");
    ordered_json receipt = {{"job_id", c.receipt_names_job ? JOB : OTHER}, {"local_directory", folder.string()}};
    // The work root does not exist: only the receipt's folder is a candidate.
    const std::optional<ordered_json> found = store.discover(args(receipt));
    EXPECT_EQ(found.has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ((*found)["local_directory"], folder.string());
    } else {
      EXPECT_FALSE(fs::exists(index));  // nothing written
    }
  }
}

TEST_F(DiscoverTest, SettingsTargetAndOutputFolderFallBackStepByStep) {
  struct Case {
    const char* what;
    ordered_json session;
    ordered_json receipt;  // of another job: only target and output are taken from it
    std::optional<ordered_json> fallback_settings;
    std::string fallback_output;
    ordered_json settings;
    std::string target;
    std::string output;
  };
  const std::string d = dir.string();
  // Each case removes one more source. In the second, the session's settings are a string and not
  // an object, so the fallback {"b": 2} is taken, while target and output come from the receipt
  // even though it names another job.
  const std::vector<Case> cases = {
      {"the session's own",
       {{"job_id", JOB}, {"settings", {{"a", 1}}}, {"target_software", "lightburn"}, {"output_directory", d + "/s"}},
       {{"job_id", OTHER}, {"target_software", "rdworks"}, {"output_directory", d + "/r"}},
       ordered_json{{"b", 2}},
       d + "/f",
       {{"a", 1}},
       "lightburn",
       d + "/s"},
      {"the receipt's",
       {{"job_id", JOB}, {"settings", "no map"}},
       {{"job_id", OTHER}, {"target_software", "rdworks"}, {"output_directory", d + "/r"}},
       ordered_json{{"b", 2}},
       d + "/f",
       {{"b", 2}},
       "rdworks",
       d + "/r"},
      {"the fallbacks",
       {{"job_id", JOB}},
       {{"job_id", OTHER}},
       std::nullopt,
       d + "/f",
       ordered_json::object(),
       "",
       d + "/f"},
      {"the home folder's Downloads",
       {{"job_id", JOB}},
       nullptr,
       ordered_json::object(),
       "",
       ordered_json::object(),
       "",
       d + "/home/Downloads"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both must go before each round. Otherwise the record registered in the first round would
    // find its package at the same path and be returned unchanged, giving "lightburn" where the
    // second case expects "rdworks".
    fs::remove_all(root);
    fs::remove(index);
    package(root / "req", c.session);
    // A JSON null in the table stands for no receipt at all, which is passed as an empty optional.
    LocalJobDiscovery a = args(c.receipt.is_null() ? std::nullopt : std::optional<ordered_json>(c.receipt));
    a.fallback_settings = c.fallback_settings;
    a.fallback_output_directory = c.fallback_output;
    const std::optional<ordered_json> found = store.discover(a);
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)["settings"], c.settings);
    EXPECT_EQ((*found)["target_software"], c.target);
    EXPECT_EQ((*found)["output_directory"], c.output);
  }
}

// Every source fails for its own reason: the own record's folder is missing, "a" lacks
// source_manifest.json, "b" belongs to another job, and the receipt names the job but gives an
// empty folder.
TEST_F(DiscoverTest, NoQualifyingFolderGivesNoneAndLeavesTheIndexAsItWas) {
  store.register_job(registration(JOB, "gone"));
  const std::string before = slurp(index);
  package(root / "a", std::nullopt, {"input.svg", "job.json"});
  package(root / "b", ordered_json{{"job_id", OTHER}});
  EXPECT_FALSE(store.discover(args(ordered_json{{"job_id", JOB}, {"local_directory", ""}})));
  EXPECT_EQ(slurp(index), before);
}

}  // namespace

// ---- sweep_abandoned

TEST_F(DiscoverTest, AnAbandonedPackageIsSweptAndEveryOneAJobCanBeOpenedFromIsKept) {
  // Twice the 24-hour limit passed to the sweep, so the aged entries are clearly past it.
  const auto two_days_ago = fs::file_time_type::clock::now() - std::chrono::hours(48);
  // Must be the last step on a folder, because adding an entry to it renews its modification time.
  // It returns the path so that it can wrap `package`.
  auto aged = [&](const fs::path& p) {
    fs::last_write_time(p, two_days_ago);
    return p;
  };
  // The folder name is joined to `dir`, so this record points at "registered" inside the work
  // root.
  store.register_job(registration(JOB, "work_root/registered"));
  aged(package(root / "registered"));
  aged(package(root / "in_the_receipt"));
  // Nothing in the index or the receipt points here; the job id in its session alone keeps it.
  aged(package(root / "viewed", ordered_json{{"job_id", OTHER}}));
  package(root / "fresh");  // a submission of another process may be making it now
  const fs::path abandoned = aged(package(root / "movra-stage10j-abandoned"));
  spit(root / "movra-stage10j-abandoned" / "output" / "big.bin", std::string(1 << 16, 'x'));
  // Creating "output" inside has just renewed the folder's time, so it is aged a second time.
  aged(abandoned);
  // An empty job id counts as naming no job, so this session does not protect its folder.
  const fs::path session_without_job = aged(package(root / "no_job_in_session", ordered_json{{"job_id", ""}}));
  // Loose files in the work root are swept like folders once they are old enough.
  spit(root / "movra-stage10j-killed.zip.part", "zip");
  const fs::path stray_zip = aged(root / "movra-stage10j-killed.zip.part");
  const fs::path rasters = root / "working_rasters_0123";
  spit(rasters / "item_0000.png", "png");
  aged(rasters);
  // A link is not the sweep's to remove, nor is what it points at.
  fs::create_directories(dir / "elsewhere");
  spit(dir / "elsewhere" / "keep.txt", "keep");
  fs::create_directory_symlink(dir / "elsewhere", root / "link");

  // The receipt protects the folder it names, although that folder has no session and no record in
  // the index.
  const ordered_json receipt{{"job_id", OTHER}, {"local_directory", (root / "in_the_receipt").string()}};
  std::vector<fs::path> removed = store.sweep_abandoned(root, receipt, std::chrono::hours(24));
  // Both lists are sorted, so the test doesn't depend on the order in which the sweep meets the
  // entries.
  std::sort(removed.begin(), removed.end());
  std::vector<fs::path> want = {abandoned, stray_zip, session_without_job, rasters};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(removed, want);
  // The result lists what was reported as removed; this checks what is really left on disk.
  EXPECT_EQ(names_in(root), (std::vector<std::string>{"fresh", "in_the_receipt", "link", "registered", "viewed"}));
  EXPECT_EQ(slurp(dir / "elsewhere" / "keep.txt"), "keep");

  // Without the receipt its folder is abandoned too; a missing work root sweeps nothing.
  EXPECT_EQ(store.sweep_abandoned(root, std::nullopt, std::chrono::hours(24)),
            std::vector<fs::path>{root / "in_the_receipt"});
  EXPECT_TRUE(store.sweep_abandoned(dir / "no_such_root", std::nullopt, std::chrono::hours(24)).empty());
}
