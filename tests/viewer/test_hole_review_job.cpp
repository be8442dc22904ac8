// The hole review of a paused job: the real movra-service on loopback asks it, the real viewer and its
// controller show it, on a display of this program's own with openbox. Ten copies of three designs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <set>
#include <thread>

#include "../service/job_fixture.hpp"
#include "common/atomic_file.hpp"
#include "common/json_io.hpp"
#include "common/numtext.hpp"
#include "geometry/nesting_settings.hpp"
#include "review_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "viewer/nest_job_controller.hpp"
// Xlib's macros last: they clash with names in the headers above.
#include "../platform/private_desktop.hpp"
#include <X11/extensions/XTest.h>

namespace fs = std::filesystem;
namespace svc = movra::service::testing;
using namespace movra::viewer;
using movra::viewer::testing::app;
using nlohmann::json;
using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

// Started before the Tk app, so every window of this program lives under the window manager.
class OwnDesktop : public ::testing::Environment {
 public:
  void SetUp() override { desktop_ = std::make_unique<movra::test::PrivateDesktop>(/*with_wm=*/true); }
  void TearDown() override { desktop_.reset(); }

 private:
  std::unique_ptr<movra::test::PrivateDesktop> desktop_;
};
const auto* const own_desktop = ::testing::AddGlobalTestEnvironment(new OwnDesktop);

std::string rect_path(double x, double y, double w, double h) {
  using movra::common::repr_float;
  return "<path d=\"M " + repr_float(x) + "," + repr_float(y) + " L " + repr_float(x + w) + "," + repr_float(y) +
         " L " + repr_float(x + w) + "," + repr_float(y + h) + " L " + repr_float(x) + "," + repr_float(y + h) +
         " Z\"/>";
}

std::string ring_path(double cx, double cy, double r) {
  std::string d;
  for (int k = 0; k < 24; ++k) {
    const double a = 2.0 * M_PI * k / 24.0;
    d += (k == 0 ? "M " : " L ") + movra::common::format_fixed(cx + r * std::cos(a), 3) + "," +
         movra::common::format_fixed(cy + r * std::sin(a), 3);
  }
  return "<path d=\"" + d + " Z\"/>";
}

// A package as the service prepares it: the sheet, then one group per copy, each outline its own path, so
// every hole is left to the user. Design 0 (4 copies) has a ring, design 1 (3) two square holes, design 2 (3)
// a slot.
const int kCopies[] = {4, 3, 3};
const size_t kHolesPerDesign[] = {1, 2, 1};

std::string job_svg(bool holes = true) {
  std::string body = R"(<path id="vizadazu-sheet" data-vizadazu-role="sheet" d="M 0,0 L 300,0 L 300,200 L 0,200 Z"/>)";
  int slot = 0;
  for (int design = 0; design < 3; ++design)
    for (int copy = 0; copy < kCopies[design]; ++copy, ++slot) {
      const double x = 310 + (slot % 5) * 70, y = (slot / 5) * 70;
      const std::string d = std::to_string(design), c = std::to_string(copy);
      body += "<g id=\"vizadazu-design-" + d + "-copy-" + c + "\" data-movra-design-index=\"" + d +
              "\" data-movra-copy-index=\"" + c + "\">";
      if (design == 0) body += rect_path(x, y, 40, 40) + (holes ? ring_path(x + 20, y + 20, 10) : "");
      if (design == 1)
        body += rect_path(x, y, 60, 40) +
                (holes ? rect_path(x + 8, y + 14, 12, 12) + rect_path(x + 38, y + 14, 12, 12) : "");
      if (design == 2) body += rect_path(x, y, 50, 30) + (holes ? rect_path(x + 10, y + 10, 30, 10) : "");
      body += "</g>";
    }
  return R"(<svg xmlns="http://www.w3.org/2000/svg" width="660mm" height="200mm" viewBox="0 0 660 200">)" + body +
         "</svg>";
}
const std::string kManifest =
    R"({"items":[{"design_index":0,"quantity":4},{"design_index":1,"quantity":3},{"design_index":2,"quantity":3}]})";

std::string text(const movra::tk::Widget& w) { return w.cget("-text"); }

