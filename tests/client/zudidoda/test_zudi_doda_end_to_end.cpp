// The Zudi Doda road of the main client end to end against the local service in this process: a submission
// stopped by the queue health, a submission whose viewer does not open, the in-client submit-and-monitor, the
// resume offer through the real Server Hole Review window to the verified result, a deferral and a cancel, and
// the Jobs window's open and rerun, and a submission followed by its viewer to the result. Only the boxes are
// recorded instead of shown, and the viewer launch is a recording stand-in where a test says so.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include "../../service/job_fixture.hpp"
#include "client/account/output_folder.hpp"
#include "client/shell/client_app.hpp"
#include "client/filestate/file_view_state.hpp"
#include "client/filestate/raster_physical_size.hpp"
#include "client/shell/main_window.hpp"
#include "client/window/client_ui_hooks.hpp"
#include "client/window/laser_progress.hpp"
#include "client/zudidoda/viewer_launch_hook.hpp"
#include "client/zudidoda/job_resume.hpp"
#include "client/zudidoda/job_submission.hpp"
#include "client/zudidoda/job_inbox_callbacks.hpp"
#include "common/atomic_file.hpp"
#include "geometry/svg_reader.hpp"
#include "convert/convert_test_support.hpp"
#include "support/wait.hpp"
#include "support/whole_lines.hpp"
#include "jobs/nest_job_client.hpp"
#include "jobs/job_index.hpp"
#include "platform/process.hpp"
#include "viewer/viewer_process.hpp"
#include "window_test_env.hpp"
#include "zudidoda/hole_review_driver.hpp"

namespace fs = std::filesystem;
using namespace movra::client;
using movra::service::testing::JobService;
using movra::service::testing::KEY;
using ordered_json = nlohmann::ordered_json;

namespace {

struct World : movra_test::WindowWorld {
  World() : WindowWorld("movra zudi doda e2e") {}
  std::unique_ptr<JobService> svc;
  std::mutex m;
  std::vector<std::string> boxes;  // "kind|title|message"
  std::string key = KEY;
  void add(const std::string& b) {
    std::lock_guard<std::mutex> l(m);
    boxes.push_back(b);
  }
};
World* g = nullptr;

class EndToEndEnvSetup : public testing::Environment {
 public:
  void SetUp() override {
    g = new World;
    movra_test::use_user_folders_below(g->dir.path());
    setenv("MOVRA_SERVICE_ORIGIN", "http://127.0.0.1:9", 1);
    g->svc = std::make_unique<JobService>();
    movra::service::KeyUpdate u;
    u.tokens = 100000;
    g->svc->svc.store().upsert_key(KEY, u);
    movra_test::open_main_window(*g);
    movra_test::hole_review::driven_app() = g->app;
    g->ui->hooks().nesting.offer_resume_active_job = [](ClientUI&) {};  // the tests call it
    auto record = [](const std::string& kind) {
      return [kind](const std::string& t, const std::string& m) { g->add(kind + "|" + t + "|" + m); };
    };
    client_ui_hooks().show_modern_error = record("error");
    JobResumeEnv& r = job_resume_env();
    r.showinfo = record("info");
    r.show_error = record("error");
    r.open_folder = [](const std::string& folder) { g->add("open|" + folder); };
    r.open_result = [](ClientUI&, const ordered_json& job) {
      g->add("result|" + job.value("job_id", std::string()) + "|" + job.value("status", std::string()));
    };
    r.ask_yes_no = [](const std::string& t, const std::string& m) {
      g->add("ask|" + t + "|" + m);
      return true;
    };
    JobSubmissionEnv& e = job_submission_env();
    const fs::path root = g->dir.path();
    e.server_url = [] { return "http://127.0.0.1:" + std::to_string(g->svc->svc.port) + "/api"; };
    e.api_key = [] {  // read by the job threads, which may outlive their test
      std::lock_guard<std::mutex> l(g->m);
      return g->key;
    };
    e.hwid = [] { return std::string("HWID-TEST-1"); };
    e.output_folder = [root] { return (root / "out").string(); };
    e.active_job_file = [root] { return root / "state" / "stage10_active_job.json"; };
    e.local_index_file = [root] { return root / "state" / "stage11_job_inbox_local.json"; };
    e.work_root = [root] { return root / "temp_true_shape" / "stage10_server_jobs"; };
    e.client_options = [] {
      movra::jobs::NestJobClientOptions o;
      o.sleep = [](double) {};
      return o;
    };
    JobInboxCallbackEnv& c = job_inbox_callback_env();
    c.showinfo = record("info");
    c.post_error = record("error");
    c.post_info = [](const std::string& t, const std::string& m, pid_t viewer) {
      g->add("notice|" + t + "|" + m + "|over viewer " + std::to_string(viewer));
    };
    c.ask_yes_no = [](const std::string& t, const std::string& m) {
      g->add("ask|" + t + "|" + m);
      return true;
    };
    c.ensure_project_path = [root] { return root.string(); };
    c.cache_root = [root] { return root / "temp_true_shape" / "stage11_job_cache"; };
  }
  void TearDown() override {
    g->svc.reset();
    g->dir.remove();
  }
};
testing::Environment* const env_registration = testing::AddGlobalTestEnvironment(new EndToEndEnvSetup);

// A 100 mm frame with a 60 mm hole and a 20 mm square, on a sheet where the square fits only in the hole.
const std::string FRAME_AND_SQUARE =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="260mm" height="110mm" viewBox="0 0 260 110">)"
    R"(<path id="vizadazu-sheet" data-vizadazu-role="sheet" d="M 0,0 L 110,0 L 110,110 L 0,110 Z"/>)"
    R"(<g id="copy-0"><path d="M 120,0 L 220,0 L 220,100 L 120,100 Z"/><path d="M 140,20 L 200,20 L 200,80 L 140,80 Z"/></g>)"
    R"(<g id="copy-1"><path d="M 230,0 L 250,0 L 250,20 L 230,20 Z"/></g></svg>)";
