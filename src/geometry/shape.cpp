/*
 * Keeps each part as a tree of closed outlines and moves, turns, copies and resets it. A Shape
 * normally has two trees: the live `outer`, which takes every move and turn, and a pristine copy
 * from which rotated copies and resets start; with original_is_outer_ set, the live tree serves as
 * both. Depth, role and reason are set on the live tree and carried to a fresh copy by source
 * number. Boxes and areas are stored, not computed on read, so code that edits points directly
 * must call update_properties afterwards, and code that rebuilds the tree must call
 * refresh_contour_depths.
 */
#include "geometry/shape.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace movra::geometry {

// Goes through set, so a key listed twice ends up once, at its first place with its last value.
Metadata::Metadata(std::initializer_list<Entry> entries) {
  for (const auto& e : entries) set(e.first, e.second);
}

void Metadata::set(const std::string& key, const std::string& value) {
  for (auto& e : entries_) {
    if (e.first == key) {
      e.second = value;
      return;
    }
  }
  entries_.emplace_back(key, value);
}

void Metadata::set_optional(const std::string& key, const std::optional<std::string>& value) {
  if (value) set(key, *value);
}

const std::string* Metadata::get(std::string_view key) const {
  for (const auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

// The index wraps, so the last point joins the first and the outline needs no repeated end point.
// The square (0,0), (1,0), (1,1), (0,1) sums to 0 + 1 + 1 + 0 = 2 and gives 1; reversed it gives
// -1.
double signed_area(const Polygon& points) {
  const size_t count = points.size();
  double total = 0.0;
  for (size_t index = 0; index < count; ++index) {
    const Point& point = points[index];
    const Point& next_point = points[(index + 1) % count];
    total = total + (point.x * next_point.y - next_point.x * point.y);
  }
  return total / 2.0;
}

namespace {
// Runs while the first member is being initialised, so a contour with fewer than three points
// throws before any of its other fields exist.
Polygon checked_points(Polygon&& points) {
  if (points.size() < 3) throw std::invalid_argument("A contour needs at least three points.");
  return std::move(points);
}
}  // namespace

// An absent element index falls back to the source number and an absent subpath index to 0. Depth
// stays 0 here; only assign_depths numbers a finished tree.
Contour::Contour(Polygon points_in, long long source_in, std::vector<std::unique_ptr<Contour>> children_in,
                 std::optional<long long> element_index_in, std::optional<long long> subpath_index_in,
                 const Metadata& metadata_in)
    : points(checked_points(std::move(points_in))),
      source(source_in),
      element_index(element_index_in.value_or(source_in)),
      subpath_index(subpath_index_in.value_or(0)),
      metadata(metadata_in),
      children(std::move(children_in)) {
  for (auto& child : children) child->parent = this;
  update_properties();
}

std::unique_ptr<Contour> Contour::make(Polygon points, long long source, std::vector<std::unique_ptr<Contour>> children,
                                       std::optional<long long> element_index, std::optional<long long> subpath_index,
                                       const Metadata& metadata) {
  return std::make_unique<Contour>(std::move(points), source, std::move(children), element_index, subpath_index,
                                   metadata);
}

// Reads this contour's own points only, so a change to a whole subtree has to call it on each
// node.
void Contour::update_properties() {
  if (points.empty()) return;  // unreachable through the constructor; keeps the fields as they were
  min_x = max_x = points[0].x;
  min_y = max_y = points[0].y;
  for (const Point& p : points) {
    min_x = std::min(min_x, p.x);
    max_x = std::max(max_x, p.x);
    min_y = std::min(min_y, p.y);
    max_y = std::max(max_y, p.y);
  }
  width = max_x - min_x;
  height = max_y - min_y;
  // The qualified name is needed because the member `signed_area` hides the free function in here.
  signed_area = ::movra::geometry::signed_area(points);
  area = std::fabs(signed_area);
}

std::vector<Contour*> Contour::tree_list() {
  std::vector<Contour*> out;
  iter_tree([&](Contour& c) { out.push_back(&c); });
  return out;
}

// Also relinks each parent, so calling it on the root repairs both depth and back-references after
// children were rearranged.
void Contour::assign_depths(long long d) {
  depth = d;
  for (auto& child : children) {
    child->parent = this;
    child->assign_depths(d + 1);
  }
}

// Begins at the parent, so a contour never returns itself: from depth 3 it gives the parent at
// depth 2, from depth 2 it passes depth 1 and gives the root, and the root gets null. It trusts
// the stored depths.
Contour* Contour::nearest_even_depth_ancestor() const {
  Contour* current = parent;
  while (current) {
    if (current->depth % 2 == 0) return current;
    current = current->parent;
  }
  return nullptr;
}

void Contour::move(double dx, double dy) {
  iter_tree([&](Contour& c) {
    for (Point& p : c.points) {
      p.x += dx;
      p.y += dy;
    }
    c.update_properties();
  });
}

// The angle is in degrees. As y grows downwards, a positive angle turns clockwise as drawn: 90
// degrees about the origin takes (1,0) to (0,1).
void Contour::rotate(double angle, double cx, double cy) {
  const double theta = angle * 0.017453292519943295;
  const double cosine = std::cos(theta);
  const double sine = std::sin(theta);
  iter_tree([&](Contour& c) {
    for (Point& p : c.points) {
      const double x = p.x - cx;
      const double y = p.y - cy;
      p.x = (x * cosine - y * sine) + cx;
      p.y = (x * sine + y * cosine) + cy;
    }
    c.update_properties();
  });
}

// The constructor links the copied children and computes the derived fields; whatever it can't
// receive as an argument is set afterwards.
std::unique_ptr<Contour> Contour::clone() const {
  std::vector<std::unique_ptr<Contour>> kids;
  kids.reserve(children.size());
  for (const auto& child : children) kids.push_back(child->clone());
  auto copy = std::make_unique<Contour>(points, source, std::move(kids), element_index, subpath_index, metadata);
  copy->depth = depth;
  copy->role = role;
  copy->role_reason = role_reason;
  // Derived fields are copied as they are, even if a caller let them go stale.
  copy->min_x = min_x;
  copy->max_x = max_x;
  copy->min_y = min_y;
  copy->max_y = max_y;
  copy->width = width;
  copy->height = height;
  copy->signed_area = signed_area;
  copy->area = area;
  return copy;
}

// Brings an angle into one positive turn: -90 gives 270 and 450 gives 90. For -360 fmod returns
// -0.0, which the last test turns into plain zero.
double reduce_angle(double angle) {
  double r = std::fmod(angle, 360.0);
  if (r < 0) r += 360.0;
  if (r == 0.0) r = 0.0;  // no -0.0
  return r;
}

Shape::Shape(std::unique_ptr<Contour> outer_in, long long shape_id) : id(shape_id), outer(std::move(outer_in)) {
  if (!outer) throw std::invalid_argument("A shape needs an outer contour.");
  // The pristine tree is cloned before depths are numbered, so it keeps the depths it came with;
  // every path that starts from it renumbers its copy.
  original_outer_ = outer->clone();
  refresh_contour_depths();
  update_properties();
}

void Shape::refresh_contour_depths() {
  outer->parent = nullptr;
  outer->assign_depths(0);
}

// The pointers refer into the live tree and dangle once reset or an assignment replaces `outer`.
std::vector<Contour*> Shape::contours_by_role(std::string_view role) {
  std::vector<Contour*> out;
  iter_contours([&](Contour& c) {
    if (c.role == role) out.push_back(&c);
  });
  return out;
}

// With a repeated source the first contour in pre-order wins, and returning false ends the walk
// there.
Contour* Shape::contour_by_source(long long source) {
  Contour* found = nullptr;
  iter_contours([&](Contour& c) {
    if (c.source == source) {
      found = &c;
      return false;
    }
    return true;
  });
  return found;
}

ContourStateMap Shape::_contour_state_by_source() const {
  ContourStateMap state;
  iter_contours([&](const Contour& c) {
    for (auto& entry : state) {
      if (entry.first == c.source) {
        entry.second = ContourState{c.depth, c.role, c.role_reason};
        return;
      }
    }
    state.emplace_back(c.source, ContourState{c.depth, c.role, c.role_reason});
  });
  return state;
}

// Contours whose source is not in the state keep their own values. The index points into `state`,
// which must therefore outlive the call.
void Shape::_apply_contour_state(Contour& outer, const ContourStateMap& state) {
  // A part holds few contours; for big trees an index keeps this linear.
  std::vector<std::pair<long long, const ContourState*>> index;
  index.reserve(state.size());
  for (const auto& e : state) index.emplace_back(e.first, &e.second);
  std::sort(index.begin(), index.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  outer.iter_tree([&](Contour& c) {
    auto it =
        std::lower_bound(index.begin(), index.end(), c.source, [](const auto& e, long long s) { return e.first < s; });
    if (it == index.end() || it->first != c.source) return;
    c.depth = it->second->depth;
    c.role = it->second->role;
    c.role_reason = it->second->role_reason;
  });
}

// The part's box and area are those of its outer contour alone; holes are not subtracted from the
// area.
void Shape::update_properties() {
  outer->update_properties();
  min_x = outer->min_x;
  max_x = outer->max_x;
  min_y = outer->min_y;
  max_y = outer->max_y;
  width = outer->width;
  height = outer->height;
  area = outer->area;
  bounding_area = width * height;
}

// x and y add up the moves made since the last reset. A separate pristine tree stays where it was.
void Shape::move(double dx, double dy) {
  outer->move(dx, dy);
  x = x + dx;
  y = y + dy;
  update_properties();
}

// Turns about the centre of the stored box, so that box must be current on entry. x and y do not
// change.
void Shape::rotate(double angle) {
  const double cx = (min_x + max_x) / 2.0;
  const double cy = (min_y + max_y) / 2.0;
  outer->rotate(angle, cx, cy);
  rotation = reduce_angle(rotation + angle);
  update_properties();
}

Shape Shape::clone() const {
  Shape copy;
  copy.id = id;
  copy.outer = outer->clone();
  copy.rotation = rotation;
  copy.x = x;
  copy.y = y;
  copy.selected = selected;
  copy.is_bin = is_bin;
  copy.canvas_ids = canvas_ids;
  copy.min_x = min_x;
  copy.max_x = max_x;
  copy.min_y = min_y;
  copy.max_y = max_y;
  copy.width = width;
  copy.height = height;
  copy.area = area;
  copy.bounding_area = bounding_area;
  copy.original_is_outer_ = original_is_outer_;
  // With a shared tree there is nothing more to copy: original_outer() on the copy then finds the
  // copy's own `outer`.
  if (!original_is_outer_) copy.original_outer_ = original_outer_->clone();
  return copy;
}

// Takes the outline from the pristine tree but roles from the live one, so the angle is absolute
// and repeated copies do not pile up rounding.
Shape Shape::rotated_copy(double angle) const {
  ContourStateMap contour_state = _contour_state_by_source();
  Shape rotated = clone();
  rotated.outer = original_outer().clone();
  _apply_contour_state(*rotated.outer, contour_state);
  // Cloned before the turn, so resetting the copy returns it to the unrotated outline.
  rotated.original_outer_ = rotated.outer->clone();
  rotated.original_is_outer_ = false;
  rotated.rotation = 0.0;
  rotated.x = 0.0;
  rotated.y = 0.0;
  rotated.canvas_ids.clear();
  rotated.refresh_contour_depths();
  // The box still describes the cloned live tree; without this refresh the turn below would use
  // the wrong centre.
  rotated.update_properties();
  const double normalized_angle = reduce_angle(angle);
  if (std::fabs(normalized_angle) > 1e-10) rotated.rotate(normalized_angle);
  return rotated;
}

// Like rotated_copy, but without a second tree: the turned tree itself becomes the original, so a
// later reset keeps the turned outline and sets the rotation to 0.
Shape Shape::prepared_rotated_copy(double angle) const {
  ContourStateMap contour_state = _contour_state_by_source();
  Shape prepared;
  prepared.id = id;
  prepared.outer = original_outer().clone();
  _apply_contour_state(*prepared.outer, contour_state);
  prepared.rotation = 0.0;
  prepared.x = 0.0;
  prepared.y = 0.0;
  prepared.selected = selected;
  prepared.is_bin = is_bin;
  prepared.canvas_ids.clear();
  prepared.refresh_contour_depths();
  prepared.update_properties();
  const double normalized_angle = reduce_angle(angle);
  if (std::fabs(normalized_angle) > 1e-10) prepared.rotate(normalized_angle);
  prepared.original_outer_.reset();
  prepared.original_is_outer_ = true;
  return prepared;
}

void Shape::reset() {
  ContourStateMap contour_state = _contour_state_by_source();
  // The clone must come before `outer` is replaced, because for a prepared copy the original is
  // `outer` itself.
  std::unique_ptr<Contour> fresh = original_outer().clone();
  _apply_contour_state(*fresh, contour_state);
  outer = std::move(fresh);
  original_outer_ = outer->clone();
  original_is_outer_ = false;
  rotation = 0.0;
  x = 0.0;
  y = 0.0;
  refresh_contour_depths();
  update_properties();
}

}  // namespace movra::geometry
