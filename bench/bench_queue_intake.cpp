// 500 images (PNG and JPEG, up to 6000 x 4000) dropped into the queue of the real main window: how long the
// Tk thread is ever busy at a stretch (an `after` ticker every 10 ms records the gaps), how long the drop
// handler itself takes, and how long until every row shows its thumbnail. And 5,000 small images dropped at
// once, and "+ ADD FOLDER" on their folder: the longest Tk step of the whole intake (aim: at most 50 ms) and how
// long until every row is there.
// Run under xvfb-run.
#include <benchmark/benchmark.h>
#include <tcl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_main_window.hpp"
#include "client/shell/main_window.hpp"
#include "client/queue/file_intake.hpp"
#include "client/queue/queue_state.hpp"
#include "tk/app.hpp"

namespace fs = std::filesystem;
using namespace movra::client;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int IMAGE_COUNT = 500;

cv::Size size_for(int i) {
  static const cv::Size sizes[] = {{6000, 4000}, {800, 600}, {1920, 1080}, {2400, 1600}, {3000, 2000},
                                   {1024, 768},  {640, 480}, {4000, 3000}, {1600, 1200}, {1280, 720}};
  return sizes[i % 10];
}

// Made once; later runs reuse the folder.
std::vector<std::string> bench_images() {
  fs::path dir = fs::temp_directory_path() / "movra bench queue images v1";
  std::vector<std::string> paths;
  for (int i = 0; i < IMAGE_COUNT; ++i)
    paths.push_back((dir / ("img_" + std::to_string(i) + (i % 2 ? ".png" : ".jpg"))).string());
  if (fs::exists(dir / "complete")) return paths;
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::atomic<int> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < 6; ++t)
    pool.emplace_back([&] {
      for (int i; (i = next++) < IMAGE_COUNT;) {
        cv::Size s = size_for(i);
        cv::Mat m(s, CV_8UC3);
        for (int y = 0; y < s.height; ++y)
          m.row(y).setTo(cv::Scalar((y * 255) / s.height, (i * 37) % 255, 255 - (y * 255) / s.height));
        cv::circle(m, {s.width / 2, s.height / 2}, s.height / 3, cv::Scalar(20, 20, 20), -1);
        cv::putText(m, std::to_string(i), {s.width / 10, s.height / 2}, cv::FONT_HERSHEY_SIMPLEX, s.height / 200.0,
                    cv::Scalar(250, 250, 250), std::max(1, s.height / 100));
        std::vector<int> params =
            i % 2 ? std::vector<int>{cv::IMWRITE_PNG_COMPRESSION, 1} : std::vector<int>{cv::IMWRITE_JPEG_QUALITY, 90};
        cv::imwrite(paths[static_cast<size_t>(i)], m, params);
      }
    });
  for (auto& t : pool) t.join();
  std::ofstream(dir / "complete") << "ok";
  return paths;
}

struct Window {
  movra::tk::App* app = nullptr;
  MainWindow* ui = nullptr;
};

Window& window() {
  static Window w = [] {
    fs::path home = fs::temp_directory_path() / ("movra bench queue home " + std::to_string(getpid()));
    fs::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("MOVRA_SERVICE_ORIGIN", "http://127.0.0.1:9", 1);
    Window made;
    made.app = new movra::tk::App();
    made.ui = movra::bench::open_main_window(*made.app);
    made.ui->startup();
    made.app->process_events_for(3000);  // start-up timers out of the way
    return made;
  }();
  return w;
}

