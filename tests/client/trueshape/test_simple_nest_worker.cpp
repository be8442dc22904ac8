// The Simple Nest worker on the real main window under the virtual display, against a scripted loopback
// server that records each request: the golden form, the reply table, the streams, the import branches and the
// button and progress texts. The import itself is recorded instead of driving a laser program.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "client/account/service_key.hpp"
#include "client/account/user_settings.hpp"
#include "client/client_test_env.hpp"
#include "client/convert/working_raster.hpp"
#include "client/filestate/file_view_state.hpp"
#include "client/shell/main_window.hpp"
#include "client/window/laser_progress.hpp"
#include "client/window/service_http.hpp"
#include "client/trueshape/simple_nest_worker.hpp"
#include "client/window_test_env.hpp"
#include "support/capture_server.hpp"
#include "platform/paths.hpp"
#include "support/loopback_port.hpp"

namespace fs = std::filesystem;
using namespace movra::client;
using nlohmann::json;

namespace {

// Starts null and is handed to the registration below. The tests and the fixture dereference it
// without a check, so it may be used only while a test is running, not from another static
// initializer.
movra_test::WindowWorld* g = nullptr;

// Runs as a static initializer, which places the shared window environment in gtest before any
// test starts. The window is therefore common to all tests here, and a test that changes its queue
// or button leaves that for the next one.
testing::Environment* const env_registration = movra_test::add_offline_window_env(g, "movra-simple-nest");

bool pump_until(const std::function<bool()>& cond, int ms) { return movra_test::pump_until(*g->app, cond, ms); }

// What the Tk thread showed when the service received the request.
struct SeenAtRequest {
  // Both texts are read in one step on the Tk thread, so they belong to the same moment.
  std::string button, progress;
};

// A loopback stand-in for "/convert_true_shape": records each request and answers what the test scripted.
struct ScriptedService : movra::test::CaptureServer {
  // Guards seen only. The fixture has its own mutex for what the hooks record.
  std::mutex m;
  std::vector<SeenAtRequest> seen;  // written on the server's thread: read through seen_at()

  std::vector<SeenAtRequest> seen_at() {
    std::lock_guard<std::mutex> lock(m);
    return seen;
  }

  // Scripts an empty 200 reply at once, so a request that comes before the test calls answer()
  // still gets a defined answer.
  ScriptedService() : CaptureServer("/api/convert_true_shape") { answer(200, ""); }
  // The status and body are captured by value, because the handler runs later on the server's
  // thread. The handler waits for the Tk thread before it replies, so the test has to keep pumping
  // events while a request is under way; a test that blocked the Tk thread here would never get
  // its reply.
  void answer(int s, std::string b) {
    reply([this, s, b](const movra::test::Captured&, httplib::Response& res) {
      // Everything the worker posted before sending has run by the time this step does.
      SeenAtRequest now = g->app->post_and_wait([] {
        return SeenAtRequest{g->ui->widgets().btn_true_shape.cget("text"), _laser_progress_snapshot().status};
      });
      {
        // Taken only after the wait for the Tk thread is over. Held across that wait, it could
        // deadlock with a seen_at() call made on the Tk thread.
        std::lock_guard<std::mutex> lock(m);
        seen.push_back(now);
      }
      res.status = s;
      res.set_content(b, "application/octet-stream");
    });
  }
};

// The names of the files this process holds open.
std::vector<std::string> open_files() {
  std::vector<std::string> out;
  // With the error code the iterator does not throw: if the folder cannot be read the list comes
  // back empty.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    // An entry can be gone by the time its link is read, such as a descriptor closed by another
    // thread in between. It is skipped and does not end the listing.
    std::error_code link_ec;
    const fs::path target = fs::read_symlink(e.path(), link_ec);
    if (!link_ec) out.push_back(target.string());
  }
  return out;
}

