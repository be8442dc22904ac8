#pragma once
// Contour and Shape: the polygon model of the nesting side, in millimetres, y growing downwards.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace movra::geometry {

struct Point {
  double x = 0.0;
  double y = 0.0;
  bool operator==(const Point&) const = default;
};

using Polygon = std::vector<Point>;

// Insertion-ordered text map; writing an existing key replaces its value and keeps its position.
class Metadata {
 public:
  using Entry = std::pair<std::string, std::string>;
  Metadata() = default;
  Metadata(std::initializer_list<Entry> entries);
  void set(const std::string& key, const std::string& value);
  // Leaves the key out when the value is absent.
  void set_optional(const std::string& key, const std::optional<std::string>& value);
  const std::string* get(std::string_view key) const;
  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  bool operator==(const Metadata&) const = default;

 private:
  std::vector<Entry> entries_;
};

// Shoelace formula, halved; positive for clockwise-as-drawn order (y down).
double signed_area(const Polygon& points);

// One closed outline, held as a node of its part's containment tree. The node owns its children; `parent`
// is a back-reference. Contours live on the heap (their address is their identity), so they neither copy
// nor move; `clone` makes a deep copy of a subtree.
class Contour {
 public:
  Contour(Polygon points, long long source, std::vector<std::unique_ptr<Contour>> children = {},
          std::optional<long long> element_index = std::nullopt, std::optional<long long> subpath_index = std::nullopt,
          const Metadata& metadata = {});
  static std::unique_ptr<Contour> make(Polygon points, long long source,
                                       std::vector<std::unique_ptr<Contour>> children = {},
                                       std::optional<long long> element_index = std::nullopt,
                                       std::optional<long long> subpath_index = std::nullopt,
                                       const Metadata& metadata = {});
  Contour(const Contour&) = delete;
  Contour& operator=(const Contour&) = delete;

  Polygon points;
  long long source;
  long long element_index;
  long long subpath_index;
  Metadata metadata;
  std::vector<std::unique_ptr<Contour>> children;
  Contour* parent = nullptr;
  long long depth = 0;
  std::string role = "unclassified";
  std::string role_reason = "not classified yet";
  double min_x = 0, max_x = 0, min_y = 0, max_y = 0;
  double width = 0, height = 0;
  double signed_area = 0, area = 0;

  void update_properties();

  // Pre-order walk of this contour and its descendants. `f` returns void, or bool where false stops the
  // walk; the walk returns false when it was stopped.
  template <class F>
  bool iter_tree(F&& f) {
    auto g = [&](Contour& c, long long) { return f(c); };
    return walk(*this, 0, g);
  }
  template <class F>
  bool iter_tree(F&& f) const {
    return const_cast<Contour*>(this)->iter_tree([&](Contour& c) { return f(static_cast<const Contour&>(c)); });
  }
  // Same order, each with `depth` plus its number of levels below this contour; stored depths untouched.
  template <class F>
  bool iter_tree_with_depth(F&& f, long long depth = 0) {
    return walk(*this, depth, f);
  }
  std::vector<Contour*> tree_list();

  void assign_depths(long long depth = 0);
  Contour* nearest_even_depth_ancestor() const;
  void move(double dx, double dy);
  void rotate(double angle, double cx, double cy);

  // Deep copy of this subtree: every field, children linked to their copied parent; the copy's own parent
  // is absent.
  std::unique_ptr<Contour> clone() const;

 private:
  template <class F>
  static bool call(F& f, Contour& c, long long d) {
    if constexpr (std::is_same_v<decltype(f(c, d)), void>) {
      f(c, d);
      return true;
    } else {
      return static_cast<bool>(f(c, d));
    }
  }
  template <class F>
  static bool walk(Contour& c, long long d, F& f) {
    if (!call(f, c, d)) return false;
    for (auto& child : c.children)
      if (!walk(*child, d + 1, f)) return false;
    return true;
  }
};

inline const char* const ROLE_TEXT_USABLE_HOLE = "usable_hole";
inline const char* const ROLE_TEXT_CANDIDATE_HOLE = "candidate_hole";
inline const char* const ROLE_TEXT_IGNORED_INTERNAL = "ignored_internal";
inline const char* const ROLE_TEXT_MATERIAL_ISLAND = "material_island";

struct ContourState {
  long long depth;
  std::string role;
  std::string role_reason;
};
// Keyed by source; keeps the first insertion's place, the later value.
using ContourStateMap = std::vector<std::pair<long long, ContourState>>;

// One nestable part: an outer contour with every contour inside it, plus a pristine copy of that tree from
// which resets and rotated copies start.
class Shape {
 public:
  Shape(std::unique_ptr<Contour> outer, long long shape_id);
  Shape(Shape&&) = default;
  Shape& operator=(Shape&&) = default;
  Shape(const Shape&) = delete;
  Shape& operator=(const Shape&) = delete;

  long long id = 0;
  std::unique_ptr<Contour> outer;
  double rotation = 0.0;
  double x = 0.0;
  double y = 0.0;
  bool selected = false;
  bool is_bin = false;
  std::vector<long long> canvas_ids;
  double min_x = 0, max_x = 0, min_y = 0, max_y = 0;
  double width = 0, height = 0, area = 0, bounding_area = 0;

  // The pristine tree; for a prepared copy this is the live tree itself.
  Contour& original_outer() { return original_is_outer_ ? *outer : *original_outer_; }
  const Contour& original_outer() const { return original_is_outer_ ? *outer : *original_outer_; }
  bool original_is_outer() const { return original_is_outer_; }

  Polygon& points() { return outer->points; }
  std::vector<std::unique_ptr<Contour>>& children() { return outer->children; }

  template <class F>
  bool iter_contours(F&& f) {
    return outer->iter_tree(f);
  }
  template <class F>
  bool iter_contours(F&& f) const {
    return static_cast<const Contour&>(*outer).iter_tree(f);
  }
  template <class F>
  bool iter_contours_with_depth(F&& f) {
    return outer->iter_tree_with_depth(f, 0);
  }
  std::vector<Contour*> contour_list() { return outer->tree_list(); }

  void refresh_contour_depths();
  std::vector<Contour*> contours_by_role(std::string_view role);
  std::vector<Contour*> usable_holes() { return contours_by_role(ROLE_TEXT_USABLE_HOLE); }
  std::vector<Contour*> candidate_holes() { return contours_by_role(ROLE_TEXT_CANDIDATE_HOLE); }
  std::vector<Contour*> ignored_internal_contours() { return contours_by_role(ROLE_TEXT_IGNORED_INTERNAL); }
  std::vector<Contour*> material_islands() { return contours_by_role(ROLE_TEXT_MATERIAL_ISLAND); }
  Contour* contour_by_source(long long source);

  void update_properties();
  void move(double dx, double dy);
  void rotate(double angle);
  Shape rotated_copy(double angle) const;
  Shape prepared_rotated_copy(double angle) const;
  void reset();

  // Deep copy of the whole part, both trees included.
  Shape clone() const;

  // ---- internal steps: only this module and its tests call these ----
  ContourStateMap _contour_state_by_source() const;
  static void _apply_contour_state(Contour& outer, const ContourStateMap& state);

 private:
  Shape() = default;
  std::unique_ptr<Contour> original_outer_;
  bool original_is_outer_ = false;
};

// Floating-point remainder with the divisor's sign; never -0.0.
double reduce_angle(double angle);

}  // namespace movra::geometry