// A ticker on the Tk thread: the longest gap between two of its turns is the longest time the thread was busy.
struct StepProbe {
  struct Shared {
    Clock::time_point last = Clock::now(), longest_end{};
    double longest_ms = 0.0;
    bool ticking = true;
  };
  std::shared_ptr<Shared> s = std::make_shared<Shared>();
  StepProbe(movra::tk::App& app, int period_ms) {
    auto tick = std::make_shared<std::function<void()>>();
    *tick = [&app, period_ms, st = s, tick] {
      const auto now = Clock::now();
      const double gap = std::chrono::duration<double, std::milli>(now - st->last).count();
      if (gap > st->longest_ms) {
        st->longest_ms = gap;
        st->longest_end = now;
      }
      st->last = now;
      if (st->ticking)
        app.after(period_ms, *tick);
      else
        *tick = nullptr;  // the last turn lets go of itself
    };
    app.after(period_ms, *tick);
  }
  void reset() { s->longest_ms = 0.0; }
  void stop() { s->ticking = false; }
  double longest_ms() const { return s->longest_ms; }
};

// An empty queue, then a probe of `period_ms` already turning.
StepProbe empty_queue_and_probe(Window& w, int period_ms) {
  w.ui->state().selected_files.clear();
  queue_state().list->delete_(0LL, QueuePos(std::string("end")));
  w.app->process_events_for(100);
  StepProbe probe(*w.app, period_ms);
  w.app->process_events_for(50);
  probe.reset();
  return probe;
}