// Gives each test its own folder and scripted service, and replaces the import, the file manager
// and the popup by hooks that write one text line per call, its parts joined by "|". A test sets
// row sizes through get_file_state, scripts a reply, calls run(start(...)) and then compares the
// recorded lines, the sheet on disk and the window's texts.
class SimpleNestWorker : public testing::Test {
 protected:
  // The hooks are global but capture this fixture object, which gtest makes anew for each test, so
  // they have to be installed again every time. The same goes for the service address, the stored
  // key and the pause, which single tests change.
  void SetUp() override {
    // Row settings are looked up by file path. A folder named after the test keeps a.png of one
    // test apart from a.png of another, and with it the sizes set for it.
    const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    work = g->dir / ("t_" + name);
    fs::create_directories(work);
    set_service_origin(scripted.origin());
    set_user_api_key(std::nullopt);
    // These two paths are only compared as text: the recorded import writes down the one it was
    // given, which shows that the worker picked the path of the chosen program.
    set_rdworks_path((work / "rdworks").string());
    set_lightburn_path((work / "lightburn").string());
    SimpleNestWorkerHooks& h = simple_nest_worker_hooks();
    // Called from the worker, hence the lock. It reports step 6 of 8 as a running import would, so
    // the progress status moves on before the outcome is decided.
    h.verified_import = [this](const fs::path& master, LaserProgram target, const std::string& exe,
                               const auto& progress) {
      std::lock_guard<std::mutex> lock(m);
      imports.push_back(master.string() + "|" + laser_program_key(target) + "|" + exe);
      progress(6, 8, "Importing", "");
      // Thrown after the call was recorded, so a failed import leaves a line in imports as well.
      // The worker turns the text of the exception into the middle part of its popup.
      if (!import_failure.empty()) throw std::runtime_error(import_failure);
    };
    h.select_in_explorer = [this](const fs::path& master) {
      // What the progress window shows when the file manager is asked: not yet the red end state.
      const std::string status = g->app->post_and_wait([] { return _laser_progress_snapshot().status; });
      // Locked after the Tk thread has answered, not before: recorded_popups() takes the same
      // mutex on the Tk thread, and the two could otherwise wait for each other.
      std::lock_guard<std::mutex> lock(m);
      selected.push_back(master.string() + "|" + status);
    };
    h.show_error = [this](ClientUI&, const std::string& t, const std::string& msg) {
      std::lock_guard<std::mutex> lock(m);
      popups.push_back(t + "|" + msg);
    };
    // Keeps the "imported" display short, so that each successful run does not hold up the tests.
    h.imported_pause_s = 0.05;
    auto& b = g->ui->widgets().btn_true_shape;
    b.configure("text_color", "#d291ff");
  }

  // Runs the worker as the dialog starts it and waits for its last button change.
  void run(SimpleNestStart s) {
    auto& b = g->ui->widgets().btn_true_shape;
    // The wait below ends when the button is back to its idle text and state. An idle button
    // already looks like that, so without these two lines the wait could succeed before the worker
    // has done anything.
    b.configure("text", "Processing...");
    b.configure("state", "disabled");
    // The thread is detached and nothing joins it; the button change is the only sign that it has
    // finished. The lambda is mutable because s would otherwise be const inside it and the move
    // would turn into a copy.
    std::thread([s]() mutable { worker_true_shape_to_laser(*g->ui, std::move(s)); }).detach();
    ASSERT_TRUE(
        pump_until([&] { return b.cget("text") == "\U0001F9E0 TRUE-SHAPE" && b.cget("state") == "normal"; }, 60000));
    g->app->process_events_for(50);
  }
  // Exactly one path makes a single job; none or several make a queue job. The numbers chosen here
  // reappear in the golden form, for example 2 as "2.0" and 150.25 unchanged.
  SimpleNestStart start(std::vector<std::string> paths, LaserProgram target = LaserProgram::rdworks) {
    SimpleNestStart s;
    s.scope = paths.size() == 1 ? JobScope::single : JobScope::queue;
    s.sheet_w = 1200;
    s.sheet_h = 900;
    s.safety_gap_mm = 2;
    s.item_w = 150.25;
    s.target_software = target;
    s.target_paths = std::move(paths);
    return s;
  }
  // Written in binary so that the uploaded bytes can be compared exactly. The returned string is
  // also the key under which the tests set the row's sizes.
  std::string file(const std::string& name, const std::string& bytes) {
    const fs::path p = work / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  // One fixed path for all runs, so a sheet from an earlier run may still be there. A test that
  // needs to know whether the file was written has to put known content in it first.
  fs::path master() const { return movra::platform::working_folder("temp_true_shape") / "master_true_shape_sheet.dxf"; }
  std::vector<std::string> recorded_popups() {
    std::lock_guard<std::mutex> lock(m);
    return popups;
  }

  fs::path work;
  ScriptedService scripted;
  // Guards the three lists below, which the hooks fill from the worker's side.
  std::mutex m;
  std::vector<std::string> imports, selected, popups;
  // Empty means the import succeeds. It has to be set before run(), since the hook reads it while
  // the worker is going.
  std::string import_failure;
};

}  // namespace

