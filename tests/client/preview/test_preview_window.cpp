// The Source Visualizer and the Vector Matrix inside the real main window under the virtual display, with
// real events, and the traced preview against the local service on a loopback port.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "client/queue/queue_price.hpp"
#include "client/convert/conversion_requests.hpp"
#include "client/account/service_key.hpp"
#include "client/filestate/file_view_state.hpp"
#include "client/preview/preview_canvases.hpp"
#include "client/queue/queue_refresh.hpp"
#include "client/queue/queue_state.hpp"
#include "client/shell/main_window.hpp"
#include "client/window/service_http.hpp"
#include "service/service_server.hpp"
#include "tk/app.hpp"
#include "tk/dnd.hpp"
#include "loopback_service.hpp"
#include "support/holding_server.hpp"
#include "support/loopback_port.hpp"
#include "window_test_env.hpp"

namespace fs = std::filesystem;
using namespace movra::client;
using nlohmann::json;

namespace {

movra_test::ServiceWindowWorld* g = nullptr;

// A space in the folder name: every path the previews handle has one.
testing::Environment* const env_registration = movra_test::add_service_window_env(
    g, "movra preview window", [] { movra_test::use_key_with_daily_limit(*g->service, "preview-key", 100000); });

ClientState& st() { return g->ui->state(); }
ClientWidgets& w() { return g->ui->widgets(); }
ThumbnailQueue& list() { return *queue_state().list; }
void pump(int ms) { g->app->process_events_for(ms); }
bool pump_until(const std::function<bool()>& cond, int ms) { return movra_test::pump_until(*g->app, cond, ms, 10); }
std::string call(const movra::tk::Args& a) { return g->app->call(a); }
size_t count_words(const std::string& list_text) { return movra::tk::split_list(*g->app, list_text).size(); }
size_t items(const movra::tk::Canvas& c, const std::string& tag) { return c.find_withtag(tag).size(); }

// A shape to trace: a black box on white, `w` x `h`.
std::string picture(const std::string& name, int width, int height) {
  fs::path p = g->dir / name;
  cv::Mat m(height, width, CV_8UC3, cv::Scalar(255, 255, 255));
  cv::rectangle(m, cv::Rect(width / 5, height / 5, width * 3 / 5, height * 3 / 5), cv::Scalar(0, 0, 0), cv::FILLED);
  cv::imwrite(p.string(), m);
  return p.string();
}

// Counts every source and vector redraw that goes through the shell's hooks.
struct RedrawCounter {
  int source = 0, vector = 0;
  RedrawCounter() {
    auto& p = g->ui->hooks().previews;
    p.refresh_source_canvas = [this](ClientUI& ui) {
      ++source;
      refresh_source_canvas(ui);
    };
    p.refresh_vector_canvas = [this](ClientUI& ui) {
      ++vector;
      refresh_vector_canvas(ui);
    };
  }
  ~RedrawCounter() {
    auto& p = g->ui->hooks().previews;
    p.refresh_source_canvas = [](ClientUI& ui) { refresh_source_canvas(ui); };
    p.refresh_vector_canvas = [](ClientUI& ui) { refresh_vector_canvas(ui); };
  }
};

// The queue with these rows, the last one selected and its raster on show.
void load(const std::vector<std::string>& paths, PreviewTraceFn trace = nullptr) {
  preview_env().trace = trace ? trace : PreviewTraceFn([](FrozenRaster, int) { return VecDataPtr(); });
  reset_file_view_states_for_testing();
  st().selected_files = paths;
  update_file_list(*g->ui);
  ASSERT_TRUE(pump_until([] { return st().current_cv_image && st().current_processed_img; }, 60000));
  pump(80);
}

void select_rows(int first, int last) {
  list().selection_clear(0LL, QueuePos(std::string("end")));
  list().selection_set(static_cast<long long>(first), QueuePos(static_cast<long long>(last)));
  // <<TreeviewSelect>> loads the row; a raster decoded for the first time arrives a little later.
  const std::string shown = st().selected_files[static_cast<size_t>(last)];
  ASSERT_TRUE(pump_until([&] { return queue_state().current_cache_key == shown && st().current_cv_image; }, 60000));
  pump(30);
}

std::string canvas_texts(const movra::tk::Canvas& c) {
  std::string out;
  for (const auto& id : c.find_all())
    if (c.type(id) == "text") out += c.itemcget(id, "-text") + "|";
  return out;
}

}  // namespace

