#pragma once
// The main client's own Server Hole Review window: while the in-client monitor follows a job that the service
// halted for a hole review, the worker posts the window to the Tk thread and waits for the user's answer: a
// hole decision, a request to cancel the job, or none (review later).
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/zudidoda/job_monitor.hpp"
#include "tk/themed.hpp"
#include "tk/widget.hpp"

namespace movra::client {

// Worker thread only (it refuses on the Tk thread, which it would block): shows the review and returns the
// user's answer, however long that takes. A review that cannot be shown, or a main window that went away,
// ends the wait with a std::runtime_error.
std::optional<nlohmann::ordered_json> _show_server_hole_review_and_wait(tk::App& app,
                                                                        const nlohmann::ordered_json& review,
                                                                        const nlohmann::ordered_json& geometry);

// The monitor's hooks with this window as their hole review when they name none.
JobMonitorHooks with_hole_review_window(tk::App& app, JobMonitorHooks hooks);

// What the window asks through Tk's boxes; tests replace it.
struct ServerHoleReviewEnv {
  // Tk's yes/no question over `parent`; Tk thread, waits.
  std::function<bool(tk::App& app, const std::string& parent, const std::string& title, const std::string& message)>
      ask_yes_no;
};
ServerHoleReviewEnv& server_hole_review_env();

// ---- internal steps: only this module and its tests call these ----

// The one-shot hand-over between the window and the waiting worker.
struct HoleReviewHandover {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::optional<nlohmann::ordered_json> value;
  std::optional<std::string> error;  // the window could not be built or drawn
  std::string window;                // the open window's path, once built
  // The first call wins; later ones change nothing.
  void set(std::optional<nlohmann::ordered_json> v, std::optional<std::string> e = std::nullopt);
};

using HoleReviewPoint = std::pair<double, double>;

// The usable points of a point list (a point needs x and y that read as finite numbers). A value that is not
// a list, where one is needed, throws std::runtime_error.
std::vector<HoleReviewPoint> _hole_review_points(const nlohmann::ordered_json& points);
// Canvas coordinates (x0, y0, x1, y1, ...) of `clean` fitted by `fitting` into 280 x 380 from (15, 395), y up,
// the first point repeated at the end; empty for fewer than two points.
std::vector<double> _hole_review_canvas_coords(const std::vector<HoleReviewPoint>& clean,
                                               const std::vector<HoleReviewPoint>& fitting);

// The open window and the state its operations share. Tk thread.
struct ServerHoleReviewWindow {
  tk::App* app = nullptr;
  nlohmann::ordered_json review, geometry;
  std::shared_ptr<HoleReviewHandover> handover;
  std::vector<nlohmann::ordered_json> candidates;
  struct Outline {
    nlohmann::ordered_json outer, contour;
  };
  std::vector<std::pair<std::string, Outline>> geometry_by_key;  // a later key replaces the earlier value
  // Each key in the order first seen, with the last row of that key, whose tick decides it.
  std::vector<std::pair<std::string, std::size_t>> deciding_rows;
  std::vector<HoleReviewPoint> all_points;  // the fitting set of draw_polygon

  // The candidate rows share one canvas, and only the rows in view are drawn on it: a review of any length
  // holds the same few windows and pixmaps in the X server.
  static constexpr double kRowPitch = 44.0;   // canvas pixels from one row's top to the next
  static constexpr double kRowHeight = 36.0;  // the row's own band; the rest is the gap below it
  static constexpr double kPreviewWidth = 78.0, kPreviewHeight = 27.0;
  std::vector<std::string> row_texts;                   // by row: "W x H mm   [key]"
  std::vector<char> ticked;                             // by row
  std::pair<std::size_t, std::size_t> drawn{0, 0};      // the rows [first, last) now on the canvas
  std::optional<std::pair<std::size_t, bool>> pressed;  // the row and part (preview or tick) a press went down on

  tk::ThemedToplevel popup;
  tk::ThemedLabel header, summary, preview_text;
  tk::Canvas canvas;  // the contour preview
  tk::Canvas rows;    // the candidate list
  std::string rows_scrollbar;
  tk::RoundedButton cancel_button, later_button, save_button;

  // The rows in view, drawn again when the view moved (or always with `force`). Each row's items carry the tags
  // "row", "row:<i>", and "tick:<i>", "label:<i>" or "preview:<i>" for its parts.
  void draw_rows(bool force = false);
  void draw_row(std::size_t row);
  void toggle(std::size_t row);
  // The row and part (true: its PREVIEW button) under a point of the list canvas's window, if any.
  std::optional<std::pair<std::size_t, bool>> row_at(int x, int y) const;
  void preview(const nlohmann::ordered_json& item);
  void draw_polygon(const nlohmann::ordered_json& points, const std::string& outline, int width);
  void finish(std::optional<nlohmann::ordered_json> value);
  void submit();
  void review_later();
  // A failure after the window exists: the window goes, its grab is released, the worker gets the error.
  void fail(const std::string& message);
  // Releases the grab and destroys the window and its tick variables.
  void close();
};

// Tk thread. Answers at once without a window when the review lists no candidate (null result); otherwise
// builds the window and returns it open. A failure while building reaches `handover` as its error.
std::shared_ptr<ServerHoleReviewWindow> show_dialog(tk::App& app, const nlohmann::ordered_json& review,
                                                    const nlohmann::ordered_json& geometry,
                                                    std::shared_ptr<HoleReviewHandover> handover);

}  // namespace movra::client