const std::string FRAME_MANIFEST = R"({"items":[{"design_index":0,"quantity":1},{"design_index":1,"quantity":1}]})";

std::string call(const movra::tk::Args& a) { return g->app->call(a); }

std::string window_titled(const std::string& title) {
  for (const auto& c : g->app->call_list({"winfo", "children", "."}))
    if (call({"winfo", "class", c}) == "Toplevel" && call({"wm", "title", c}) == title) return c;
  return "";
}
void find_all(const std::string& root, const std::string& cls, std::vector<std::string>& out) {
  for (const auto& c : g->app->call_list({"winfo", "children", root})) {
    if (call({"winfo", "class", c}) == cls) out.push_back(c);
    find_all(c, cls, out);
  }
}
// Presses the rounded button below `root` that shows `text`.
bool press(const std::string& root, const std::string& text) {
  std::vector<std::string> canvases;
  find_all(root, "Canvas", canvases);
  for (const auto& c : canvases)
    for (const auto& id : g->app->call_list({c, "find", "all"}))
      if (call({c, "type", id}) == "text" && call({c, "itemcget", id, "-text"}) == text) {
        call({"event", "generate", c, "<ButtonRelease-1>", "-x", "3", "-y", "3"});
        g->app->update();
        return true;
      }
  return false;
}

class ZudiDodaEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> l(g->m);
      g->boxes.clear();
      g->key = KEY;
    }
    set_viewer_launch(nullptr);
    set_true_shape_button(*g->ui, "\U0001F9E0 TRUE-SHAPE", true, std::string("#abcdef"));
    std::error_code ec;
    fs::remove(receipt_file(), ec);
  }
  void TearDown() override { set_viewer_launch(nullptr); }

  static fs::path receipt_file() { return g->dir.path() / "state" / "stage10_active_job.json"; }
  static std::optional<ordered_json> receipt() { return movra::jobs::ActiveJobReceiptStore(receipt_file()).load(); }
  static std::vector<std::string> boxes() {
    std::lock_guard<std::mutex> l(g->m);
    return g->boxes;
  }
  static bool has_box_starting(const std::string& prefix) {
    for (const auto& b : boxes())
      if (b.rfind(prefix, 0) == 0) return true;
    return false;
  }
  static std::string button(const char* k) { return g->ui->widgets().btn_true_shape.cget(k); }
  static std::optional<ordered_json> index_record(const std::string& job_id) {
    const fs::path index = g->dir.path() / "state" / "stage11_job_inbox_local.json";
    if (!fs::exists(index)) return std::nullopt;
    const ordered_json all = ordered_json::parse(movra::common::read_file(index));
    if (!all.contains("jobs") || !all["jobs"].contains(job_id)) return std::nullopt;
    return all["jobs"][job_id];
  }
  // Requests the service logged after `from` lines, as "METHOD path".
  static std::vector<std::string> requests_since(size_t from) {
    std::vector<std::string> out;
    size_t n = 0;
    for (const std::string& line : movra::test::whole_lines(g->svc->svc.dir.path() / "data" / "requests.jsonl"))
      if (n++ >= from) {
        const ordered_json j = ordered_json::parse(line);
        out.push_back(j.value("method", std::string()) + " " + j.value("path", std::string()));
      }
    return out;
  }
  static size_t logged_requests() { return requests_since(0).size(); }

  // Two queue rows: PNG badges with their physical size, two copies each.
  ZudiDodaStart rows(const std::string& tag) {
    ZudiDodaStart s;
    for (int i = 0; i < 2; ++i) {
      const fs::path png = g->dir.path() / (tag + std::to_string(i) + ".png");
      convert_test::spit(png, convert_test::png_with_dpi(convert_test::ink_image(240, 140, 200, 100), 254.0));
      get_file_state(png.string())->update([](FileViewFields& f) {
        f.target_w = 40;
        f.target_h = 20;
        f.target_qty = 2;
      });
      s.target_paths.push_back(png.string());
    }
    s.sheet_w = 300;
    s.sheet_h = 200;
    s.item_w = 40;
    s.target_software = LaserProgram::lightburn;
    s.settings_for_job = normalise_vizadazu_settings({{"safety_gap_mm", 2.0}, {"quick_nest", true}});
    s.project_path = g->dir.path().string();
    return s;
  }
  void run_submission(ZudiDodaStart s) {
    set_true_shape_button(*g->ui, "Submitting Server Job...", false);
    std::thread t([s = std::move(s)]() mutable { worker_prepare_submit_and_open_zudi_doda(*g->ui, std::move(s)); });
    EXPECT_TRUE(movra_test::pump_until(
        *g->app, [] { return button("state") == "normal"; }, 60000));
    t.join();
    g->app->process_events_for(50);
  }
  // `file` submitted alone, its entries as the queue intake leaves them; the package folder its receipt names.
  std::optional<fs::path> submit_alone_at_default_entries(const fs::path& file) {
    initialise_imported_file_dimensions(file.string());
    ZudiDodaStart s = rows(file.stem().string());
    s.target_paths = {file.string()};
    s.item_w = 0;
    run_submission(s);
    const std::optional<ordered_json> r = receipt();
    if (!r) return std::nullopt;
    return fs::path((*r)["local_directory"].get<std::string>());
  }
  // The package's one item as its manifest lists it; null when it lists another count.
  static ordered_json only_item(const fs::path& package) {
    const ordered_json manifest = ordered_json::parse(movra::common::read_file(package / "source_manifest.json"));
    return manifest["items"].size() == 1 ? manifest["items"][0] : ordered_json();
  }
  // A job of the frame and square, halted for its hole review by the service.
  std::string frame_job(const std::string& request_id) {
    const ordered_json settings = {{"enable_part_in_part", true},
                                   {"quick_nest", false},
                                   {"seed", 3},
                                   {"global_generations", 1},
                                   {"population_size", 4}};
    auto created = g->svc->post_json("/api/vizadazu/jobs", g->svc->creation_body(request_id, 110, 110, 2, settings));
    if (!created || created->status != 201) throw std::runtime_error("creation failed");
    const std::string id = JobService::json_of(created)["job"]["job_id"];
    if (g->svc->upload(id, FRAME_AND_SQUARE, true, FRAME_MANIFEST)->status != 200)
      throw std::runtime_error("upload failed");
    return id;
  }
  static void write_receipt(const std::string& job_id) {
    movra::jobs::ActiveJobReceiptStore(receipt_file())
        .save({{"job_id", job_id},
               {"output_directory", (g->dir.path() / "out").string()},
               {"target_software", "lightburn"}});
  }
  // Offers the resume and waits until the review window shows.
  static std::string resume_until_review() {
    offer_resume_active_job(*g->ui);
    std::string w;
    movra_test::pump_until(
        *g->app, [&] { return !(w = window_titled("Server Hole Review")).empty(); }, 60000);
    if (!w.empty())
      movra_test::pump_until(
          *g->app,
          [&] {
            return call({"winfo", "viewable", w}) == "1";
          },
          3000);
    return w;
  }
  static bool resume_ended() {
    return movra_test::pump_until(
        *g->app, [] { return button("text_color") == "#d291ff" && button("state") == "normal"; }, 60000);
  }
};

}  // namespace