TEST(PreviewWindow, PanRedrawsKeepOneRasterItemAndAFlatImageCount) {
  load({picture("pan.png", 900, 600)});
  auto& c = w().canvas_source;
  EXPECT_EQ(items(c, SOURCE_RASTER_TAG), 1u);
  call({"event", "generate", c.path(), "<ButtonPress-1>", "-x", 100, "-y", 100});
  call({"event", "generate", c.path(), "<B1-Motion>", "-x", 101, "-y", 100});
  const size_t images = count_words(call({"image", "names"}));
  for (int i = 0; i < 1000; ++i)
    call({"event", "generate", c.path(), "<B1-Motion>", "-x", 100 + (i % 40), "-y", 100 + (i % 7)});
  call({"event", "generate", c.path(), "<ButtonRelease-1>", "-x", 100, "-y", 100});
  g->app->update();
  EXPECT_EQ(items(c, SOURCE_RASTER_TAG), 1u);
  EXPECT_EQ(count_words(call({"image", "names"})), images);
  auto f = get_file_state(st().selected_files[0])->snapshot();
  EXPECT_DOUBLE_EQ(f.src_pan_x, 999 % 40);
  EXPECT_DOUBLE_EQ(f.src_pan_y, 999 % 7);
  fit_both_previews(*g->ui);
}

TEST(PreviewWindow, TenWheelStepsBeforeTheTimerGiveOneRedraw) {
  load({picture("wheel.png", 800, 500)});
  auto& c = w().canvas_source;
  RedrawCounter n;
  for (int i = 0; i < 10; ++i) call({"event", "generate", c.path(), "<Button-4>", "-x", 120 + i, "-y", 90});
  EXPECT_EQ(n.source, 0);
  EXPECT_TRUE(st().source_zoom_redraw_pending);
  pump(80);
  EXPECT_EQ(n.source, 1);
  EXPECT_FALSE(st().source_zoom_redraw_pending);
  EXPECT_NEAR(get_file_state(st().selected_files[0])->snapshot().src_zoom, std::pow(1.1, 10), 1e-9);
  // A step after the timer has fired is a second redraw.
  call({"event", "generate", c.path(), "<Button-5>", "-x", 120, "-y", 90});
  pump(80);
  EXPECT_EQ(n.source, 2);
}

TEST(PreviewWindow, SourceWheelStopsTheEventAndTheVectorWheelPassesItOn) {
  load({picture("pass.png", 300, 200)});
  int seen = 0;
  g->app->bind("all", "<Button-4>", [&](const movra::tk::Event&) {
    ++seen;
    return movra::tk::Flow::Continue;
  });
  call({"event", "generate", w().canvas_source.path(), "<Button-4>", "-x", 50, "-y", 50});
  EXPECT_EQ(seen, 0);
  call({"event", "generate", w().canvas_vector.path(), "<Button-4>", "-x", 50, "-y", 50});
  EXPECT_EQ(seen, 1);
  // With no row selected the vector wheel still passes it on.
  list().selection_clear(0LL, QueuePos(std::string("end")));
  pump(30);
  call({"event", "generate", w().canvas_vector.path(), "<Button-4>", "-x", 50, "-y", 50});
  EXPECT_EQ(seen, 2);
  g->app->unbind("all", "<Button-4>");
  pump(50);
}

