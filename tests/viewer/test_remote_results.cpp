// A completed server job's result in the nesting window: the verified cache and its refusals, the verified
// download with its refusals, and the display, against the real movra-service on a loopback port (its test
// hooks script the listed artifacts) and the real window under Xvfb.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "../net/loopback_servers.hpp"
#include "../service/job_fixture.hpp"
#include "common/atomic_file.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "geometry/nesting_settings.hpp"
#include "jobs/nest_job_client.hpp"
#include "review_fixture.hpp"
#include "support/loopback_port.hpp"
#include "support/scoped_env.hpp"
#include "support/whole_lines.hpp"
#include "support/wait.hpp"
#include "viewer/nest_job_controller.hpp"

using namespace movra::viewer;
using movra::service::testing::JobService;
using movra::service::testing::package_svg;
using movra::service::testing::Rect;
using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// The UTF-8 bytes of the em dash (U+2014) as escapes, so the expected window texts do not depend
// on how this source file is encoded.
std::string em() { return "\xE2\x80\x94"; }

std::string slurp(const fs::path& p) { return movra::common::read_file(p); }
// The stream is a temporary, so it is closed at the end of the statement and a read right after it
// sees the whole content. An existing file is cut to the new bytes, and binary mode keeps them as
// given.
void spit(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

movra::tk::App& app() { return movra::viewer::testing::app(); }

// Every file name below `folder`, recursively.
std::vector<std::string> files_below(const fs::path& folder) {
  // Folder names are listed too, a folder before what it holds. The iterator throws when `folder`
  // does not exist, so an empty answer also proves that the folder is there.
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) out.push_back(e.path().filename().string());
  return out;
}

bool has_part_file(const fs::path& folder) {
  // The length test guards the substr and asks for at least one character before the suffix:
  // "a.part" counts, a bare ".part" does not.
  for (const std::string& name : files_below(folder))
    if (name.size() > 5 && name.substr(name.size() - 5) == ".part") return true;
  return false;
}

// The message boxes of the test program, recorded and answered "ok".
void record_boxes() {
  // Replaces the Tcl command, because a real message box would wait for a click that never comes.
  // A box appends two list elements, title and then message, so one box shows up as a size of 2 in
  // boxes().
  app().call({"eval",
              "proc tk_messageBox args {lappend ::test_boxes [dict get $args -title] [dict get $args -message]; "
              "return ok}"});
  // Creates the variable that boxes() reads and empties it, so that boxes recorded before this
  // call are not counted.
  app().call({"set", "::test_boxes", ""});
}
// `set` with a single argument reads the variable. The list is flat: title, message, title,
// message, in the order the boxes appeared.
std::vector<std::string> boxes() { return app().call_list({"set", "::test_boxes"}); }

// Runs a job on the real service and then opens a window with a controller on its result. The
// usual order in a test is completed_job(), open(), any files that should be in the way, then
// start_and_settle(). The service lives through the whole test, while open() may replace the
// window and controller several times.
class RemoteResults : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both variables point into the temporary folder before any window is made, so whatever is
    // stored below them stays out of the user's own folders.
    data = std::make_unique<movra::test::ScopedEnv>("XDG_DATA_HOME", tmp.path().string());
    home = std::make_unique<movra::test::ScopedEnv>("HOME", (tmp.path() / "home").string());
    fs::create_directories(tmp.path() / "pkg");
    fs::create_directories(tmp.path() / "out");
    svg = tmp.path() / "pkg" / "input.svg";
    // Resolved once here, since tests compare it as text with paths shown in the window and
    // written to the manifest. A temporary folder reached through a link would otherwise be
    // spelled in two ways.
    out = fs::weakly_canonical(tmp.path() / "out");
    record_boxes();
  }
  void TearDown() override {
    // The controller was built on a reference to the window, so it is stopped and destroyed first.
    // The other order would leave it with a dangling reference.
    if (controller) controller->stop();
    controller.reset();
    window.reset();
  }

  // A finished Quick Nest job of `parts` squares of 90 mm, one per 100 mm sheet.
  std::string completed_job(size_t parts, const ordered_json& overrides = ordered_json::object()) {
    // Two squares of 90 mm need 180 mm side by side and the sheet has 100 mm, so the sheet count
    // of the result equals `parts`.
    const std::vector<Rect> squares(parts, Rect{90, 90});
    spit(svg, package_svg(100, 100, squares));
    // A fresh request id for each call keeps the jobs apart when one test submits several.
    ordered_json body = service.creation_body("request-" + movra::common::new_uuid4_hex(), 100, 100,
                                              static_cast<long long>(parts), {{"quick_nest", true}});
    // The overrides are keyed by artifact id and change fields of the listing, such as the digest,
    // the size, the kind or the file name. That is how a test makes the listing disagree with the
    // bytes served.
    body["test_course"] = {{"artifact_overrides", overrides}};
    const std::string id = service.submit(body, slurp(svg));
    record = service.wait_for(id, JobService::status_is("COMPLETED"), std::chrono::seconds(60));
    // An EXPECT and not an ASSERT, because the ASSERT macros return without a value and cannot be
    // used in a function that returns a string.
    EXPECT_EQ(record["status"], "COMPLETED");
    return id;
  }
  std::string api() const { return "http://127.0.0.1:" + std::to_string(service.svc.port) + "/api"; }
  json session(const std::string& id, const std::string& server_url) const {
    // The status of the finished job goes in as the initial status, so the controller starts from
    // COMPLETED. The dump and parse turn the ordered_json record into the plain json type used
    // here.
    return {{"job_id", id},
            {"server_url", server_url},
            {"api_key", movra::service::testing::KEY},
            {"hwid", "HWID-TEST-1"},
            {"source_svg", svg.string()},
            {"output_directory", out.string()},
            {"active_job_receipt", (tmp.path() / "state" / "stage10_active_job.json").string()},
            {"initial_job_status", json::parse(record.dump())}};
  }
  NestJobController& open(const std::string& id, std::string server_url = "") {
    // Takes down the previous pair, controller before window, and then builds the new one, window
    // before controller. The returned reference is valid until the next open() or a reset of
    // `controller`. Nothing is loaded before start() is called.
    if (controller) controller->stop();
    controller.reset();
    window.reset();
    ViewerWindowOptions o;
    o.svg_file = svg.string();
    o.output_directory = out.string();
    o.remote_session = json::object();
    o.app = &app();
    window = std::make_unique<ViewerWindow>(movra::geometry::build_settings(json{{"quick_nest", true}}), o);
    RemoteControllerHooks hooks;
    // Pauses asked for by the controller are noted instead of waited for, which keeps the tests
    // quick and lets them prove that no pause was requested.
    hooks.sleep = [this](double s) { slept.push_back(s); };
    controller =
        std::make_unique<NestJobController>(*window, session(id, server_url.empty() ? api() : server_url), hooks);
    return *controller;
  }
  // Starts the controller and runs the Tk loop until its start-up thread is done and every posted step ran.
  void start_and_settle() {
    controller->start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The load ends in one of two flags, shown or failed, and the deadline bounds the wait for
    // either. The Tk loop has to turn meanwhile, because the worker hands its display steps to
    // this thread and waits for them.
    while (!controller->result_hydrated && !controller->_result_load_failed &&
           std::chrono::steady_clock::now() < deadline) {
      app().update();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The thread may still post steps after a flag is set, such as the terminal controls after an
    // error report. Joining first means that nothing more is queued by it, and the updates that
    // follow then run what is left.
    if (controller->thread.joinable()) controller->thread.join();
    for (int i = 0; i < 5; ++i) app().update();
  }
  // The paths the service was asked for, in order.
  std::vector<std::string> logged_paths() {
    // The log covers the whole life of the service, including the job's creation by the fixture. A
    // test that counts requests therefore notes the size first and compares with it later.
    const fs::path log = service.svc.dir.path() / "data" / "requests.jsonl";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // its line follows the reply
    std::vector<std::string> paths;
    for (const json& line : movra::test::json_lines<json>(log)) paths.push_back(line["path"]);
    return paths;
  }
  // A substring match, so a short part counts more than one kind of request: "/results" matches
  // the listing and also "/results/sheet-01/download".
  static size_t count_with(const std::vector<std::string>& paths, const std::string& part) {
    return std::count_if(paths.begin(), paths.end(),
                         [&](const std::string& p) { return p.find(part) != std::string::npos; });
  }
  // Fetches the artifact straight from the service, past the controller, as the reference for the
  // bytes that should be on disk.
  std::string served(const std::string& id, const std::string& artifact) {
    return service.get("/api/vizadazu/jobs/" + id + "/results/" + artifact + "/download")->body;
  }
  std::string text(const movra::tk::Widget& w) { return w.cget("-text"); }

  // Members are destroyed from the bottom up, so the temporary folder outlives the service, the
  // window and the controller that use files in it.
  movra::test::TempDir tmp;
  std::unique_ptr<movra::test::ScopedEnv> data, home;
  JobService service;
  fs::path svg, out;
  ordered_json record;
  std::unique_ptr<ViewerWindow> window;
  std::unique_ptr<NestJobController> controller;
  std::vector<double> slept;  // only ever from the thread under test
};