TEST_F(ZudiDodaEndToEnd, AQueueHealthRefusalStopsTheSubmissionBeforeAnyUpload) {
  {
    std::lock_guard<std::mutex> l(g->m);
    g->key = "no-such-key";
  }
  const size_t before = logged_requests();
  run_submission(rows("health"));
  // The service's log writes a line just after its reply has gone out.
  movra::test::wait_for([&] { return logged_requests() > before; }, 10'000);
  EXPECT_EQ(requests_since(before), std::vector<std::string>{"GET /api/vizadazu/queue/health"});
  EXPECT_EQ(_laser_progress_snapshot().status, "Could not open Zudi Doda");
  EXPECT_TRUE(has_box_starting("error|Zudi Doda Failed|")) << (boxes().empty() ? "" : boxes()[0]);
  EXPECT_FALSE(receipt());
  EXPECT_EQ(button("text"), "\U0001F9E0 TRUE-SHAPE");
  EXPECT_EQ(button("text_color"), "#d291ff");
}

TEST_F(ZudiDodaEndToEnd, ASubmittedJobKeepsReceiptAndIndexEntryWhenTheViewerDoesNotOpen) {
  run_submission(rows("submitted"));
  const std::optional<ordered_json> r = receipt();
  ASSERT_TRUE(r);
  std::vector<std::string> keys;
  for (auto it = r->begin(); it != r->end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"client_request_id", "created_at", "job_id", "local_directory",
                                            "output_directory", "target_software", "visible_ui"}));
  EXPECT_EQ((*r)["visible_ui"], "original-vizadazu-remote-controller");
  const std::string job_id = (*r)["job_id"];
  // The service holds the job with its uploaded inputs; the index names its package.
  const ordered_json listed = g->svc->record(job_id);
  EXPECT_NE(listed["status"], "CREATED") << listed.dump();
  const std::optional<ordered_json> entry = index_record(job_id);
  ASSERT_TRUE(entry);
  EXPECT_EQ((*entry)["local_directory"], (*r)["local_directory"]);
  EXPECT_TRUE(fs::exists(fs::path((*r)["local_directory"].get<std::string>()) / "input.svg"));
  EXPECT_TRUE(has_box_starting("error|Zudi Doda Failed|Zudi Doda did not open.")) << boxes().size();
  EXPECT_EQ(button("text_color"), "#d291ff");
}

TEST_F(ZudiDodaEndToEnd, AnSvgRowWithDefaultEntriesKeepsItsDrawnSizeAndRoundHoles) {
  // A 100 x 70 mm plate with two 8 mm holes, its entries as the queue intake leaves them.
  const fs::path svg = g->dir.path() / "plate.svg";
  convert_test::spit(svg, R"(<svg xmlns="http://www.w3.org/2000/svg" width="100mm" height="70mm" viewBox="0 0 100 70">)"
                          R"(<path d="M 0,0 L 100,0 L 100,70 L 0,70 Z"/>)"
                          R"(<circle cx="20" cy="35" r="4"/><circle cx="80" cy="35" r="4"/></svg>)");
  const std::optional<fs::path> package = submit_alone_at_default_entries(svg);
  ASSERT_TRUE(package);
  const ordered_json item = only_item(*package);
  ASSERT_TRUE(item.is_object());
  EXPECT_NEAR(item["width_mm"].get<double>(), 100.0, 0.01) << item.dump();
  EXPECT_NEAR(item["height_mm"].get<double>(), 70.0, 0.01) << item.dump();
  // The holes in the package are still 8 mm circles, not ellipses.
  int round_holes = 0;
  for (const auto& c : movra::geometry::read_svg_file_contours(*package / "input.svg")) {
    double min_x = 1e300, max_x = -1e300, min_y = 1e300, max_y = -1e300;
    for (const auto& p : c->points)
      min_x = std::min(min_x, p.x), max_x = std::max(max_x, p.x), min_y = std::min(min_y, p.y),
      max_y = std::max(max_y, p.y);
    if (std::fabs(max_x - min_x - 8.0) < 0.2 && std::fabs(max_y - min_y - 8.0) < 0.2) ++round_holes;
  }
  EXPECT_EQ(round_holes, 2);
}

