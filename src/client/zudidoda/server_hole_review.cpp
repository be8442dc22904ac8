#include "client/zudidoda/server_hole_review.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <stdexcept>
#include <utility>

#include "client/window/client_palette.hpp"
#include "common/json_coerce.hpp"
#include "common/numtext.hpp"

namespace movra::client {

namespace {

using ordered_json = nlohmann::ordered_json;

const ordered_json& member(const ordered_json& o, const char* key) { return common::json_member(o, key); }

// A list field: missing or empty is the empty list; anything else must be a list.
const ordered_json& list_or_empty(const ordered_json& v, const char* what) {
  static const ordered_json empty_list = ordered_json::array();
  if (!common::json_truthy(v)) return empty_list;
  if (!v.is_array()) throw std::runtime_error(std::string("The hole review's ") + what + " is not a list.");
  return v;
}

// A whole number: missing or empty is 0.
long long whole_or_zero(const ordered_json& v, const char* what) {
  if (!common::json_truthy(v)) return 0;
  std::optional<long long> n = common::json_whole_number(v);
  if (!n) throw std::runtime_error(std::string("The hole review's ") + what + " is not a whole number.");
  return *n;
}

// A number: missing or empty is 0.
double number_or_zero(const ordered_json& v, const char* what) {
  if (!common::json_truthy(v)) return 0.0;
  std::optional<double> n = common::json_real(v);
  if (!n) throw std::runtime_error(std::string("The hole review's ") + what + " is not a number.");
  return *n;
}

std::string key_text(const ordered_json& v) { return common::json_truthy(v) ? common::json_text(v) : std::string(); }

std::string two_decimals(double v) { return common::format_fixed(v, 2); }

// The input grab needs a viewable window: taken at once when it can be, else as soon as the window shows.
void take_grab(tk::App& app, const std::string& path, int tries_left = 100) {
  tk::Toplevel win(app, path);
  if (!win.exists()) return;
  try {
    win.grab_set();
    // Shown now: in front of the main window's other windows (the job's progress window opens with it).
    app.call({"raise", path});
    return;
  } catch (const tk::TkError&) {}
  if (tries_left > 0) app.after(20, [&app, path, tries_left] { take_grab(app, path, tries_left - 1); });
}

tk::ButtonOptions styled(const std::string& text, const ButtonStyle& st, int width) {
  tk::ButtonOptions b;
  b.text = text;
  b.width = width;
  b.fg_color = st.fill;
  b.hover_color = st.hover;
  return b;
}

tk::LabelOptions label(const std::string& text, const tk::Font& font, const std::string& color) {
  tk::LabelOptions o;
  o.text = text;
  o.font = font;
  o.text_color = color;
  return o;
}

std::vector<std::string> pad(int a, int b) { return {std::to_string(a), std::to_string(b)}; }

// The open windows, kept until they close; their callbacks hold them only weakly. Tk thread.
std::map<std::string, std::shared_ptr<ServerHoleReviewWindow>>& open_reviews() {
  static auto* m = new std::map<std::string, std::shared_ptr<ServerHoleReviewWindow>>;
  return *m;
}

// Dropped at the next idle moment, so a window never goes while one of its own callbacks runs.
void forget_review(tk::App& app, const std::string& path) {
  app.after_idle([path] { open_reviews().erase(path); });
}

ServerHoleReviewEnv make_default_env() {
  ServerHoleReviewEnv e;
  e.ask_yes_no = [](tk::App& app, const std::string& parent, const std::string& title, const std::string& message) {
    tk::MessageBoxOptions o;
    o.title = title;
    o.message = message;
    o.icon = "question";
    o.type = "yesno";
    o.parent = parent;
    return tk::message_box(app, o) == "yes";
  };
  return e;
}

}  // namespace

ServerHoleReviewEnv& server_hole_review_env() {
  static ServerHoleReviewEnv* env = new ServerHoleReviewEnv(make_default_env());
  return *env;
}

void HoleReviewHandover::set(std::optional<ordered_json> v, std::optional<std::string> e) {
  {
    std::lock_guard<std::mutex> lock(m);
    if (done) return;
    value = std::move(v);
    error = std::move(e);
    done = true;
  }
  cv.notify_all();
}

std::vector<HoleReviewPoint> _hole_review_points(const ordered_json& points) {
  std::vector<HoleReviewPoint> out;
  for (const ordered_json& p : list_or_empty(points, "point list")) {
    if (!p.is_object()) continue;
    const ordered_json& x = member(p, "x");
    const ordered_json& y = member(p, "y");
    std::optional<double> px = x.is_null() ? std::nullopt : common::json_real(x);
    std::optional<double> py = y.is_null() ? std::nullopt : common::json_real(y);
    // Coordinates that are not finite cannot be placed on the canvas either.
    if (!px || !py || !std::isfinite(*px) || !std::isfinite(*py)) continue;
    out.emplace_back(*px, *py);
  }
  return out;
}

std::vector<double> _hole_review_canvas_coords(const std::vector<HoleReviewPoint>& clean,
                                               const std::vector<HoleReviewPoint>& fitting) {
  if (clean.size() < 2 || fitting.empty()) return {};
  double min_x = fitting[0].first, max_x = min_x, min_y = fitting[0].second, max_y = min_y;
  for (const auto& [x, y] : fitting) {
    min_x = std::min(min_x, x);
    max_x = std::max(max_x, x);
    min_y = std::min(min_y, y);
    max_y = std::max(max_y, y);
  }
  const double span_x = std::max(max_x - min_x, 1e-09);
  const double span_y = std::max(max_y - min_y, 1e-09);
  const double scale = std::min(280.0 / span_x, 380.0 / span_y);
  std::vector<double> coords;
  coords.reserve(clean.size() * 2 + 2);
  for (const auto& [x, y] : clean) {
    coords.push_back(15.0 + (x - min_x) * scale);
    coords.push_back(395.0 - (y - min_y) * scale);
  }
  coords.push_back(coords[0]);
  coords.push_back(coords[1]);
  return coords;
}

void ServerHoleReviewWindow::draw_polygon(const ordered_json& points, const std::string& outline, int width) {
  const std::vector<double> coords = _hole_review_canvas_coords(_hole_review_points(points), all_points);
  if (coords.empty()) return;
  canvas.create_item_list("line", coords, {{"-fill", outline}, {"-width", width}, {"-smooth", 0}});
}

void ServerHoleReviewWindow::draw_rows(bool force) {
  if (!rows.valid() || !rows.exists()) return;
  const double top = rows.canvasy(0);
  const double height = static_cast<double>(app->call_int({"winfo", "height", rows.path()}));
  const std::size_t n = candidates.size();
  const auto row_of = [&](double y) {
    return std::min(n, static_cast<std::size_t>(std::max(0.0, std::floor(y / kRowPitch))));
  };
  const std::pair<std::size_t, std::size_t> range{row_of(top), std::min(n, row_of(top + height) + 1)};
  if (!force && range == drawn) return;
  rows.delete_items("row");
  drawn = range;
  for (std::size_t i = range.first; i < range.second; ++i) draw_row(i);
}

void ServerHoleReviewWindow::draw_row(std::size_t i) {
  const std::string n = std::to_string(i);
  rows.delete_items("row:" + n);
  const double width = static_cast<double>(app->call_int({"winfo", "width", rows.path()}));
  const double top = static_cast<double>(i) * kRowPitch + 4.0, mid = top + kRowHeight / 2;
  const std::string row_tags = "row row:" + n;
  rows.create_item("rectangle", {2, top, std::max(width - 2, 3.0), top + kRowHeight},
                   {{"-fill", HOLE_REVIEW_ROW}, {"-outline", ""}, {"-tags", row_tags}});
  const std::string tick_tags = row_tags + " tick:" + n;
  rows.create_item("rectangle", {14, mid - 8, 30, mid + 8},
                   {{"-fill", ticked[i] ? COLOR_NESTING_SAVE : HOLE_REVIEW_PANEL},
                    {"-outline", ticked[i] ? COLOR_NESTING_TEXT : COLOR_TEXT_DIM},
                    {"-tags", tick_tags}});
  if (ticked[i])
    rows.create_item("line", {17, mid, 21, mid + 4, 27, mid - 4},
                     {{"-fill", COLOR_TEXT_MAIN}, {"-width", 2}, {"-tags", tick_tags}});
  rows.create_text(
      40, mid, row_texts[i],
      {{"-anchor", "w"}, {"-fill", COLOR_TEXT_MAIN}, {"-font", "Roboto 11"}, {"-tags", row_tags + " label:" + n}});
  const double right = width - 10, left = right - kPreviewWidth;
  const std::string preview_tags = row_tags + " preview:" + n;
  rows.create_item("rectangle", {left, mid - kPreviewHeight / 2, right, mid + kPreviewHeight / 2},
                   {{"-fill", STYLE_HOLE_REVIEW_NEUTRAL.fill}, {"-outline", ""}, {"-tags", preview_tags}});
  rows.create_text((left + right) / 2, mid, "PREVIEW",
                   {{"-fill", COLOR_TEXT_MAIN}, {"-font", "Roboto 10"}, {"-tags", preview_tags}});
}

std::optional<std::pair<std::size_t, bool>> ServerHoleReviewWindow::row_at(int x, int y) const {
  const double cy = rows.canvasy(y) - 4.0;  // the rows start 4 px down
  if (cy < 0) return std::nullopt;
  const auto i = static_cast<std::size_t>(std::floor(cy / kRowPitch));
  const double within = cy - static_cast<double>(i) * kRowPitch;
  if (i >= candidates.size() || within > kRowHeight) return std::nullopt;
  const double right = static_cast<double>(app->call_int({"winfo", "width", rows.path()})) - 10;
  const bool on_preview =
      x >= right - kPreviewWidth && x <= right && std::abs(within - kRowHeight / 2) <= kPreviewHeight / 2;
  return std::make_pair(i, on_preview);
}

void ServerHoleReviewWindow::toggle(std::size_t row) {
  ticked[row] = !ticked[row];
  if (row >= drawn.first && row < drawn.second) draw_row(row);
}

void ServerHoleReviewWindow::preview(const ordered_json& item) {
  canvas.delete_items("all");
  const std::string key = key_text(member(item, "key"));
  const Outline* data = nullptr;
  for (const auto& [k, o] : geometry_by_key)
    if (k == key) data = &o;
  static const ordered_json empty_list = ordered_json::array();
  const ordered_json& outer = data && common::json_truthy(data->outer) ? data->outer : empty_list;
  const ordered_json& contour = data && common::json_truthy(data->contour) ? data->contour : empty_list;
  all_points = _hole_review_points(outer);
  for (const HoleReviewPoint& p : _hole_review_points(contour)) all_points.push_back(p);
  if (all_points.empty()) all_points = {{0.0, 0.0}, {1.0, 1.0}};
  draw_polygon(outer, HOLE_REVIEW_OUTER, 2);
  draw_polygon(contour, HOLE_REVIEW_CANDIDATE, 3);
  const ordered_json& reason = member(item, "role_reason");
  preview_text.configure(
      "text", "Key: " + key + "\nVisible size: " + two_decimals(number_or_zero(member(item, "width_mm"), "width")) +
                  " \u00d7 " + two_decimals(number_or_zero(member(item, "height_mm"), "height")) + " mm\nReason: " +
                  (common::json_truthy(reason) ? common::json_text(reason) : std::string("Requires confirmation")));
}

void ServerHoleReviewWindow::finish(std::optional<ordered_json> value) {
  handover->set(std::move(value));
  close();
}

void ServerHoleReviewWindow::fail(const std::string& message) {
  handover->set(std::nullopt, message);
  close();
}

void ServerHoleReviewWindow::close() {
  if (popup.valid()) forget_review(*app, popup.path());
  try {
    if (popup.valid() && popup.exists()) {
      tk::Toplevel win = popup.window();
      win.grab_release();
      win.destroy();
    }
  } catch (const tk::TkError&) {}  // the answer is already with the worker
}

void ServerHoleReviewWindow::submit() {
  ordered_json selected = ordered_json::array();
  for (const auto& [key, row] : deciding_rows)
    if (ticked[row]) selected.push_back(key);
  bool confirm_all_ignored = false;
  if (selected.empty()) {
    confirm_all_ignored = server_hole_review_env().ask_yes_no(
        *app, popup.path(), "Ignore All Candidates?",
        "No candidate was selected. Confirm that every candidate contour is engraving/internal detail and not a "
        "usable hole.");
    if (!confirm_all_ignored) return;
  }
  ordered_json decision;
  decision["request_revision"] = whole_or_zero(member(review, "request_revision"), "request revision");
  decision["selected_usable_keys"] = std::move(selected);
  decision["confirm_all_ignored"] = confirm_all_ignored;
  finish(std::move(decision));
}

void ServerHoleReviewWindow::review_later() { finish(std::nullopt); }

std::shared_ptr<ServerHoleReviewWindow> show_dialog(tk::App& app, const ordered_json& review,
                                                    const ordered_json& geometry,
                                                    std::shared_ptr<HoleReviewHandover> handover) {
  auto w = std::make_shared<ServerHoleReviewWindow>();
  w->app = &app;
  w->review = review;
  w->geometry = geometry;
  w->handover = handover;
  try {
    for (const ordered_json& item : list_or_empty(member(review, "items"), "item list"))
      if (item.is_object() && member(item, "role") == "candidate_hole") w->candidates.push_back(item);
    if (w->candidates.empty()) {
      ordered_json decision;
      decision["request_revision"] = whole_or_zero(member(review, "request_revision"), "request revision");
      decision["selected_usable_keys"] = ordered_json::array();
      decision["confirm_all_ignored"] = true;
      handover->set(std::move(decision));
      return nullptr;
    }
    // Read before anything is built, so a review that cannot be shown leaves nothing behind.
    const ordered_json& counts = member(review, "counts");
    if (common::json_truthy(counts) && !counts.is_object())
      throw std::runtime_error("The hole review's counts are not a mapping.");
    const long long usable = whole_or_zero(member(counts, "usable_count"), "usable count");

    tk::ToplevelOptions to;
    to.master = ".";
    w->popup = tk::ThemedToplevel(app, to);
    tk::Toplevel win = w->popup.window();
    win.title("Server Hole Review");
    win.geometry("930x650");
    win.minsize(850, 580);
    win.transient(".");
    take_grab(app, win.path());

    w->header = tk::ThemedLabel(
        app, w->popup.path(), label("VIZADAZU SERVER HOLE REVIEW", tk::Font{"Roboto Medium", 18}, COLOR_NESTING_TEXT));
    w->header.pack({{"-side", "top"}, {"-pady", pad(16, 2)}});
    w->summary = tk::ThemedLabel(app, w->popup.path(),
                                 label("Candidates: " + std::to_string(w->candidates.size()) +
                                           "   |   Already usable: " + std::to_string(usable) +
                                           "   |   Tick only contours that are genuine cut-through holes.",
                                       tk::Font{"Roboto", 11}, COLOR_TEXT_DIM));
    w->summary.pack({{"-side", "top"}, {"-pady", pad(0, 10)}});
    tk::FrameOptions body_o;
    body_o.fg_color = "transparent";
    tk::RoundedFrame body(app, w->popup.path(), body_o);
    body.pack({{"-side", "top"}, {"-fill", "both"}, {"-expand", 1}, {"-padx", 16}, {"-pady", pad(0, 10)}});
    tk::FrameOptions list_o;
    list_o.width = 520;
    list_o.fg_color = HOLE_REVIEW_PANEL;
    list_o.border_width = 1;
    list_o.border_color = BORDER_COLOR;
    tk::RoundedFrame list(app, body.path(), list_o);
    list.pack({{"-side", "left"}, {"-fill", "both"}, {"-expand", 1}, {"-padx", pad(0, 10)}});
    tk::FrameOptions panel_o;
    panel_o.width = 340;
    panel_o.fg_color = HOLE_REVIEW_PANEL;
    panel_o.border_width = 1;
    panel_o.border_color = BORDER_COLOR;
    tk::RoundedFrame panel(app, body.path(), panel_o);
    panel.pack({{"-side", "right"}, {"-fill", "y"}});
    panel.pack_propagate(false);
    tk::ThemedLabel(app, panel.path(), label("CONTOUR PREVIEW", tk::Font{"Roboto Medium", 12}, HOLE_REVIEW_CAPTION))
        .pack({{"-side", "top"}, {"-pady", pad(12, 6)}});
    w->canvas = tk::Canvas::create(
        app, panel.path(),
        {{"-width", 310}, {"-height", 410}, {"-background", HOLE_REVIEW_CANVAS}, {"-highlightthickness", 0}});
    w->canvas.pack({{"-side", "top"}, {"-padx", 12}, {"-pady", 6}});
    tk::LabelOptions text_o = label("Click PREVIEW beside a contour.", tk::Font{"Consolas", 10}, COLOR_TEXT_DIM);
    text_o.wraplength = 300;
    w->preview_text = tk::ThemedLabel(app, panel.path(), text_o);
    w->preview_text.pack({{"-side", "top"}, {"-padx", 10}, {"-pady", 8}});

    for (const ordered_json& part : list_or_empty(member(geometry, "parts"), "part list")) {
      if (!part.is_object()) continue;
      const ordered_json& outer = member(part, "outer");
      for (const ordered_json& contour : list_or_empty(member(part, "contours"), "contour list")) {
        if (!contour.is_object()) continue;
        const std::string key = key_text(member(contour, "key"));
        if (key.empty()) continue;
        ServerHoleReviewWindow::Outline o{outer, member(contour, "points")};
        auto it = std::find_if(w->geometry_by_key.begin(), w->geometry_by_key.end(),
                               [&](const auto& e) { return e.first == key; });
        if (it != w->geometry_by_key.end())
          it->second = std::move(o);
        else
          w->geometry_by_key.emplace_back(key, std::move(o));
      }
    }
    w->all_points.clear();

    for (std::size_t i = 0; i < w->candidates.size(); ++i) {
      const ordered_json& item = w->candidates[i];
      const std::string key = key_text(member(item, "key"));
      auto it =
          std::find_if(w->deciding_rows.begin(), w->deciding_rows.end(), [&](const auto& e) { return e.first == key; });
      if (it != w->deciding_rows.end())
        it->second = i;
      else
        w->deciding_rows.emplace_back(key, i);
      w->row_texts.push_back(two_decimals(number_or_zero(member(item, "width_mm"), "width")) + " \u00d7 " +
                             two_decimals(number_or_zero(member(item, "height_mm"), "height")) + " mm   [" + key + "]");
    }
    w->ticked.assign(w->candidates.size(), 0);
    w->preview(w->candidates[0]);

    std::weak_ptr<ServerHoleReviewWindow> weak = w;
    w->rows_scrollbar = app.child_path(list.path());
    app.call({"ttk::scrollbar", w->rows_scrollbar, "-orient", "vertical"});
    w->rows = tk::Canvas::create(app, list.path(),
                                 {{"-highlightthickness", 0},
                                  {"-borderwidth", 0},
                                  {"-background", HOLE_REVIEW_PANEL},
                                  {"-yscrollincrement", ServerHoleReviewWindow::kRowPitch},
                                  {"-confine", 1}});
    app.call({w->rows_scrollbar, "configure", "-command", w->rows.path() + " yview"});
    // Every change of the view (scrolling, a new height) reaches the scrollbar and draws the rows now in view.
    const std::string on_view = app.create_command(
        [weak](const std::vector<std::string>& args) {
          auto self = weak.lock();
          if (!self || args.size() < 2) return std::string();
          self->app->call({self->rows_scrollbar, "set", args[0], args[1]});
          self->draw_rows();
          return std::string();
        },
        w->rows.path());
    w->rows.configure("-yscrollcommand", on_view);
    app.call({"pack", w->rows_scrollbar, "-side", "right", "-fill", "y", "-padx", pad(0, 4), "-pady", 6});
    app.call({"pack", w->rows.path(), "-side", "left", "-fill", "both", "-expand", 1, "-padx", pad(4, 0), "-pady", 6});
    app.bind(w->rows.path(), "<Configure>", [weak](const tk::Event& e) {
      auto self = weak.lock();
      if (!self) return;
      const double height = static_cast<double>(self->candidates.size()) * ServerHoleReviewWindow::kRowPitch + 4.0;
      self->rows.configure("-scrollregion", std::vector<std::string>{"0", "0", std::to_string(std::max(e.width, 1)),
                                                                     common::format_fixed(height, 0)});
      self->draw_rows(true);
    });
    app.bind(w->rows.path(), "<ButtonPress-1>", [weak](const tk::Event& e) {
      if (auto self = weak.lock()) self->pressed = self->row_at(e.x, e.y);
    });
    app.bind(w->rows.path(), "<ButtonRelease-1>", [weak](const tk::Event& e) {
      auto self = weak.lock();
      if (!self) return;
      const auto pressed = std::exchange(self->pressed, std::nullopt);
      const auto released = self->row_at(e.x, e.y);
      if (!pressed || pressed != released) return;  // a press that left its row or part does nothing
      try {
        if (released->second)
          self->preview(self->candidates[released->first]);
        else
          self->toggle(released->first);
      } catch (const std::exception& ex) {
        self->fail(ex.what());
      }
    });
    for (const char* wheel : {"<Button-4>", "<Button-5>", "<MouseWheel>"})
      app.bind(w->rows.path(), wheel, [weak](const tk::Event& e) {
        auto self = weak.lock();
        if (!self) return tk::Flow::Break;
        const int units = e.button == 4 ? -2 : e.button == 5 ? 2 : e.delta > 0 ? -2 : e.delta < 0 ? 2 : 0;
        if (units != 0) self->rows.call({"yview", "scroll", units, "units"});
        return tk::Flow::Break;  // the list scrolls, nothing behind it
      });

    tk::RoundedFrame bar(app, w->popup.path(), body_o);
    bar.pack({{"-side", "top"}, {"-fill", "x"}, {"-padx", 16}, {"-pady", pad(0, 16)}});
    tk::ButtonOptions cancel = styled("CANCEL JOB", STYLE_HOLE_REVIEW_CANCEL, 120);
    cancel.command = [weak] {
      if (auto self = weak.lock()) self->finish(ordered_json{{"cancel_job", true}});
    };
    w->cancel_button = tk::RoundedButton(app, bar.path(), cancel);
    w->cancel_button.pack({{"-side", "left"}});
    tk::ButtonOptions later = styled("REVIEW LATER", STYLE_HOLE_REVIEW_NEUTRAL, 140);
    later.command = [weak] {
      if (auto self = weak.lock()) self->review_later();
    };
    w->later_button = tk::RoundedButton(app, bar.path(), later);
    w->later_button.pack({{"-side", "left"}, {"-padx", pad(8, 0)}});
    tk::ButtonOptions save = styled("SAVE HOLE DECISIONS & RESUME", STYLE_NESTING_SAVE, 260);
    save.command = [weak] {
      auto self = weak.lock();
      if (!self) return;
      try {
        self->submit();
      } catch (const std::exception& e) {
        self->fail(e.what());
      }
    };
    w->save_button = tk::RoundedButton(app, bar.path(), save);
    w->save_button.pack({{"-side", "right"}});
    win.protocol("WM_DELETE_WINDOW", [weak] {
      if (auto self = weak.lock()) self->review_later();
    });
    open_reviews()[w->popup.path()] = w;
    std::lock_guard<std::mutex> lock(handover->m);
    handover->window = w->popup.path();
  } catch (const std::exception& e) {
    w->fail(e.what());
    return nullptr;
  }
  return w;
}

std::optional<ordered_json> _show_server_hole_review_and_wait(tk::App& app, const ordered_json& review,
                                                              const ordered_json& geometry) {
  if (app.on_tk_thread()) throw std::runtime_error("The hole review cannot wait on the window thread.");
  auto handover = std::make_shared<HoleReviewHandover>();
  if (!app.post([&app, review, geometry, handover] { show_dialog(app, review, geometry, handover); }))
    throw std::runtime_error("The main window is closed; the hole review cannot be shown.");
  // No time limit: the user decides when. Only a main window that went away ends the wait otherwise.
  while (true) {
    {
      std::unique_lock<std::mutex> lock(handover->m);
      if (handover->cv.wait_for(lock, std::chrono::milliseconds(250), [&] { return handover->done; })) break;
    }
    if (!app.alive()) throw std::runtime_error("The main window closed before the hole review was answered.");
    // A window that went without an answer (destroyed from outside) must not leave this wait open. Posted
    // without holding the hand-over's lock, which the posted step takes.
    app.post([&app, handover] {
      std::string window;
      {
        std::lock_guard<std::mutex> l(handover->m);
        window = handover->window;
      }
      if (!window.empty() && !tk::winfo_exists(app, window)) {
        handover->set(std::nullopt, "The hole review window was closed.");
        forget_review(app, window);
      }
    });
  }
  std::lock_guard<std::mutex> lock(handover->m);
  if (handover->error) throw std::runtime_error("The hole review could not be shown: " + *handover->error);
  return handover->value;
}

JobMonitorHooks with_hole_review_window(tk::App& app, JobMonitorHooks hooks) {
  if (!hooks.show_hole_review)
    hooks.show_hole_review = [&app](const ordered_json& review, const ordered_json& geometry) {
      return _show_server_hole_review_and_wait(app, review, geometry);
    };
  return hooks;
}

}  // namespace movra::client
