#include "lightburn/lightburn_clipboard_bridge.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <set>

#include <opencv2/imgproc.hpp>

#include "common/image_codec.hpp"
#include "common/atomic_file.hpp"
#include "common/json_coerce.hpp"
#include "common/numtext.hpp"
#include "platform/paths.hpp"
#include "platform/x11_clipboard.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace movra::lightburn {

namespace fs = std::filesystem;

namespace {

constexpr double PI = 3.141592653589793;
constexpr double TAU = 6.283185307179586;
// 4 (sqrt 2 - 1) / 3, evaluated in this order.
const double KAPPA = 4.0 * (std::sqrt(2.0) - 1.0) / 3.0;

// LightBurn's attribute texts are read as Python's str.strip() does, which also drops the separators 0x1C-0x1F;
// common::strip_ascii keeps those.
constexpr const char* WHITESPACE = " \t\n\r\v\f\x1c\x1d\x1e\x1f";

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(WHITESPACE);
  if (a == std::string::npos) return {};
  size_t b = s.find_last_not_of(WHITESPACE);
  return s.substr(a, b - a + 1);
}

std::string remove_chars(std::string s, const std::string& chars) {
  s.erase(std::remove_if(s.begin(), s.end(), [&](char c) { return chars.find(c) != std::string::npos; }), s.end());
  return s;
}

bool has_attr(const pugi::xml_node& node, const char* name) { return static_cast<bool>(node.attribute(name)); }

bool has_child(const pugi::xml_node& node, const char* tag) { return static_cast<bool>(node.child(tag)); }

std::string attr_text(const pugi::xml_node& node, const char* name, const std::string& fallback) {
  pugi::xml_attribute a = node.attribute(name);
  return a ? std::string(a.value()) : fallback;
}

// The element's kind: its Type attribute trimmed and lower-cased ("" when absent).
std::string node_type(const pugi::xml_node& node) { return common::lower_ascii(trim(attr_text(node, "Type", ""))); }

bool parse_number(const std::string& text, double& out) { return common::parse_double(text, out); }

const Matrix& effective_or_own(const Matrix& matrix, const pugi::xml_node& shape, Matrix& storage) {
  if (!matrix.empty()) return matrix;
  storage = _parse_xform(shape);
  return storage;
}

void require_six(const Matrix& m) {
  if (m.size() != 6) throw LightBurnValueError("A LightBurn transform must hold exactly six numbers.");
}

void append(std::vector<Point>& to, const std::vector<Point>& from) { to.insert(to.end(), from.begin(), from.end()); }

// Adds one straight or cubic segment to a record under construction (path and rounded rectangle builders).
void emit_segment(GeometryRecord& g, std::vector<Point>& display, const Point& p0, const Point* p1, const Point* p2,
                  const Point& p3) {
  if (!p1) {
    g.segments.push_back(Segment{'L', {}, {}, p3});
    g.sampled.push_back(p3);
    g.bounds.push_back(p0);
    g.bounds.push_back(p3);
    display.push_back(p0);
    display.push_back(p3);
    return;
  }
  g.segments.push_back(Segment{'C', *p1, *p2, p3});
  append(g.sampled, _sample_cubic(p0, *p1, *p2, p3, 32));
  g.bounds.push_back(p0);
  g.bounds.push_back(p3);
  for (double t : _cubic_extrema_parameters(p0, *p1, *p2, p3)) g.bounds.push_back(_cubic_point(p0, *p1, *p2, p3, t));
  display.push_back(p0);
  display.push_back(p3);
  append(display, _sample_cubic_lightburn_bounds(p0, *p1, *p2, p3));
}

// Radii as the polygon and star builders read them (the vertical default is the horizontal radius as read,
// before the width fallback). No value when either stays zero.
std::optional<std::pair<double, double>> read_radii(const pugi::xml_node& shape) {
  double radius_x = std::fabs(*_number_attr(shape, {"Rx", "RX", "RadiusX", "Radius", "R"}, 0.0));
  double radius_y = std::fabs(*_number_attr(shape, {"Ry", "RY", "RadiusY"}, radius_x));
  if (radius_x <= 0.0) radius_x = std::fabs(*_number_attr(shape, {"W", "Width"}, 0.0)) / 2.0;
  if (radius_y <= 0.0) radius_y = std::fabs(*_number_attr(shape, {"H", "Height"}, 0.0)) / 2.0;
  if (radius_x <= 0.0 || radius_y <= 0.0) return std::nullopt;
  return std::make_pair(radius_x, radius_y);
}

double read_phase(const pugi::xml_node& shape) {
  std::optional<double> phase_raw = _number_attr(shape, {"Phase", "StartAngle", "AngleOffset"});
  double phase = phase_raw ? *phase_raw : (-PI) / 2.0;
  if (std::fabs(phase) > TAU + 1e-9) phase = phase * (PI / 180.0);
  return phase;
}

}  // namespace

// ---------------------------------------------------------------- attribute readers and transforms

std::optional<double> _number_attr(const pugi::xml_node& shape, const std::vector<std::string>& names,
                                   std::optional<double> default_value) {
  for (const std::string& name : names) {
    pugi::xml_attribute a = shape.attribute(name.c_str());
    if (!a) continue;
    std::string text = a.value();
    if (text.empty()) continue;
    double v = 0.0;
    if (!parse_number(text, v)) continue;
    if (!std::isfinite(v)) continue;
    return v;
  }
  return default_value;
}

std::optional<long long> _integer_attr(const pugi::xml_node& shape, const std::vector<std::string>& names,
                                       std::optional<double> default_value) {
  std::optional<double> value = _number_attr(shape, names, default_value);
  if (!value || std::isnan(*value)) return std::nullopt;
  double r = std::nearbyint(*value);  // the default rounding mode: ties to even
  if (r >= 9.2e18) return LLONG_MAX;
  if (r <= -9.2e18) return LLONG_MIN;
  return static_cast<long long>(r);
}

double _normalise_ratio(std::optional<double> value, double fallback) {
  if (!value || !std::isfinite(*value)) return fallback;
  return std::max(0.001, std::min(0.999, *value));
}

double _normalise_ratio(const std::string& value, double fallback) {
  double v = 0.0;
  if (!parse_number(value, v)) return fallback;
  return _normalise_ratio(std::optional<double>(v), fallback);
}

Matrix _identity_xform() { return Matrix{1.0, 0.0, 0.0, 1.0, 0.0, 0.0}; }

Matrix _parse_xform(const pugi::xml_node& shape) {
  std::string raw = trim(shape.child("XForm").child_value());
  if (raw.empty()) return _identity_xform();
  std::replace(raw.begin(), raw.end(), ',', ' ');
  std::vector<std::string> pieces;
  size_t i = 0;
  while (i < raw.size() && pieces.size() < 6) {
    size_t a = raw.find_first_not_of(WHITESPACE, i);
    if (a == std::string::npos) break;
    size_t b = raw.find_first_of(WHITESPACE, a);
    if (b == std::string::npos) b = raw.size();
    pieces.push_back(raw.substr(a, b - a));
    i = b;
  }
  Matrix values;
  for (const std::string& p : pieces) {
    double v = 0.0;
    values.push_back(parse_number(p, v) ? v : 0.0);
  }
  while (values.size() < 6) values.push_back(0.0);
  return values;
}