TEST_F(ZudiDodaEndToEnd, APngWithMarginsAtDefaultEntriesKeepsTheTracedAspectAndTheImagesScale) {
  // 300 x 200 px at 0.1 mm a pixel: a 30 x 20 mm image around 24 x 6 mm of ink, its entries as the intake
  // leaves them (the whole image's size).
  const fs::path png = g->dir.path() / "letters.png";
  convert_test::spit(png, convert_test::png_with_dpi(convert_test::ink_image(300, 200, 240, 60), 254.0));
  const std::optional<fs::path> package = submit_alone_at_default_entries(png);
  ASSERT_TRUE(package);
  const ordered_json item = only_item(*package);
  ASSERT_TRUE(item.is_object());
  EXPECT_NEAR(item["width_mm"].get<double>(), 24.0, 0.15) << item.dump();
  EXPECT_NEAR(item["height_mm"].get<double>(), 6.0, 0.15) << item.dump();
}

TEST_F(ZudiDodaEndToEnd, InClientSubmitAndMonitorFollowsTheJobToItsVerifiedResult) {
  ZudiDodaStart s = rows("inclient");
  std::thread t([s] {
    _worker_prepare_and_submit_zudi_doda(*g->ui, s.target_paths, s.sheet_w, s.sheet_h, s.item_w, s.target_software,
                                         s.settings_for_job);
  });
  const bool ended = movra_test::pump_until(
      *g->app, [] { return button("text_color") == "#d291ff" && button("state") == "normal"; }, 90000);
  t.join();
  g->app->process_events_for(100);
  ASSERT_TRUE(ended);
  ASSERT_TRUE(has_box_starting("info|Zudi Doda Completed|Job ")) << (boxes().empty() ? "" : boxes()[0]);
  EXPECT_FALSE(receipt());  // cleared once the result is verified
  EXPECT_EQ(_laser_progress_snapshot().status, "Zudi Doda completed");
  const auto b = boxes();
  std::string folder;
  for (const auto& x : b)
    if (x.rfind("open|", 0) == 0) folder = x.substr(5);
  ASSERT_FALSE(folder.empty());
  EXPECT_TRUE(fs::is_directory(folder));
  // The results go to the output folder as the client sees it when the job completes.
  EXPECT_EQ(fs::path(folder).parent_path(), fs::path(get_output_folder()));
  EXPECT_EQ(button("text_color"), "#d291ff");
}

TEST_F(ZudiDodaEndToEnd, ResumeThroughTheHoleReviewWindowToTheVerifiedResult) {
  const std::string id = frame_job("e2e-resume-approve");
  write_receipt(id);
  const std::string review = resume_until_review();
  ASSERT_FALSE(review.empty()) << (boxes().empty() ? "" : boxes().back());
  EXPECT_EQ(boxes()[0], "ask|Resume Zudi Doda Job|Movra found an unfinished/recoverable server job:\n\n" + id +
                            "\n\nResume monitoring, hole review and result download now?");
  // One candidate row: the square.
  const std::string rows = movra_test::hole_review::list_canvas(review);
  ASSERT_FALSE(rows.empty());
  EXPECT_FALSE(movra_test::hole_review::row_text(rows, 0).empty());
  EXPECT_TRUE(movra_test::hole_review::row_items(rows, 1, "label").empty());
  movra_test::hole_review::click_row(rows, 0, "tick");
  ASSERT_TRUE(press(review, "SAVE HOLE DECISIONS & RESUME"));
  ASSERT_TRUE(resume_ended());
  g->app->process_events_for(100);
  // The box offers the result as the Jobs window's Open Result does; Yes opens it.
  const auto shown = boxes();
  const auto done = std::find_if(shown.begin(), shown.end(), [](const std::string& b) {
    return b.rfind("ask|Recovered Zudi Doda Job Completed|Verified results:\n", 0) == 0;
  });
  ASSERT_NE(done, shown.end()) << shown.back();
  EXPECT_NE(done->find("\n\nOpen the result in Zudi Doda?"), std::string::npos) << *done;
  EXPECT_EQ(shown.back(), "result|" + id + "|COMPLETED");
  EXPECT_FALSE(receipt());
  EXPECT_EQ(_laser_progress_snapshot().status, "Recovered Zudi Doda job completed");
  // The approved hole took the square: one sheet.
  const ordered_json listing = JobService::json_of(g->svc->get("/api/vizadazu/jobs/" + id + "/results"));
  size_t sheets = 0;
  for (const ordered_json& a : listing["artifacts"])
    if (a.value("kind", "") == "sheet_svg") ++sheets;
  EXPECT_EQ(sheets, 1u);

  // The same job offered again once it has ended: forgotten without a word.
  {
    std::lock_guard<std::mutex> l(g->m);
    g->boxes.clear();
  }
  write_receipt(id);
  offer_resume_active_job(*g->ui);
  EXPECT_TRUE(movra_test::pump_until(
      *g->app, [] { return !receipt(); }, 10000));
  EXPECT_TRUE(boxes().empty());
}