// ---- the cache on its own: real files, no service ----

class ResultCache : public ::testing::Test {
 protected:
  void SetUp() override {
    // Canonical paths, because the loaded paths are compared with these for equality.
    pkg = fs::weakly_canonical(tmp.path()) / "pkg";
    // The output folder has a space and accented letters in its name, so every sheet path in these
    // tests must pass through the JSON manifest as raw UTF-8 and back.
    out = fs::weakly_canonical(tmp.path()) / "out d\xC3\xA9j\xC3\xA0";
    cache = pkg / "remote_ui_cache" / kId / "verified";
    fs::create_directories(cache);
    fs::create_directories(out);
    spit(pkg / "input.svg", "<svg/>");
    spit(cache / "best_placement.json", "{\"revision\": 1}");
    spit(cache / "nesting_summary.json", "{}");
    spit(out / "a_sheet_1.svg", "<svg>one</svg>");
    spit(out / "a_sheet_2.svg", "<svg>two</svg>");
    spit(out / "a_all_sheets.svg", "<svg>all</svg>");
  }
  // Builds a listing entry from the real file, so that size and digest agree with the disk. Cases
  // that need a mismatch change the finished manifest instead.
  static json artifact(const fs::path& file) {
    const std::string bytes = slurp(file);
    return {{"artifact_id", file.stem().string()},
            {"kind", "k"},
            {"filename", file.filename().string()},
            {"size_bytes", bytes.size()},
            {"sha256", movra::common::sha256_hex(bytes)}};
  }
  // A manifest that matches the files of SetUp in every field. Best and summary lie in the cache
  // folder, sheets and preview in the output folder, so a load has to accept paths from both
  // places.
  json manifest() const {
    json m = {
        {"version", 1},
        {"job_id", kId},
        {"best", cache_artifact_entry(artifact(cache / "best_placement.json"), cache / "best_placement.json")},
        {"summary", cache_artifact_entry(artifact(cache / "nesting_summary.json"), cache / "nesting_summary.json")},
        {"sheets", json::array()},
        {"preview", cache_artifact_entry(artifact(out / "a_all_sheets.svg"), out / "a_all_sheets.svg")}};
    for (const char* name : {"a_sheet_1.svg", "a_sheet_2.svg"})
      m["sheets"].push_back(cache_artifact_entry(artifact(out / name), out / name));
    return m;
  }
  // A manifest that cannot be used gives an empty optional and no exception, which is why the
  // tests below can check refusals with a plain EXPECT_FALSE.
  std::optional<CompletedResultFiles> load() const {
    return load_completed_result_cache(cache / COMPLETED_RESULT_CACHE_NAME, kId, pkg / "input.svg", out);
  }

  inline static const std::string kId = "DN-20261227-0123456789abcdef";
  movra::test::TempDir tmp;
  fs::path pkg, out, cache;
};

}  // namespace

TEST_F(ResultCache, WrittenSortedIndentedRawAndReadBack) {
  const fs::path path = cache / COMPLETED_RESULT_CACHE_NAME;
  EXPECT_FALSE(load());  // no manifest yet
  write_completed_result_cache(path, manifest());
  const std::string bytes = slurp(path);
  // Two spaces of indentation after the opening brace, and a newline as the very last byte.
  EXPECT_EQ(bytes.substr(0, 4), "{\n  ");
  EXPECT_EQ(bytes.back(), '\n');
  // Keys are in alphabetical order at both levels: "best" comes before "job_id" although
  // manifest() names the job first, and "artifact_id" before "filename" inside an entry.
  EXPECT_LT(bytes.find("\"best\""), bytes.find("\"job_id\""));
  EXPECT_LT(bytes.find("\"artifact_id\""), bytes.find("\"filename\""));
  EXPECT_NE(bytes.find("d\xC3\xA9j\xC3\xA0"), std::string::npos);  // not escaped
  // The content is written to a neighbouring .tmp file that then takes the manifest's name, so
  // none may be left after a successful write.
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  const auto got = load();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->best, cache / "best_placement.json");
  EXPECT_EQ(got->summary, cache / "nesting_summary.json");
  // The sheets come back in the order of the manifest's array, which is the order of the sheets in
  // the window.
  EXPECT_EQ(got->sheets, (std::vector<fs::path>{out / "a_sheet_1.svg", out / "a_sheet_2.svg"}));
  EXPECT_EQ(got->preview, out / "a_all_sheets.svg");
  // A stale temp of an earlier failure is reused, never followed.
  spit(path.string() + ".tmp", "stale");
  write_completed_result_cache(path, manifest());
  EXPECT_TRUE(load());
}