TEST(SimpleNestRows, ValuesFallBackAsTheRowsAllow) {
  // Takes the aspect as any JSON value, so the same helper can supply numbers, text with blanks
  // and text that is no number.
  auto vec = [](json aspect) {
    return std::make_shared<const json>(json{{"vectors", json::array()}, {"aspect_ratio", aspect}});
  };
  struct Case {
    const char* what;
    std::function<void(FileViewFields&)> set;
    std::string path;
    bool edited;
    std::string upload_name;
    double w, h, aspect;
    long long qty;
    bool preserve;
    std::string axis;
  };
  const Case cases[] = {
      {"no vectors: aspect 1, unset height = width", [](FileViewFields&) {}, "/q/a.JPG", false, "item_0003.jpg", 200,
       200, 1.0, 1, true, "w"},
      {"aspect 2 gives half the width",
       [&](FileViewFields& f) {
         f.vec_data = vec(2.0);
         f.target_w = 100;
       },
       "/q/a.png", false, "item_0003.png", 100, 50, 2.0, 1, true, "w"},
      {"aspect as text",
       [&](FileViewFields& f) {
         // The blanks around the number are accepted: the text counts as 2.5, and 100 / 2.5 gives
         // a height of 40.
         f.vec_data = vec(" 2.5 ");
         f.target_w = 100;
       },
       "/q/a.png", false, "item_0003.png", 100, 40, 2.5, 1, true, "w"},
      {"aspect 0, negative, text, not finite", [&](FileViewFields& f) { f.vec_data = vec(0); }, "/q/a.png", false,
       "item_0003.png", 200, 200, 1.0, 1, true, "w"},
      {"negative aspect", [&](FileViewFields& f) { f.vec_data = vec(-3); }, "/q/a", false, "item_0003.png", 200, 200,
       1.0, 1, true, "w"},
      {"aspect no number", [&](FileViewFields& f) { f.vec_data = vec("wide"); }, "/q/a.bmp", true, "item_0003.png", 200,
       200, 1.0, 1, true, "w"},
      {"aspect inf", [&](FileViewFields& f) { f.vec_data = vec("inf"); }, "/q/a.png", false, "item_0003.png", 200, 200,
       1.0, 1, true, "w"},
      {"width 0, negative or not finite is 200",
       [&](FileViewFields& f) {
         // The width falls back before the height is worked out: -5 becomes 200, and 200 / 4 gives
         // 50. The other order would derive the height from the bad width.
         f.vec_data = vec(4.0);
         f.target_w = -5;
       },
       "/q/a.png", false, "item_0003.png", 200, 50, 4.0, 1, true, "w"},
      {"width nan", [](FileViewFields& f) { f.target_w = std::nan(""); }, "/q/a.png", false, "item_0003.png", 200, 200,
       1.0, 1, true, "w"},
      {"stored height kept even with the lock on",
       [&](FileViewFields& f) {
         // The aspect alone would give 100 / 2 = 50. A usable stored height wins over it, and the
         // lock is only passed on as preserve_aspect.
         f.vec_data = vec(2.0);
         f.target_w = 100;
         f.target_h = 80;
         f.lock_aspect = true;
         f.last_dim_axis = "h";
       },
       "/q/a.png", false, "item_0003.png", 100, 80, 2.0, 1, true, "h"},
      {"height 0 or not finite follows the aspect",
       [&](FileViewFields& f) {
         f.vec_data = vec(2.0);
         f.target_w = 100;
         f.target_h = 0.0;
       },
       "/q/a.png", false, "item_0003.png", 100, 50, 2.0, 1, true, "w"},
      {"height inf", [](FileViewFields& f) { f.target_h = INFINITY; }, "/q/a.png", false, "item_0003.png", 200, 200,
       1.0, 1, true, "w"},
      {"quantity 0 is 1", [](FileViewFields& f) { f.target_qty = 0; }, "/q/a.png", false, "item_0003.png", 200, 200,
       1.0, 1, true, "w"},
      {"negative quantity is 1", [](FileViewFields& f) { f.target_qty = -4; }, "/q/a.png", false, "item_0003.png", 200,
       200, 1.0, 1, true, "w"},
      {"quantity 3, lock off, other axis text",
       [](FileViewFields& f) {
         // For last_dim_axis "h" is passed through, while a text such as "diagonal" becomes "w".
         f.target_qty = 3;
         f.lock_aspect = false;
         f.last_dim_axis = "diagonal";
       },
       "/q/a.png", false, "item_0003.png", 200, 200, 1.0, 3, false, "w"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileViewFields f;
    c.set(f);
    // The index 3 gives item_0003. The extension is kept in lower case (.JPG gives .jpg), a path
    // without one gets .png, and an edited row gets .png whatever its file was, as the .bmp case
    // shows.
    const SimpleNestRow r = _simple_nest_row(c.path, 3, f, c.edited);
    EXPECT_EQ(r.upload_name, c.upload_name);
    EXPECT_DOUBLE_EQ(r.target_w, c.w);
    EXPECT_DOUBLE_EQ(r.target_h, c.h);
    EXPECT_EQ(r.target_qty, c.qty);
    // The order of the keys is checked as well as their presence. The specs are sent as JSON text
    // that the golden request compares character by character, so a JSON type that sorts its keys
    // would fail here.
    std::vector<std::string> keys;
    for (auto it = r.spec.begin(); it != r.spec.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"upload_name", "display_name", "target_w_mm", "target_h_mm", "target_qty",
                                              "preserve_aspect", "last_dim_axis", "preview_aspect_ratio", "size_of"}));
    EXPECT_EQ(r.spec["display_name"], fs::path(c.path).filename().string());
    EXPECT_EQ(r.spec["preserve_aspect"], c.preserve);
    EXPECT_EQ(r.spec["last_dim_axis"], c.axis);
    EXPECT_DOUBLE_EQ(r.spec["preview_aspect_ratio"].get<double>(), c.aspect);
  }
  // Sizes of the whole image (an image with its own resolution, its proportions kept) say so; others do not.
  FileViewFields own;
  // The source measures 30 x 20 mm, a ratio of 1.5. A target of 60 x 40 has the same ratio and
  // counts as "image"; 60 x 60 has ratio 1 and counts as "drawing".
  own._import_physical_size_source = "embedded_file_metadata";
  own.source_physical_w_mm = 30.0;
  own.source_physical_h_mm = 20.0;
  own.target_w = 60;
  own.target_h = 40;
  EXPECT_EQ(_simple_nest_row("/q/own.png", 0, own, false).spec["size_of"], "image");
  own.target_h = 60;
  EXPECT_EQ(_simple_nest_row("/q/own.png", 0, own, false).spec["size_of"], "drawing");
  // Twelve rows are named from item_0000 to item_0011; more than four digits simply grow.
  EXPECT_EQ(_simple_nest_row("/q/x.png", 11, FileViewFields{}, false).upload_name, "item_0011.png");
  EXPECT_EQ(_simple_nest_row("/q/x.png", 12345, FileViewFields{}, false).upload_name, "item_12345.png");
}