TEST(PreviewWindow, AConfigureBurstRedrawsEachCanvasOnce) {
  load({picture("burst.png", 300, 200)});
  RedrawCounter n;
  // The burst arrives before the event loop runs again, as a window manager's resize delivers it.
  for (int i = 0; i < 6; ++i) {
    call({"event", "generate", w().canvas_source.path(), "<Configure>", "-width", 400 + i, "-height", 300});
    call({"event", "generate", w().canvas_vector.path(), "<Configure>", "-width", 400 + i, "-height", 300});
  }
  EXPECT_EQ(n.source + n.vector, 0);
  ASSERT_TRUE(pump_until([&] { return n.source >= 1 && n.vector >= 1; }, 60000));
  pump(150);  // nothing more follows
  EXPECT_EQ(n.source, 1);
  EXPECT_EQ(n.vector, 1);
}

TEST(PreviewWindow, RowSelectionKeepsEachRowsReduction) {
  load({picture("r0.png", 300, 200), picture("r1.png", 200, 300), picture("r2.png", 250, 250)});
  // The slider's own command writes into every selected row.
  auto drag = [](double v) {  // the slider moves, then calls its command
    w().scale_reduction.set(v);
    g->ui->hooks().previews.on_slider_drag(*g->ui, v);
  };
  select_rows(0, 0);
  drag(30.7);
  select_rows(1, 1);
  drag(60);
  select_rows(0, 0);
  EXPECT_DOUBLE_EQ(w().scale_reduction.get(), 30);
  // Shift-style selection of all three: each keeps its own value; the displayed row sets the slider.
  select_rows(0, 2);
  auto red = [](int i) { return get_file_state(st().selected_files[static_cast<size_t>(i)])->snapshot().reduction; };
  EXPECT_EQ(red(0), 30);
  EXPECT_EQ(red(1), 60);
  EXPECT_EQ(red(2), 0);
  EXPECT_DOUBLE_EQ(w().scale_reduction.get(), 0);
  EXPECT_EQ(st().current_processed_img, std::optional<cv::Size>(cv::Size(250, 250)));
  // Only a new reduction reaches them all.
  drag(50);
  EXPECT_EQ(red(0), 50);
  EXPECT_EQ(red(1), 50);
  EXPECT_EQ(st().current_processed_img, std::optional<cv::Size>(cv::Size(125, 125)));
}

TEST(PreviewWindow, FitBothResetsOnlyTheRowOnShow) {
  load({picture("f0.png", 300, 200), picture("f1.png", 300, 200)});
  for (const auto& p : st().selected_files)
    get_file_state(p)->update([](FileViewFields& f) {
      f.src_zoom = f.vec_zoom = 3;
      f.src_pan_x = f.vec_pan_y = 11;
    });
  select_rows(0, 1);
  RedrawCounter n;
  w().btn_fit_both.invoke();
  auto a = get_file_state(st().selected_files[0])->snapshot();
  auto b = get_file_state(st().selected_files[1])->snapshot();
  EXPECT_EQ(a.src_zoom, 3);
  EXPECT_EQ(a.vec_pan_y, 11);
  EXPECT_EQ(b.src_zoom, 1);
  EXPECT_EQ(b.vec_zoom, 1);
  EXPECT_EQ(b.src_pan_x, 0);
  EXPECT_EQ(b.vec_pan_y, 0);
  EXPECT_EQ(n.source, 1);
  EXPECT_EQ(n.vector, 1);
}

TEST(PreviewWindow, VectorDragAndWheelMoveTheRowsView) {
  load({picture("v.png", 300, 200)});
  auto& c = w().canvas_vector;
  const std::string path = st().selected_files[0];
  call({"event", "generate", c.path(), "<ButtonPress-1>", "-x", 100, "-y", 100});
  call({"event", "generate", c.path(), "<B1-Motion>", "-x", 110, "-y", 95});
  call({"event", "generate", c.path(), "<B1-Motion>", "-x", 130, "-y", 95});
  auto f = get_file_state(path)->snapshot();
  EXPECT_EQ(f.vec_pan_x, 30);
  EXPECT_EQ(f.vec_pan_y, -5);
  call({"event", "generate", c.path(), "<Button-4>", "-x", 10, "-y", 10});
  EXPECT_NEAR(get_file_state(path)->snapshot().vec_zoom, 1.1, 1e-12);
}