Point _apply_xform(double x, double y, const Matrix& m) {
  require_six(m);
  return Point{(m[0] * x + m[2] * y) + m[4], (m[1] * x + m[3] * y) + m[5]};
}

Matrix _compose_xforms(const Matrix& p, const Matrix& l) {
  require_six(p);
  require_six(l);
  return Matrix{p[0] * l[0] + p[2] * l[1], p[1] * l[0] + p[3] * l[1],          p[0] * l[2] + p[2] * l[3],
                p[1] * l[2] + p[3] * l[3], (p[0] * l[4] + p[2] * l[5]) + p[4], (p[1] * l[4] + p[3] * l[5]) + p[5]};
}

// ---------------------------------------------------------------- curves

Point _cubic_point(const Point& p0, const Point& p1, const Point& p2, const Point& p3, double t) {
  double mt = 1.0 - t;
  Point out{};
  for (int k = 0; k < 2; ++k)
    out[k] = ((std::pow(mt, 3.0) * p0[k] + 3.0 * std::pow(mt, 2.0) * t * p1[k]) + 3.0 * mt * std::pow(t, 2.0) * p2[k]) +
             std::pow(t, 3.0) * p3[k];
  return out;
}

std::vector<double> _cubic_extrema_parameters(const Point& p0, const Point& p1, const Point& p2, const Point& p3) {
  std::vector<double> roots;
  for (int k = 0; k < 2; ++k) {
    double s0 = p0[k], s1 = p1[k], s2 = p2[k], s3 = p3[k];
    double a = ((-s0 + 3.0 * s1) - 3.0 * s2) + s3;
    double b = (3.0 * s0 - 6.0 * s1) + 3.0 * s2;
    double c = -3.0 * s0 + 3.0 * s1;
    double qa = 3.0 * a, qb = 2.0 * b, qc = c;
    std::vector<double> candidates;
    if (std::fabs(qa) < 1e-14) {
      if (std::fabs(qb) > 1e-14) candidates.push_back(-qc / qb);
    } else {
      double discriminant = qb * qb - (4.0 * qa) * qc;
      if (!(discriminant < 0.0)) {
        double root = std::sqrt(std::max(0.0, discriminant));
        candidates.push_back((-qb + root) / (2.0 * qa));
        candidates.push_back((-qb - root) / (2.0 * qa));
      }
    }
    for (double t : candidates)
      if (t > 0.0 && t < 1.0) roots.push_back(t);
  }
  return roots;
}

std::vector<Point> _sample_cubic(const Point& p0, const Point& p1, const Point& p2, const Point& p3, int steps) {
  std::vector<Point> out;
  if (steps <= 0) return out;
  out.reserve(static_cast<size_t>(steps));
  for (int i = 1; i <= steps; ++i)
    out.push_back(_cubic_point(p0, p1, p2, p3, static_cast<double>(i) / static_cast<double>(steps)));
  return out;
}

std::vector<Point> _sample_cubic_lightburn_bounds(const Point& p0, const Point& p1, const Point& p2, const Point& p3) {
  std::vector<Point> out;
  for (int i = 1; i <= 8; ++i) out.push_back(_cubic_point(p0, p1, p2, p3, static_cast<double>(i) / 8.0));
  return out;
}

// ---------------------------------------------------------------- exact extents

std::vector<Point> _affine_rounded_rect_dimension_bounds(double width, double height, double radius, const Matrix& m) {
  require_six(m);
  double half_width = width / 2.0, half_height = height / 2.0;
  double core_x = std::max(0.0, half_width - radius);
  double core_y = std::max(0.0, half_height - radius);
  double extent_x = (std::fabs(m[0]) * core_x + std::fabs(m[2]) * core_y) + radius * std::hypot(m[0], m[2]);
  double extent_y = (std::fabs(m[1]) * core_x + std::fabs(m[3]) * core_y) + radius * std::hypot(m[1], m[3]);
  return {Point{m[4] - extent_x, m[5] - extent_y}, Point{m[4] + extent_x, m[5] + extent_y}};
}

std::vector<Point> _affine_ellipse_dimension_bounds(double radius_x, double radius_y, const Matrix& m) {
  require_six(m);
  double extent_x = std::hypot(m[0] * radius_x, m[2] * radius_y);
  double extent_y = std::hypot(m[1] * radius_x, m[3] * radius_y);
  return {Point{m[4] - extent_x, m[5] - extent_y}, Point{m[4] + extent_x, m[5] + extent_y}};
}

// ---------------------------------------------------------------- straight-edged builders

std::optional<GeometryRecord> _polyline_geometry(const std::vector<Point>& local_points, const Matrix& matrix,
                                                 bool closed) {
  if (local_points.size() < 2) return std::nullopt;
  std::vector<Point> points;
  points.reserve(local_points.size());
  for (const Point& p : local_points) points.push_back(_apply_xform(p[0], p[1], matrix));
  GeometryRecord g;
  g.start = points[0];
  for (size_t i = 1; i < points.size(); ++i) g.segments.push_back(Segment{'L', {}, {}, points[i]});
  if (closed) g.segments.push_back(Segment{'L', {}, {}, points[0]});
  g.closed = closed;
  g.sampled = points;
  if (closed) g.sampled.push_back(points[0]);
  g.bounds = points;
  g.display_bounds = points;
  g.dimension_bounds = points;
  return g;
}

std::optional<GeometryRecord> _line_geometry(const pugi::xml_node& shape, const Matrix& matrix) {
  Matrix own;
  const Matrix& m = effective_or_own(matrix, shape, own);
  auto x1 = _number_attr(shape, {"X1", "x1", "X", "x"});
  auto y1 = _number_attr(shape, {"Y1", "y1", "Y", "y"});
  auto x2 = _number_attr(shape, {"X2", "x2"});
  auto y2 = _number_attr(shape, {"Y2", "y2"});
  if (!x1 || !y1 || !x2 || !y2) return std::nullopt;
  return _polyline_geometry({Point{*x1, *y1}, Point{*x2, *y2}}, m, false);
}

std::optional<GeometryRecord> _polygon_geometry(const pugi::xml_node& shape, const Matrix& matrix) {
  Matrix own;
  const Matrix& m = effective_or_own(matrix, shape, own);
  std::string shape_type = common::lower_ascii(trim(attr_text(shape, "Type", "Polygon")));
  static const std::vector<std::pair<std::string, int>> presets{{"triangle", 3}, {"quadrilateral", 4}, {"pentagon", 5},
                                                                {"hexagon", 6},  {"heptagon", 7},      {"octagon", 8},
                                                                {"nonagon", 9},  {"decagon", 10}};
  int default_sides = 6;
  for (const auto& [name, n] : presets)
    if (shape_type == name) default_sides = n;
  std::optional<long long> sides = _integer_attr(shape, {"N", "Sides", "Points", "Count"}, default_sides);
  if (!sides || *sides < 3) return std::nullopt;
  if (*sides > MAX_POLYGON_SIDES)
    throw LightBurnValueError("LightBurn polygon has too many sides (at most " + std::to_string(MAX_POLYGON_SIDES) +
                              ").");
  auto radii = read_radii(shape);
  if (!radii) return std::nullopt;
  auto [radius_x, radius_y] = *radii;
  double phase = read_phase(shape);
  std::vector<Point> vertices;
  vertices.reserve(static_cast<size_t>(*sides));
  for (long long index = 0; index < *sides; ++index) {
    double angle = phase + (TAU * static_cast<double>(index)) / static_cast<double>(*sides);
    vertices.push_back(Point{radius_x * std::cos(angle), radius_y * std::sin(angle)});
  }
  return _polyline_geometry(vertices, m, true);
}