// The seconds an "Elapsed: HH:MM:SS" label shows.
long long shown_seconds(const std::string& label) {
  const size_t colon = label.find(": ");
  if (colon == std::string::npos || label.size() < colon + 10) return -1;
  const std::string t = label.substr(colon + 2);
  return std::stoll(t.substr(0, 2)) * 3600 + std::stoll(t.substr(3, 2)) * 60 + std::stoll(t.substr(6, 2));
}

// A real click: the pointer moves onto the widget's middle and button 1 goes down and up through XTest, so
// an input grab elsewhere would swallow it.
void click(const std::string& widget) {
  movra::tk::App& a = app();
  const int x = std::stoi(a.call({"winfo", "rootx", widget})) + std::stoi(a.call({"winfo", "width", widget})) / 2;
  const int y = std::stoi(a.call({"winfo", "rooty", widget})) + std::stoi(a.call({"winfo", "height", widget})) / 2;
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XSync(d, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XSync(d, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
}

// Every toplevel below `root` with this title.
void toplevels_titled(const std::string& root, const std::string& title, std::vector<std::string>& out) {
  movra::tk::App& a = app();
  for (const std::string& w : a.call_list({"winfo", "children", root})) {
    if (a.call({"winfo", "class", w}) == "Toplevel" && a.call({"wm", "title", w}) == title) out.push_back(w);
    toplevels_titled(w, title, out);
  }
}

std::string first_of_class(const std::string& root, const std::string& cls) {
  movra::tk::App& a = app();
  for (const std::string& child : a.call_list({"winfo", "children", root})) {
    if (a.call({"winfo", "class", child}) == cls) return child;
    const std::string below = first_of_class(child, cls);
    if (!below.empty()) return below;
  }
  return "";
}

// What the test saw of the review while it was open.
struct Seen {
  std::set<std::string> dialogs;  // every review window that opened
  bool viewer_built = false;
  std::vector<std::vector<std::string>> rows;
  std::string transient_for, viewer;
  bool above_viewer = false;
  std::string status_open;
  long long clock_open = -1, clock_later = -1;
  bool question_box = false;
};

// A job's package: the ten copies of three designs unless told otherwise.
struct Package {
  std::string svg = job_svg();
  std::string manifest = kManifest;
  double sheet_w = 300, sheet_h = 200;
  long long parts = 10;
  bool holes = true;
};

class HoleReviewJob : public ::testing::Test {
 protected:
  // The package folder, and user folders of the test's own.
  void SetUp() override {
    for (const char* folder : {"pkg", "out", "home"}) fs::create_directories(tmp.path() / folder);
    data = std::make_unique<movra::test::ScopedEnv>("XDG_DATA_HOME", tmp.path().string());
    home = std::make_unique<movra::test::ScopedEnv>("HOME", (tmp.path() / "home").string());
    svg = tmp.path() / "pkg" / "input.svg";
  }
  void TearDown() override {
    *poll = [] {};
    if (window && window->remote_controller) window->remote_controller->stop();
    window.reset();
  }

  // A job of a package on the service, paused for its review when its parts have holes.
  std::string paused_job(const std::string& rid, const Package& p = {}) {
    movra::common::write_file_atomic(svg, p.svg);
    movra::common::write_file_atomic(svg.parent_path() / "source_manifest.json", p.manifest);
    // Holes in play, and a search that ends within seconds.
    const ordered_json settings = {{"quick_nest", false},
                                   {"enable_part_in_part", true},
                                   {"time_limit_minutes", 0.02},
                                   {"global_generations", 2},
                                   {"population_size", 4}};
    const std::string id = s.submit(s.creation_body(rid, p.sheet_w, p.sheet_h, p.parts, settings), p.svg, p.manifest);
    if (!p.holes) return id;
    const ordered_json waiting = s.wait_for(id, svc::JobService::status_is("NEEDS_HOLE_REVIEW"));
    EXPECT_EQ(waiting["status"], "NEEDS_HOLE_REVIEW") << waiting.dump();
    return id;
  }

  // Opens the viewer on the job as the client does; `on_review` plays the user once the review window is
  // up (it runs inside whatever wait shows the review). Time moves on by `skipped` seconds for every clock
  // while the review is open.
  void open_viewer(const std::string& id, std::function<void(const std::string& dialog)> on_review) {
    const json session = {{"job_id", id},
                          {"server_url", s.svc.server->origin() + "/api"},
                          {"api_key", svc::KEY},
                          {"hwid", "hw-1"},
                          {"source_svg", svg.string()},
                          {"output_directory", (tmp.path() / "out").string()},
                          {"target_software", "lightburn"}};
    RemoteControllerHooks hooks;
    hooks.utc_now = [this] {
      return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() + skipped;
    };
    ViewerWindowOptions o;
    o.svg_file = svg.string();
    o.output_directory = (tmp.path() / "out").string();
    o.remote_session = session;
    o.app = &app();
    o.controller_factory = NestJobController::factory(hooks);
    o.monotonic_clock = [this] {
      return std::chrono::duration<double>(Clock::now().time_since_epoch()).count() + skipped;
    };
    *poll = [this, on_review] {
      std::vector<std::string> open;
      toplevels_titled(".", "Confirm usable holes", open);
      if (!tk_messagebox_paths().empty()) seen.question_box = true;
      for (const std::string& d : open) {
        if (seen.dialogs.count(d) || app().call({"winfo", "ismapped", d}) != "1") continue;
        seen.dialogs.insert(d);
        if (seen.dialogs.size() == 1) look_at(d);
        on_review(d);
      }
      app().after(30, [p = poll] { (*p)(); });
    };
    app().after(30, [p = poll] { (*p)(); });
    window = std::make_unique<ViewerWindow>(
        movra::geometry::build_settings(json{{"quick_nest", false}, {"enable_part_in_part", true}}), o);
  }

  // The first review: its rows, its place among the windows, and the viewer's status line and clock.
  void look_at(const std::string& dialog) {
    seen.viewer_built = window != nullptr;
    const std::string tree = first_of_class(dialog, "Treeview");
    for (const std::string& row : app().call_list({tree, "children", ""}))
      seen.rows.push_back(app().call_list({tree, "item", row, "-values"}));
    seen.transient_for = app().call({"wm", "transient", dialog});
    if (!window) return;
    seen.viewer = window->root.path();
    // The window manager restacks in its own time.
    wait_in_loop([&] { return app().call({"wm", "stackorder", dialog, "isabove", seen.viewer}) == "1"; }, 60.0);
    seen.above_viewer = app().call({"wm", "stackorder", dialog, "isabove", seen.viewer}) == "1";
    seen.status_open = text(window->status_label);
    seen.clock_open = shown_seconds(text(window->elapsed_label));
    skipped = skipped + 600.0;
    wait_in_loop([] { return false; }, 1.5);
    seen.clock_later = shown_seconds(text(window->elapsed_label));
  }

  std::vector<std::string> tk_messagebox_paths() {
    std::vector<std::string> out;
    for (const std::string& w :
         {std::string(".__tk__messagebox"), window ? window->root.path() + ".__tk__messagebox" : std::string()})
      if (!w.empty() && movra::tk::winfo_exists(app(), w)) out.push_back(w);
    return out;
  }

  // Runs the Tk loop until `done` holds or the time is up (from a timer too: Tk's loop nests).
  static bool wait_in_loop(const std::function<bool()>& done, double seconds) {
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (!done() && Clock::now() < until) {
      app().update();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }

  size_t count(const std::string& method, const std::string& path) const {
    size_t n = 0;
    for (const json& e : svc::read_log(s.svc.server->request_log_path()))
      n += e["method"] == method && e["path"] == path;
    return n;
  }

  movra::test::TempDir tmp;
  std::unique_ptr<movra::test::ScopedEnv> data, home;
  fs::path svg;
  svc::JobService s;
  std::atomic<double> skipped{0.0};
  std::shared_ptr<std::function<void()>> poll = std::make_shared<std::function<void()>>([] {});
  Seen seen;
  std::unique_ptr<ViewerWindow> window;
};

}  // namespace

TEST_F(HoleReviewJob, TenCopiesOfThreeDesignsAreAskedOncePerDesignAndHoleAboveTheViewer) {
  const std::string id = paused_job("request-review-copies");
  const ordered_json review = svc::JobService::json_of(s.get("/api/vizadazu/jobs/" + id + "/hole-review"))["review"];
  std::vector<std::string> candidates;
  for (const auto& item : review["items"])
    if (item["role"] == "candidate_hole") candidates.push_back(item["key"]);
  ASSERT_EQ(candidates.size(), 4u) << review.dump();
  // The user marks the first design's ring usable and saves.
  const std::string ring = candidates.front();
  bool saved = false;
  open_viewer(id, [&](const std::string& dialog) {
    const std::string tree = first_of_class(dialog, "Treeview");
    if (app().call({tree, "exists", ring}) == "1") app().call({tree, "selection", "set", ring});
    app().update();
    app().call({movra::viewer::testing::find_button(app(), dialog, "Save decisions and continue"), "invoke"});
    saved = true;
  });
  ASSERT_TRUE(wait_in_loop([&] { return saved; }, 60.0));

  EXPECT_TRUE(seen.viewer_built) << "the review opened before the viewer was there";
  size_t holes = 0;
  for (size_t h : kHolesPerDesign) holes += h;
  EXPECT_EQ(seen.rows.size(), holes);
  std::set<std::string> parts;
  for (const auto& row : seen.rows) parts.insert(row.at(0));
  EXPECT_EQ(parts.size(), 3u);
  EXPECT_EQ(seen.transient_for, seen.viewer);
  EXPECT_TRUE(seen.above_viewer) << app().call({"wm", "stackorder", "."});
  // The status line names the wait, and the clock stood still while the review was open.
  EXPECT_NE(seen.status_open.find("Waiting for the hole review"), std::string::npos) << seen.status_open;
  EXPECT_GE(seen.clock_open, 0);
  EXPECT_LE(seen.clock_later - seen.clock_open, 2);

  // The answer in the service's form: the ring of the first copy, which the service gives every copy.
  const ordered_json after = s.wait_for(id, [](const ordered_json& j) { return j["status"] != "NEEDS_HOLE_REVIEW"; });
  EXPECT_NE(after["status"], "NEEDS_HOLE_REVIEW");
  // The service logs a request once it has answered it, which may be after the job has moved on.
  const std::string answer_path = "/api/vizadazu/jobs/" + id + "/hole-review";
  EXPECT_TRUE(wait_in_loop([&] { return count("POST", answer_path) >= 1; }, 60.0));
  EXPECT_EQ(count("POST", answer_path), 1u);
  // The ten minutes spent in the review are not on the clock.
  wait_in_loop([] { return false; }, 1.2);
  EXPECT_LT(shown_seconds(text(window->elapsed_label)), 300) << text(window->elapsed_label);
  EXPECT_EQ(seen.dialogs.size(), 1u);
}

TEST_F(HoleReviewJob, CancelInTheReviewCancelsTheJobInOneStep) {
  const std::string id = paused_job("request-review-cancel");
  bool pressed = false;
  open_viewer(id, [&](const std::string& dialog) {
    std::string cancel = movra::viewer::testing::find_button(app(), dialog, "Cancel job");
    if (cancel.empty()) cancel = movra::viewer::testing::find_button(app(), dialog, "Cancel");
    app().call({cancel, "invoke"});
    pressed = true;
  });
  ASSERT_TRUE(wait_in_loop([&] { return pressed; }, 60.0));
  wait_in_loop([&] { return text(window->status_label) == "Server job cancelled safely"; }, 20.0);
  EXPECT_EQ(text(window->status_label), "Server job cancelled safely");
  EXPECT_EQ(s.record(id)["status"], "CANCELLED");
  EXPECT_EQ(seen.dialogs.size(), 1u);
  EXPECT_FALSE(seen.question_box);
  EXPECT_EQ(count("POST", "/api/vizadazu/jobs/" + id + "/cancel"), 1u);
  EXPECT_EQ(count("POST", "/api/vizadazu/jobs/" + id + "/hole-review"), 0u);
}

TEST_F(HoleReviewJob, TheViewersCancelWorksWhileTheReviewIsOpen) {
  const std::string id = paused_job("request-review-viewer-cancel");
  bool clicked = false;
  std::shared_ptr<movra::viewer::testing::BoxSeen> question;
  open_viewer(id, [&](const std::string& dialog) {
    // A review before the viewer exists has no viewer Cancel to press: let it go.
    if (!window) return app().call({movra::viewer::testing::find_button(app(), dialog, "Cancel"), "invoke"}), void();
    question = movra::viewer::testing::answer_box(app(), window->root.path() + ".__tk__messagebox", "yes");
    click(window->cancel_button.path());
    clicked = true;
    // A review the click did not reach would hold the test's Tk loop for ever.
    app().after(8000, [dialog] {
      if (movra::tk::winfo_exists(app(), dialog)) app().call({"destroy", dialog});
    });
  });
  ASSERT_TRUE(wait_in_loop([&] { return clicked; }, 60.0));
  wait_in_loop([&] { return window->remote_controller->job_is_terminal(); }, 20.0);
  EXPECT_EQ(s.record(id)["status"], "CANCELLED");
  ASSERT_TRUE(question);
  EXPECT_TRUE(question->shown);
  EXPECT_EQ(question->title, "Cancel server job");
  // The review went with the job.
  wait_in_loop(
      [&] {
        std::vector<std::string> open;
        toplevels_titled(".", "Confirm usable holes", open);
        return open.empty();
      },
      10.0);
  std::vector<std::string> open;
  toplevels_titled(".", "Confirm usable holes", open);
  EXPECT_TRUE(open.empty());
  EXPECT_EQ(seen.dialogs.size(), 1u);
  EXPECT_EQ(count("POST", "/api/vizadazu/jobs/" + id + "/hole-review"), 0u);
}

TEST_F(HoleReviewJob, WithoutACandidateHoleNoReviewOpens) {
  Package plain;
  plain.svg = job_svg(/*holes=*/false);
  plain.holes = false;
  const std::string id = paused_job("request-review-none", plain);
  open_viewer(id, [&](const std::string& dialog) { app().call({"destroy", dialog}); });
  wait_in_loop([&] { return window->remote_controller->job_is_terminal(); }, 90.0);
  EXPECT_EQ(s.record(id)["status"], "COMPLETED");
  EXPECT_TRUE(seen.dialogs.empty());
  EXPECT_EQ(count("GET", "/api/vizadazu/jobs/" + id + "/hole-review"), 0u);
}

TEST_F(HoleReviewJob, TheAnswerForTheFirstCopyReachesEveryCopy) {
  // Two 100 mm frames with a 60 mm hole and two 35 mm squares on 110 mm sheets: a square fits only in a hole,
  // one to a hole. Two sheets when both frames take the answer, three when only the first did.
  std::string body = R"(<path id="vizadazu-sheet" data-vizadazu-role="sheet" d="M 0,0 L 110,0 L 110,110 L 0,110 Z"/>)";
  for (int copy = 0; copy < 2; ++copy) {
    const double x = 120 + copy * 110;
    body += "<g data-movra-design-index=\"0\" data-movra-copy-index=\"" + std::to_string(copy) + "\">" +
            rect_path(x, 0, 100, 100) + rect_path(x + 20, 20, 60, 60) + "</g>";
  }
  for (int copy = 0; copy < 2; ++copy)
    body += "<g data-movra-design-index=\"1\" data-movra-copy-index=\"" + std::to_string(copy) + "\">" +
            rect_path(340 + copy * 45, 0, 35, 35) + "</g>";
  Package frames;
  frames.svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="430mm" height="110mm" viewBox="0 0 430 110">)" + body +
               "</svg>";
  frames.manifest = R"({"items":[{"design_index":0,"quantity":2},{"design_index":1,"quantity":2}]})";
  frames.sheet_w = frames.sheet_h = 110;
  frames.parts = 4;
  const std::string id = paused_job("request-review-frames", frames);
  open_viewer(id, [&](const std::string& dialog) {
    const std::string tree = first_of_class(dialog, "Treeview");
    app().call({tree, "selection", "set", app().call_list({tree, "children", ""})});
    app().update();
    app().call({movra::viewer::testing::find_button(app(), dialog, "Save decisions and continue"), "invoke"});
  });
  wait_in_loop([&] { return window->remote_controller->job_is_terminal(); }, 90.0);
  EXPECT_EQ(seen.rows.size(), 1u);
  ASSERT_EQ(s.record(id)["status"], "COMPLETED");
  const ordered_json listing = svc::JobService::json_of(s.get("/api/vizadazu/jobs/" + id + "/results"));
  size_t sheets = 0;
  for (const auto& a : listing["artifacts"]) sheets += a.value("kind", "") == "sheet_svg";
  EXPECT_EQ(sheets, 2u) << listing.dump();
}