TEST_F(SimpleNestWorker, GoldenRequestAndAConfirmedImport) {
  // The three rows take the three ways a file can go out: a known extension in capitals, an edited
  // row sent from its raster, and a name with no extension that also holds a non-ASCII letter.
  const std::string jpg = file("Photo.JPG", "jpeg bytes");
  const std::string edited = file("edited.bmp", "bitmap bytes that are not sent");
  const std::string bare = file("Caf\u00e9", "no extension bytes");
  get_file_state(jpg)->update([](FileViewFields& f) {
    // Only the width is set. With aspect 2.0 the height becomes 100 / 2 = 50, which is the 50.0 in
    // the golden height map.
    f.target_w = 100;
    f.target_qty = 2;
    f.vec_data = std::make_shared<const json>(json{{"vectors", json::array()}, {"aspect_ratio", 2.0}});
  });
  get_file_state(edited)->update([](FileViewFields& f) {
    f.target_w = 35;
    // The next double above 7. It survives only if the number is written with enough digits to
    // read back the same, so rounding to fewer places would show up as 7.0.
    f.target_h = 7.000000000000001;
    f.last_dim_axis = "h";
  });
  SimpleNestStart s = start({jpg, edited, bare});
  const cv::Mat raster(4, 6, CV_8UC3, cv::Scalar(10, 20, 30));
  // An entry under the row's path makes the worker send this raster as PNG in place of the file's
  // own bytes.
  s.frozen_rasters[edited] = std::make_shared<const cv::Mat>(raster);
  scripted.answer(200, "0\r\nSECTION\r\n0\r\nEOF\r\n");
  run(s);

  ASSERT_EQ(scripted.requests().size(), 1u);
  const auto parts = scripted.requests()[0].parts;
  const std::vector<std::pair<std::string, std::string>> golden = {
      {"target_qty_per_item", "1"},
      {"sheet_w_mm", "1200.0"},
      {"sheet_h_mm", "900.0"},
      {"margin_mm", "2.0"},
      {"item_w_mm", "150.25"},
      {"reduction", "0"},
      {"width_map_json", R"({"item_0000.jpg": 100.0, "item_0001.png": 35.0, "item_0002.png": 200.0})"},
      {"height_map_json", R"({"item_0000.jpg": 50.0, "item_0001.png": 7.000000000000001, "item_0002.png": 200.0})"},
      {"qty_map_json", R"({"item_0000.jpg": 2, "item_0001.png": 1, "item_0002.png": 1})"},
      {"item_specs_json",
       R"([{"upload_name": "item_0000.jpg", "display_name": "Photo.JPG", "target_w_mm": 100.0, "target_h_mm": 50.0, )"
       R"("target_qty": 2, "preserve_aspect": true, "last_dim_axis": "w", "preview_aspect_ratio": 2.0, "size_of": "drawing"}, )"
       R"({"upload_name": "item_0001.png", "display_name": "edited.bmp", "target_w_mm": 35.0, )"
       R"("target_h_mm": 7.000000000000001, "target_qty": 1, "preserve_aspect": true, "last_dim_axis": "h", )"
       R"("preview_aspect_ratio": 1.0, "size_of": "drawing"}, )"
       R"({"upload_name": "item_0002.png", "display_name": "Caf\u00e9", "target_w_mm": 200.0, "target_h_mm": 200.0, )"
       R"("target_qty": 1, "preserve_aspect": true, "last_dim_axis": "w", "preview_aspect_ratio": 1.0, "size_of": "drawing"}])"}};
  // Ten form fields and three files make 13 parts. This has to be an ASSERT, because the loops
  // below index parts without a further check, and they rely on the order as well: fields first,
  // then files.
  ASSERT_EQ(parts.size(), golden.size() + 3);
  for (size_t i = 0; i < golden.size(); ++i) {
    EXPECT_EQ(parts[i].name, golden[i].first) << i;
    EXPECT_EQ(parts[i].data, golden[i].second) << golden[i].first;
    EXPECT_FALSE(parts[i].filename.has_value());
  }
  struct File {
    std::string filename, type, bytes;
  };
  // The type follows the source file, not the upload name: the third part is called item_0002.png
  // but goes out as application/octet-stream, since its source has no extension.
  const File files[] = {{"item_0000.jpg", "image/jpeg", "jpeg bytes"},
                        {"item_0001.png", "image/png", *encode_rgb_png(&raster)},
                        {"item_0002.png", "application/octet-stream", "no extension bytes"}};
  for (size_t i = 0; i < 3; ++i) {
    const movra::test::SentPart& p = parts[golden.size() + i];
    EXPECT_EQ(p.name, "files");
    EXPECT_EQ(p.filename.value_or(""), files[i].filename);
    EXPECT_EQ(p.content_type.value_or(""), files[i].type);
    EXPECT_EQ(p.data, files[i].bytes) << i;
  }
  // No key stored: no key header at all; the machine id always.
  EXPECT_FALSE(scripted.requests()[0].sent_headers.count("x-api-key"));
  ASSERT_TRUE(scripted.requests()[0].sent_headers.count("x-hwid"));
  EXPECT_EQ(scripted.requests()[0].sent_headers.find("x-hwid")->second.size(), 64u);
  const std::vector<SeenAtRequest> seen = scripted.seen_at();
  ASSERT_EQ(seen.size(), 1u);
  // The service saw these texts while the request was open, so they were set before sending and
  // not after the reply.
  EXPECT_EQ(seen[0].button, "Creating Layout...");
  EXPECT_EQ(seen[0].progress, "[3/8] Server is creating the layout...");

  // The line ends in the reply are CR LF, and the sheet on disk has to hold them unchanged.
  EXPECT_EQ(movra_test::slurp(master()), "0\r\nSECTION\r\n0\r\nEOF\r\n");
  EXPECT_EQ(imports, std::vector<std::string>{master().string() + "|rdworks|" + (work / "rdworks").string()});
  EXPECT_TRUE(selected.empty());
  EXPECT_TRUE(recorded_popups().empty());
  const LaserProgressSnapshot p = _laser_progress_snapshot();
  EXPECT_EQ(p.heading, "True-Shape \u2192 RDWorks");
  EXPECT_EQ(p.status, "Imported into RDWorks");
  EXPECT_EQ(g->ui->widgets().btn_true_shape.cget("text_color"), "#d291ff");
}