// ---------------------------------------------------------------- rectangle and ellipse

namespace {

// The first present attribute of `names`, read as a number; no value for a missing one. Unlike _number_attr a
// present attribute wins even when it does not read. Non-finite values are refused as unusable sizes.
enum class ReadStatus { missing, ok, failed };
ReadStatus read_first_present(const pugi::xml_node& shape, const std::vector<const char*>& names, double& out,
                              bool empty_is_zero = false) {
  for (const char* name : names) {
    pugi::xml_attribute a = shape.attribute(name);
    if (!a) continue;
    std::string text = a.value();
    if (empty_is_zero && text.empty()) {
      out = 0.0;
      return ReadStatus::ok;
    }
    double v = 0.0;
    if (!parse_number(text, v) || !std::isfinite(v)) return ReadStatus::failed;
    out = v;
    return ReadStatus::ok;
  }
  return ReadStatus::missing;
}

}  // namespace

std::optional<GeometryRecord> _rect_geometry(const pugi::xml_node& shape, const Matrix& matrix) {
  Matrix own;
  const Matrix& m = effective_or_own(matrix, shape, own);
  double width = 0.0, height = 0.0, corner_radius = 0.0;
  if (read_first_present(shape, {"W", "Width"}, width) == ReadStatus::failed) return std::nullopt;
  if (read_first_present(shape, {"H", "Height"}, height) == ReadStatus::failed) return std::nullopt;
  if (read_first_present(shape, {"Cr", "CornerRadius"}, corner_radius, true) == ReadStatus::failed) return std::nullopt;
  if (width <= 0.0 || height <= 0.0) return std::nullopt;
  if (corner_radius < -1e-12) return std::nullopt;
  const double hw = width / 2.0, hh = height / 2.0;
  const double r = std::min({std::max(0.0, corner_radius), hw, hh});
  NativeSvg native;
  native.tag = "rect";
  native.x = -hw;
  native.y = -hh;
  native.width = width;
  native.height = height;
  native.matrix = m;
  if (r <= 1e-12) {
    auto g = _polyline_geometry({Point{-hw, -hh}, Point{hw, -hh}, Point{hw, hh}, Point{-hw, hh}}, m, true);
    g->dimension_bounds = _affine_rounded_rect_dimension_bounds(width, height, 0.0, m);
    native.rx = 0.0;
    native.ry = 0.0;
    g->native_svg = native;
    return g;
  }
  const double kr = KAPPA * r;
  const Point local_start{(-hw) + r, -hh};
  struct LocalSegment {
    char kind;
    Point c1, c2, end;
  };
  const std::vector<LocalSegment> local_segments{
      {'L', {}, {}, {hw - r, -hh}},    {'C', {(hw - r) + kr, -hh}, {hw, ((-hh) + r) - kr}, {hw, (-hh) + r}},
      {'L', {}, {}, {hw, hh - r}},     {'C', {hw, (hh - r) + kr}, {(hw - r) + kr, hh}, {hw - r, hh}},
      {'L', {}, {}, {(-hw) + r, hh}},  {'C', {((-hw) + r) - kr, hh}, {-hw, (hh - r) + kr}, {-hw, hh - r}},
      {'L', {}, {}, {-hw, (-hh) + r}}, {'C', {-hw, ((-hh) + r) - kr}, {((-hw) + r) - kr, -hh}, local_start},
  };
  GeometryRecord g;
  g.start = _apply_xform(local_start[0], local_start[1], m);
  g.closed = true;
  g.sampled = {g.start};
  g.bounds = {g.start};
  std::vector<Point> display{g.start};
  Point current = g.start;
  for (const LocalSegment& s : local_segments) {
    Point end = _apply_xform(s.end[0], s.end[1], m);
    if (s.kind == 'L') {
      emit_segment(g, display, current, nullptr, nullptr, end);
    } else {
      Point c1 = _apply_xform(s.c1[0], s.c1[1], m);
      Point c2 = _apply_xform(s.c2[0], s.c2[1], m);
      emit_segment(g, display, current, &c1, &c2, end);
    }
    current = end;
  }
  g.display_bounds = std::move(display);
  g.dimension_bounds = _affine_rounded_rect_dimension_bounds(width, height, r, m);
  native.rx = r;
  native.ry = r;
  g.native_svg = native;
  return g;
}

std::optional<GeometryRecord> _ellipse_geometry(const pugi::xml_node& shape, const Matrix& matrix) {
  Matrix own;
  const Matrix& m = effective_or_own(matrix, shape, own);
  double a = 0.0, b = 0.0;
  if (read_first_present(shape, {"Rx"}, a) == ReadStatus::failed) return std::nullopt;
  if (read_first_present(shape, {"Ry"}, b) == ReadStatus::failed) return std::nullopt;
  a = std::fabs(a);
  b = std::fabs(b);
  if (a <= 0.0 || b <= 0.0) return std::nullopt;
  const double ka = KAPPA * a, kb = KAPPA * b;
  const std::array<Point, 4> local_anchors{Point{a, 0.0}, Point{0.0, b}, Point{-a, 0.0}, Point{0.0, -b}};
  const std::array<Point, 4> local_outgoing{Point{a, kb}, Point{-ka, b}, Point{-a, -kb}, Point{ka, -b}};
  const std::array<Point, 4> local_incoming{Point{a, -kb}, Point{ka, b}, Point{-a, kb}, Point{-ka, -b}};
  std::array<Point, 4> anchors{}, outgoing{}, incoming{};
  for (int i = 0; i < 4; ++i) {
    anchors[i] = _apply_xform(local_anchors[i][0], local_anchors[i][1], m);
    outgoing[i] = _apply_xform(local_outgoing[i][0], local_outgoing[i][1], m);
    incoming[i] = _apply_xform(local_incoming[i][0], local_incoming[i][1], m);
  }
  GeometryRecord g;
  g.start = anchors[0];
  g.closed = true;
  g.sampled = {anchors[0]};
  std::vector<Point> display;
  for (int index = 0; index < 4; ++index) {
    int next = (index + 1) % 4;
    const Point &p0 = anchors[index], &p1 = outgoing[index], &p2 = incoming[next], &p3 = anchors[next];
    g.segments.push_back(Segment{'C', p1, p2, p3});
    append(g.sampled, _sample_cubic(p0, p1, p2, p3, 48));
    g.bounds.push_back(p0);
    g.bounds.push_back(p3);
    display.push_back(p0);
    display.push_back(p3);
    append(display, _sample_cubic_lightburn_bounds(p0, p1, p2, p3));
    for (double t : _cubic_extrema_parameters(p0, p1, p2, p3)) g.bounds.push_back(_cubic_point(p0, p1, p2, p3, t));
  }
  g.display_bounds = std::move(display);
  g.dimension_bounds = _affine_ellipse_dimension_bounds(a, b, m);
  NativeSvg native;
  native.tag = "ellipse";
  native.cx = 0.0;
  native.cy = 0.0;
  native.rx = a;
  native.ry = b;
  native.matrix = m;
  g.native_svg = native;
  return g;
}

