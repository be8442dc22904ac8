#pragma once
// HoleReviewDialog: the modal window in which the user settles which inner contours of a design's parts are
// usable holes and which are ignored artwork. Tk thread only. The constructor builds the window, runs it
// modally (posted steps and timers keep running) and returns once the window is gone; the results stay on
// the object. The review never writes to a Shape or a Contour.
#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "geometry/hole_classifier.hpp"
#include "geometry/shape.hpp"
#include "tk/app.hpp"
#include "tk/widget.hpp"

namespace movra::viewer {

// (shape id, contour source): names one reviewable contour everywhere in the review.
using ContourKey = std::pair<long long, long long>;
using DecisionMap = std::map<ContourKey, std::string>;
// Receives every item's key with its role on a successful save; whatever it throws is shown to the user.
using DecisionSink = std::function<void(const DecisionMap&)>;

struct RoleStyle {
  std::string_view role;
  std::string_view label;   // ROLE_LABELS
  std::string_view colour;  // ROLE_COLOURS, the preview's colour
};
// The three review roles, in this order.
inline constexpr std::array<RoleStyle, 3> ROLE_STYLES = {{
    {"candidate_hole", "Needs confirmation", "#ffb000"},
    {"usable_hole", "Usable hole", "#00d9ff"},
    {"ignored_internal", "Ignore / engraving", "#777777"},
}};
inline constexpr const char* OUTER_COLOUR = "#00ff66";
inline constexpr const char* SELECTED_COLOUR = "#ffffff";

// Label and preview colour of a role; std::out_of_range for any other role.
std::string_view role_label(std::string_view role);
std::string_view role_colour(std::string_view role);

struct ReviewItem {
  const geometry::Shape* shape = nullptr;
  const geometry::Contour* contour = nullptr;
  std::string automatic_role;
  ContourKey key() const { return {shape->id, contour->source}; }
};

// Design millimetres to canvas pixels; y is not flipped.
struct PreviewTransform {
  double scale = 1.0;
  double offset_x = 0.0;
  double offset_y = 0.0;
};

struct HoleReviewOptions {
  std::filesystem::path svg_file;             // only for saving to its design override file
  std::vector<const geometry::Shape*> parts;  // the caller's parts, drawn in this order
  std::vector<geometry::HoleClassificationReport> reports;
  bool require_all_candidates_resolved = true;
  DecisionSink decision_sink;  // when set, decisions go here and no file is written
  // The review of a job that waits for it: no input grab, so the viewer's own Cancel stays usable; Cancel
  // reads "Cancel job" and ends the review with cancel_job set, while closing the window leaves the job waiting.
  bool paused_job = false;
};

// The parts of a design as the dialog takes them.
std::vector<const geometry::Shape*> parts_of(const std::vector<geometry::Shape>& shapes);

class HoleReviewDialog {
 public:
  // Builds, shows and runs the review; returns after the window was destroyed. An error raised after the
  // window exists destroys it (and its grab) before it reaches the caller.
  HoleReviewDialog(tk::App& app, const std::string& parent, HoleReviewOptions options);
  ~HoleReviewDialog();
  HoleReviewDialog(const HoleReviewDialog&) = delete;
  HoleReviewDialog& operator=(const HoleReviewDialog&) = delete;

  // Results.
  bool accepted = false;
  bool cancel_job = false;  // the user cancelled the paused job (paused_job only)
  DecisionMap decisions;    // as the window closed; meaningful only when accepted
  std::optional<std::filesystem::path> override_path;

  // ===================== Internal: the review's steps, for this module and its tests =====================

  struct HistorySnapshot {
    DecisionMap decisions;
    std::vector<ContourKey> selection;  // ascending
    std::optional<ContourKey> focus;
    bool operator==(const HistorySnapshot&) const = default;
  };
  struct HitCandidate {
    double distance;
    double screen_area;
    ContourKey key;
    auto operator<=>(const HitCandidate&) const = default;
  };
  using XY = std::pair<double, double>;

  // Builds everything but does not wait: the constructor is this plus _run_modal.
  struct BuildOnly {};
  HoleReviewDialog(BuildOnly, tk::App& app, const std::string& parent, HoleReviewOptions options);
  void _run_modal();