// Each case alters one aspect of a correct manifest, writes it with the real writer and loads it
// again. The files on disk stay the same through the table, so a refusal can only come from the
// altered entry.
TEST_F(ResultCache, RefusalTable) {
  const fs::path elsewhere = fs::weakly_canonical(tmp.path()) / "elsewhere";
  fs::create_directories(elsewhere);
  // A byte-for-byte copy has the right size and digest, so only its location can be the reason for
  // refusing it.
  fs::copy_file(out / "a_sheet_1.svg", elsewhere / "a_sheet_1.svg");
  // The link itself lies in the output folder and its target does not. A check of the path's text
  // alone would accept it, so the loader has to resolve the path first.
  fs::create_symlink(elsewhere / "a_sheet_1.svg", out / "link_sheet.svg");
  spit(out / "empty_sheet.svg", "");
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    bool usable;
    // Whether a usable result carries a preview. The field is looked at only when the load
    // succeeds, so refused cases leave the default.
    bool preview = true;
  };
  // The preview is optional but not unchecked: null, missing or a text merely means a result
  // without preview, while a preview object with a wrong size refuses the whole cache. For best,
  // summary and sheets any defect refuses it. Digests are compared without regard to case, but
  // must have exactly 64 hex digits.
  const std::vector<Case> cases = {
      {"intact", [](json&) {}, true},
      {"version 2", [](json& m) { m["version"] = 2; }, false},
      {"version text", [](json& m) { m["version"] = "one"; }, false},
      {"version missing", [](json& m) { m.erase("version"); }, false},
      {"another job", [](json& m) { m["job_id"] = "DN-20261227-ffffffffffffffff"; }, false},
      {"sheets empty", [](json& m) { m["sheets"] = json::array(); }, false},
      {"sheets no array", [](json& m) { m["sheets"] = m["sheets"][0]; }, false},
      {"best missing", [](json& m) { m.erase("best"); }, false},
      {"sheet no object", [](json& m) { m["sheets"][1] = "a_sheet_2.svg"; }, false},
      {"preview null", [](json& m) { m["preview"] = nullptr; }, true, false},
      {"preview missing", [](json& m) { m.erase("preview"); }, true, false},
      {"preview a text", [](json& m) { m["preview"] = "x"; }, true, false},
      {"preview of another size", [](json& m) { m["preview"]["size_bytes"] = 3; }, false},
      {"digest in capitals",
       [](json& m) { m["sheets"][0]["sha256"] = movra::common::upper_ascii(m["sheets"][0]["sha256"]); }, true},
      {"digest of 63", [](json& m) { m["best"]["sha256"] = m["best"]["sha256"].get<std::string>().substr(1); }, false},
      {"digest of 65", [](json& m) { m["best"]["sha256"] = m["best"]["sha256"].get<std::string>() + "0"; }, false},
      {"digest beyond f", [](json& m) { m["best"]["sha256"] = std::string(64, 'g'); }, false},
      {"size missing", [](json& m) { m["summary"].erase("size_bytes"); }, false},
      {"size -1", [](json& m) { m["summary"]["size_bytes"] = -1; }, false},
      {"size text", [](json& m) { m["summary"]["size_bytes"] = "big"; }, false},
      {"empty file of size 0",
       [this](json& m) {
         // Zero is a valid size when the file really is empty. It must not be confused with a
         // missing, negative or unreadable size, which the rows above refuse.
         m["sheets"][1] = cache_artifact_entry(artifact(out / "empty_sheet.svg"), out / "empty_sheet.svg");
       },
       true},
      {"outside both roots", [&](json& m) { m["sheets"][0]["path"] = (elsewhere / "a_sheet_1.svg").string(); }, false},
      {"a link out of the root", [this](json& m) { m["sheets"][0]["path"] = (out / "link_sheet.svg").string(); },
       false},
      {"a root itself",
       [this](json& m) {
         // The folder is the root itself and not a file below it, so it cannot stand for a sheet
         // even with a size that looks harmless.
         m["sheets"][0]["path"] = out.string();
         m["sheets"][0]["size_bytes"] = 0;
       },
       false},
      {"dots walking out",
       [this](json& m) { m["sheets"][0]["path"] = (out / ".." / "elsewhere" / "a_sheet_1.svg").string(); }, false},
      {"entry no object", [](json& m) { m["summary"] = json::array(); }, false},
  };
  const fs::path path = cache / COMPLETED_RESULT_CACHE_NAME;
  for (const Case& c : cases) {
    // Starts again from the correct manifest, so that changes do not add up from case to case.
    json m = manifest();
    c.change(m);
    write_completed_result_cache(path, m);
    const auto got = load();
    EXPECT_EQ(got.has_value(), c.usable) << c.what;
    if (got) {
      EXPECT_EQ(got->preview.has_value(), c.preview) << c.what;
    }
  }
  // Written directly, since these are not manifests the writer would be given: broken syntax,
  // valid JSON that is an array, and a byte that is not valid UTF-8.
  for (const std::string& broken : {std::string("{not json"), std::string("[1]"), std::string("\xFF")}) {
    spit(path, broken);
    EXPECT_FALSE(load()) << broken;
  }
  // Files changed after the manifest was written: a deleted preview, a sheet edited to the same size.
  json intact = manifest();
  write_completed_result_cache(path, intact);
  // Proves that the cache was good up to this point, so the refusal after the removal is caused by
  // the removal alone.
  ASSERT_TRUE(load());
  fs::remove(out / "a_all_sheets.svg");
  EXPECT_FALSE(load());
  // With the preview set to null the same missing file no longer matters, because the manifest
  // does not name it any more.
  intact["preview"] = nullptr;
  write_completed_result_cache(path, intact);
  ASSERT_TRUE(load());
  // "TWO" has as many bytes as "two", 14 with the tags, so the size check passes and only the
  // digest shows the change.
  spit(out / "a_sheet_2.svg", "<svg>TWO</svg>");
  EXPECT_FALSE(load());
  EXPECT_TRUE(fs::exists(path));  // nothing is repaired or removed
}

TEST_F(ResultCache, EntryDefaultsAndErrors) {
  const fs::path file = out / "a_sheet_1.svg";
  // With nothing but a digest given, the name comes from the path, the size is measured on disk
  // and the kind falls back to "artifact". The digest is taken over in lower case and not
  // computed, as the six-digit value shows. The "." in the path is normalised away.
  const json e = cache_artifact_entry({{"sha256", "ABCDEF"}}, out / "." / "a_sheet_1.svg");
  EXPECT_EQ(e, json({{"artifact_id", ""},
                     {"kind", "artifact"},
                     {"filename", "a_sheet_1.svg"},
                     {"path", file.string()},
                     {"size_bytes", slurp(file).size()},
                     {"sha256", "abcdef"}}));
  // A size sent as text is read as a number and wins over the real size of 14 bytes. The entry
  // records what the listing claimed; comparing it with the file is left to the load.
  EXPECT_EQ(cache_artifact_entry({{"size_bytes", "7"}, {"kind", ""}, {"filename", nullptr}}, file)["size_bytes"], 7);
  // A size that is present but not a number is an error and does not fall back to the measured
  // size.
  EXPECT_ANY_THROW(cache_artifact_entry({{"size_bytes", "seven"}}, file));
  // Without a size the file has to be measured, so a missing file throws.
  EXPECT_ANY_THROW(cache_artifact_entry(json::object(), out / "gone.svg"));
  // Past one chunk of the digest's reads.
  const std::string big(3 * 1048576 + 5, 'x');
  // The length is 3145733, an odd number, so the last read is a short one for any even chunk size.
  spit(out / "big.svg", big);
  EXPECT_EQ(sha256_file(out / "big.svg"), movra::common::sha256_hex(big));
  EXPECT_ANY_THROW(sha256_file(out / "gone.svg"));
}

TEST(ResultFilenames, SafeFilenameTable) {
  // Both kinds of slash separate folders and only the last name is kept. A character outside the
  // permitted set becomes one underscore: "é" is two bytes but gives a single "_". The cut at 180
  // characters comes at the end of the name, so the 204-character example loses its extension as
  // well.
  const std::pair<std::string, std::string> cases[] = {
      {"sheets/plan_sheet_1.svg", "plan_sheet_1.svg"},
      {"plan.svg/", "plan.svg"},
      {"C:\\jobs\\plan (2).svg", "plan (2).svg"},
      {"plan#1 d\xC3\xA9j\xC3\xA0.svg", "plan_1 d_j_.svg"},
      {std::string(200, 'a') + ".svg", std::string(180, 'a')},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NestJobController::_safe_filename(in), want) << in;
  // These leave no usable file name: nothing at all, a bare drive, a single dot, a last part of
  // "..", and a network share without a file. They are refused with an error and not replaced by
  // an invented name.
  for (const char* bad : {"", "C:", ".", "a/..", "\\\\server\\share"}) {
    try {
      NestJobController::_safe_filename(bad);
      ADD_FAILURE() << bad;
    } catch (const NestJobControllerError& e) {
      EXPECT_STREQ(e.what(), "Unsafe server result filename.") << bad;
    }
  }
}