// ---------------------------------------------------------------- paths

std::optional<GeometryRecord> _path_geometry(const pugi::xml_node& shape, const Matrix& matrix) {
  Matrix own;
  const Matrix& m = effective_or_own(matrix, shape, own);
  struct Vertex {
    Point point;
    std::optional<Point> outgoing, incoming;
  };
  auto control = [&](const pugi::xml_node& v, const char* xn, const char* yn) -> std::optional<Point> {
    pugi::xml_attribute ax = v.attribute(xn), ay = v.attribute(yn);
    if (!ax || !ay) return std::nullopt;
    double x = 0.0, y = 0.0;
    if (!parse_number(ax.value(), x) || !parse_number(ay.value(), y))
      throw LightBurnValueError(std::string("Invalid LightBurn path control point: ") + xn + "=\"" + ax.value() +
                                "\" " + yn + "=\"" + ay.value() + "\"");
    return _apply_xform(x, y, m);
  };
  std::vector<Vertex> vertices;
  for (pugi::xml_node v = shape.child("V"); v; v = v.next_sibling("V")) {
    pugi::xml_attribute ax = v.attribute("vx"), ay = v.attribute("vy");
    double x = 0.0, y = 0.0;
    if (!ax || !ay || !parse_number(ax.value(), x) || !parse_number(ay.value(), y)) continue;
    Vertex vx{_apply_xform(x, y, m), std::nullopt, std::nullopt};
    vx.outgoing = control(v, "c0x", "c0y");
    vx.incoming = control(v, "c1x", "c1y");
    vertices.push_back(vx);
  }
  if (vertices.size() < 2) return std::nullopt;
  const long long count = static_cast<long long>(vertices.size());

  struct Primitive {
    std::string type;
    long long p0, p1;
  };
  std::vector<Primitive> primitives;
  for (pugi::xml_node p = shape.child("P"); p; p = p.next_sibling("P")) {
    long long i0 = 0, i1 = 0;
    if (!common::parse_int(attr_text(p, "p0", "-1"), i0) || !common::parse_int(attr_text(p, "p1", "-1"), i1)) continue;
    if (i0 < 0 || i0 >= count || i1 < 0 || i1 >= count) continue;
    std::string t = attr_text(p, "T", "L");
    for (char& c : t)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    primitives.push_back(Primitive{t, i0, i1});
  }
  bool use_primitives = !primitives.empty();
  for (size_t i = 1; use_primitives && i < primitives.size(); ++i)
    if (primitives[i - 1].p1 != primitives[i].p0) use_primitives = false;

  GeometryRecord g;
  std::vector<Point> display;
  auto begin = [&](const Point& start) {
    g.start = start;
    g.sampled = {start};
    g.bounds = {start};
    display = {start};
  };
  if (use_primitives) {
    begin(vertices[static_cast<size_t>(primitives.front().p0)].point);
    for (const Primitive& pr : primitives) {
      const Vertex& previous = vertices[static_cast<size_t>(pr.p0)];
      const Vertex& current = vertices[static_cast<size_t>(pr.p1)];
      if (pr.type == "B") {
        Point c1 = previous.outgoing ? *previous.outgoing : previous.point;
        Point c2 = current.incoming ? *current.incoming : current.point;
        emit_segment(g, display, previous.point, &c1, &c2, current.point);
      } else {
        emit_segment(g, display, previous.point, nullptr, nullptr, current.point);
      }
    }
    g.closed = primitives.back().p1 == primitives.front().p0;
  } else {
    std::string closed_text = common::lower_ascii(trim(attr_text(shape, "Closed", "True")));
    g.closed = !(closed_text == "false" || closed_text == "0" || closed_text == "no");
    begin(vertices[0].point);
    size_t n = vertices.size();
    size_t segment_count = g.closed ? n : n - 1;
    for (size_t index = 0; index < segment_count; ++index) {
      const Vertex& previous = vertices[index];
      const Vertex& current = vertices[(index + 1) % n];
      if (previous.outgoing || current.incoming) {
        Point c1 = previous.outgoing ? *previous.outgoing : previous.point;
        Point c2 = current.incoming ? *current.incoming : current.point;
        emit_segment(g, display, previous.point, &c1, &c2, current.point);
      } else {
        emit_segment(g, display, previous.point, nullptr, nullptr, current.point);
      }
    }
  }
  g.display_bounds = std::move(display);
  return g;
}

// ---------------------------------------------------------------- stars

std::optional<GeometryRecord> _star_geometry(const pugi::xml_node& shape, const Matrix& matrix) {
  Matrix own;
  const Matrix& m = effective_or_own(matrix, shape, own);
  std::string shape_type = remove_chars(common::lower_ascii(trim(attr_text(shape, "Type", "Star"))), "_ ");
  std::optional<long long> points_count = _integer_attr(shape, {"N", "Points", "Sides", "Count"}, 5);
  if (!points_count || *points_count < 2) return std::nullopt;
  if (*points_count > MAX_STAR_POINTS)
    throw LightBurnValueError("LightBurn star has too many points (at most " + std::to_string(MAX_STAR_POINTS) + ").");
  auto radii = read_radii(shape);
  if (!radii) return std::nullopt;
  auto [radius_x, radius_y] = *radii;
  double bulge = *_number_attr(shape, {"Bu", "BU", "Bulge"}, 0.0);
  if (std::fabs(bulge) > 1e-12) return std::nullopt;
  double ratio_1 =
      _normalise_ratio(_number_attr(shape, {"Ra", "RA", "Ratio", "Ratio1", "InnerRatio", "InnerRatio1"}, 0.5), 0.5);
  std::optional<double> ratio_2_raw = _number_attr(shape, {"Ra2", "RA2", "Ratio2", "InnerRatio2", "SecondRatio"});
  std::string dual_text = common::lower_ascii(trim(attr_text(shape, "Dual", "0")));
  bool is_dual = shape_type.find("dual") != std::string::npos || ratio_2_raw.has_value() || dual_text == "1" ||
                 dual_text == "true" || dual_text == "yes";
  double ratio_2 = _normalise_ratio(ratio_2_raw, ratio_1);
  double phase = read_phase(shape);
  double sector = TAU / static_cast<double>(*points_count);
  std::vector<Point> local_points;
  for (long long index = 0; index < *points_count; ++index) {
    if (!is_dual) {
      double outer_angle = phase + sector * static_cast<double>(index);
      double inner_angle = outer_angle + sector * 0.5;
      local_points.push_back(Point{radius_x * std::cos(outer_angle), radius_y * std::sin(outer_angle)});
      local_points.push_back(
          Point{radius_x * ratio_1 * std::cos(inner_angle), radius_y * ratio_1 * std::sin(inner_angle)});
    } else {
      double base = phase + sector * static_cast<double>(index);
      const std::array<std::pair<double, double>, 4> radial_sequence{
          std::make_pair(base, 1.0), std::make_pair(base + sector * 0.25, ratio_1),
          std::make_pair(base + sector * 0.5, ratio_2), std::make_pair(base + sector * 0.75, ratio_1)};
      for (const auto& [angle, ratio] : radial_sequence)
        local_points.push_back(Point{radius_x * ratio * std::cos(angle), radius_y * ratio * std::sin(angle)});
    }
  }
  return _polyline_geometry(local_points, m, true);
}

