/*
 * Shows one job's progress in a single window that callers on other threads drive through posted
 * work. laser_progress_start stamps the time, marks the job active and posts create_window; the
 * update functions work out text and fraction at once and post only the widget change;
 * laser_progress_finish clears the active flag and posts the closing state. The widgets in the
 * shared state belong to the Tk thread, while the atomics carry the start time and the active flag
 * across threads. laser_progress_setup has to run first, as it supplies the app to post to.
 */
#include "client/window/laser_progress.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>

#include "client/window/client_palette.hpp"
#include "common/numtext.hpp"
#include "platform/process.hpp"
#include "tk/themed.hpp"
#include "tk/widget.hpp"

namespace movra::client {

double progress_step_fraction(double step, double total) {
  // Written as a negation so that a NaN total gives 0 as well; step 3 of 4 gives 0.75 and step 7
  // of 5 is held at 1.
  if (!(total > 0)) return 0.0;
  return std::clamp(step / total, 0.0, 1.0);
}

double progress_ratio_fraction(std::optional<double> ratio) {
  // NaN has to be caught here, as std::clamp would pass it through.
  if (!ratio || std::isnan(*ratio) || *ratio == 0.0) return 0.0;
  return std::clamp(*ratio, 0.0, 1.0);
}

std::string format_number_as_passed(double v) {
  // The bound of 1e15 keeps the cast within the range of long long; larger, fractional and
  // non-finite values go to repr_float.
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
  return common::repr_float(v);
}

std::string progress_step_text(double step, double total, const std::string& message) {
  return "[" + format_number_as_passed(step) + "/" + format_number_as_passed(total) + "] " + message;
}

std::string progress_ratio_text(double fraction, const std::string& message) {
  std::string pct = common::format_fixed(fraction * 100.0, 1);
  // Padding to five characters keeps the closing bracket in place in a fixed-width font: 0.075
  // becomes "[  7.5%]" and 1 becomes "[100.0%]".
  if (pct.size() < 5) pct.insert(0, 5 - pct.size(), ' ');
  return "[" + pct + "%] " + message;
}

std::string progress_elapsed_text(double elapsed_seconds) {
  // Fractions of a second are dropped and negative times show as 00:00. Minutes are not turned
  // into hours, so 3725 seconds read 62:05.
  long long s = std::max(0LL, static_cast<long long>(elapsed_seconds));
  std::string mm = std::to_string(s / 60);
  if (mm.size() < 2) mm.insert(0, 1, '0');
  std::string ss = std::to_string(s % 60);
  if (ss.size() < 2) ss.insert(0, 1, '0');
  return "Elapsed: " + mm + ":" + ss;
}

}  // namespace movra::client