TEST_F(ZudiDodaEndToEnd, ResumeThatPutsTheReviewOffThenCancelsTheJob) {
  const std::string id = frame_job("e2e-resume-later");
  write_receipt(id);
  std::string review = resume_until_review();
  ASSERT_FALSE(review.empty());
  ASSERT_TRUE(press(review, "REVIEW LATER"));
  ASSERT_TRUE(resume_ended());
  EXPECT_EQ(_laser_progress_snapshot().status, "Job remains paused for hole review");
  EXPECT_TRUE(receipt());
  EXPECT_EQ(g->svc->record(id)["status"], "NEEDS_HOLE_REVIEW");

  set_true_shape_button(*g->ui, "\U0001F9E0 TRUE-SHAPE", true, std::string("#abcdef"));
  review = resume_until_review();
  ASSERT_FALSE(review.empty());
  ASSERT_TRUE(press(review, "CANCEL JOB"));
  ASSERT_TRUE(resume_ended());
  EXPECT_EQ(_laser_progress_snapshot().status, "Recovered job was cancelled");
  EXPECT_FALSE(receipt());
  EXPECT_EQ(g->svc->record(id)["status"], "CANCELLED");
}

TEST_F(ZudiDodaEndToEnd, JobsWindowRerunAndOpenAgainstTheService) {
  // A job of this computer, as a submission leaves it: receipt, index entry and package.
  run_submission(rows("rerun"));
  ASSERT_TRUE(receipt());
  const std::string parent = (*receipt())["job_id"];
  const ordered_json listed = g->svc->record(parent);
  std::vector<ViewerLaunchRequest> launches;
  std::mutex lm;
  set_viewer_launch([&](const ViewerLaunchRequest& r) {
    std::lock_guard<std::mutex> l(lm);
    launches.push_back(r);
    return LaunchedViewer{r.submitted_job.job_id, 77, "/s", "/t"};
  });

  // Run Again: a fresh job on the service with its parent, registered and given the rerun receipt.
  _rerun_inbox_job(*g->ui, listed, _find_local_record(parent, listed));
  ASSERT_TRUE(movra_test::pump_until(
      *g->app, [] { return !job_open_lock().load(); }, 30000));
  g->app->process_events_for(50);
  {
    std::lock_guard<std::mutex> l(lm);
    ASSERT_EQ(launches.size(), 1u) << (boxes().empty() ? "" : boxes().back());
  }
  const std::string fresh = launches[0].submitted_job.job_id;
  EXPECT_NE(fresh, parent);
  EXPECT_NO_THROW(g->svc->record(fresh));
  const std::optional<ordered_json> entry = index_record(fresh);
  ASSERT_TRUE(entry);
  EXPECT_EQ((*entry)["parent_job_id"], parent);
  const std::optional<ordered_json> r = receipt();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["job_id"], fresh);
  EXPECT_EQ(r->size(), 8u);
  EXPECT_EQ((*r)["visible_ui"], "job-inbox-rerun-vizadazu-ui");
  // The parent's receipt rides along, to be followed again (or forgotten once ended) when this one is cleared.
  ASSERT_EQ((*r)["earlier_jobs"].size(), 1u);
  EXPECT_EQ((*r)["earlier_jobs"][0]["job_id"], parent);
  // Over the new viewer, the window the user is looking at.
  EXPECT_TRUE(
      has_box_starting("notice|Zudi Doda Job Started|Fresh remote job created:\n\n" + fresh + "|over viewer 77"));

  // Open Progress of the fresh job without its local package: its inputs come from the service.
  const ordered_json fresh_listed = g->svc->record(fresh);
  _launch_existing_job(*g->ui, fresh_listed, std::nullopt);
  ASSERT_TRUE(movra_test::pump_until(
      *g->app, [] { return !job_open_lock().load(); }, 30000));
  {
    std::lock_guard<std::mutex> l(lm);
    ASSERT_EQ(launches.size(), 2u) << (boxes().empty() ? "" : boxes().back());
    EXPECT_EQ(launches[1].initial_job_status, fresh_listed);
    const fs::path cached = launches[1].submitted_job.local_directory;
    EXPECT_EQ(cached.parent_path(), g->dir.path() / "temp_true_shape" / "stage11_job_cache");
    EXPECT_TRUE(fs::exists(cached / "input.svg"));
  }
  // Opening a listed job that has ended clears its receipt, and the job it replaced is the receipt again; the
  // lock is free after every outcome.
  ordered_json ended = fresh_listed;
  ended["status"] = "Cancelled";
  _launch_existing_job(*g->ui, ended, _find_local_record(fresh, ended));
  ASSERT_TRUE(movra_test::pump_until(
      *g->app, [] { return !job_open_lock().load(); }, 30000));
  const std::optional<ordered_json> back = receipt();
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["job_id"], parent);
  EXPECT_FALSE(back->contains("earlier_jobs"));
}