TEST_F(SimpleNestWorker, ConfirmedImportShowsImportedForItsPause) {
  set_user_api_key("nest-key");
  // Long enough for the polling below to catch the state in between; with the fixture's 0.05 s it
  // could pass between two looks. The worker is started by hand here because run() only returns
  // once that state is over.
  simple_nest_worker_hooks().imported_pause_s = 0.6;
  scripted.answer(200, "DXF");
  auto& b = g->ui->widgets().btn_true_shape;
  b.configure("text", "Processing...");
  b.configure("state", "disabled");
  SimpleNestStart s = start({file("a.png", "png")}, LaserProgram::lightburn);
  std::thread([s]() mutable { worker_true_shape_to_laser(*g->ui, std::move(s)); }).detach();
  ASSERT_TRUE(pump_until([&] { return b.cget("text") == "\u2705 IMPORTED"; }, 60000));
  EXPECT_EQ(b.cget("text_color"), "#00ff00");
  EXPECT_EQ(b.cget("state"), "disabled");
  ASSERT_TRUE(pump_until([&] { return b.cget("text") == "\U0001F9E0 TRUE-SHAPE"; }, 60000));
  EXPECT_EQ(b.cget("state"), "normal");
  EXPECT_EQ(b.cget("text_color"), "#d291ff");
  ASSERT_EQ(scripted.requests().size(), 1u);
  // Has to be an ASSERT: the next line dereferences the result of find, which is not allowed when
  // the header is absent.
  ASSERT_TRUE(scripted.requests()[0].sent_headers.count("x-api-key"));
  EXPECT_EQ(scripted.requests()[0].sent_headers.find("x-api-key")->second, "nest-key");
  EXPECT_EQ(imports, std::vector<std::string>{master().string() + "|lightburn|" + (work / "lightburn").string()});
}

