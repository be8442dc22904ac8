#pragma once
// Drives the main client's Server Hole Review window through Tk as a user would: its rounded buttons, the rows
// of its candidate list (a canvas that draws the rows in view), the labels; and builds reviews to show.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/x_server_resources.hpp"
#include "tk/app.hpp"

namespace movra_test::hole_review {

using ordered_json = nlohmann::ordered_json;

// The app whose windows are driven; the test program sets it once its main window is open.
inline movra::tk::App*& driven_app() {
  static movra::tk::App* app = nullptr;
  return app;
}

inline std::string call(const movra::tk::Args& a) { return driven_app()->call(a); }
inline std::vector<std::string> list(const movra::tk::Args& a) { return driven_app()->call_list(a); }

inline std::vector<std::string> toplevels() {
  std::vector<std::string> out;
  for (const auto& c : list({"winfo", "children", "."}))
    if (call({"winfo", "class", c}) == "Toplevel") out.push_back(c);
  return out;
}

// Widgets below `root` in creation order, with their class.
inline void walk(const std::string& root, std::vector<std::pair<std::string, std::string>>& out) {
  for (const auto& c : list({"winfo", "children", root})) {
    out.emplace_back(c, call({"winfo", "class", c}));
    walk(c, out);
  }
}

// Canvases of rounded buttons that show `text`, in widget order.
inline std::vector<std::string> buttons(const std::string& root, const std::string& text) {
  std::vector<std::pair<std::string, std::string>> all;
  walk(root, all);
  std::vector<std::string> out;
  for (auto& [p, cls] : all)
    if (cls == "Canvas")
      for (const auto& id : list({p, "find", "all"}))
        if (call({p, "type", id}) == "text" && call({p, "itemcget", id, "-text"}) == text) out.push_back(p);
  return out;
}
inline void click(const std::string& button_canvas) {
  call({"event", "generate", button_canvas, "<ButtonRelease-1>", "-x", "3", "-y", "3"});
  driven_app()->update();
}
// The candidate list: the canvas whose items carry the "row" tag.
inline std::string list_canvas(const std::string& root) {
  std::vector<std::pair<std::string, std::string>> all;
  walk(root, all);
  for (auto& [p, cls] : all)
    if (cls == "Canvas" && !list({p, "find", "withtag", "row"}).empty()) return p;
  return "";
}
// Scrolls the list so that row `i` is in view, and gives its items of `part` ("tick", "label", "preview").
inline std::vector<std::string> row_items(const std::string& canvas, std::size_t i, const std::string& part) {
  const std::string tag = part + ":" + std::to_string(i);
  if (list({canvas, "find", "withtag", tag}).empty()) {
    const auto region = list({canvas, "cget", "-scrollregion"});
    const double height = region.size() == 4 ? std::stod(region[3]) : 1.0;
    call({canvas, "yview", "moveto", std::to_string(static_cast<double>(i) * 44.0 / height)});
    driven_app()->update();
  }
  return list({canvas, "find", "withtag", tag});
}
inline std::string row_text(const std::string& canvas, std::size_t i) {
  const auto items = row_items(canvas, i, "label");
  return items.empty() ? "" : call({canvas, "itemcget", items[0], "-text"});
}
// A ticked box carries its check mark: two items.
inline bool row_ticked(const std::string& canvas, std::size_t i) { return row_items(canvas, i, "tick").size() == 2; }
// A press and release of the first button in the middle of a row's part, as a user's click.
inline void click_row(const std::string& canvas, std::size_t i, const std::string& part) {
  const auto items = row_items(canvas, i, part);
  ASSERT_FALSE(items.empty()) << part << " of row " << i;
  const auto box = list({canvas, "bbox", items[0]});
  ASSERT_EQ(box.size(), 4u);
  const double cx = (std::stod(box[0]) + std::stod(box[2])) / 2, cy = (std::stod(box[1]) + std::stod(box[3])) / 2;
  const int x = static_cast<int>(cx - std::stod(call({canvas, "canvasx", "0"})));
  const int y = static_cast<int>(cy - std::stod(call({canvas, "canvasy", "0"})));
  call({"event", "generate", canvas, "<ButtonPress-1>", "-x", std::to_string(x), "-y", std::to_string(y)});
  // The release carries the pressed button in its state, as the server's does: so Tk ends the press's grab.
  call({"event", "generate", canvas, "<ButtonRelease-1>", "-x", std::to_string(x), "-y", std::to_string(y), "-state",
        "256"});
  driven_app()->update();
}
inline std::vector<std::string> label_texts(const std::string& root) {
  std::vector<std::pair<std::string, std::string>> all;
  walk(root, all);
  std::vector<std::string> out;
  for (auto& [p, cls] : all)
    if (cls == "TLabel" || cls == "Label") out.push_back(call({p, "cget", "-text"}));
  return out;
}
// The 310 x 410 preview canvas.
inline std::string preview_canvas(const std::string& root) {
  std::vector<std::pair<std::string, std::string>> all;
  walk(root, all);
  for (auto& [p, cls] : all)
    if (cls == "Canvas" && call({p, "cget", "-width"}) == "310") return p;
  return "";
}

inline ordered_json candidate(const std::string& key, double w = 10, double h = 5) {
  return {{"key", key}, {"role", "candidate_hole"}, {"width_mm", w}, {"height_mm", h}, {"role_reason", "small"}};
}
inline ordered_json square(double x0, double y0, double x1, double y1) {
  return ordered_json::array(
      {{{"x", x0}, {"y", y0}}, {{"x", x1}, {"y", y0}}, {{"x", x1}, {"y", y1}}, {{"x", x0}, {"y", y1}}});
}

// A review of `designs` plates with `holes` round candidates each, keys "d<design>h<hole>".
inline std::pair<ordered_json, ordered_json> large_review(int designs, int holes) {
  ordered_json items = ordered_json::array(), parts = ordered_json::array();
  auto ring = [](double cx, double cy, double r) {
    ordered_json pts = ordered_json::array();
    for (int i = 0; i < 24; ++i)
      pts.push_back({{"x", cx + r * std::cos(i * M_PI / 12)}, {"y", cy + r * std::sin(i * M_PI / 12)}});
    return pts;
  };
  for (int d = 0; d < designs; ++d) {
    ordered_json contours = ordered_json::array();
    for (int h = 0; h < holes; ++h) {
      const std::string key = "d" + std::to_string(d) + "h" + std::to_string(h);
      items.push_back(candidate(key, 4 + h % 7, 4 + h % 5));
      contours.push_back({{"key", key}, {"points", ring(10 + (h % 10) * 10, 10 + (h / 10) * 10, 3)}});
    }
    parts.push_back({{"outer", square(0, 0, 110, 10 + (holes / 10 + 1) * 10)}, {"contours", contours}});
  }
  return {{{"request_revision", 5}, {"items", items}}, {{"parts", parts}}};
}

// The X server's count for this client while a review is open.
inline movra::test::XServerResources server_resources(const std::string& window) {
  const auto r = movra::test::x_server_resources_of(std::stoul(call({"winfo", "id", window}), nullptr, 0));
  EXPECT_TRUE(r) << "no X-Resource extension";
  return r.value_or(movra::test::XServerResources{});
}

}  // namespace movra_test::hole_review