TEST(PreviewWindow, QuoteLineAndLinesFromStoredVectors) {
  load({picture("q.png", 300, 200)});
  const std::string path = st().selected_files[0];
  get_file_state(path)->update([](FileViewFields& f) {
    f.vec_data = std::make_shared<const json>(
        json::parse(R"({"vectors":[[[0,0],[1,0],[1,1]],[[0.5,0.5]]],"aspect_ratio":2.0})"));
  });
  w().entry_width.set("200");
  w().entry_height.set("100");
  w().entry_qty.set("2");
  w().entry_speed.set("6");
  w().entry_buffer.set("15");
  w().entry_rate.set("5");
  refresh_vector_canvas(*g->ui);
  EXPECT_EQ(w().lbl_quote_result.cget("text"), "CUT LENGTH: 600 mm  |  TIME: 2 min  |  PRICE: \u20b910");
  EXPECT_EQ(items(w().canvas_vector, VECTOR_TAG), 1u);
  EXPECT_EQ(get_file_state(path)->snapshot().target_qty, 2);
  // Speed 0: the error line, and the item is still drawn.
  w().entry_speed.set("0");
  refresh_vector_canvas(*g->ui);
  EXPECT_EQ(w().lbl_quote_result.cget("text"), "CUT LENGTH: ERR  |  TIME: ERR  |  PRICE: ERR");
  EXPECT_EQ(items(w().canvas_vector, VECTOR_TAG), 1u);
  w().entry_speed.set("6");
}

TEST(PreviewService, RenderingThenTheTracedVectors) {
  static std::atomic<int> calls;  // fetches may still run after the test: nothing on its stack
  calls = 0;
  load({picture("trace.png", 400, 200)}, [](FrozenRaster m, int r) {
    ++calls;
    return get_server_preview_vectors(std::move(m), r);
  });
  ASSERT_TRUE(pump_until([] { return items(w().canvas_vector, VECTOR_TAG) > 0; }, 60000));
  EXPECT_GE(calls.load(), 1);
  auto vd = get_file_state(st().selected_files[0])->snapshot().vec_data;
  ASSERT_TRUE(vd);
  EXPECT_NEAR((*vd)["aspect_ratio"].get<double>(), 2.0, 0.05);
  // A new request shows "Rendering..." first, on its own.
  update_vector_trace_preview(*g->ui);
  EXPECT_EQ(canvas_texts(w().canvas_vector), std::string(VECTOR_RENDERING_TEXT) + "|");
  EXPECT_EQ(items(w().canvas_vector, VECTOR_TAG), 0u);
  ASSERT_TRUE(pump_until([] { return items(w().canvas_vector, VECTOR_TAG) > 0; }, 60000));
}

TEST(PreviewService, TheHintLineSaysWhenTheImageWasReadAsANegative) {
  struct Case {
    const char* name;
    cv::Scalar page, ink;
    const char* hint;
  } cases[] = {{"dark_on_white.png", cv::Scalar(255, 255, 255), cv::Scalar(0, 0, 0), VECTOR_HINT_TEXT},
               {"white_on_black.png", cv::Scalar(0, 0, 0), cv::Scalar(255, 255, 255), NEGATIVE_VECTOR_HINT_TEXT}};
  for (const Case& c : cases) {
    const fs::path p = g->dir / c.name;
    cv::Mat m(200, 300, CV_8UC3, c.page);
    cv::rectangle(m, cv::Rect(60, 40, 180, 120), c.ink, cv::FILLED);
    cv::imwrite(p.string(), m);
    load({p.string()}, [](FrozenRaster img, int r) { return get_server_preview_vectors(std::move(img), r); });
    ASSERT_TRUE(pump_until([] { return items(w().canvas_vector, VECTOR_TAG) > 0; }, 60000)) << c.name;
    const VecDataPtr vd = get_file_state(p.string())->snapshot().vec_data;
    ASSERT_TRUE(vd) << c.name;
    EXPECT_EQ(vd->value("light_ink", false), std::string(c.hint) == NEGATIVE_VECTOR_HINT_TEXT) << c.name;
    EXPECT_EQ(w().lbl_vector_hint.cget("text"), c.hint) << c.name;
  }
}