TEST_F(SimpleNestWorker, ReplyTable) {
  const std::string path = file("a.png", "png");
  struct Case {
    int status;
    std::string body, popup;
  };
  // Only status 200 counts as a sheet, so 201 fails even with DXF text. In a JSON object a filled
  // detail comes first, then error, then a general text; a body that is no JSON object gives
  // "Server Error" and the status. A detail that is itself an object is shown as JSON. Each
  // "STOP_CRITICAL:" is cut out, but the blanks around it stay, hence the blank at both ends of
  // the 403 text.
  const Case cases[] = {
      {422, R"({"detail": "The sheet holds 3 of 12 copies."})", "True-Shape Failed|The sheet holds 3 of 12 copies."},
      {400, R"({"detail": "", "error": "bad sheet"})", "True-Shape Failed|bad sheet"},
      {409, R"({"error": "busy"})", "True-Shape Failed|busy"},
      {500, R"({"detail": null})", "True-Shape Failed|True-Shape Server Error"},
      {502, "<html>Bad Gateway</html>", "True-Shape Failed|Server Error 502"},
      {422, R"([1, 2])", "True-Shape Failed|Server Error 422"},
      {201, "0\nSECTION\n0\nEOF\n", "True-Shape Failed|Server Error 201"},
      {204, "", "True-Shape Failed|Server Error 204"},
      {403, R"({"detail": "STOP_CRITICAL: Daily limit reached. STOP_CRITICAL:"})",
       "True-Shape Failed| Daily limit reached. "},
      {429, R"({"detail": {"limit": 5}})", R"(True-Shape Failed|{"limit": 5})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    {
      std::lock_guard<std::mutex> lock(m);
      // All cases share one fixture, and the popups are compared as a whole list, so those of the
      // case before have to go first.
      popups.clear();
    }
    // Known content, so that a sheet written in spite of the error reply would be noticed. The odd
    // colour on the next line does the same for the button.
    std::ofstream(master(), std::ios::binary) << "older sheet";
    g->ui->widgets().btn_true_shape.configure("text_color", "#123456");
    scripted.answer(c.status, c.body);
    run(start({path}));
    EXPECT_EQ(recorded_popups(), std::vector<std::string>{c.popup});
    EXPECT_EQ(movra_test::slurp(master()), "older sheet");  // nothing written, nothing imported
    EXPECT_TRUE(imports.empty());
    EXPECT_EQ(_laser_progress_snapshot().status, "True-shape job failed");
    EXPECT_EQ(g->ui->widgets().btn_true_shape.cget("text_color"), "#123456");  // a failed request leaves the colour
  }
  // An empty 200 reply is written, found empty and refused; nothing is imported.
  {
    std::lock_guard<std::mutex> lock(m);
    popups.clear();
  }
  scripted.answer(200, "");
  run(start({path}));
  EXPECT_EQ(recorded_popups(), std::vector<std::string>{"True-Shape Failed|The server returned an empty DXF file."});
  EXPECT_TRUE(imports.empty());
  // Unlike the error replies above, which leave "older sheet" in place, this one has already
  // replaced it by an empty file.
  EXPECT_EQ(fs::file_size(master()), 0u);
}