namespace movra::client {

namespace {

struct LaserProgressState {
  // Tk thread only.
  tk::ThemedToplevel window;
  tk::ThemedLabel heading;
  tk::ThemedLabel label;
  tk::ThemedLabel detail;
  tk::ThemedLabel elapsed;
  tk::ProgressBar bar;
  tk::RoundedButton cancel_button;
  bool has_window = false;
  bool has_cancel = false;
  // Written by the callers' threads.
  std::atomic<double> started_at{0.0};
  // Cleared by laser_progress_finish, which ends the chain of elapsed-time ticks.
  std::atomic<bool> active{false};
};

// Not owned: the app must outlive the posted work and timers that hold it.
std::atomic<tk::App*> g_app{nullptr};
LaserProgressState _laser_progress_state;

// Wall-clock time, which can be set back during a job; tick_elapsed therefore holds the difference
// at zero or above.
double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

bool window_alive(const tk::ThemedToplevel& w) {
  try {
    return w.valid() && w.exists();
  } catch (...) {
    return false;
  }
}

// Each tick schedules the next, and the chain ends once the job is inactive, the window is gone or
// a call throws. The handles are passed by value, so a tick belonging to a replaced window never
// writes into its successor.
void tick_elapsed(tk::App& app, tk::ThemedToplevel window, tk::ThemedLabel elapsed) {
  try {
    auto& st = _laser_progress_state;
    if (!st.active.load()) return;
    if (!window_alive(window)) return;
    elapsed.configure("text", progress_elapsed_text(std::max(0.0, now_seconds() - st.started_at.load())));
    app.after(LASER_PROGRESS_TICK_MS, [&app, window, elapsed] { tick_elapsed(app, window, elapsed); });
  } catch (...) {}
}

// The toplevel holding the input grab, when one shows, is raised over the progress window.
void keep_grab_in_front(tk::App& app) {
  try {
    const std::string grab = app.call({"grab", "current"});
    if (grab.empty() || !app.call_bool({"winfo", "viewable", grab})) return;
    app.call({"raise", app.call({"winfo", "toplevel", grab})});
  } catch (...) {}
}

void create_window(tk::App& app, const std::string& title, std::function<void()> cancel_callback) {
  auto& st = _laser_progress_state;
  // A new job replaces the window of the last one. Timers still pending for the old window find it
  // gone and do nothing.
  if (st.has_window) {
    try {
      if (window_alive(st.window)) st.window.destroy();
    } catch (...) {}
  }
  const bool with_cancel = static_cast<bool>(cancel_callback);
  const int window_height = with_cancel ? 260 : 220;
  tk::ToplevelOptions to;
  to.title = "Laser Bridge Progress";
  tk::ThemedToplevel window(app, to);
  tk::Toplevel w = window.window();
  w.title("Laser Bridge Progress");
  w.geometry("520x" + std::to_string(window_height));
  w.resizable(false, false);
  w.transient(".");
  tk::Toplevel root = tk::Toplevel::main(app);
  // Centred over the main window; when that is narrower than 520, the left edges line up instead.
  // A main window at x 200 and 1000 wide gives 200 + 240 = 440.
  const int x = root.winfo_x() + std::max(0, (root.winfo_width() - 520) / 2);
  const int y = root.winfo_y() + std::max(0, (root.winfo_height() - window_height) / 2);
  w.geometry("+" + std::to_string(x) + "+" + std::to_string(y));

  // One line of the window, packed in order.
  auto line = [&app, &w](const std::string& text, const tk::Font& font, const std::string& color,
                         const std::string& pady, int wraplength = 0) {
    tk::LabelOptions o;
    o.text = text;
    o.font = font;
    o.text_color = color;
    o.wraplength = wraplength;
    tk::ThemedLabel made(app, w.path(), o);
    made.pack({{"-pady", pady}});
    return made;
  };
  tk::ThemedLabel heading = line(title, tk::Font{"Roboto Medium", 15}, COLOR_ACCENT, "22 10");
  tk::ThemedLabel label = line("Preparing...", tk::Font{"Roboto Medium", 13}, COLOR_STATUS_WAIT, "4 4");
  tk::ThemedLabel detail = line("", tk::Font{"Consolas", 10}, COLOR_TEXT_DIM, "0 10", 470);

  tk::ProgressBarOptions b;
  b.width = 440;
  b.height = 14;
  tk::ProgressBar bar(app, w.path(), b);
  bar.set(0.0);
  bar.pack({{"-pady", "2 8"}});

  tk::ThemedLabel elapsed = line("Elapsed: 00:00", tk::Font{"Consolas", 10}, COLOR_TEXT_DIM, "0");

  tk::RoundedButton cancel;
  if (with_cancel) {
    tk::ButtonOptions c;
    c.text = "CANCEL SERVER JOB";
    c.width = 190;
    c.height = 30;
    c.fg_color = COLOR_CANCEL_JOB;
    c.hover_color = COLOR_CANCEL_JOB_HOVER;
    cancel = tk::RoundedButton(app, w.path(), c);
    cancel.pack({{"-pady", "5 0"}});
    tk::RoundedButton btn = cancel;
    // The flag is shared because the callback object may be copied; every copy then sees that the
    // cancel has already been sent.
    auto fired = std::make_shared<bool>(false);
    cancel.configure("command", tk::Callback([btn, cancel_callback, fired] {
                       if (*fired) return;
                       *fired = true;
                       // The button changes before the callback runs, so the click shows even if
                       // the callback takes a while.
                       btn.configure("text", "CANCELLATION REQUESTED");
                       btn.configure("state", "disabled");
                       cancel_callback();
                     }));
  }
  // A window holding the input (a job's hole review) stays in front of this one, which may map after it.
  w.bind("<Map>", [&app, path = w.path()](const tk::Event& e) {
    // A binding on a toplevel also receives the events of its children, so only the window's own
    // mapping counts.
    if (e.widget == path) keep_grab_in_front(app);
  });
  // The close box only hides the window; the job goes on.
  w.protocol("WM_DELETE_WINDOW", [w] {
    try {
      w.withdraw();
    } catch (...) {}
  });

  // The shared state switches to the new widgets only after all of them have been built, and
  // before the first tick runs.
  st.window = window;
  st.heading = heading;
  st.label = label;
  st.detail = detail;
  st.elapsed = elapsed;
  st.bar = bar;
  st.cancel_button = cancel;
  st.has_cancel = with_cancel;
  st.has_window = true;
  tick_elapsed(app, window, elapsed);
}

void apply_update(const std::string& status, const std::string& detail, double fraction) {
  auto& st = _laser_progress_state;
  // has_window stays true after the window closes, so an update can still arrive then; whatever
  // the widget calls throw is dropped.
  if (!st.has_window) return;
  try {
    st.label.configure("text", status);
    st.detail.configure("text", detail);
    st.bar.set(fraction);
  } catch (...) {}
}

void finish_ui(tk::App& app, bool success, const std::string& message) {
  auto& st = _laser_progress_state;
  if (!st.has_window) return;
  try {
    st.label.configure("text", message);
    st.label.configure("text_color", success ? COLOR_STATUS_DONE : COLOR_STATUS_ERROR);
    // After a failure the bar stays where the job stopped.
    if (success) st.bar.set(1.0);
    if (st.has_cancel) st.cancel_button.configure("state", "disabled");
    if (window_alive(st.window)) {
      tk::Toplevel w = st.window.window();
      // Brings the window back if the user had hidden it with the close box, so the outcome is
      // seen.
      w.deiconify();
      w.lift();
      keep_grab_in_front(app);
      // The timer keeps its own handle: if another job starts before it fires, it still closes
      // this window and not the new one.
      tk::ThemedToplevel target = st.window;
      app.after(success ? LASER_PROGRESS_SUCCESS_CLOSE_MS : LASER_PROGRESS_FAILURE_CLOSE_MS, [target] {
        try {
          if (window_alive(target)) target.destroy();
        } catch (...) {}
      });
    }
  } catch (...) {}
}

}  // namespace

void laser_progress_setup(tk::App& app) {
  g_app.store(&app);
  _laser_progress_state.active.store(false);
  _laser_progress_state.started_at.store(0.0);
}

void laser_progress_start(const std::string& title, std::function<void()> cancel_callback) {
  tk::App* app = g_app.load();
  if (!app) return;
  // Both values are set before the post, so the first tick in create_window already finds an
  // active job and its start time.
  _laser_progress_state.started_at.store(now_seconds());
  _laser_progress_state.active.store(true);
  app->post([app, title, cb = std::move(cancel_callback)]() mutable { create_window(*app, title, std::move(cb)); });
}

void laser_progress_update(double step, double total, const std::string& message, const std::string& detail) {
  tk::App* app = g_app.load();
  const double fraction = progress_step_fraction(step, total);
  const std::string status = progress_step_text(step, total, message);
  if (!app) return;
  // Captured by value, since the caller's strings may be gone when the Tk thread gets to this.
  app->post([status, detail, fraction] { apply_update(status, detail, fraction); });
}

void laser_progress_update_ratio(std::optional<double> ratio, const std::string& message, const std::string& detail) {
  tk::App* app = g_app.load();
  const double fraction = progress_ratio_fraction(ratio);
  const std::string status = progress_ratio_text(fraction, message);
  if (!app) return;
  app->post([status, detail, fraction] { apply_update(status, detail, fraction); });
}

void laser_progress_finish(bool success, const std::string& message) {
  tk::App* app = g_app.load();
  // Cleared on the caller's thread, so ticking stops without waiting for the posted finish_ui.
  _laser_progress_state.active.store(false);
  if (!app) return;
  app->post([app, success, message] { finish_ui(*app, success, message); });
}

void laser_select_file_in_explorer(const std::filesystem::path& file_path) {
  try {
    platform::show_file_selected(file_path.lexically_normal());
  } catch (...) {}
}

LaserProgressSnapshot _laser_progress_snapshot() {
  LaserProgressSnapshot s;
  auto& st = _laser_progress_state;
  if (!st.has_window) return s;
  s.window = st.window.path();
  s.window_exists = window_alive(st.window);
  // After the window has closed, the snapshot still carries its path, but its widgets can no
  // longer be read.
  if (!s.window_exists) return s;
  tk::Toplevel w = st.window.window();
  s.title = w.title();
  s.heading = st.heading.cget("text");
  s.status = st.label.cget("text");
  s.status_color = st.label.cget("text_color");
  s.detail = st.detail.cget("text");
  s.elapsed = st.elapsed.cget("text");
  s.bar = st.bar.get();
  s.has_cancel = st.has_cancel;
  if (st.has_cancel) {
    s.cancel_text = st.cancel_button.cget("text");
    s.cancel_enabled = st.cancel_button.enabled();
  }
  s.wm_state = w.state();
  // Pending layout work has to run before the size and position are read.
  w.update_idletasks();
  s.width = w.winfo_width();
  s.height = w.winfo_height();
  s.x = w.winfo_x();
  s.y = w.winfo_y();
  return s;
}

}  // namespace movra::client