TEST(PreviewService, AnSvgRowSendsNoRequestAndSaysWhyItHasNoPrice) {
  fs::path svg = g->dir / "plain.svg";
  std::ofstream(svg) << "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'/>";
  static std::atomic<int> calls;  // fetches may still run after the test: nothing on its stack
  calls = 0;
  load({picture("before.png", 100, 100)}, [](FrozenRaster m, int r) {
    ++calls;
    return get_server_preview_vectors(std::move(m), r);
  });
  pump_until([] { return items(w().canvas_vector, VECTOR_TAG) > 0; }, 8000);
  const int before = calls.load();
  st().selected_files.push_back(svg.string());
  update_file_list(*g->ui);
  pump(300);
  EXPECT_EQ(calls.load(), before);
  EXPECT_EQ(canvas_texts(w().canvas_vector), std::string(VECTOR_MISSING_TEXT) + "|");
  // Neither the PNG's price under the SVG row nor a count that never ends.
  EXPECT_EQ(w().lbl_quote_result.cget("text"), unpriced_quote_line(NO_VECTOR_PREVIEW_REASON));
  update_entire_queue_price();
  EXPECT_EQ(w().lbl_queue_quote.cget("text").find("CALCULATING"), std::string::npos)
      << w().lbl_queue_quote.cget("text");
}

TEST(PreviewService, AnErrorStatusShowsPreviewFailed) {
  // The whole-queue price loader would fetch this row's vectors on its own meanwhile: held for this test.
  cancel_entire_queue_quote_loader(true);
  struct Resume {
    ~Resume() { resume_entire_queue_quote_loader(0); }
  } resume;
  // The service refuses a reduction beyond 95 with 422.
  load({picture("err.png", 200, 200)},
       [](FrozenRaster m, int) { return get_server_preview_vectors(std::move(m), 99); });
  const std::string path = st().selected_files[0];
  get_file_state(path)->update([](FileViewFields& f) {
    f.vec_data = std::make_shared<const json>(json::object({{"vectors", json::array()}}));
  });
  update_vector_trace_preview(*g->ui);
  ASSERT_TRUE(
      pump_until([] { return canvas_texts(w().canvas_vector) == std::string(VECTOR_FAILED_TEXT) + "|"; }, 60000));
  EXPECT_EQ(w().canvas_vector.find_all().size(), 1u);
  EXPECT_FALSE(get_file_state(path)->snapshot().vec_data);  // the earlier vectors are dropped
}

TEST(PreviewService, AFailedTraceKeepsTheLastGoodVectorsMarkedStale) {
  cancel_entire_queue_quote_loader(true);
  struct Resume {
    ~Resume() { resume_entire_queue_quote_loader(0); }
  } resume;
  load({picture("stale.png", 200, 200)},
       [](FrozenRaster m, int r) { return get_server_preview_vectors(std::move(m), r); });
  update_vector_trace_preview(*g->ui);
  ASSERT_TRUE(pump_until([] { return items(w().canvas_vector, VECTOR_TAG) > 0; }, 60000));
  const VecDataPtr good = get_file_state(st().selected_files[0])->snapshot().vec_data;
  ASSERT_TRUE(good);
  EXPECT_EQ(w().lbl_vector_hint.cget("text"), VECTOR_HINT_TEXT);
  {
    // The service stops: nothing listens on its port any more.
    set_service_origin("http://127.0.0.1:" + std::to_string(movra::test::free_loopback_port()));
    struct Restore {
      ~Restore() { set_service_origin(g->service->origin()); }
    } restore;
    g->ui->hooks().previews.on_slider_release(*g->ui, movra::tk::Event{});
    ASSERT_TRUE(pump_until([] { return w().lbl_vector_hint.cget("text") == VECTOR_STALE_HINT_TEXT; }, 60000))
        << w().lbl_vector_hint.cget("text") << " | " << canvas_texts(w().canvas_vector) << " | "
        << (get_file_state(st().selected_files[0])->snapshot().vec_data ? "vec" : "none");
    EXPECT_GT(items(w().canvas_vector, VECTOR_TAG), 0u);
    EXPECT_EQ(canvas_texts(w().canvas_vector).find(VECTOR_FAILED_TEXT), std::string::npos);
    EXPECT_EQ(get_file_state(st().selected_files[0])->snapshot().vec_data, good);
  }
  // Back again: the next change traces anew and the hint is the usual one.
  g->ui->hooks().previews.on_slider_release(*g->ui, movra::tk::Event{});
  ASSERT_TRUE(pump_until(
      [] { return w().lbl_vector_hint.cget("text") == VECTOR_HINT_TEXT && items(w().canvas_vector, VECTOR_TAG) > 0; },
      8000));
}