// The whole road: the submission starts this program in its viewer role through the product's launch, and the
// viewer's controller follows the job on the service to its result, which it verifies into the output folder.
TEST_F(ZudiDodaEndToEnd, ASubmittedJobIsFollowedByItsViewerToTheDownloadedResult) {
  install_viewer_launch();
  const fs::path out = g->dir.path() / "out";
  fs::create_directories(out);
  run_submission(rows("road"));
  const std::optional<ordered_json> r = receipt();
  ASSERT_TRUE(r);
  const std::string job_id = (*r)["job_id"];
  const auto launched = viewer_by_job().find(job_id);
  ASSERT_NE(launched, viewer_by_job().end()) << (boxes().empty() ? "" : boxes()[0]);
  const pid_t viewer = launched->second.process_id;
  EXPECT_FALSE(has_box_starting("error|")) << boxes()[0];
  EXPECT_TRUE(movra_test::pump_until(
      *g->app, [&] { return g->svc->record(job_id)["status"] == "COMPLETED"; }, 90000))
      << g->svc->record(job_id).dump();
  const fs::path sheet = out / (job_id + "_sheet_01.svg");
  EXPECT_TRUE(movra_test::pump_until(
      *g->app, [&] { return fs::exists(sheet) && fs::exists(out / (job_id + "_all_sheets.svg")); }, 60000));
  for (const auto& e : fs::directory_iterator(out)) EXPECT_NE(e.path().extension(), ".part") << e.path();
  EXPECT_NE(movra::common::read_file(sheet).find("<svg"), std::string::npos);
  ::kill(viewer, SIGKILL);
  movra::platform::wait_process(viewer);
  viewer_by_job().clear();
}

// A script for the viewer process over Tk's send: the one button below "." whose text starts with `prefix`.
std::string viewer_button_script(const std::string& prefix, const std::string& then) {
  return "proc ::find_button {w prefix} {foreach c [winfo children $w] {"
         "if {[winfo class $c] eq \"Button\" && [string first $prefix [$c cget -text]] == 0} {return $c}; "
         "set r [::find_button $c $prefix]; if {$r ne \"\"} {return $r}}; return \"\"}; "
         "[::find_button . {" +
         prefix + "}] " + then;
}

// The Tk interpreter of the process `pid`, found among the display's interpreters.
std::string interp_of(pid_t pid) {
  for (const std::string& name : g->app->call_list({"winfo", "interps"})) {
    try {
      if (call({"send", name, "pid"}) == std::to_string(pid)) return name;
    } catch (const std::exception&) {
      // An interpreter that went away or does not answer is not the viewer.
    }
  }
  return "";
}