void BM_QueueIntake500(benchmark::State& state) {
  std::vector<std::string> images = bench_images();
  Window& w = window();
  auto& rt = queue_state();
  for (auto _ : state) {
    StepProbe probe = empty_queue_and_probe(w, 10);

    const auto t0 = Clock::now();
    w.app->after(0, [&] {
      const auto d0 = Clock::now();
      handle_drop(*w.ui, images);
      state.counters["drop_handler_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - d0).count();
    });
    auto all_thumbnails = [&] {
      auto rows = rt.list->_children();
      if (rows.size() != images.size()) return false;
      for (const auto& id : rows)
        if (rt.list->row_image(id) == rt.list->placeholder_name()) return false;
      return true;
    };
    int checks = 0;
    while (!all_thumbnails() && Clock::now() - t0 < std::chrono::seconds(120)) {
      w.app->process_events_for(50);
      ++checks;
    }
    const double total = std::chrono::duration<double>(Clock::now() - t0).count();
    probe.stop();
    w.app->process_events_for(30);
    int shown = 0;
    for (const auto& id : rt.list->_children()) shown += rt.list->row_image(id) != rt.list->placeholder_name();
    state.counters["rows"] = static_cast<double>(rt.list->size());
    state.counters["thumbnails"] = shown;
    state.counters["all_thumbnails_s"] = total;
    state.counters["max_tick_gap_ms"] = probe.longest_ms();                       // ticker period included
    state.counters["max_tk_busy_ms"] = std::max(0.0, probe.longest_ms() - 10.0);  // the longest stretch without a turn
    state.SetIterationTime(total);
    (void)checks;
  }
}
BENCHMARK(BM_QueueIntake500)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// 5,000 (or `count`) small PNGs, made once; the intake's cost a file hardly depends on the picture's size.
std::vector<std::string> many_small_images(int count = 5000) {
  const int COUNT = count;
  fs::path dir =
      fs::temp_directory_path() / (count == 5000 ? std::string("movra bench queue small images v1")
                                                 : "movra bench queue small images " + std::to_string(count));
  std::vector<std::string> paths;
  for (int i = 0; i < COUNT; ++i) paths.push_back((dir / ("small_" + std::to_string(i) + ".png")).string());
  if (fs::exists(dir / "complete")) return paths;
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::vector<uchar> png;
  cv::Mat m(48, 64, CV_8UC3, cv::Scalar(40, 90, 200));
  cv::circle(m, {32, 24}, 12, cv::Scalar(250, 250, 250), -1);
  cv::imencode(".png", m, png);
  for (const auto& p : paths)
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  std::ofstream(dir / "complete") << "ok";
  return paths;
}

// 5,000 files taken by `start` (a drop, or "+ ADD FOLDER" on their folder): the longest Tk step until every
// row is there and until every thumbnail is.
// A chooser answered by the benchmark: when it was answered, and the probe's restart then.
struct ChooserAnswer {
  std::optional<Clock::time_point> at;
  std::function<void()> restart_probe;
};

// `chosen`, when set, is answered by the benchmark: the clocks and the probe start at the answer.
void measure_5000(benchmark::State& state, const std::vector<std::string>& images,
                  const std::function<void(ClientUI&)>& start, std::shared_ptr<ChooserAnswer> chosen = nullptr) {
  Window& w = window();
  auto& rt = queue_state();
  for (auto _ : state) {
    StepProbe probe = empty_queue_and_probe(w, 1);

    auto t0 = Clock::now();
    double first_row_ms = -1;
    if (chosen) {
      chosen->at.reset();
      chosen->restart_probe = [&probe] {
        probe.reset();
        probe.s->last = Clock::now();
      };
    }
    w.app->after(0, [&] { start(*w.ui); });
    if (chosen) {
      while (!chosen->at && Clock::now() - t0 < std::chrono::seconds(60)) Tcl_DoOneEvent(0);
      t0 = chosen->at.value_or(t0);
    }
    // The main loop's own steps: `update` (inside process_events_for) would run every ready step at once. Rows
    // are counted from the last one inserted: listing every row after each event would cost the bench, not the
    // window, a time that grows with the rows.
    auto rows_shown = [&rt] {
      const auto tail = rt.list->tail();
      return tail ? tail->first : static_cast<std::size_t>(rt.list->size());
    };
    // The counter's text at each idle turn (where Tk draws what changed) while rows come in: how many counts
    // the window showed on the way.
    auto counts_drawn = std::make_shared<std::set<std::string>>();
    auto idle_look = std::make_shared<std::function<void()>>();
    auto looking = std::make_shared<bool>(true);
    *idle_look = [&w, counts_drawn, idle_look, looking] {
      if (!*looking) {
        *idle_look = nullptr;  // the last turn lets go of itself
        return;
      }
      w.app->after_idle([&w, counts_drawn] { counts_drawn->insert(w.ui->widgets().lbl_file_count.cget("text")); });
      w.app->after(5, [idle_look] { (*idle_look)(); });
    };
    (*idle_look)();
    while (rows_shown() < images.size() && Clock::now() - t0 < std::chrono::seconds(120)) {
      Tcl_DoOneEvent(0);
      if (first_row_ms < 0 && rows_shown() > 0)
        first_row_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }
    const double all_rows = std::chrono::duration<double>(Clock::now() - t0).count();
    *looking = false;
    state.counters["counts_drawn"] = static_cast<double>(counts_drawn->size());
    for (auto end = Clock::now() + std::chrono::milliseconds(100); Clock::now() < end;) Tcl_DoOneEvent(0);
    state.counters["max_tk_step_rows_ms"] = std::max(0.0, probe.longest_ms() - 1.0);
    state.counters["longest_step_end_s"] = std::chrono::duration<double>(probe.s->longest_end - t0).count();
    // The end of the drop (selection, preview) and the thumbnails coming in, inside the probe too: until no
    // decode is outstanding (the list's drain is armed only while one is), as reading 20,000 rows' images
    // every 50 ms would cost the bench, not the window, a step that grows with the rows. The rows are read
    // once afterwards.
    while (rt.list->drain_armed() && Clock::now() - t0 < std::chrono::seconds(120))
      for (auto end = Clock::now() + std::chrono::milliseconds(50); Clock::now() < end;) Tcl_DoOneEvent(0);
    state.counters["all_thumbnails_s"] = std::chrono::duration<double>(Clock::now() - t0).count();
    probe.stop();
    w.app->process_events_for(10);
    // The rows in view: only they and the rows near them hold their thumbnails.
    int placeholders = 0;
    const std::string list_path = rt.list->path();
    const int height = std::stoi(w.app->call({"winfo", "height", list_path}));
    for (int y = THUMB_ROW_HEIGHT / 2; y < height; y += THUMB_ROW_HEIGHT) {
      const std::string id = w.app->call({list_path, "identify", "row", 0, y});
      if (!id.empty()) placeholders += rt.list->row_image(id) == rt.list->placeholder_name();
    }
    state.counters["placeholders_in_view"] = placeholders;
    state.counters["live_photos"] = static_cast<double>(rt.list->live_photo_count());
    state.counters["rows"] = static_cast<double>(rt.list->size());
    state.counters["first_row_ms"] = first_row_ms;
    state.counters["all_rows_s"] = all_rows;
    state.counters["max_tk_step_ms"] = std::max(0.0, probe.longest_ms() - 1.0);
    state.SetIterationTime(all_rows);
  }
}

void BM_QueueDrop5000(benchmark::State& state) {
  const std::vector<std::string> images = many_small_images();
  measure_5000(state, images, [&](ClientUI& ui) { handle_drop(ui, images); });
}
BENCHMARK(BM_QueueDrop5000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// "+ ADD FOLDER" on the folder of the same 5,000 files (aim: the longest Tk step at most 50 ms).
void BM_QueueFolder5000(benchmark::State& state) {
  const std::vector<std::string> images = many_small_images();
  const std::string folder = fs::path(images.front()).parent_path().string();
  queue_env().choose_folder = [folder](ClientUI&) { return folder; };
  measure_5000(state, images, [](ClientUI& ui) { load_folder(ui); });
  queue_env().choose_folder = nullptr;
}
BENCHMARK(BM_QueueFolder5000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// "+ ADD FOLDER" through the real folder chooser (Tk's dialog, answered with the folder as a user types it) on
// 5,000 and 20,000 files: the longest Tk step from the answer on (aim: at most 50 ms at both), the time until
// every row is there (aim: linear, 20,000 within 5 times the 5,000 figure) and how many counts the counter
// showed on the way (counts_drawn).
void BM_QueueFolderChooser(benchmark::State& state) {
  const std::vector<std::string> images = many_small_images(static_cast<int>(state.range(0)));
  const std::string folder = fs::path(images.front()).parent_path().string();
  queue_env().choose_folder = nullptr;
  auto chosen = std::make_shared<ChooserAnswer>();
  movra::tk::App& app = *window().app;
  auto answer = std::make_shared<std::function<void()>>();
  auto typed = std::make_shared<bool>(false);
  // The folder typed and OK pressed, as a user does: the first OK goes into the folder, the second (the folder
  // unchanged) answers with it.
  *answer = [&app, folder, chosen, answer, typed] {
    const std::string dialog = ".__tk_choosedir";
    auto again = [&app, answer] { app.after(20, [answer] { (*answer)(); }); };
    if (app.call({"winfo", "exists", dialog}) != "1" || app.call({"winfo", "ismapped", dialog}) != "1") return again();
    const std::string entry = dialog + ".contents.f2.ent";
    if (!*typed) {
      *typed = true;
      app.call({entry, "delete", "0", "end"});
      app.call({entry, "insert", "0", folder});
      app.call({dialog + ".contents.f2.ok", "invoke"});
      return again();
    }
    if (app.call({"set", "::tk::dialog::file::__tk_choosedir(selectPath)"}) != folder) return again();
    *typed = false;
    app.call({entry, "delete", "0", "end"});
    app.call({entry, "insert", "0", folder});
    chosen->at = Clock::now();
    if (chosen->restart_probe) chosen->restart_probe();
    app.call({dialog + ".contents.f2.ok", "invoke"});
  };
  measure_5000(
      state, images,
      [answer](ClientUI& ui) {
        ui.app().after(20, [answer] { (*answer)(); });
        load_folder(ui);
      },
      chosen);
  *answer = nullptr;
}
BENCHMARK(BM_QueueFolderChooser)->Arg(5000)->Arg(20000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