// ---------------------------------------------------------------- shape tree walk

bool has_star_parameters(const pugi::xml_node& shape) {
  for (const char* n : {"Ra", "Ra2", "Ratio", "Ratio1", "Ratio2", "InnerRatio", "InnerRatio2", "Bu", "Bulge", "Dual"})
    if (has_attr(shape, n)) return true;
  return false;
}

bool has_side_count(const pugi::xml_node& shape) {
  for (const char* n : {"N", "Sides", "Points"})
    if (has_attr(shape, n)) return true;
  return false;
}

bool has_radius(const pugi::xml_node& shape) {
  for (const char* n : {"Rx", "Ry", "Radius", "R"})
    if (has_attr(shape, n)) return true;
  return false;
}

std::optional<GeometryRecord> _shape_geometry(const pugi::xml_node& shape, const Matrix& matrix) {
  const std::string shape_type = node_type(shape);
  const std::string compact_type = remove_chars(shape_type, "_ ");
  if (shape_type == "path" || has_child(shape, "V")) return _path_geometry(shape, matrix);
  if (shape_type == "rect" || shape_type == "rectangle") return _rect_geometry(shape, matrix);
  if (shape_type == "ellipse" || shape_type == "circle" || shape_type == "oval")
    return _ellipse_geometry(shape, matrix);
  if (compact_type.find("star") != std::string::npos || has_star_parameters(shape))
    return _star_geometry(shape, matrix);
  static const std::set<std::string> polygon_types{"polygon", "poly",     "triangle", "quadrilateral", "pentagon",
                                                   "hexagon", "heptagon", "octagon",  "nonagon",       "decagon"};
  if (polygon_types.count(shape_type) || (has_side_count(shape) && has_radius(shape)))
    return _polygon_geometry(shape, matrix);
  if (shape_type == "line" || shape_type == "segment") return _line_geometry(shape, matrix);
  return std::nullopt;
}

std::vector<GeometryRecord> _direct_backup_geometry(const pugi::xml_node& node, const Matrix& matrix) {
  const std::string type = node_type(node);
  const Matrix effective = _compose_xforms(matrix, _parse_xform(node));
  std::optional<GeometryRecord> g;
  if (type == "path" || has_child(node, "V")) {
    g = _path_geometry(node, effective);
  } else if (type.empty()) {
    return {};
  } else {
    g = _shape_geometry(node, effective);
  }
  if (!g) return {};
  return {std::move(*g)};
}

namespace {

constexpr const char* WRAPPER_TAGS[] = {"BackupPath", "BackupShape", "Backup"};
constexpr const char* FALLBACK_TAGS[] = {"BackupPath", "BackupShape", "Backup", "Children"};

[[noreturn]] void too_deep() {
  throw LightBurnValueError("LightBurn clipboard shapes are nested too deeply (at most " +
                            std::to_string(MAX_NESTING_DEPTH) + " levels).");
}

// Gathers the records of one shape's stored backup outlines.
struct BackupCollector {
  std::vector<GeometryRecord> collected;
  int depth;

  void collect_wrapper(const pugi::xml_node& wrapper, const Matrix& parent_matrix) {
    if (++depth > MAX_NESTING_DEPTH) too_deep();
    const Matrix wrapper_matrix = _compose_xforms(parent_matrix, _parse_xform(wrapper));
    if (has_child(wrapper, "V")) {
      if (auto g = _path_geometry(wrapper, wrapper_matrix)) collected.push_back(std::move(*g));
    }
    for (pugi::xml_node child = wrapper.child("Shape"); child; child = child.next_sibling("Shape")) {
      const Matrix child_matrix = _compose_xforms(wrapper_matrix, _parse_xform(child));
      if (node_type(child) == "group") {
        if (pugi::xml_node members = child.child("Children")) collect_wrapper(members, child_matrix);
        continue;
      }
      if (auto g = _shape_geometry(child, child_matrix)) {
        collected.push_back(std::move(*g));
        continue;
      }
      for (const char* tag : FALLBACK_TAGS)
        if (pugi::xml_node w = child.child(tag)) collect_wrapper(w, child_matrix);
    }
    --depth;
  }
};

std::vector<GeometryRecord> backup_geometries_at(const pugi::xml_node& shape, const Matrix& effective_matrix,
                                                 int depth) {
  BackupCollector c{{}, depth};
  for (const char* tag : WRAPPER_TAGS)
    if (pugi::xml_node w = shape.child(tag)) c.collect_wrapper(w, effective_matrix);
  return std::move(c.collected);
}

}  // namespace

std::vector<GeometryRecord> _backup_geometries(const pugi::xml_node& shape, const Matrix& effective_matrix) {
  return backup_geometries_at(shape, effective_matrix, 0);
}

bool ShapeTreeWalker::visit_children(const pugi::xml_node& container, const Matrix& parent_matrix) {
  bool found = false;
  for (pugi::xml_node child = container.child("Shape"); child; child = child.next_sibling("Shape")) {
    visit(child, parent_matrix);
    found = true;
  }
  return found;
}

void ShapeTreeWalker::visit(const pugi::xml_node& shape, const Matrix& parent_matrix) {
  if (++depth_ > MAX_NESTING_DEPTH) too_deep();
  struct Leave {
    int& d;
    ~Leave() { --d; }
  } leave{depth_};
  const Matrix effective_matrix = _compose_xforms(parent_matrix, _parse_xform(shape));
  if (node_type(shape) == "group") {
    if (pugi::xml_node members = shape.child("Children")) visit_children(members, effective_matrix);
    return;
  }
  std::vector<GeometryRecord> backups = backup_geometries_at(shape, effective_matrix, depth_);
  if (!backups.empty()) {
    for (GeometryRecord& g : backups) geometries.push_back(std::move(g));
    return;
  }
  if (auto g = _shape_geometry(shape, effective_matrix)) {
    geometries.push_back(std::move(*g));
    return;
  }
  bool fallback_found = false;
  for (const char* tag : FALLBACK_TAGS) {
    pugi::xml_node wrapper = shape.child(tag);
    if (!wrapper) continue;
    for (GeometryRecord& g : _direct_backup_geometry(wrapper, effective_matrix)) {
      geometries.push_back(std::move(g));
      fallback_found = true;
    }
    if (visit_children(wrapper, effective_matrix)) fallback_found = true;
  }
  if (!fallback_found) unsupported.push_back(attr_text(shape, "Type", "Unknown"));
}