TEST(PreviewService, ARowSwitchDuringASlowFetchStoresTheAnswerInTheFirstRow) {
  static std::atomic<int> calls;  // fetches may still run after the test: nothing on its stack
  calls = 0;
  const std::string wide = picture("wide.png", 400, 200), tall = picture("tall.png", 200, 400);
  load({wide, tall});
  select_rows(0, 0);
  pump(50);
  preview_env().trace = [](FrozenRaster m, int r) {
    if (m->cols > m->rows) std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the wide row is slow
    ++calls;
    return get_server_preview_vectors(std::move(m), r);
  };
  get_file_state(wide)->update([](FileViewFields& f) { f.vec_data = nullptr; });
  update_vector_trace_preview(*g->ui);  // row 0, slow
  select_rows(1, 1);                    // row 1, quick
  ASSERT_TRUE(pump_until([&] { return get_file_state(wide)->snapshot().vec_data != nullptr; }, 60000));
  auto first = get_file_state(wide)->snapshot().vec_data;
  EXPECT_NEAR((*first)["aspect_ratio"].get<double>(), 2.0, 0.05);  // traced from the wide raster
  ASSERT_TRUE(pump_until([&] { return get_file_state(tall)->snapshot().vec_data != nullptr; }, 60000));
  EXPECT_NEAR((*get_file_state(tall)->snapshot().vec_data)["aspect_ratio"].get<double>(), 0.5, 0.05);
  // The canvas and the entries stay with the row on show.
  pump(100);
  auto shown = displayed_row(*g->ui);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->path, tall);
  auto box = w().canvas_vector.bbox(VECTOR_TAG);
  ASSERT_TRUE(box);
  EXPECT_LT((*box)[2] - (*box)[0], (*box)[3] - (*box)[1]);  // drawn tall
}

TEST(PreviewService, TheNewerOfTwoQuickReleasesWinsEvenWhenTheOlderAnswersLast) {
  static std::mutex m;
  static std::vector<VecDataPtr> answers;
  answers.assign(2, nullptr);
  static std::atomic<int> calls;  // fetches may still run after the test: nothing on its stack
  calls = 0;
  load({picture("twice.png", 300, 300)});
  pump(300);
  // The first release (reduction 0) is answered slowly, the second (40) at once.
  preview_env().trace = [](FrozenRaster raster, int r) {
    ++calls;
    const size_t k = r == 0 ? 0 : 1;
    if (k == 0) std::this_thread::sleep_for(std::chrono::milliseconds(600));
    VecDataPtr v = get_server_preview_vectors(std::move(raster), r);
    std::lock_guard<std::mutex> lock(m);
    answers[k] = v;
    return v;
  };
  const std::string path = st().selected_files[0];
  w().scale_reduction.set(0);
  call({"event", "generate", w().scale_reduction.path(), "<ButtonRelease-1>"});
  w().scale_reduction.set(40);
  call({"event", "generate", w().scale_reduction.path(), "<ButtonRelease-1>"});
  ASSERT_TRUE(pump_until(
      [&] {
        std::lock_guard<std::mutex> lock(m);
        return answers[0] && answers[1];
      },
      8000));
  pump(100);
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(get_file_state(path)->snapshot().vec_data, answers[1]);
  EXPECT_NE(answers[0], answers[1]);
}