TEST_F(SimpleNestWorker, NoServiceOrNoWorkFolderEndsAsAFailedRequest) {
  const std::string path = file("a.png", "png");
  // A port that was free a moment ago, so connecting to it is expected to fail. The wording of
  // that error depends on the system, which is why only the title and a non-empty message are
  // checked.
  set_service_origin("http://127.0.0.1:" + std::to_string(movra::test::free_loopback_port()));
  run(start({path}));
  ASSERT_EQ(recorded_popups().size(), 1u);
  EXPECT_EQ(recorded_popups()[0].rfind("True-Shape Failed|", 0), 0u);
  EXPECT_GT(recorded_popups()[0].size(), std::string("True-Shape Failed|").size());
  EXPECT_EQ(_laser_progress_snapshot().status, "True-shape job failed");

  // A file where the work folder goes: no request, the same end.
  set_service_origin(scripted.origin());
  const fs::path folder = movra::platform::working_folder("temp_true_shape");
  fs::remove_all(folder);
  std::ofstream(folder) << "in the way";
  {
    std::lock_guard<std::mutex> lock(m);
    popups.clear();
  }
  run(start({path}));
  // Removed before the checks, so that a failing ASSERT cannot leave the file in the way of later
  // tests, which need a folder at this path.
  fs::remove(folder);
  ASSERT_EQ(recorded_popups().size(), 1u);
  EXPECT_EQ(recorded_popups()[0].rfind("True-Shape Failed|", 0), 0u);
  EXPECT_EQ(_laser_progress_snapshot().status, "True-shape job failed");
  // Counts over both runs so far: the first one went to another port and the second ended before
  // sending.
  EXPECT_EQ(scripted.requests().size(), 0u);

  // A single job whose row was gone when it started.
  {
    std::lock_guard<std::mutex> lock(m);
    popups.clear();
  }
  run(start({}));
  EXPECT_EQ(recorded_popups(), std::vector<std::string>{"True-Shape Failed|Please select an image from the queue."});
  EXPECT_EQ(scripted.requests().size(), 0u);
}

TEST_F(SimpleNestWorker, ADeletedThirdFileFailsWithItsOpenErrorAndLeavesNoStreamOpen) {
  // The third file is made and then removed, which gives a path that looks like the others but
  // cannot be opened. No request arrives, so the files are opened before anything is sent.
  const std::string first = file("first.png", "1"), second = file("second.png", "2");
  const std::string third = file("third.png", "3");
  fs::remove(third);
  run(start({first, second, third}));
  EXPECT_EQ(recorded_popups(),
            std::vector<std::string>{"True-Shape Failed|Cannot open " + third + ": No such file or directory"});
  EXPECT_EQ(scripted.requests().size(), 0u);
  // The first two files were opened before the third one failed. Their names must be gone from the
  // process's open files once the button is back.
  for (const std::string& f : open_files()) {
    EXPECT_NE(f, first);
    EXPECT_NE(f, second);
  }
}

TEST_F(SimpleNestWorker, AFailedImportSelectsTheSheetFirst) {
  scripted.answer(200, "DXF");
  import_failure = "LightBurn did not become ready.";
  g->ui->widgets().btn_true_shape.configure("text_color", "#123456");
  run(start({file("a.png", "png")}, LaserProgram::lightburn));
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(selected[0].rfind(master().string() + "|", 0), 0u);
  // The hook noted the progress status at the moment it was called. If the end state were set
  // first, this text would already be there.
  EXPECT_NE(selected[0], master().string() + "|Automatic import was not confirmed");
  EXPECT_EQ(recorded_popups(), std::vector<std::string>{"Laser Bridge Error|Automatic import stopped safely.\n\n"
                                                        "LightBurn did not become ready.\n\n"
                                                        "The generated DXF has been selected in File Explorer."});
  EXPECT_EQ(_laser_progress_snapshot().status, "Automatic import was not confirmed");
  // The colour is reset although the import failed, because a sheet was made. A failed request
  // leaves it alone, as the reply table checks.
  EXPECT_EQ(g->ui->widgets().btn_true_shape.cget("text_color"), "#d291ff");
  EXPECT_EQ(movra_test::slurp(master()), "DXF");
}