TEST(ResultArtifacts, OneArtifactOfAKind) {
  // A text in place of an object and a null kind are passed over without an error, so one odd
  // entry does not spoil the search.
  const json list = json::array({"noise",
                                 {{"kind", "best_placement"}, {"n", 1}},
                                 {{"kind", nullptr}},
                                 {{"kind", "nesting_summary"}},
                                 {{"kind", "nesting_summary"}}});
  // Comparing addresses proves that the result refers to the element inside `list` and is no copy.
  // The list must therefore outlive the returned reference.
  EXPECT_EQ(&NestJobController::_one_artifact(list, "best_placement"), &list[1]);
  // Two matches are refused just like none, since there would be no rule for choosing between
  // them. The message gives the number found.
  const std::pair<std::string, std::string> refusals[] = {
      {"nesting_summary", "Expected exactly one nesting_summary artifact, received 2."},
      {"sheet_svg", "Expected exactly one sheet_svg artifact, received 0."}};
  for (const auto& [kind, message] : refusals) {
    try {
      NestJobController::_one_artifact(list, kind);
      ADD_FAILURE() << kind;
    } catch (const NestJobControllerError& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
}

// ---- against the service ----

TEST_F(RemoteResults, TwelveSheetsShownAndExportedInSheetOrder) {
  const std::string id = completed_job(12);
  NestJobController& c = open(id);
  const fs::path receipt = tmp.path() / "state" / "stage10_active_job.json";
  // Put there by hand so that its removal can be seen: a result that has been shown clears the
  // receipt of the active job.
  c._write_active_receipt(id, "request-1");
  // Taken after the job was created and before the controller starts, so the entries up to here
  // can be cut off below.
  const size_t before = logged_paths().size();
  start_and_settle();
  ASSERT_TRUE(c.result_hydrated) << text(window->status_label) << " / " << text(window->progress_label);
  EXPECT_FALSE(fs::exists(receipt));
  EXPECT_EQ(window->model->selected_sheet_count(), 12);
  EXPECT_EQ(window->sheet_tab_buttons.size(), 12u);
  EXPECT_EQ(text(window->status_label),
            "Quick Nest complete: 12 placed, 0 unplaced, 12 sheet(s) " + em() + " saved " + out.string());
  EXPECT_EQ(window->status_label.cget("-fg"), "#8cff66");
  EXPECT_EQ(window->progress_bar.cget("-value"), "1000");
  // The number of plans depends on the run, so the comparison starts at the first space and leaves
  // the number out.
  const std::string progress = text(window->progress_label);
  EXPECT_EQ(progress.substr(progress.find(' ')), " plans evaluated " + em() + " complete");
  EXPECT_EQ(window->cancel_button.cget("-state"), "disabled");
  EXPECT_EQ(window->restart_button.cget("-state"), "normal");
  EXPECT_EQ(window->review_holes_button.cget("-state"), "disabled");  // Quick Nest
  EXPECT_FALSE(window->running);
  EXPECT_TRUE(window->local_run.worker_mode);
  ASSERT_EQ(window->local_run.history.size(), 1u);
  EXPECT_EQ(window->final_result->best, window->live_best);
  EXPECT_FALSE(has_part_file(out));
  EXPECT_FALSE(has_part_file(c.cache_directory));
  EXPECT_TRUE(fs::exists(c._completed_cache_manifest_path()));

  // An initial COMPLETED job is only listed and downloaded: no enqueue, no status request.
  auto paths = logged_paths();
  // What remains are the controller's own requests, in the order they were made.
  paths.erase(paths.begin(), paths.begin() + static_cast<long>(before));
  EXPECT_EQ(count_with(paths, "/enqueue") + count_with(paths, "/status"), 0u);
  EXPECT_EQ(paths.front(), "/api/vizadazu/jobs/" + id + "/results");
  // "/results/sheet-" matches the single sheets but not the combined file, whose path has
  // "/results/all-sheets".
  EXPECT_EQ(count_with(paths, "/results/sheet-"), 12u);

  // The export copies the service's sheets in sheet order.
  const fs::path exported = tmp.path() / "export";
  fs::create_directories(exported);
  // Stands in for the save dialog. The variable is read when the dialog is asked for, so the
  // answer can be set or changed afterwards.
  app().call({"eval", "proc tk_getSaveFile args {return $::test_answer}"});
  // The chosen name sets the names of the sheets too: "mine_all_sheets.svg" gives
  // "mine_sheet_01.svg" up to "mine_sheet_12.svg" beside it.
  app().call({"set", "::test_answer", (exported / "mine_all_sheets.svg").string()});
  window->_export_selected_nest();
  for (int i = 1; i <= 12; ++i) {
    char n[8];
    std::snprintf(n, sizeof n, "%02d", i);
    EXPECT_EQ(slurp(exported / ("mine_sheet_" + std::string(n) + ".svg")), served(id, "sheet-" + std::string(n))) << i;
  }
  EXPECT_EQ(slurp(exported / "mine_all_sheets.svg"), served(id, "all-sheets"));
  // The folder was empty, so there was nothing to replace and no question to ask.
  EXPECT_TRUE(boxes().empty());
}

TEST_F(RemoteResults, CacheIsReusedWithoutRequestsAndOffline) {
  const std::string id = completed_job(2);
  open(id);
  start_and_settle();
  ASSERT_TRUE(controller->result_hydrated);
  const std::string shown = text(window->status_label);
  // Counted after the first load, so any request of the second opening would raise the number.
  const size_t asked = logged_paths().size();

  // The same job opened again: the verified cache, no request at all.
  NestJobController& again = open(id);
  start_and_settle();
  EXPECT_TRUE(again.result_hydrated);
  EXPECT_EQ(text(window->status_label), shown);
  EXPECT_EQ(logged_paths().size(), asked);

  // And with the service gone.
  NestJobController& offline =
      open(id, "http://127.0.0.1:" + std::to_string(movra::test::free_loopback_port()) + "/api");
  start_and_settle();
  EXPECT_TRUE(offline.result_hydrated);
  EXPECT_EQ(window->model->selected_sheet_count(), 2);
  // A verified file at its destination is kept without a request, even offline.
  const json listing = JobService::json_of(service.get("/api/vizadazu/jobs/" + id + "/results"));
  for (const json& a : listing["artifacts"])
    if (a["artifact_id"] == "sheet-01") {
      // The existing file is checked against the entry's size and digest, and its path is returned
      // without contacting the server.
      EXPECT_EQ(offline._download_artifact(a, out / (id + "_sheet_01.svg")), out / (id + "_sheet_01.svg"));
    }
  // A second call after the result is shown does nothing.
  offline._hydrate_completed_result();
  EXPECT_TRUE(offline.result_hydrated);
}

TEST_F(RemoteResults, UnsafeDownloadPathsAreRefusedUnsent) {
  const std::string id = completed_job(1);
  NestJobController& c = open(id);
  const json listing = JobService::json_of(service.get("/api/vizadazu/jobs/" + id + "/results"));
  json sheet;
  for (const json& a : listing["artifacts"])
    if (a["artifact_id"] == "sheet-01") sheet = a;
  // Taken after the listing was fetched, so the equality further down covers the refused downloads
  // alone.
  const size_t asked = logged_paths().size();
  const std::string other = "DN-20261227-ffffffffffffffff";
  // A path must begin with this job's own results and contain no dot segments. The third one
  // begins with the right job and then walks to another with "..", which a plain prefix check
  // would let through. The last two name no artifact at all.
  for (const std::string& path :
       {std::string("/api/results/sheet-01/download"), "/api/vizadazu/jobs/" + other + "/results/sheet-01/download",
        "/api/vizadazu/jobs/" + id + "/../" + other + "/results/sheet-01/download",
        "/api/vizadazu/jobs/" + id + "/./results/sheet-01/download", "/api/vizadazu/jobs/" + id, std::string()}) {
    json a = sheet;
    a["download_path"] = path;
    try {
      c._download_artifact(a, tmp.path() / "never" / "x.svg");
      ADD_FAILURE() << path;
    } catch (const NestJobControllerError& e) {
      EXPECT_STREQ(e.what(), "Unsafe result artifact download path.") << path;
    }
  }
  json unreadable = sheet;
  unreadable["size_bytes"] = "big";
  // An unreadable size surfaces as std::invalid_argument, not as the controller's own error type,
  // and it too comes before any folder is made or request sent.
  EXPECT_THROW(c._download_artifact(unreadable, tmp.path() / "never" / "x.svg"), std::invalid_argument);
  // The destination's parent folder does not exist, so the refusals came before the step that
  // creates it.
  EXPECT_FALSE(fs::exists(tmp.path() / "never"));
  EXPECT_EQ(logged_paths().size(), asked);

  // A move that fails for any reason but permission ends at once, with no pause and the temp file gone.
  fs::create_directories(tmp.path() / "busy" / "x.svg" / "inside");
  // The sheet's entry is valid here, so the download itself succeeds and only the final move
  // fails.
  EXPECT_THROW(c._download_artifact(sheet, tmp.path() / "busy" / "x.svg"), fs::filesystem_error);
  EXPECT_TRUE(slept.empty());
  EXPECT_EQ(files_below(tmp.path() / "busy"), (std::vector<std::string>{"x.svg", "inside"}));

  // A path of the job that the service does not know is an HTTP error, with nothing left behind.
  json missing = sheet;
  // The path lies below the job's own results and passes the path check, so this request really is
  // sent and the service answers it.
  missing["download_path"] = "/api/vizadazu/jobs/" + id + "/results/sheet-99/download";
  try {
    c._download_artifact(missing, tmp.path() / "dl" / "x.svg");
    ADD_FAILURE();
  } catch (const NestJobControllerError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("HTTP 404: ", 0), 0u) << e.what();
  }
  // The destination folder was created, or the listing would throw, and neither the file nor a
  // temporary one remains in it.
  EXPECT_TRUE(files_below(tmp.path() / "dl").empty());
}

// Links in the output and cache folders named like the result's files and the manifest: each is replaced by
// the download's rename, its target outside stays as it was, and the manifest lists only inside paths.
TEST_F(RemoteResults, LinksNamedLikeResultFilesAreReplacedNeverFollowed) {
  const std::string id = completed_job(1);
  NestJobController& c = open(id);
  const fs::path outside = tmp.path() / "outside";
  fs::create_directories(outside);
  // The links have to be in place before the controller starts, so the cache folder is made here.
  fs::create_directories(c.cache_directory);
  // The names under which the controller stores the files of this job: one sheet, the combined
  // file, the best placement and the manifest.
  const std::vector<fs::path> links = {out / (id + "_sheet_01.svg"), out / (id + "_all_sheets.svg"),
                                       c.cache_directory / "best_placement.json", c._completed_cache_manifest_path()};
  for (size_t i = 0; i < links.size(); ++i) {
    // Each target gets a text of its own, so a write through any of the four links would be
    // noticed at its target.
    spit(outside / std::to_string(i), "precious " + std::to_string(i));
    fs::create_symlink(outside / std::to_string(i), links[i]);
  }
  start_and_settle();
  ASSERT_TRUE(c.result_hydrated) << text(window->progress_label);
  for (size_t i = 0; i < links.size(); ++i) {
    EXPECT_EQ(slurp(outside / std::to_string(i)), "precious " + std::to_string(i)) << links[i];
    EXPECT_FALSE(fs::is_symlink(links[i])) << links[i];
    EXPECT_TRUE(fs::is_regular_file(links[i])) << links[i];
  }
  EXPECT_EQ(slurp(links[0]), served(id, "sheet-01"));
  // Nothing was added next to the targets either, such as a temporary file created at the resolved
  // location.
  EXPECT_EQ(files_below(outside).size(), links.size());
  const json manifest = json::parse(slurp(c._completed_cache_manifest_path()));
  std::vector<std::string> paths = {manifest["best"]["path"], manifest["summary"]["path"], manifest["preview"]["path"]};
  for (const json& sheet : manifest["sheets"]) paths.push_back(sheet["path"]);
  // The closing slash matters for the prefix test: without it a neighbour whose name merely starts
  // like the root would count as inside.
  const std::string cache_root = fs::weakly_canonical(c.cache_directory).string() + "/";
  for (const std::string& p : paths)
    EXPECT_TRUE(p.rfind(out.string() + "/", 0) == 0 || p.rfind(cache_root, 0) == 0) << p;

  // A link in place of a cached file makes the cache unused: the file is downloaded again over the link.
  fs::remove(links[0]);
  // The target exists but holds other bytes and lies outside the roots, so the manifest's entry
  // for this sheet can no longer be verified.
  fs::create_symlink(outside / "0", links[0]);
  const size_t asked = logged_paths().size();
  open(id);
  start_and_settle();
  EXPECT_TRUE(controller->result_hydrated);
  // More requests than before prove that the cache was given up and the service asked again.
  EXPECT_GT(logged_paths().size(), asked);
  EXPECT_FALSE(fs::is_symlink(links[0]));
  EXPECT_EQ(slurp(outside / "0"), "precious 0");
}

// Export All Sheets over existing sheet files asks once: No keeps every file byte for byte and exports nothing;
// Yes replaces them, a link among them replaced and its target outside untouched.
TEST_F(RemoteResults, ExportAllSheetsAsksOnceBeforeReplacingAndNeverFollowsALink) {
  const std::string id = completed_job(2);
  open(id);
  start_and_settle();
  ASSERT_TRUE(controller->result_hydrated) << text(window->progress_label);
  const fs::path exported = tmp.path() / "export", outside = tmp.path() / "outside";
  fs::create_directories(exported);
  fs::create_directories(outside);
  spit(exported / "mine_sheet_01.svg", "an earlier export");
  spit(outside / "victim.svg", "victim");
  spit(outside / "combined.svg", "combined");
  // Sheet 2 is blocked by a link and sheet 1 by a plain file. Both count as existing files in the
  // question.
  fs::create_symlink(outside / "victim.svg", exported / "mine_sheet_02.svg");
  app().call({"eval", "proc tk_getSaveFile args {return $::test_answer}"});
  app().call({"set", "::test_answer", (exported / "mine_all_sheets.svg").string()});
  // Same recording as in record_boxes(), but with a reply taken from a variable, so the test can
  // first say no and then yes.
  app().call({"eval",
              "proc tk_messageBox args {lappend ::test_boxes [dict get $args -title] [dict get $args -message]; "
              "return $::test_reply}"});
  const std::string status_before = text(window->status_label);

  app().call({"set", "::test_reply", "no"});
  window->_export_selected_nest();
  // One box with its title and message. The question covers both sheets at once and names the
  // first and the last of them.
  ASSERT_EQ(boxes().size(), 2u);
  EXPECT_EQ(boxes()[0], "Replace sheet files?");
  EXPECT_EQ(boxes()[1], "2 sheet file(s) named mine_sheet_01.svg ... mine_sheet_02.svg already exist in " +
                            fs::weakly_canonical(exported).string() + ". Replace them?");
  EXPECT_EQ(slurp(exported / "mine_sheet_01.svg"), "an earlier export");
  // After No the link is still a link. The combined file, which was not there before, was not
  // written either.
  EXPECT_TRUE(fs::is_symlink(exported / "mine_sheet_02.svg"));
  EXPECT_FALSE(fs::exists(exported / "mine_all_sheets.svg"));
  EXPECT_EQ(text(window->status_label), status_before);

  // Added between the two attempts, so the combined file has a link in its way as well during the
  // second one.
  fs::create_symlink(outside / "combined.svg", exported / "mine_all_sheets.svg");
  app().call({"set", "::test_reply", "yes"});
  window->_export_selected_nest();
  // The second export adds one more box, its question. Success is reported in the status line and
  // not in a box.
  EXPECT_EQ(boxes().size(), 4u);
  for (const std::string name : {"mine_sheet_01.svg", "mine_sheet_02.svg", "mine_all_sheets.svg"})
    EXPECT_FALSE(fs::is_symlink(exported / name)) << name;
  EXPECT_EQ(slurp(exported / "mine_sheet_01.svg"), served(id, "sheet-01"));
  EXPECT_EQ(slurp(exported / "mine_sheet_02.svg"), served(id, "sheet-02"));
  EXPECT_EQ(slurp(exported / "mine_all_sheets.svg"), served(id, "all-sheets"));
  EXPECT_EQ(slurp(outside / "victim.svg"), "victim");
  EXPECT_EQ(slurp(outside / "combined.svg"), "combined");
  EXPECT_EQ(text(window->status_label), "Selected nest exported successfully " + em() +
                                            " 3 file(s), 2 sheet(s) and the combined file, in " +
                                            fs::weakly_canonical(exported).string());
}

TEST_F(RemoteResults, NamesThatCleanAlikeNeverShareAFile) {
  // "#" and "?" both become "_", so the first two names clean to the same "plan__sheet_1.svg". The
  // third has capitals throughout, extension included, and must still be recognised as a sheet.
  const std::string id = completed_job(3, {{"sheet-01", {{"filename", "plan#_sheet_1.svg"}}},
                                           {"sheet-02", {{"filename", "plan?_sheet_1.svg"}}},
                                           {"sheet-03", {{"filename", "PLAN_SHEET_10.SVG"}}}});
  open(id);
  start_and_settle();
  ASSERT_TRUE(controller->result_hydrated) << text(window->progress_label);
  const auto& files = window->last_export_bundle->sheet_files;
  ASSERT_EQ(files.size(), 3u);
  // Plain character order of the service's names; the local names keep their case and never collide.
  EXPECT_EQ(files[0], out / "PLAN_SHEET_10.SVG");
  // The order follows the names before cleaning: "P" sorts before "p", and "#" before "?". So
  // sheet-03 comes first, then sheet-01, and sheet-02 arrives at a taken name and gets " (2)".
  EXPECT_EQ(files[1], out / "plan__sheet_1.svg");
  EXPECT_EQ(files[2], out / "plan__sheet_1 (2).svg");
  // Comparing contents shows that the files were not swapped or overwritten while their names were
  // being settled.
  EXPECT_EQ(slurp(files[0]), served(id, "sheet-03"));
  EXPECT_EQ(slurp(files[1]), served(id, "sheet-01"));
  EXPECT_EQ(slurp(files[2]), served(id, "sheet-02"));
  EXPECT_EQ(window->last_export_bundle->combined_preview_file, out / (id + "_all_sheets.svg"));
}

TEST_F(RemoteResults, FailedVerificationReportsAndKeepsTheRetryFace) {
  struct Case {
    ordered_json overrides;
    std::string message;  // after the file name
  };
  // The bytes served are intact in each case; only the listing is altered. A digest of null counts
  // as a failed check and does not switch the check off.
  const std::vector<Case> cases = {
      {{{"sheet-01", {{"sha256", std::string(64, 'a')}}}}, " failed SHA-256 verification."},
      {{{"sheet-01", {{"size_bytes", 5}}}}, " has the wrong size."},
      {{{"sheet-01", {{"sha256", nullptr}}}}, " failed SHA-256 verification."},
  };
  for (const Case& k : cases) {
    // The loop opens several results within one test, so the boxes of the previous case are
    // cleared first.
    app().call({"set", "::test_boxes", ""});
    // Two sheets, so that it can be seen whether the one after the failing sheet is still
    // requested.
    const std::string id = completed_job(2, k.overrides);
    NestJobController& c = open(id);
    const fs::path receipt = tmp.path() / "state" / "stage10_active_job.json";
    c._write_active_receipt(id, "request-1");
    start_and_settle();
    const std::string error = "Downloaded " + id + "_sheet_01.svg" + k.message;
    EXPECT_FALSE(c.result_hydrated);
    EXPECT_EQ(text(window->status_label), "Server completed, but the visual result could not be loaded");
    EXPECT_EQ(window->status_label.cget("-fg"), "#ff6666");
    EXPECT_EQ(text(window->progress_label), "100.0% " + em() + " " + error);
    EXPECT_EQ(boxes(), (std::vector<std::string>{"Could Not Load Server Result", error}));
    // The terminal controls came after the report; the retry stays on offer.
    EXPECT_EQ(window->restart_button.cget("-state"), "normal");
    EXPECT_EQ(window->review_holes_button.cget("-state"), "normal");
    EXPECT_EQ(text(window->review_holes_button), "Retry Load Result\nDownload and show server sheets");
    // Nothing half-written; what was verified before the failing sheet stays, the sheet after it is not asked.
    EXPECT_FALSE(has_part_file(out));
    EXPECT_FALSE(fs::exists(out / (id + "_sheet_01.svg")));
    EXPECT_TRUE(fs::exists(c.cache_directory / "best_placement.json"));
    EXPECT_EQ(count_with(logged_paths(), id + "/results/sheet-02"), 0u);
    // A failed load keeps the receipt; in this suite it goes away once the result has been fully
    // loaded.
    EXPECT_TRUE(fs::exists(receipt));
    EXPECT_EQ(window->model->selected_sheet_count(), 0);
  }
}

TEST_F(RemoteResults, ManifestFailureAfterTheDisplayThenRetryTakesTheLocalFiles) {
  const std::string id = completed_job(2);
  NestJobController& c = open(id);
  // A folder where the manifest goes: its write fails after the result is on screen.
  fs::create_directories(c._completed_cache_manifest_path());
  const fs::path receipt = tmp.path() / "state" / "stage10_active_job.json";
  c._write_active_receipt(id, "request-1");
  start_and_settle();
  EXPECT_FALSE(c.result_hydrated);
  // Both sheets are on screen although the load counts as failed: the display comes first and the
  // manifest after it.
  EXPECT_EQ(window->model->selected_sheet_count(), 2);
  EXPECT_EQ(text(window->status_label), "Server completed, but the visual result could not be loaded");
  EXPECT_EQ(boxes().size(), 2u);
  EXPECT_TRUE(fs::exists(receipt));
  const size_t downloads = count_with(logged_paths(), "/download");

  // Clears the obstacle, so the retry can finish what the first attempt could not.
  fs::remove_all(c._completed_cache_manifest_path());
  // Presses the real button, which also proves that after the failure it is bound to the retry.
  window->review_holes_button.call({"invoke"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!c.result_hydrated && std::chrono::steady_clock::now() < deadline) {
    app().update();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (int i = 0; i < 5; ++i) app().update();
  EXPECT_TRUE(c.result_hydrated);
  EXPECT_TRUE(fs::is_regular_file(c._completed_cache_manifest_path()));
  EXPECT_FALSE(fs::exists(receipt));
  EXPECT_EQ(text(window->status_label).rfind("Quick Nest complete: 2 placed", 0), 0u);
  const auto paths = logged_paths();
  // The part id + "/results" matches the listing requests and the download requests alike, hence
  // two listings plus the earlier downloads.
  EXPECT_EQ(count_with(paths, id + "/results"), 2u + downloads);  // listed again, nothing downloaded again
  EXPECT_EQ(count_with(paths, "/download"), downloads);
  // Once shown, the retry does nothing.
  c.retry_result_hydration();
  EXPECT_EQ(logged_paths().size(), paths.size());
}

// After a completed job whose result failed to load, both the rerun and the retry are on offer, and never run
// together (the rerun changes the job and its cache folder). A rerun pressed during the retry says that it waits
// and is submitted once the retry has ended; a retry pressed during a rerun does nothing.
class RerunAndRetry : public RemoteResults {
 protected:
  void SetUp() override {
    // The base fixture provides the service, the folders and the box recorder that completed_job()
    // and open() rely on.
    RemoteResults::SetUp();
    id = completed_job(1);
    // Describes the source next to the SVG, with the same single part and sheet size as the job.
    // The tests that submit a rerun from the window all write it.
    spit(svg.parent_path() / "source_manifest.json",
         R"({"expected_part_count":1,"design_count":1,"sheet":{"width_mm":100,"height_mm":100}})");
    c = &open(id);
    fs::create_directories(c->_completed_cache_manifest_path());  // every load fails after the display
    start_and_settle();
    // An ASSERT in SetUp keeps the test body from running when the starting point, a finished job
    // with a failed load, was not reached.
    ASSERT_TRUE(c->_result_load_failed);
    created = posts();  // the fixture's own job
  }
  size_t posts() {
    // Compares whole paths. A substring search would also count listings and downloads, whose
    // paths begin in the same way.
    size_t n = 0;
    for (const std::string& p : logged_paths()) n += p == "/api/vizadazu/jobs";
    return n;
  }
  // The window's copy of the session is switched on the Tk thread.
  std::string shown_job() { return window->remote_session->value("job_id", std::string()); }
  bool pump_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      app().update();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Asks once more after the loop, so the answer tells a met condition from a run-out deadline.
    return done();
  }
  std::string id;
  NestJobController* c = nullptr;
  size_t created = 0;
};

TEST_F(RerunAndRetry, ARerunPressedDuringARetryWaitsAndRunsAfterIt) {
  const size_t boxes_before = boxes().size();
  // Both calls come from the Tk thread without a turn of the loop between them, so the retry
  // cannot have finished on this thread when the rerun is pressed.
  c->retry_result_hydration();
  c->request_rerun();
  EXPECT_EQ(text(window->status_label),
            "Loading the server result; the fresh server job is submitted once it is done...");
  EXPECT_EQ(window->restart_button.cget("-state"), "disabled");
  c->request_rerun();  // a second press while it waits changes nothing
  // The retry fails again and says so; then the rerun is submitted, once.
  ASSERT_TRUE(
      pump_until([&] { return boxes().size() == boxes_before + 2 && !shown_job().empty() && shown_job() != id; }));
  // Exactly one new job although the button was pressed twice.
  EXPECT_EQ(posts(), created + 1);
}

TEST_F(RerunAndRetry, ARetryPressedDuringARerunDoesNothing) {
  const std::string results = "/api/vizadazu/jobs/" + id + "/results";
  // Counts the earlier listing and downloads of the old job. The rerun works with a new id, so its
  // requests do not match.
  const size_t listed = count_with(logged_paths(), results);
  // The reverse order of the test above. Here the second request is dropped and not kept for
  // later.
  c->request_rerun();
  c->retry_result_hydration();
  ASSERT_TRUE(pump_until([&] { return !shown_job().empty() && shown_job() != id; }));
  EXPECT_EQ(posts(), created + 1);
  EXPECT_EQ(count_with(logged_paths(), results), listed);  // the old job's result is not asked for again
}

// Closing while a worker waits on a stalled service (a download whose body stops, a rerun whose reply never
// comes) ends the controller at once: its requests are cancelled and their results dropped.
TEST_F(RemoteResults, ClosingDuringASlowDownloadOrARerunEndsAtOnce) {
  const std::string id = completed_job(1);
  spit(svg.parent_path() / "source_manifest.json",
       R"({"expected_part_count":1,"design_count":1,"sheet":{"width_mm":100,"height_mm":100}})");
  const json listing = JobService::json_of(service.get("/api/vizadazu/jobs/" + id + "/results"));
  json sheet;
  for (const json& a : listing["artifacts"])
    if (a["artifact_id"] == "sheet-01") sheet = a;
  for (const std::string which : {"download", "rerun"}) {
    SCOPED_TRACE(which);
    // The head of a reply, then nothing until the test is over.
    movra::net::testing::RawServer stalled([](int fd, const std::string&, movra::net::testing::Gate& gate) {
      // Promises 100000 bytes and sends four, so the client has to go on waiting for the body.
      movra::net::testing::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n<svg");
      // Keeps the connection open. If the handler returned, the client could see the connection
      // end and the stall would be over.
      gate.wait_for(std::chrono::seconds(60));
    });
    NestJobController& c = open(id, stalled.url("/api"));
    if (which == "download") {
      // Runs the download on a worker of the controller, as in real use. Cancelling makes it
      // throw, and an exception that leaves a thread ends the program, so it is swallowed here.
      c._start_worker([&c, sheet, this] {
        try {
          c._download_artifact(sheet, out / "slow.svg");
        } catch (const std::exception&) {}
      });
    } else {
      // This controller was never started and has seen no status, so its job is marked as ended by
      // hand before a rerun is requested.
      c.terminal = true;
      c.request_rerun();
    }
    // Closing before the request has reached the server would not test an interrupted wait. The
    // short pause after it lets the client read the head and settle into waiting for the body.
    ASSERT_TRUE(movra::test::wait_for([&] { return stalled.requests().size() == 1; }, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto closing = std::chrono::steady_clock::now();
    // Destroyed without a call to stop(), so the destructor alone has to cancel the request and
    // end the worker.
    controller.reset();
    // The server would hold the connection for up to 60 seconds, so a finish within 2 can only
    // come from the cancellation.
    EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(2));
    EXPECT_FALSE(fs::exists(out / "slow.svg"));
    EXPECT_FALSE(has_part_file(out));
  }
}

TEST_F(RemoteResults, DisplayStepTable) {
  const std::string id = completed_job(2);
  NestJobController& c = open(id);
  start_and_settle();
  ASSERT_TRUE(c.result_hydrated);
  const auto shown = c._load_completed_result_cache();
  ASSERT_TRUE(shown);
  // The revision stored in the placement file, against which the window's own revision is checked
  // after the display.
  const long long revision = json::parse(slurp(shown->best))["revision"];
  const auto evaluation = window->live_best;
  // Runs the hand-off on a worker while the Tk loop turns; "" when it returned normally.
  auto apply = [&](const std::string& summary) {
    // The summary is swapped for a file of the test's own. It matches no manifest entry, which is
    // fine because this step takes files already verified.
    const fs::path file = tmp.path() / "summary.json";
    spit(file, summary);
    CompletedResultFiles files = *shown;
    files.summary = file;
    std::string error;
    std::atomic<bool> finished{false};
    std::thread worker([&] {
      try {
        c._apply_completed_result_files(files);
      } catch (const NestJobControllerError& e) {
        error = e.what();
      } catch (const std::exception& e) {
        error = std::string("other: ") + e.what();
      }
      finished = true;
    });
    // The step runs on the Tk thread while the worker waits for it, so the loop must keep turning.
    // Joining straight away would leave the two threads waiting for each other.
    while (!finished) {
      app().update();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    worker.join();
    app().update();
    return error;
  };
  // Puts the window into a state with recognisable values, so it shows which parts a display step
  // changed and which it left alone.
  auto reset = [&](const std::string& status) {
    window->status_label.configure("-text", status);
    window->progress_label.configure("-text", "before");
    window->running = true;
    // Higher than the revision of the result, so the test shows that the step sets the value
    // outright and does not keep the larger one.
    window->local_run.last_snapshot_revision = revision + 3;
    std::vector<LiveHistoryItem> older;
    // Five items fill the history. They share one evaluation, since only their generation numbers
    // are compared.
    for (long long g = 101; g <= 105; ++g) older.push_back(LiveHistoryItem{g, evaluation});
    older.swap(window->local_run.history);
  };
  const std::string saved = " sheet(s) " + em() + " saved " + out.string();

  reset("before");
  // With no metrics the counts come from the placement itself: 2 parts on 2 sheets. The title is
  // the general one, the stop reason "completed", and plans and workers are given as 1.
  EXPECT_EQ(apply("{}"), "");
  EXPECT_EQ(text(window->status_label), "Nesting complete: 2 placed, 0 unplaced, 2" + saved);
  EXPECT_EQ(text(window->progress_label), "1 plans evaluated " + em() + " complete");
  EXPECT_EQ(window->local_run.last_snapshot_revision, revision);
  EXPECT_EQ(window->final_result->stop_reason, "completed");
  EXPECT_EQ(window->final_result->worker_count, 1);
  EXPECT_EQ(window->final_result->executed_generations, 0);
  // The final item first, the oldest dropped; the model gets them oldest first.
  std::vector<long long> generations, handed;
  for (const LiveHistoryItem& item : window->local_run.history) generations.push_back(item.generation);
  for (const LiveHistoryItem& item : window->final_result->best_nest_history) handed.push_back(item.generation);
  // Read from the result, because the test does not prescribe which number the final item carries.
  const long long final_generation = generations.front();
  // The new item pushes the list to six and the last one, 105, is dropped. The result holds the
  // same five in reverse: 104, 103, 102, 101 and then the final one.
  EXPECT_EQ(generations, (std::vector<long long>{final_generation, 101, 102, 103, 104}));
  EXPECT_EQ(handed, (std::vector<long long>{104, 103, 102, 101, final_generation}));
  EXPECT_EQ(window->live_history_items.size(), 5u);
  EXPECT_FALSE(window->running);

  reset("before");
  EXPECT_EQ(apply(R"({"metrics": {"quick_nest": "false", "evaluated_plans": 0, "executed_generations": null,
                    "placed_parts": 40, "unplaced_parts": 2, "sheets": "3", "stop_reason": "time_limit",
                    "actual_worker_count": 6}})"),
            "");
  // The summary's counts win over the placement's 2 parts, and the sheet count is accepted as the
  // text "3". A plan count of 0 is still shown as 1.
  EXPECT_EQ(text(window->status_label), "Quick Nest complete: 40 placed, 2 unplaced, 3" + saved);
  EXPECT_EQ(window->status_label.cget("-fg"), "#8cff66");
  EXPECT_EQ(text(window->progress_label), "1 plans evaluated " + em() + " complete");
  EXPECT_EQ(window->final_result->stop_reason, "time_limit");
  EXPECT_EQ(window->final_result->worker_count, 6);

  // A count that is present but no number fails the status step: what came before it stays.
  reset("before");
  // A missing count has a default, a null one does not. The progress line is written before the
  // status line, so it already shows the 12 plans when the error is raised.
  EXPECT_EQ(apply(R"({"metrics": {"placed_parts": null, "evaluated_plans": 12}})").rfind("Invalid placed_parts", 0),
            0u);
  EXPECT_EQ(text(window->status_label), "before");
  EXPECT_EQ(text(window->progress_label), "12 plans evaluated " + em() + " complete");
  EXPECT_FALSE(window->running);

  // A summary that is no object, or metrics that are none, fail before the window is touched.
  for (const std::string& bad : {std::string("[1]"), std::string(R"({"metrics": 5})")}) {
    // Reset for each text, since `running` and both labels have to be seen unchanged after the
    // failure.
    reset("untouched");
    EXPECT_NE(apply(bad), "") << bad;
    EXPECT_EQ(text(window->status_label), "untouched") << bad;
    EXPECT_EQ(text(window->progress_label), "before") << bad;
    EXPECT_TRUE(window->running) << bad;
  }
  EXPECT_EQ(apply("[1]"), "Nesting summary is not a JSON object.");

  // Never on the Tk thread; a stop while the worker waits ends the wait, and the step may still run.
  EXPECT_THROW(c._apply_completed_result_files(*shown), NestJobControllerError);
  reset("before");
  std::atomic<bool> returned{false};
  std::thread worker([&] {
    c._apply_completed_result_files(*shown);
    returned = true;
  });
  // Gives the worker time to queue its step and start waiting. The loop is deliberately not
  // turned, so the step stays queued.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  c.stop();
  worker.join();
  EXPECT_TRUE(returned);
  // The call has returned but the label is unchanged, because the step runs only when the loop
  // turns in the next line.
  EXPECT_EQ(text(window->status_label), "before");
  app().update();
  EXPECT_EQ(text(window->status_label).rfind("Quick Nest complete", 0), 0u);
  // A step still queued when its controller is gone does nothing.
  reset("before");
  // The controller is already stopped, so the call queues its step and returns without waiting,
  // and the join needs no running loop.
  std::thread late([&] { c._apply_completed_result_files(*shown); });
  late.join();
  controller.reset();
  // Turns the loop with the step still queued and its controller destroyed. The step has to notice
  // this and leave the window as it is.
  app().update();
  EXPECT_EQ(text(window->status_label), "before");
}

TEST_F(RemoteResults, ListingRefusalsComeBeforeAnyDownload) {
  struct Case {
    ordered_json overrides;
    std::string error;
    size_t downloads;  // of the best placement and the summary, made before the sheets are chosen
  };
  // The first two rows fail on the kinds. Best placement and summary are both looked up before
  // anything is fetched, so nothing is downloaded even when only the summary is ambiguous. The
  // other rows keep the kind but give a name that does not end in "_sheet_", a number and ".svg",
  // which is noticed after the first two downloads.
  const std::vector<Case> cases = {
      {{{"best-placement", {{"kind", nullptr}}}}, "Expected exactly one best_placement artifact, received 0.", 0},
      {{{"sheet-01", {{"kind", "nesting_summary"}}}}, "Expected exactly one nesting_summary artifact, received 2.", 0},
      {{{"sheet-01", {{"filename", "plan_sheet_1.svg.bak"}}}}, "Completed server job has no sheet SVG files.", 2},
      {{{"sheet-01", {{"filename", "plan_sheet_.svg"}}}}, "Completed server job has no sheet SVG files.", 2},
      {{{"sheet-01", {{"filename", "plan_all_sheets.svg"}}}}, "Completed server job has no sheet SVG files.", 2},
  };
  for (const Case& k : cases) {
    app().call({"set", "::test_boxes", ""});
    const std::string id = completed_job(1, k.overrides);
    NestJobController& c = open(id);
    // Leaves the requests of the job's creation, and those of the cases before, out of the count.
    const size_t before = logged_paths().size();
    start_and_settle();
    EXPECT_FALSE(c.result_hydrated);
    EXPECT_EQ(boxes(), (std::vector<std::string>{"Could Not Load Server Result", k.error}));
    auto paths = logged_paths();
    paths.erase(paths.begin(), paths.begin() + static_cast<long>(before));
    EXPECT_EQ(count_with(paths, "/download"), k.downloads) << k.error;
    // The summary is in the cache exactly in the cases where the two early downloads took place.
    EXPECT_EQ(fs::exists(c.cache_directory / "nesting_summary.json"), k.downloads == 2) << k.error;
  }
}
