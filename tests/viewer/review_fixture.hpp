// One small classified design for the hole review tests, and helpers to drive the dialog under Xvfb.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "geometry/hole_classifier.hpp"
#include "support/temp_dir.hpp"
#include "geometry/svg_reader.hpp"
#include "tk/app.hpp"
#include "tk/theme.hpp"
#include "tk/widget.hpp"
#include "viewer/hole_review_dialog.hpp"

namespace movra::viewer::testing {

inline tk::App& app() {
  static tk::App* a = [] {
    auto* made = new tk::App();
    made->call({"wm", "geometry", ".", "600x400+0+0"});
    tk::apply_dark_theme(*made);
    made->update();
    return made;
  }();
  return *a;
}

using movra::test::TempDir;

// Part 0: a plate whose own path holds a usable hole (source 1), a candidate (2), engraving (3), a pocket (4,
// candidate) around an island (5, even depth) around a small hole (6, candidate). Part 1: a plain outline (7).
// The shapes alone, for a job that adds a sheet around them.
inline const std::string kDesignShapes =
    "<path id='plate' d='M 0 0 H 100 V 60 H 0 Z M 5 5 H 25 V 25 H 5 Z'/>"
    "<rect id='window' x='30' y='5' width='10' height='10'/>"
    "<rect id='engrave-1' x='45' y='5' width='30' height='8'/>"
    "<rect id='pocket' x='5' y='30' width='40' height='25'/>"
    "<rect id='island' x='10' y='35' width='30' height='15'/>"
    "<rect id='inner' x='15' y='38' width='10' height='8'/>"
    "<rect id='other' x='120' y='0' width='40' height='40'/>";
inline const std::string kDesign =
    "<svg xmlns='http://www.w3.org/2000/svg' width='200mm' height='100mm' viewBox='0 0 200 100'>" + kDesignShapes +
    "</svg>";

// A classified design held the way the nesting window holds it.
struct Design {
  std::filesystem::path svg;
  std::vector<geometry::Shape> shapes;
  std::vector<geometry::HoleClassificationReport> reports;
};

inline Design classified_design(const std::filesystem::path& folder) {
  Design d;
  d.svg = folder / "design.svg";
  std::ofstream(d.svg, std::ios::binary) << kDesign;
  d.shapes = geometry::shapes_from_svg_bytes(kDesign);
  d.reports = geometry::classify_all_shapes(d.shapes);
  // A report for a part the design does not have: ignored by the review.
  geometry::HoleClassificationReport stray;
  stray.shape_id = 99;
  stray.candidate_holes.push_back(d.shapes[0].contour_by_source(2));
  d.reports.push_back(stray);
  return d;
}

inline HoleReviewOptions options_for(const Design& d, DecisionSink sink = {}) {
  HoleReviewOptions o;
  o.svg_file = d.svg;
  o.parts = parts_of(d.shapes);
  o.reports = d.reports;
  o.decision_sink = std::move(sink);
  return o;
}

// Keeps the test's Tk events flowing for a moment (queued virtual events, redraws).
inline void settle(tk::App& a) {
  a.update();
  a.update();
}

// What a message box showed, answered by polling timers while the box's own wait runs.
struct BoxSeen {
  bool shown = false;
  std::string title, message, icon;
};
inline std::shared_ptr<BoxSeen> answer_box(tk::App& a, const std::string& box, const std::string& button) {
  auto seen = std::make_shared<BoxSeen>();
  auto tries = std::make_shared<int>(0);
  auto poll = std::make_shared<std::function<void()>>();
  *poll = [&a, seen, tries, poll, box, button] {
    if (tk::winfo_exists(a, box)) {
      seen->shown = true;
      seen->title = a.call({"wm", "title", box});
      seen->message = a.call({box + ".msg", "cget", "-text"});
      if (tk::winfo_exists(a, box + ".bitmap")) seen->icon = a.call({box + ".bitmap", "cget", "-image"});
      a.call({box + "." + button, "invoke"});
      *poll = nullptr;  // break the self-reference
      return;
    }
    if (++*tries < 250)
      a.after(20, [poll] {
        if (*poll) (*poll)();
      });
  };
  a.after(20, [poll] {
    if (*poll) (*poll)();
  });
  return seen;
}

// The path of the first button below root with this caption, "" when there is none.
inline std::string find_button(tk::App& a, const std::string& root, const std::string& text) {
  for (const std::string& child : a.call_list({"winfo", "children", root})) {
    if (a.call({"winfo", "class", child}) == "Button" && a.call({child, "cget", "-text"}) == text) return child;
    const std::string below = find_button(a, child, text);
    if (!below.empty()) return below;
  }
  return "";
}

inline std::vector<std::string> row_values(const tk::Treeview& tree, const std::string& id) {
  return tree.app().call_list({tree.path(), "item", id, "-values"});
}

}  // namespace movra::viewer::testing