namespace {

// Stands between the client and the local service: every request is read whole, then waits until the test
// lets it through, and goes on to the service with the same form and key; the service's answer comes back.
movra::test::HoldingServer::Answer forward_to(const std::string& service) {
  return [service](const httplib::Request& req, httplib::Response& res) {
    httplib::Headers headers;
    for (const char* name : {"x-api-key", "x-hwid"})
      if (req.has_header(name)) headers.emplace(name, req.get_header_value(name));
    httplib::MultipartFormDataItems parts;
    for (const auto& [name, part] : req.files) parts.push_back(part);
    httplib::Client to(service);
    auto reply = to.Post(req.path, headers, parts);
    if (!reply) {
      res.status = 502;
      return;
    }
    res.status = reply->status;
    res.set_content(reply->body, reply->get_header_value("Content-Type"));
  };
}

}  // namespace

// Once a trace's upload has reached the service, the trace holds the raster no more: a stroke and an undo made
// while the service has not answered paint on the shown raster itself, and each trace's answer is the one of
// the raster as it was when that trace started.
TEST(PreviewService, AStrokeAndAnUndoWhileATraceIsInFlightPaintOnTheShownRaster) {
  cancel_entire_queue_quote_loader(true);
  struct Resume {
    ~Resume() {
      set_service_origin(g->service->origin());
      resume_entire_queue_quote_loader(0);
    }
  } resume;
  static std::mutex m;  // traces may still run after the test: nothing on its stack
  static std::vector<VecDataPtr> answers;
  static std::atomic<int> started;
  load({picture("in flight.png", 600, 400)});
  const std::string path = st().selected_files[0];
  const int reduction = static_cast<int>(w().scale_reduction.get());
  const cv::Mat original = st().current_cv_image->clone();
  const VecDataPtr traced_original = get_server_preview_vectors(original, reduction);
  ASSERT_TRUE(traced_original);
  {
    std::lock_guard<std::mutex> lock(m);
    answers.assign(3, nullptr);
    started = 0;
  }
  preview_env().trace = [](FrozenRaster raster, int r) {
    const int k = started++;
    VecDataPtr v = get_server_preview_vectors(std::move(raster), r);
    std::lock_guard<std::mutex> lock(m);
    if (k < 3) answers[static_cast<size_t>(k)] = v;
    return v;
  };
  movra::test::HoldingServer proxy(forward_to(g->service->origin()));
  set_service_origin(proxy.origin());
  auto in_flight = [&](int n) { return pump_until([&] { return proxy.received() == n; }, 60000); };

  update_vector_trace_preview(*g->ui);
  ASSERT_TRUE(in_flight(1));
  const cv::Mat* raster = st().current_cv_image.get();
  g->ui->hooks().brush.toggle_paint_mode(*g->ui, " \U0001F58C\uFE0F BLACK ");
  g->ui->hooks().brush.set_brush_size(*g->ui, 30);
  auto tr = displayed_source_view_transform(*g->ui, true);
  ASSERT_TRUE(tr);
  const std::string canvas = w().canvas_source.path();
  const int y = static_cast<int>(tr->top + tr->full_h / 10);
  call({"event", "generate", canvas, "<ButtonPress-1>", "-x", static_cast<int>(tr->left + 5), "-y", y});
  call({"event", "generate", canvas, "<B1-Motion>", "-x", static_cast<int>(tr->left + tr->full_w - 5), "-y", y});
  call({"event", "generate", canvas, "<ButtonRelease-1>", "-x", static_cast<int>(tr->left + tr->full_w - 5), "-y", y});
  g->app->update();
  EXPECT_EQ(st().current_cv_image.get(), raster);  // painted where it is, not on a copy
  const cv::Mat stroked = st().current_cv_image->clone();
  EXPECT_GT(cv::countNonZero(cv::Mat(stroked != original).reshape(1)), 0);

  ASSERT_TRUE(in_flight(2));  // the stroke's own trace
  call({"focus", "-force", canvas});
  call({"event", "generate", canvas, "<Control-z>"});
  g->app->update();
  EXPECT_EQ(st().current_cv_image.get(), raster);
  EXPECT_EQ(cv::countNonZero(cv::Mat(*st().current_cv_image != original).reshape(1)), 0);
  ASSERT_TRUE(in_flight(3));  // the undo's
  g->ui->hooks().brush.toggle_paint_mode(*g->ui, " \u270B PAN ");

  proxy.open();
  ASSERT_TRUE(pump_until(
      [] {
        std::lock_guard<std::mutex> lock(m);
        return answers[0] && answers[1] && answers[2];
      },
      60000));
  pump(100);
  set_service_origin(g->service->origin());
  const VecDataPtr traced_stroked = get_server_preview_vectors(stroked, reduction);
  ASSERT_TRUE(traced_stroked);
  EXPECT_NE(*traced_stroked, *traced_original);
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(*answers[0], *traced_original);
  EXPECT_EQ(*answers[1], *traced_stroked);
  EXPECT_EQ(*answers[2], *traced_original);
  EXPECT_EQ(get_file_state(path)->snapshot().vec_data, answers[2]);  // the newest is the row's
}