  tk::App* app = nullptr;
  std::string parent;
  std::filesystem::path svg_file;
  std::vector<const geometry::Shape*> parts;
  std::vector<geometry::HoleClassificationReport> reports;
  bool require_all_candidates_resolved = true;
  DecisionSink decision_sink;
  bool paused_job = false;
  std::vector<ReviewItem> items;
  std::map<ContourKey, const ReviewItem*> items_by_key;
  std::map<ContourKey, size_t> original_item_order;
  std::vector<HistorySnapshot> undo_stack;
  std::vector<HistorySnapshot> redo_stack;
  size_t history_limit = 100;
  std::optional<HistorySnapshot> _pending_tree_selection_snapshot;
  double preview_zoom = 1.0;
  double preview_pan_x = 0.0;
  double preview_pan_y = 0.0;
  double preview_min_zoom = 0.25;
  double preview_max_zoom = 80.0;
  std::optional<XY> selection_start;
  std::optional<XY> selection_current;
  bool selection_dragging = false;
  bool selection_ctrl = false;
  double selection_drag_threshold_px = 5.0;
  std::optional<XY> pan_start;
  std::optional<XY> pan_origin;
  tk::Toplevel window;
  tk::Widget header_counts;
  tk::Widget zoom_label;
  tk::Canvas preview;
  tk::Treeview tree;
  tk::Widget summary;
  tk::Widget save_button;

  // items (13.101)
  std::vector<ReviewItem> _build_items() const;
  // layout (13.103)
  void _build_ui();
  void _bind_history_shortcuts_to_widgets(const std::string& widget);
  static bool _control_pressed(const tk::Event& event);
  // list (13.104)
  static std::string _tree_id(const ContourKey& key);
  static ContourKey _key_from_tree_id(const std::string& tree_id);  // std::invalid_argument when malformed
  std::tuple<int, double, size_t> _tree_sort_key(const ReviewItem& item) const;
  std::vector<const ReviewItem*> _items_in_tree_order() const;
  std::vector<std::string> _row_values(const ReviewItem& item) const;
  void _populate_tree();
  void _refresh_tree_row(const ContourKey& key);
  void _resort_tree_rows();
  void _update_summary();
  void _on_tree_selection_changed();
  void _set_tree_selection_with_history(const std::vector<std::string>& target_tree_ids,
                                        const std::vector<std::string>& preferred_focus_ids = {});
  std::vector<ContourKey> _current_selection_keys() const;
  std::optional<ContourKey> _current_focus_key() const;
  void _toggle_double_clicked_row(const tk::Event& event);
  // editing and saving (13.105)
  void _select_all();
  void _set_selected_role(const std::string& role);
  void _set_all_candidates(const std::string& role);
  nlohmann::ordered_json _decisions_for_storage() const;
  void _save();
  void _cancel();
  void _cancel_job();
  // history (13.106)
  HistorySnapshot _make_history_snapshot() const;
  bool _history_snapshot_matches_current(const HistorySnapshot& snapshot) const;
  void _push_undo_snapshot(HistorySnapshot snapshot);
  void _record_history();
  void _restore_history_snapshot(const HistorySnapshot& snapshot);
  tk::Flow _undo();
  tk::Flow _redo();
  void _remember_tree_selection_before_mouse();
  void _remember_tree_selection_before_key(const tk::Event& event);
  // preview (13.107)
  std::array<double, 4> _all_shape_bounds() const;
  PreviewTransform _preview_transform() const;
  static std::vector<double> _screen_points(const geometry::Contour& contour, const PreviewTransform& transform);
  // As drawn: rounded to whole 1/1024ths of a pixel.
  static std::vector<double> _drawn_points(const geometry::Contour& contour, const PreviewTransform& transform);
  std::vector<ContourKey> _selected_keys() const;
  void _redraw_preview();
  void _fit_preview();
  void _zoom_preview(double factor, std::optional<double> canvas_x = {}, std::optional<double> canvas_y = {});
  tk::Flow _on_preview_mousewheel(const tk::Event& event);
  tk::Flow _on_preview_pan_press(const tk::Event& event);
  tk::Flow _on_preview_pan_motion(const tk::Event& event);
  tk::Flow _on_preview_pan_release();
  // canvas selection (13.108)
  static bool _point_in_polygon(double x, double y, const std::vector<XY>& polygon);
  static double _distance_to_segment(double x, double y, const XY& start, const XY& end);
  std::optional<ContourKey> _hit_test_key(double x, double y) const;
  std::vector<ContourKey> _fully_enclosed_keys(const XY& start, const XY& end) const;  // ascending
  void _apply_canvas_selection(const std::vector<ContourKey>& keys, bool additive, bool toggle_single);
  tk::Flow _on_preview_left_press(const tk::Event& event);
  tk::Flow _on_preview_left_motion(const tk::Event& event);
  tk::Flow _on_preview_left_release(const tk::Event& event);

 private:
  void _build(tk::App& app, const std::string& parent, HoleReviewOptions options);
  std::vector<XY> _screen_polygon(const geometry::Contour& contour, const PreviewTransform& transform) const;
  std::pair<int, int> _canvas_size() const;
};

}  // namespace movra::viewer
