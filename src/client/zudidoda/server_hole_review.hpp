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
  std::vector<std::pair<std::string, tk::Variable>> variables;   // insertion order; later key replaces the value
  std::vector<HoleReviewPoint> all_points;                       // the fitting set of draw_polygon

  tk::ThemedToplevel popup;
  tk::ThemedLabel header, summary, preview_text;
  tk::Canvas canvas;
  std::vector<tk::CheckBox> checkboxes;
  std::vector<tk::RoundedButton> preview_buttons;
  tk::RoundedButton cancel_button, later_button, save_button;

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