// Undo held down repeats every few tens of milliseconds: the trace waits for the repeats to stop, so the first
// trace to start already reads the picture they end on, and no undo paints on a copy made for a trace.
TEST(PreviewService, UndoHeldDownTracesOnlyThePictureItEndsOn) {
  cancel_entire_queue_quote_loader(true);  // only the shown picture's traces
  struct Resume {
    ~Resume() { resume_entire_queue_quote_loader(0); }
  } resume;
  static std::mutex m;  // traces may still run after the test: nothing on its stack
  static std::optional<cv::Mat> first_traced;
  {
    std::lock_guard<std::mutex> lock(m);
    first_traced.reset();
  }
  load({picture("held undo.png", 600, 400)});
  const cv::Mat original = st().current_cv_image->clone();
  g->ui->hooks().brush.toggle_paint_mode(*g->ui, " \U0001F58C\uFE0F BLACK ");
  g->ui->hooks().brush.set_brush_size(*g->ui, 20);
  auto tr = displayed_source_view_transform(*g->ui, true);
  ASSERT_TRUE(tr);
  const std::string canvas = w().canvas_source.path();
  const int x0 = static_cast<int>(tr->left + 5), x1 = static_cast<int>(tr->left + tr->full_w - 5);
  for (int k = 0; k < 4; ++k) {
    const int y = static_cast<int>(tr->top + tr->full_h * (k + 1) / 6);
    call({"event", "generate", canvas, "<ButtonPress-1>", "-x", x0, "-y", y});
    call({"event", "generate", canvas, "<B1-Motion>", "-x", x1, "-y", y});
    call({"event", "generate", canvas, "<ButtonRelease-1>", "-x", x1, "-y", y});
    g->app->update();
  }
  g->ui->hooks().brush.toggle_paint_mode(*g->ui, " \u270B PAN ");
  preview_env().trace = [](FrozenRaster raster, int r) {
    {
      std::lock_guard<std::mutex> lock(m);
      if (!first_traced) first_traced = raster->clone();
    }
    return get_server_preview_vectors(std::move(raster), r);
  };
  call({"focus", "-force", canvas});
  const cv::Mat* raster = st().current_cv_image.get();
  for (int k = 0; k < 4; ++k) {
    call({"event", "generate", canvas, "<Control-z>"});
    pump(25);  // the key's repeat
  }
  EXPECT_EQ(st().current_cv_image.get(), raster);
  ASSERT_TRUE(pump_until(
      [] {
        std::lock_guard<std::mutex> lock(m);
        return first_traced.has_value();
      },
      60000));
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(cv::countNonZero(cv::Mat(*first_traced != original).reshape(1)), 0);
  EXPECT_EQ(cv::countNonZero(cv::Mat(*st().current_cv_image != original).reshape(1)), 0);
}