std::pair<std::vector<GeometryRecord>, std::vector<std::string>> _collect_geometries(const pugi::xml_node& root) {
  ShapeTreeWalker walker;
  for (pugi::xml_node s = root.child("Shape"); s; s = s.next_sibling("Shape")) walker.visit(s, _identity_xform());
  if (pugi::xml_node children = root.child("Children"))
    for (pugi::xml_node s = children.child("Shape"); s; s = s.next_sibling("Shape")) walker.visit(s, _identity_xform());
  return {std::move(walker.geometries), std::move(walker.unsupported)};
}

// ---------------------------------------------------------------- SVG frame and numbers

Extents _extents(const std::vector<Point>& pts) {
  if (pts.empty()) throw LightBurnValueError("No LightBurn vector geometry was found.");
  Extents e{pts[0][0], pts[0][0], pts[0][1], pts[0][1]};
  for (const Point& p : pts) e.min_x = std::min(e.min_x, p[0]);
  for (const Point& p : pts) e.max_x = std::max(e.max_x, p[0]);
  for (const Point& p : pts) e.min_y = std::min(e.min_y, p[1]);
  for (const Point& p : pts) e.max_y = std::max(e.max_y, p[1]);
  return e;
}

Point _to_svg_point(const Point& point, double min_x, double max_y) {
  return Point{point[0] - min_x, max_y - point[1]};
}

Matrix _world_to_svg_matrix(const Matrix& matrix, double min_x, double max_y) {
  return _compose_xforms(Matrix{1.0, 0.0, 0.0, -1.0, -min_x, max_y}, matrix);
}

std::string _fmt(double value) {
  std::string text = common::format_fixed(value, 10);
  if (!std::isfinite(value)) return text;
  while (!text.empty() && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  if (text.empty()) return "0";
  return text;
}

double _stabilize_lightburn_visible_dimension(double value) { return common::round_half_even(value, 3); }

std::string _serialize_geometry(const GeometryRecord& geometry, double min_x, double max_y) {
  auto pt = [&](const Point& p) {
    Point s = _to_svg_point(p, min_x, max_y);
    return _fmt(s[0]) + " " + _fmt(s[1]);
  };
  std::string out = "M " + pt(geometry.start);
  for (const Segment& s : geometry.segments) {
    if (s.kind == 'L')
      out += " L " + pt(s.end);
    else
      out += " C " + pt(s.control_1) + " " + pt(s.control_2) + " " + pt(s.end);
  }
  if (geometry.closed) out += " Z";
  return out;
}

std::optional<std::string> _serialize_native_svg(const NativeSvg& native, double min_x, double max_y) {
  Matrix m = _world_to_svg_matrix(native.matrix, min_x, max_y);
  std::string transform = "matrix(";
  for (size_t i = 0; i < m.size(); ++i) {
    if (i) transform += ' ';
    transform += _fmt(m[i]);
  }
  transform += ")";
  auto attr = [](const char* name, const std::string& value) { return std::string(" ") + name + "=\"" + value + "\""; };
  auto required = [](const std::optional<double>& v, const char* name) {
    if (!v) throw LightBurnValueError(std::string("Native SVG record without ") + name + ".");
    return *v;
  };
  if (native.tag == "ellipse") {
    return "<ellipse" + attr("cx", _fmt(native.cx.value_or(0.0))) + attr("cy", _fmt(native.cy.value_or(0.0))) +
           attr("rx", _fmt(required(native.rx, "rx"))) + attr("ry", _fmt(required(native.ry, "ry"))) +
           attr("transform", transform) + attr("fill", "none") + attr("stroke", "#000000") + " />";
  }
  if (native.tag == "rect") {
    double radius_x = std::max(0.0, native.rx.value_or(0.0));
    double radius_y = std::max(0.0, native.ry.value_or(0.0));
    return "<rect" + attr("x", _fmt(required(native.x, "x"))) + attr("y", _fmt(required(native.y, "y"))) +
           attr("width", _fmt(required(native.width, "width"))) +
           attr("height", _fmt(required(native.height, "height"))) + attr("rx", _fmt(radius_x)) +
           attr("ry", _fmt(radius_y)) + attr("transform", transform) + attr("fill", "none") +
           attr("stroke", "#000000") + " />";
  }
  return std::nullopt;
}

namespace {

bool all_finite(const GeometryRecord& g) {
  auto ok = [](const Point& p) { return std::isfinite(p[0]) && std::isfinite(p[1]); };
  if (!ok(g.start)) return false;
  for (const Segment& s : g.segments)
    if (!ok(s.end) || (s.kind != 'L' && (!ok(s.control_1) || !ok(s.control_2)))) return false;
  for (const Point& p : g.sampled)
    if (!ok(p)) return false;
  if (g.native_svg)
    for (double v : g.native_svg->matrix)
      if (!std::isfinite(v)) return false;
  return true;
}

}  // namespace

SvgPayload build_svg_payload(const std::string& xml_text) {
  pugi::xml_document document;
  // Default options: no DOCTYPE processing, no entity expansion beyond the five predefined ones.
  pugi::xml_parse_result parsed =
      document.load_buffer(xml_text.data(), xml_text.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) {
    throw LightBurnXmlError(std::string("LightBurn clipboard data is not well-formed XML: ") + parsed.description() +
                            " (offset " + std::to_string(parsed.offset) + ")");
  }
  auto [geometries, unsupported] = _collect_geometries(document.document_element());
  if (!unsupported.empty()) {
    std::set<std::string> names(unsupported.begin(), unsupported.end());
    std::string message = "Unsupported LightBurn shape type(s): ";
    bool first = true;
    for (const std::string& n : names) {
      if (!first) message += ", ";
      first = false;
      message += n;
    }
    throw LightBurnValueError(message);
  }
  if (geometries.empty()) throw LightBurnValueError("No LightBurn vector geometry was found.");

  std::vector<Point> dimension_points;
  for (const GeometryRecord& g : geometries) {
    if (g.dimension_bounds)
      append(dimension_points, *g.dimension_bounds);
    else if (g.display_bounds)
      append(dimension_points, *g.display_bounds);
    else
      append(dimension_points, g.bounds);
  }
  const Extents e = _extents(dimension_points);
  const double raw_width = e.max_x - e.min_x;
  const double raw_height = e.max_y - e.min_y;
  // Non-finite coordinates (an XForm holding inf or nan) would make a document without a size.
  bool finite = std::isfinite(raw_width) && std::isfinite(raw_height);
  for (const GeometryRecord& g : geometries) finite = finite && all_finite(g);
  if (!finite || raw_width <= 0.0 || raw_height <= 0.0)
    throw LightBurnValueError("LightBurn clipboard geometry has invalid dimensions.");
  const double width = _stabilize_lightburn_visible_dimension(raw_width);
  const double height = _stabilize_lightburn_visible_dimension(raw_height);

  ordered_json vectors = ordered_json::array();
  for (const GeometryRecord& g : geometries) {
    if (g.sampled.size() < 2) continue;
    ordered_json line = ordered_json::array();
    for (const Point& p : g.sampled) line.push_back({(p[0] - e.min_x) / raw_width, (p[1] - e.min_y) / raw_height});
    vectors.push_back(std::move(line));
  }

  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + common::format_fixed(width, 10) + "mm\" height=\"" +
         common::format_fixed(height, 10) + "mm\" viewBox=\"0 0 " + common::format_fixed(raw_width, 10) + " " +
         common::format_fixed(raw_height, 10) + "\">\n";
  for (const GeometryRecord& g : geometries) {
    std::optional<std::string> native;
    if (g.native_svg) native = _serialize_native_svg(*g.native_svg, e.min_x, e.max_y);
    if (native && !native->empty())
      svg += "  " + *native + "\n";
    else
      svg += "  <path d=\"" + _serialize_geometry(g, e.min_x, e.max_y) + "\" fill=\"none\" stroke=\"#000000\" />\n";
  }
  svg += "</svg>\n";

  SvgPayload payload;
  payload.svg_content = std::move(svg);
  payload.vec_data = ordered_json::object();
  payload.vec_data["vectors"] = std::move(vectors);
  payload.vec_data["aspect_ratio"] = width / height;
  payload.raw_width_mm = width;
  payload.raw_height_mm = height;
  payload.shape_count = static_cast<long long>(geometries.size());
  return payload;
}

// ---------------------------------------------------------------- preview picture

namespace {

constexpr int CANVAS_WIDTH = 1400;
constexpr int MIN_CANVAS_HEIGHT = 350;
constexpr int MAX_CANVAS_HEIGHT = 1600;
constexpr int PADDING = 55;
constexpr int SHIFT = 8;  // fractional bits of the drawing positions
constexpr double ONE = 1 << SHIFT;

double json_number(const ordered_json& v) {
  if (!v.is_number()) throw LightBurnValueError("Preview vector coordinate is not a number.");
  return v.get<double>();
}

cv::Point fixed(double x, double y) {
  return cv::Point(static_cast<int>(std::lround(x * ONE)), static_cast<int>(std::lround(y * ONE)));
}

// One 3 px polyline: butt-ended quads per segment, filled discs at the joins, no smoothing.
void draw_polyline(cv::Mat& img, const std::vector<cv::Point2d>& pts) {
  const double half = 1.5;
  const cv::Scalar black(0, 0, 0);
  for (size_t i = 1; i < pts.size(); ++i) {
    cv::Point2d a = pts[i - 1], b = pts[i];
    double dx = b.x - a.x, dy = b.y - a.y;
    double len = std::hypot(dx, dy);
    if (!(len > 0.0)) continue;
    double nx = -dy / len * half, ny = dx / len * half;
    cv::Point quad[4] = {fixed(a.x + nx, a.y + ny), fixed(b.x + nx, b.y + ny), fixed(b.x - nx, b.y - ny),
                         fixed(a.x - nx, a.y - ny)};
    cv::fillConvexPoly(img, quad, 4, black, cv::LINE_8, SHIFT);
  }
  for (size_t i = 1; i + 1 < pts.size(); ++i)
    cv::circle(img, fixed(pts[i].x, pts[i].y), static_cast<int>(half * ONE), black, cv::FILLED, cv::LINE_8, SHIFT);
}

}  // namespace

std::pair<int, int> _preview_canvas_size(double width_mm, double height_mm) {
  double aspect = std::max(0.05, width_mm / std::max(0.001, height_mm));
  double h = std::nearbyint(static_cast<double>(CANVAS_WIDTH) / aspect);
  if (!(h >= MIN_CANVAS_HEIGHT)) h = MIN_CANVAS_HEIGHT;
  if (h > MAX_CANVAS_HEIGHT) h = MAX_CANVAS_HEIGHT;
  return {CANVAS_WIDTH, static_cast<int>(h)};
}

std::string _render_preview_png(const ordered_json& vec_data, double width_mm, double height_mm) {
  auto [canvas_w, canvas_h] = _preview_canvas_size(width_mm, height_mm);
  cv::Mat img(canvas_h, canvas_w, CV_8UC3, cv::Scalar(255, 255, 255));
  const double draw_w = canvas_w - 2 * PADDING;
  const double draw_h = canvas_h - 2 * PADDING;
  if (vec_data.is_object() && vec_data.contains("vectors") && vec_data["vectors"].is_array()) {
    for (const ordered_json& vector : vec_data["vectors"]) {
      if (!vector.is_array()) throw LightBurnValueError("Preview vector is not a list of points.");
      std::vector<cv::Point2d> pts;
      for (const ordered_json& point : vector) {
        if (!point.is_array() || point.size() != 2) throw LightBurnValueError("Preview point must hold two values.");
        double x = json_number(point[0]), y = json_number(point[1]);
        pts.emplace_back(PADDING + x * draw_w, PADDING + (1.0 - y) * draw_h);
      }
      if (pts.size() >= 2) draw_polyline(img, pts);
    }
  }
  try {
    return common::encode_png(img);
  } catch (const std::runtime_error&) {
    throw LightBurnError("The preview picture could not be encoded.");
  }
}

namespace {

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw common::FileError("Cannot write " + path.string());
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw common::FileError("Cannot write " + path.string());
}

}  // namespace