TEST_F(SimpleNestWorker, FromTheDialogTheEditedRasterFrozenAtTheStartIsSent) {
  // Two queue rows of the main window; the second carries brush edits in its working raster.
  auto encoded = [](const std::string& ext) {
    std::vector<uchar> buf;
    cv::imencode(ext, cv::Mat(20, 30, CV_8UC3, cv::Scalar(255, 255, 255)), buf);
    return std::string(buf.begin(), buf.end());
  };
  const std::string plain_bytes = encoded(".png");
  const std::string plain = file("plain.png", plain_bytes);
  const std::string edited = file("edited.jpg", encoded(".jpg"));
  g->ui->state().selected_files = {plain, edited};
  g->ui->hooks().queue.update_file_list(*g->ui);
  g->app->process_events_for(100);
  cv::Mat painted(5, 7, CV_8UC3, cv::Scalar(1, 2, 3));
  // Encoded before the start and before the later stroke, so it holds the bytes the request has to
  // carry.
  const std::string sent_png = *encode_rgb_png(&painted);
  {
    // The cache is shared with other threads of the client, so it is read and replaced only under
    // its mutex.
    std::lock_guard<std::mutex> lock(g->ui->state().img_cache_mutex);
    g->ui->state().img_cache[edited] = std::make_shared<const cv::Mat>(painted);
  }
  get_file_state(edited)->update([](FileViewFields& f) { f.raster_dirty = true; });
  scripted.answer(200, "DXF");

  open_true_shape_inputs(*g->ui, JobScope::queue, LaserProgram::rdworks, NestingEngine::simple_nest);
  std::string dialog;
  for (const auto& c : g->app->call_list({"winfo", "children", "."}))
    if (g->app->call({"winfo", "class", c}) == "Toplevel") dialog = c;
  ASSERT_FALSE(dialog.empty());
  ASSERT_TRUE(pump_until([&] { return g->app->call({"winfo", "viewable", dialog}) == "1"; }, 60000));
  // A std::function, because the search calls itself and a lambda held in auto cannot name itself.
  // The button is a Canvas found by the text drawn on it; the search goes depth first and gives an
  // empty string when nothing matches.
  std::function<std::string(const std::string&)> start_button = [&](const std::string& root) -> std::string {
    for (const auto& c : g->app->call_list({"winfo", "children", root})) {
      if (g->app->call({"winfo", "class", c}) == "Canvas")
        for (const auto& id : g->app->call_list({c, "find", "all"}))
          if (g->app->call({c, "type", id}) == "text" &&
              g->app->call({c, "itemcget", id, "-text"}) == "\U0001F680 NEST AND SEND TO RDWORKS")
            return c;
      const std::string inner = start_button(c);
      if (!inner.empty()) return inner;
    }
    return "";
  };
  const std::string button = start_button(dialog);
  ASSERT_FALSE(button.empty());
  // Tk handles a generated event before the call returns, so the start has run by the next line
  // and the stroke below surely comes after it.
  g->app->call({"event", "generate", button, "<ButtonRelease-1>", "-x", "3", "-y", "3"});
  // A stroke painted after the start reaches neither the frozen raster nor the request. The run holds the
  // raster, so the brush paints on a copy of it, which takes its place in the cache.
  {
    std::lock_guard<std::mutex> lock(g->ui->state().img_cache_mutex);
    auto stroke = std::make_shared<cv::Mat>(g->ui->state().img_cache[edited]->clone());
    stroke->setTo(cv::Scalar(9, 9, 9));
    g->ui->state().img_cache[edited] = std::move(stroke);
  }
  auto& b = g->ui->widgets().btn_true_shape;
  ASSERT_TRUE(
      pump_until([&] { return b.cget("text") == "\U0001F9E0 TRUE-SHAPE" && b.cget("state") == "normal"; }, 60000));
  ASSERT_EQ(scripted.requests().size(), 1u);
  const auto parts = scripted.requests()[0].parts;
  // Ten form fields and two files: the specs are part 9 and the files are parts 10 and 11.
  ASSERT_EQ(parts.size(), 12u);
  EXPECT_EQ(parts[10].filename.value_or(""), "item_0000.png");
  EXPECT_EQ(parts[10].data, plain_bytes);
  EXPECT_EQ(parts[11].filename.value_or(""), "item_0001.png");
  EXPECT_EQ(parts[11].content_type.value_or(""), "image/png");
  EXPECT_EQ(parts[11].data, sent_png);
  EXPECT_NE(parts[9].data.find(R"("upload_name": "item_0001.png", "display_name": "edited.jpg")"), std::string::npos)
      << parts[9].data;
  EXPECT_TRUE(recorded_popups().empty());
  // The window outlives this test, so the two rows are taken out of its queue again.
  g->ui->state().selected_files.clear();
  g->ui->hooks().queue.update_file_list(*g->ui);
}