TEST_F(ZudiDodaEndToEnd, AfterARerunInTheViewerALaunchForTheNewJobReusesIt) {
  install_viewer_launch();
  run_submission(rows("viewer-rerun"));
  const std::optional<ordered_json> r = receipt();
  ASSERT_TRUE(r);
  const std::string old_id = (*r)["job_id"];
  const fs::path package((*r)["local_directory"].get<std::string>());
  const auto launched = viewer_by_job().find(old_id);
  ASSERT_NE(launched, viewer_by_job().end()) << (boxes().empty() ? "" : boxes()[0]);
  const pid_t viewer = launched->second.process_id;
  // The viewer ends with the test, whichever way it ends.
  struct Ender {
    pid_t pid;
    ~Ender() {
      ::kill(pid, SIGKILL);
      movra::platform::wait_process(pid);
      viewer_by_job().clear();
    }
  } ender{viewer};
  EXPECT_EQ(launched->second.session_path, package / "stage10_remote_ui_session.json");
  const fs::path status_file = package / "stage10_remote_ui_status.json";
  const fs::path session_file = package / "stage10_remote_ui_session.json";
  auto status_job = [&] {
    const ordered_json doc =
        ordered_json::parse(movra::common::try_read_file(status_file).value_or(""), nullptr, false);
    return doc.is_object() && doc.contains("job_id") && doc["status"] == "ui_open" ? doc["job_id"].dump() : "";
  };
  EXPECT_TRUE(movra_test::pump_until(
      *g->app, [&] { return status_job() == "\"" + old_id + "\""; }, 30000));
  std::string viewer_interp;
  ASSERT_TRUE(movra_test::pump_until(
      *g->app, [&] { return !(viewer_interp = interp_of(viewer)).empty(); }, 20000));

  // The job ends on the service; the viewer then offers its rerun, and the user asks for one.
  g->svc->post_json("/api/vizadazu/jobs/" + old_id + "/cancel", {{"reason", "test rerun"}});
  const std::string rerun = "Run with Applied Settings";
  ASSERT_TRUE(movra_test::pump_until(
      *g->app,
      [&] {
        return call({"send", viewer_interp, viewer_button_script(rerun, "cget -state")}) == "normal";
      },
      60000));
  call({"send", viewer_interp, viewer_button_script(rerun, "invoke")});

  // The viewer follows a fresh job of the service, and its files say so.
  std::string new_id;
  ASSERT_TRUE(movra_test::pump_until(
      *g->app,
      [&] {
        const std::string named = status_job();
        if (named.empty() || named == "\"" + old_id + "\"") return false;
        new_id = ordered_json::parse(named).get<std::string>();
        return true;
      },
      60000))
      << movra::common::try_read_file(status_file).value_or("");
  EXPECT_EQ(g->svc->record(new_id)["submission"]["parent_job_id"], old_id);
  const std::string session_text = movra::common::read_file(session_file);
  EXPECT_EQ(ordered_json::parse(session_text)["job_id"], new_id);
  EXPECT_EQ(session_text.find(KEY), std::string::npos);

  // A later launch for the new job, from its receipt, brings this viewer forward instead of starting another.
  std::optional<ordered_json> fresh;
  ASSERT_TRUE(movra_test::pump_until(
      *g->app, [&] { return (fresh = receipt()) && (*fresh)["job_id"] == new_id; }, 20000));
  EXPECT_EQ(fs::path((*fresh)["local_directory"].get<std::string>()), package);
  ViewerLaunchRequest again;
  again.project_path = g->dir.path().string();
  again.submitted_job.job_id = new_id;
  again.submitted_job.local_directory = package;
  again.submitted_job.source_svg = ordered_json::parse(session_text)["source_svg"].get<std::string>();
  again.server_url = "http://127.0.0.1:" + std::to_string(g->svc->svc.port) + "/api";
  again.api_key = KEY;
  again.hwid = "HWID-TEST-1";
  again.output_directory = (*fresh)["output_directory"].get<std::string>();
  again.active_job_receipt = receipt_file().string();
  const std::string session_before = movra::common::read_file(session_file);
  auto done = std::async(std::launch::async, [&] { return launch_viewer(again); });
  while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) g->app->process_events_for(20);
  const LaunchedViewer reused = done.get();
  EXPECT_EQ(reused.process_id, viewer);
  EXPECT_EQ(reused.job_id, new_id);
  EXPECT_EQ(movra::common::read_file(session_file), session_before);  // no fresh session for a second viewer
  EXPECT_TRUE(movra::platform::try_wait_process(viewer) == std::nullopt);
}

// This program, like `movra`, is a viewer when started with "--vizadazu-session".
int main(int argc, char** argv) {
  EntryHooks hooks;
  hooks.run_session = movra::viewer::run_session;
  int tests = 0;
  hooks.run_main_client = [&] {
    testing::InitGoogleMock(&argc, argv);
    tests = RUN_ALL_TESTS();
  };
  const int status = movra::client::main(argc, argv, hooks);
  std::fflush(nullptr);
  _exit(status != 0 ? status : tests);
}