void _render_preview(const fs::path& preview_path, const ordered_json& vec_data, double width_mm, double height_mm) {
  write_bytes(preview_path, _render_preview_png(vec_data, width_mm, height_mm));
}

// ---------------------------------------------------------------- side files

namespace {

// The path without its extension: the last dot of the final component, leading dots not counting.
std::string strip_extension(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  size_t first_real = path.find_first_not_of('.', name_start);
  if (first_real == std::string::npos) return path;
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || dot < first_real) return path;
  return path.substr(0, dot);
}

std::string extension_of(std::string_view path) {
  size_t slash = path.rfind('/');
  size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  size_t first_real = path.find_first_not_of('.', name_start);
  if (first_real == std::string_view::npos) return {};
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || dot < first_real) return {};
  return std::string(path.substr(dot));
}

}  // namespace

SidecarPaths sidecar_paths(const fs::path& svg_path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(svg_path, ec);
  if (ec) absolute = svg_path;
  std::string normal = absolute.lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  std::string stem = strip_extension(normal);
  return SidecarPaths{stem + ".movra_lb.json", stem + ".movra_lb_preview.png", stem + ".movra_lb_source.xml"};
}

std::optional<fs::path> preview_path_for_svg(const fs::path& svg_path) {
  fs::path p = sidecar_paths(svg_path).preview;
  std::error_code ec;
  if (fs::exists(p, ec) && !ec) return p;
  return std::nullopt;
}

void duplicate_sidecars(const fs::path& source_svg, const fs::path& destination_svg) {
  SidecarPaths src = sidecar_paths(source_svg), dst = sidecar_paths(destination_svg);
  const std::pair<const fs::path*, const fs::path*> pairs[] = {
      {&src.meta, &dst.meta}, {&src.preview, &dst.preview}, {&src.source_xml, &dst.source_xml}};
  for (const auto& [from, to] : pairs) {
    std::error_code ec;
    if (!fs::is_regular_file(*from, ec)) continue;
    fs::copy_file(*from, *to, fs::copy_options::overwrite_existing);
    fs::last_write_time(*to, fs::last_write_time(*from));
    fs::permissions(*to, fs::status(*from).permissions(), fs::perm_options::replace);
  }
}

std::optional<ordered_json> load_metadata(const fs::path& svg_path) {
  try {
    fs::path path = sidecar_paths(svg_path).meta;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    std::optional<std::string> text = common::try_read_file(path, 64u << 20);
    if (!text) return std::nullopt;
    // A byte-order mark counts as unparsable (the JSON reader would skip it silently).
    if (text->rfind("\xEF\xBB\xBF", 0) == 0) return std::nullopt;
    ordered_json value = ordered_json::parse(*text);
    if (!value.is_object()) return std::nullopt;
    return value;
  } catch (...) {
    return std::nullopt;
  }
}

std::string _isoformat_now() {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  long long micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  if (micros < 0) micros += 1000000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (micros != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06lld", micros);
    out += frac;
  }
  return out;
}

ordered_json _build_meta_record(const SvgPayload& payload, const std::string& created_at) {
  ordered_json record = ordered_json::object();
  record["kind"] = "lightburn_clipboard_vector";
  record["raw_width_mm"] = payload.raw_width_mm;
  record["raw_height_mm"] = payload.raw_height_mm;
  record["shape_count"] = payload.shape_count;
  record["vec_data"] = payload.vec_data;
  record["created_at"] = created_at;
  return record;
}

std::string _meta_text(const ordered_json& record) { return common::dump_json(record, common::settings_style()); }

// ---------------------------------------------------------------- clipboard and import

namespace {

std::string paste_stamp(std::chrono::system_clock::time_point now) {
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  long long micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  if (micros < 0) micros += 1000000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  char frac[16];
  std::snprintf(frac, sizeof frac, "_%06lld", micros);
  return std::string(buf) + frac;
}

std::atomic<unsigned> staging_counter{0};

fs::path staging_name(const fs::path& final_path) {
  return final_path.parent_path() / ("." + final_path.filename().string() + ".staging-" + std::to_string(::getpid()) +
                                     "-" + std::to_string(staging_counter++));
}

}  // namespace

std::optional<std::string> SystemClipboardSource::read_format(const std::string& format_name) {
  return platform::clipboard_read(format_name);
}

std::optional<std::string> _read_clipboard_xml(ClipboardSource& clipboard) {
  std::optional<std::string> data = clipboard.read_format(LIGHTBURN_CLIPBOARD_FORMAT);
  if (!data) return std::nullopt;
  std::string text = std::move(*data);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  if (common::first_invalid_utf8(text) != std::string_view::npos)
    throw LightBurnClipboardError("The LightBurn clipboard data is not valid UTF-8.");
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  if (text.find("<LightBurnShapes") == std::string::npos) return std::nullopt;
  return text;
}

LightBurnPasteResult import_lightburn_xml(const std::string& xml_text, const fs::path& output_directory) {
  SvgPayload payload = build_svg_payload(xml_text);

  fs::path folder = output_directory.is_absolute() ? output_directory : platform::state_folder() / output_directory;
  folder = folder.lexically_normal();
  fs::create_directories(folder);
  const fs::path svg_path = folder / ("LightBurn_Clipboard_" + paste_stamp(std::chrono::system_clock::now()) + ".svg");
  const SidecarPaths side = sidecar_paths(svg_path);

  // Staged under hidden temporary names, then published in the order SVG, source, preview, meta: a failure
  // anywhere removes everything of this paste, so a row never meets half a set of files.
  const std::vector<fs::path> finals{svg_path, side.source_xml, side.preview, side.meta};
  std::vector<fs::path> staged;
  std::vector<fs::path> published;
  try {
    for (const fs::path& f : finals) staged.push_back(staging_name(f));
    write_bytes(staged[0], payload.svg_content);
    write_bytes(staged[1], xml_text);
    write_bytes(staged[2], _render_preview_png(payload.vec_data, payload.raw_width_mm, payload.raw_height_mm));
    write_bytes(staged[3], _meta_text(_build_meta_record(payload, _isoformat_now())));
    for (size_t i = 0; i < finals.size(); ++i) {
      fs::rename(staged[i], finals[i]);
      published.push_back(finals[i]);
    }
  } catch (...) {
    std::error_code ec;
    for (const fs::path& p : staged) fs::remove(p, ec);
    for (const fs::path& p : published) fs::remove(p, ec);
    throw;
  }
  return LightBurnPasteResult{svg_path, side.preview, payload.vec_data, payload.raw_width_mm, payload.raw_height_mm};
}

std::optional<LightBurnPasteResult> import_lightburn_clipboard(ClipboardSource& clipboard,
                                                               const fs::path& output_directory) {
  std::optional<std::string> text = _read_clipboard_xml(clipboard);
  if (!text || text->empty()) return std::nullopt;
  return import_lightburn_xml(*text, output_directory);
}

std::optional<LightBurnPasteResult> import_lightburn_clipboard(const fs::path& output_directory) {
  SystemClipboardSource clipboard;
  return import_lightburn_clipboard(clipboard, output_directory);
}

// ---------------------------------------------------------------- state hydration

namespace {

// A meta size member as a number; missing, null, zero, false or empty text give 200.0.
double meta_size(const ordered_json& meta, const char* key) {
  if (!meta.contains(key)) return 200.0;
  const ordered_json& v = meta[key];
  if (v.is_null()) return 200.0;
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 200.0;
  if (v.is_number()) {
    double d = v.get<double>();
    return d == 0.0 ? 200.0 : d;
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s.empty()) return 200.0;
    double d = 0.0;
    if (!common::parse_double(s, d))
      throw LightBurnValueError(std::string("LightBurn meta ") + key + " is not a number.");
    return d;
  }
  if (v.empty()) return 200.0;
  throw LightBurnValueError(std::string("LightBurn meta ") + key + " is not a number.");
}

}  // namespace

bool hydrate_state(const fs::path& svg_path, LightBurnStateFields& state) {
  std::optional<ordered_json> payload = load_metadata(svg_path);
  if (!payload || payload->empty()) return false;
  ordered_json vec_data = ordered_json::object();
  if (payload->contains("vec_data") && common::json_truthy((*payload)["vec_data"])) vec_data = (*payload)["vec_data"];
  if (!vec_data.is_object()) throw LightBurnValueError("LightBurn meta vec_data is not an object.");
  if (!vec_data.contains("vectors") || !common::json_truthy(vec_data["vectors"])) return false;
  state.vec_data = vec_data;
  state.direct_vector = true;
  state.source_preview_path = preview_path_for_svg(svg_path);
  const double raw_width = meta_size(*payload, "raw_width_mm");
  const double raw_height = meta_size(*payload, "raw_height_mm");
  const bool target_h_empty = !state.target_h.has_value();
  const double target_w = state.target_w && *state.target_w != 0.0 ? *state.target_w : 200.0;
  if (target_h_empty && target_w == 200.0) {
    state.target_w = raw_width;
    state.target_h = raw_height;
  } else if (target_h_empty) {
    state.target_h = raw_height;
  }
  return true;
}

// ---------------------------------------------------------------- direct vectors

bool is_direct_vector_file(std::string_view path) {
  try {
    std::string ext = common::lower_ascii(extension_of(path));
    return std::find(VECTOR_EXTENSIONS.begin(), VECTOR_EXTENSIONS.end(), ext) != VECTOR_EXTENSIONS.end();
  } catch (...) {
    return false;
  }
}

}  // namespace movra::lightburn
