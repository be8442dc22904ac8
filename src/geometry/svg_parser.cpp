/*
 * Turns SVG text into a flat list of drawable elements and, on request, each element into path
 * segments in CSS px. parse_svg_bytes parses the XML, indexes the ids and lets Walker go down the
 * tree, which multiplies transforms, passes paint values down and expands <use> references. Each
 * geometry node becomes an Element that stores its combined matrix and viewport size;
 * Element::path later builds the segments in local coordinates and applies that matrix last.
 * Scanner reads the numbers for paths, point lists, transforms, lengths and view boxes. Bad XML,
 * malformed transforms and exceeded limits throw SvgError, while broken path data simply ends
 * early.
 */
#include "geometry/svg_parser.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include <pugixml.hpp>

#include "common/atomic_file.hpp"
#include "common/numtext.hpp"
#include "common/text.hpp"

namespace movra::geometry::svg {

namespace {

constexpr double PI = 3.14159265358979323846;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The result is a view into the caller's text and lives no longer than that text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Scanner over number lists as path data, points and transforms write them: blanks and one comma between.
struct Scanner {
  std::string_view s;
  size_t i = 0;

  void skip_space() {
    while (i < s.size() && is_space(s[i])) ++i;
  }
  // Takes one comma at most, so in "1,,2" the second comma stays and the next number read fails.
  void skip_separator() {
    skip_space();
    if (i < s.size() && s[i] == ',') {
      ++i;
      skip_space();
    }
  }
  bool at_end() {
    skip_space();
    return i >= s.size();
  }
  bool peek_number() {
    skip_space();
    if (i >= s.size()) return false;
    char c = s[i];
    if (c == '+' || c == '-') {
      if (i + 1 >= s.size()) return false;
      c = s[i + 1];
    }
    return (c >= '0' && c <= '9') || c == '.';
  }
  // Reads the longest number at the cursor, so packed lists split by themselves: "10-5" gives 10
  // and -5, "1.5.5" gives 1.5 and .5. On failure `out` is untouched and the cursor has passed only
  // blanks.
  bool number(double& out) {
    skip_space();
    size_t j = i;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    size_t digits_start = j;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    if (j < s.size() && s[j] == '.') {
      ++j;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    }
    // At least one digit is required: an empty run and a lone "." are refused, while ".5" passes.
    if (j == digits_start || (j == digits_start + 1 && s[digits_start] == '.')) return false;
    // The exponent is taken only when digits follow it. That leaves the unit of "2em" for
    // parse_length, which would otherwise lose its "e".
    if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
      size_t k = j + 1;
      if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
      if (k < s.size() && s[k] >= '0' && s[k] <= '9') {
        while (k < s.size() && s[k] >= '0' && s[k] <= '9') ++k;
        j = k;
      }
    }
    const char* first = s.data() + i;
    // std::from_chars accepts a minus sign but no plus, so the plus is stepped over.
    if (*first == '+') ++first;
    double v = 0.0;
    auto res = std::from_chars(first, s.data() + j, v);
    if (res.ec == std::errc::result_out_of_range) {
      // std::from_chars leaves v untouched here; huge values become infinities, tiny ones zero.
      std::string tmp(first, s.data() + j);
      v = std::strtod(tmp.c_str(), nullptr);
    } else if (res.ec != std::errc() || res.ptr != s.data() + j) {
      return false;
    }
    out = v;
    i = j;
    return true;
  }
  // Takes exactly one character, because arc flags may be written without blanks: in "0110 5" the
  // flags are 0 and 1 and the next number is 10.
  bool flag(bool& out) {
    skip_space();
    if (i < s.size() && (s[i] == '0' || s[i] == '1')) {
      out = s[i] == '1';
      ++i;
      return true;
    }
    return false;
  }
};

Vec lerp(Vec a, Vec b, double t) { return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t}; }

Segment line_segment(Vec a, Vec b) {
  Segment s;
  s.kind = SegmentKind::Line;
  s.start = a;
  s.end = b;
  return s;
}

// Start and end are the same point, so callers can read `end` of any segment as the pen position.
Segment move_segment(Vec p) {
  Segment s;
  s.kind = SegmentKind::Move;
  s.start = p;
  s.end = p;
  return s;
}

// Signed angle from u to v, between -PI and PI. The lengths cancel out in atan2, so the vectors
// need not be unit vectors.
double vec_angle(double ux, double uy, double vx, double vy) {
  return std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
}

}  // namespace

// The product applies `o` first and this matrix second. Translate by 10 times scale by 2 has a = 2
// and e = 10, so x = 3 lands on 16.
Matrix Matrix::operator*(const Matrix& o) const {
  Matrix r;
  r.a = a * o.a + c * o.b;
  r.b = b * o.a + d * o.b;
  r.c = a * o.c + c * o.d;
  r.d = b * o.c + d * o.d;
  r.e = a * o.e + c * o.f + e;
  r.f = b * o.e + d * o.f + f;
  return r;
}

// Functions are multiplied from left to right, so the rightmost one meets the point first. Empty
// text gives the default matrix; anything malformed throws rather than being skipped, since a
// dropped transform would misplace geometry unnoticed.
Matrix parse_transform(std::string_view text) {
  Matrix m;
  Scanner sc{text};
  while (true) {
    sc.skip_space();
    while (sc.i < text.size() && text[sc.i] == ',') {
      ++sc.i;
      sc.skip_space();
    }
    if (sc.i >= text.size()) break;
    size_t name_start = sc.i;
    while (sc.i < text.size() && std::isalpha(static_cast<unsigned char>(text[sc.i]))) ++sc.i;
    std::string name(text.substr(name_start, sc.i - name_start));
    sc.skip_space();
    if (name.empty() || sc.i >= text.size() || text[sc.i] != '(')
      throw SvgError("Malformed transform: \"" + std::string(text) + "\"");
    ++sc.i;
    std::vector<double> args;
    double v;
    while (true) {
      sc.skip_space();
      if (sc.i < text.size() && text[sc.i] == ')') {
        ++sc.i;
        break;
      }
      // A separator is allowed only between arguments, so a leading or trailing comma in the
      // brackets is an error.
      if (!args.empty()) sc.skip_separator();
      // The size test stops a long argument list from growing; no accepted function takes more
      // than six.
      if (!sc.number(v) || args.size() > 6) throw SvgError("Malformed transform: \"" + std::string(text) + "\"");
      args.push_back(v);
    }
    // The cases below set only the cells they need and rely on a default Matrix being the
    // identity.
    Matrix t;
    const size_t n = args.size();
    if (name == "matrix" && n == 6) {
      t = Matrix{args[0], args[1], args[2], args[3], args[4], args[5]};
    } else if (name == "translate" && (n == 1 || n == 2)) {
      t.e = args[0];
      t.f = n == 2 ? args[1] : 0.0;
    } else if (name == "scale" && (n == 1 || n == 2)) {
      t.a = args[0];
      t.d = n == 2 ? args[1] : args[0];
    } else if (name == "rotate" && (n == 1 || n == 3)) {
      const double r = args[0] * PI / 180.0;
      Matrix rot{std::cos(r), std::sin(r), -std::sin(r), std::cos(r), 0, 0};
      if (n == 3) {
        Matrix to{1, 0, 0, 1, args[1], args[2]};
        Matrix back{1, 0, 0, 1, -args[1], -args[2]};
        // Read from the right: move the pivot to the origin, turn, move back. With rotate(90 10 0)
        // the point (11,0) becomes (1,0), then (0,1), then (10,1).
        t = to * rot * back;
      } else {
        t = rot;
      }
    } else if (name == "skewX" && n == 1) {
      t.c = std::tan(args[0] * PI / 180.0);
    } else if (name == "skewY" && n == 1) {
      t.b = std::tan(args[0] * PI / 180.0);
    } else {
      throw SvgError("Malformed transform: \"" + std::string(text) + "\"");
    }
    m = m * t;
  }
  return m;
}

// The ends are returned as stored, not computed, so neighbouring segments meet exactly even where
// cosine and sine would round.
Vec Segment::point(double t) const {
  if (t == 0.0) return start;
  if (t == 1.0) return end;
  switch (kind) {
    case SegmentKind::Move:
      return end;
    case SegmentKind::Line:
    case SegmentKind::Close:
      return lerp(start, end, t);
    case SegmentKind::Quadratic: {
      const double mt = 1.0 - t;
      return {mt * mt * start.x + 2 * mt * t * c1.x + t * t * end.x,
              mt * mt * start.y + 2 * mt * t * c1.y + t * t * end.y};
    }
    case SegmentKind::Cubic: {
      const double mt = 1.0 - t;
      const double a = mt * mt * mt, b = 3 * mt * mt * t, c = 3 * mt * t * t, d = t * t * t;
      return {a * start.x + b * c1.x + c * c2.x + d * end.x, a * start.y + b * c1.y + c * c2.y + d * end.y};
    }
    case SegmentKind::Arc: {
      // An arc is the centre plus `u` times the cosine and `v` times the sine; the two vectors are
      // the half axes, already turned and scaled.
      const double th = theta1 + delta * t;
      const double co = std::cos(th), si = std::sin(th);
      return {centre.x + u.x * co + v.x * si, centre.y + u.y * co + v.y * si};
    }
  }
  return end;
}

// `u` and `v` are directions, so they take the linear part without the shift. The angles stay as
// they are: the arc formula is linear in centre, `u` and `v`, so it also holds under skew,
// mirroring and uneven scale.
void Segment::transform(const Matrix& m) {
  start = m.apply(start);
  end = m.apply(end);
  c1 = m.apply(c1);
  c2 = m.apply(c2);
  centre = m.apply(centre);
  u = m.apply_linear(u);
  v = m.apply_linear(v);
}

// Converts end points and flags into centre, half axes and angles. Returns false and leaves `out`
// alone when both ends coincide; a zero radius gives a straight line. From (1,0) to (0,1) with
// radii 1, small arc and sweep, the centre comes out at (0,0), the start angle at 0 and the turn
// at a quarter circle.
bool arc_segment(Vec from, double rx, double ry, double phi_degrees, bool large_arc, bool sweep, Vec to, Segment& out) {
  if (from.x == to.x && from.y == to.y) return false;
  rx = std::fabs(rx);
  ry = std::fabs(ry);
  if (rx == 0.0 || ry == 0.0) {
    out = line_segment(from, to);
    return true;
  }
  const double phi = std::fmod(phi_degrees, 360.0) * PI / 180.0;
  const double cp = std::cos(phi), sp = std::sin(phi);
  const double dx2 = (from.x - to.x) / 2.0, dy2 = (from.y - to.y) / 2.0;
  const double x1p = cp * dx2 + sp * dy2;
  const double y1p = -sp * dx2 + cp * dy2;
  const double lambda = (x1p * x1p) / (rx * rx) + (y1p * y1p) / (ry * ry);
  // Radii too short to span the two ends grow until they just reach. From (0,0) to (10,0) with
  // radii 1, lambda is 25, so both become 5 and the centre falls on the midpoint.
  if (lambda > 1.0) {
    const double s = std::sqrt(lambda);
    rx *= s;
    ry *= s;
  }
  const double rx2 = rx * rx, ry2 = ry * ry;
  const double den = rx2 * y1p * y1p + ry2 * x1p * x1p;
  double num = rx2 * ry2 - rx2 * y1p * y1p - ry2 * x1p * x1p;
  // Rounding can push the numerator slightly below zero when the radii only just reach; the clamp
  // keeps the square root from giving NaN.
  double coef = den > 0.0 ? std::sqrt(std::max(0.0, num / den)) : 0.0;
  // Two ellipses pass through both ends, and the sign picks the centre. In the quarter circle
  // above, clearing sweep makes the flags equal and moves the centre from (0,0) to (1,1).
  if (large_arc == sweep) coef = -coef;
  const double cxp = coef * rx * y1p / ry;
  const double cyp = coef * -ry * x1p / rx;
  Segment s;
  s.kind = SegmentKind::Arc;
  s.start = from;
  s.end = to;
  s.centre = {cp * cxp - sp * cyp + (from.x + to.x) / 2.0, sp * cxp + cp * cyp + (from.y + to.y) / 2.0};
  const double ux = (x1p - cxp) / rx, uy = (y1p - cyp) / ry;
  const double vx = (-x1p - cxp) / rx, vy = (-y1p - cyp) / ry;
  s.theta1 = vec_angle(1.0, 0.0, ux, uy);
  double delta = vec_angle(ux, uy, vx, vy);
  // atan2 gives the shorter way round; a full turn is added or taken off so that the sign agrees
  // with the sweep flag, positive with sweep and negative without.
  if (!sweep && delta > 0) delta -= 2 * PI;
  if (sweep && delta < 0) delta += 2 * PI;
  s.delta = delta;
  s.u = {rx * cp, rx * sp};
  s.v = {-ry * sp, ry * cp};
  out = s;
  return true;
}

// Reads commands until the data ends or something does not fit, and then returns the segments read
// so far: "M0 0 L10 0 L5" gives the move and one line. Only the segment limit throws.
Path parse_path_data(std::string_view d) {
  Path path;
  Scanner sc{d};
  Vec cur{0, 0}, start{0, 0};
  Vec last_control{0, 0};
  char prev_cmd = 0;
  char cmd = 0;
  bool open_subpath = false;  // a move began the current subpath
  bool after_close = false;
  // A drawing command right after a close starts a new subpath at the old start point. The move
  // added here lets split_subpaths see it: "M0 0 L10 0 Z L5 5" becomes move, line, close, move,
  // line.
  auto ensure_subpath = [&]() {
    if (after_close) {
      path.push_back(move_segment(start));
      after_close = false;
    }
  };
  while (true) {
    sc.skip_space();
    if (sc.i >= d.size()) break;
    if (path.size() >= MAX_PATH_SEGMENTS)
      throw SvgError("An SVG path has more than " + std::to_string(MAX_PATH_SEGMENTS) + " segments.");
    char c = d[sc.i];
    if (std::isalpha(static_cast<unsigned char>(c))) {
      if (std::strchr("MmLlHhVvCcSsQqTtAaZz", c) == nullptr) break;
      // `cmd` outlives the round, so numbers without a letter repeat the last command.
      cmd = c;
      ++sc.i;
    } else if (cmd == 0 || cmd == 'Z' || cmd == 'z') {
      break;  // numbers without a command, or after a close
    }
    const bool rel = std::islower(static_cast<unsigned char>(cmd)) != 0;
    const char up = static_cast<char>(std::toupper(static_cast<unsigned char>(cmd)));
    if (up != 'M' && !open_subpath) break;  // path data must begin with a move
    bool ok = true;
    switch (up) {
      case 'M': {
        double x, y;
        if (!sc.number(x) || (sc.skip_separator(), !sc.number(y))) {
          ok = false;
          break;
        }
        // `cur` begins at (0,0), so a relative move at the very start acts as an absolute one.
        Vec p = rel ? Vec{cur.x + x, cur.y + y} : Vec{x, y};
        path.push_back(move_segment(p));
        cur = start = p;
        open_subpath = true;
        after_close = false;
        cmd = rel ? 'l' : 'L';  // implicit repeats are lines
        break;
      }
      case 'L': {
        double x, y;
        if (!sc.number(x) || (sc.skip_separator(), !sc.number(y))) {
          ok = false;
          break;
        }
        ensure_subpath();
        Vec p = rel ? Vec{cur.x + x, cur.y + y} : Vec{x, y};
        path.push_back(line_segment(cur, p));
        cur = p;
        break;
      }
      case 'H':
      case 'V': {
        double v;
        if (!sc.number(v)) {
          ok = false;
          break;
        }
        ensure_subpath();
        Vec p = cur;
        if (up == 'H')
          p.x = rel ? cur.x + v : v;
        else
          p.y = rel ? cur.y + v : v;
        path.push_back(line_segment(cur, p));
        cur = p;
        break;
      }
      case 'C':
      case 'S':
      case 'Q':
      case 'T': {
        const int pairs = up == 'C' ? 3 : (up == 'T' ? 1 : 2);
        double vals[6];
        // All numbers of one curve are read before anything is appended, so an incomplete set adds
        // no segment.
        for (int k = 0; k < pairs * 2 && ok; ++k) {
          if (k > 0) sc.skip_separator();
          ok = sc.number(vals[k]);
        }
        if (!ok) break;
        ensure_subpath();
        // Relative points all count from the pen position at the start of the curve, not from each
        // other.
        std::vector<Vec> pts;
        for (int k = 0; k < pairs; ++k)
          pts.push_back(rel ? Vec{cur.x + vals[2 * k], cur.y + vals[2 * k + 1]} : Vec{vals[2 * k], vals[2 * k + 1]});
        const char pu = static_cast<char>(std::toupper(static_cast<unsigned char>(prev_cmd)));
        // The smooth forms mirror the previous control point about the pen: pen (10,0) and control
        // (8,3) give (12,-3). This holds only after a curve of the same family; after anything
        // else the pen position itself is the control point, as `last_control` may be stale.
        Vec reflected = cur;
        if ((up == 'S' && (pu == 'C' || pu == 'S')) || (up == 'T' && (pu == 'Q' || pu == 'T')))
          reflected = {2 * cur.x - last_control.x, 2 * cur.y - last_control.y};
        Segment s;
        s.start = cur;
        if (up == 'C') {
          s.kind = SegmentKind::Cubic;
          s.c1 = pts[0];
          s.c2 = pts[1];
          s.end = pts[2];
          last_control = s.c2;
        } else if (up == 'S') {
          s.kind = SegmentKind::Cubic;
          s.c1 = reflected;
          s.c2 = pts[0];
          s.end = pts[1];
          last_control = s.c2;
        } else if (up == 'Q') {
          s.kind = SegmentKind::Quadratic;
          s.c1 = pts[0];
          s.end = pts[1];
          last_control = s.c1;
        } else {
          s.kind = SegmentKind::Quadratic;
          s.c1 = reflected;
          s.end = pts[0];
          last_control = s.c1;
        }
        path.push_back(s);
        cur = s.end;
        break;
      }
      case 'A': {
        double rx, ry, phi, x, y;
        bool large = false, sweep = false;
        ok = sc.number(rx) && (sc.skip_separator(), sc.number(ry)) && (sc.skip_separator(), sc.number(phi)) &&
             (sc.skip_separator(), sc.flag(large)) && (sc.skip_separator(), sc.flag(sweep)) &&
             (sc.skip_separator(), sc.number(x)) && (sc.skip_separator(), sc.number(y));
        if (!ok) break;
        ensure_subpath();
        Vec p = rel ? Vec{cur.x + x, cur.y + y} : Vec{x, y};
        Segment s;
        // An arc that ends where it starts adds no segment, in line with arc_segment's false
        // result.
        if (arc_segment(cur, rx, ry, phi, large, sweep, p, s)) path.push_back(s);
        cur = p;
        break;
      }
      case 'Z': {
        // A second close in a row adds nothing, so one subpath never gets two close segments.
        if (!after_close) {
          Segment s = line_segment(cur, start);
          s.kind = SegmentKind::Close;
          path.push_back(s);
        }
        // The pen returns to the subpath's start, which is where a following relative command
        // counts from.
        cur = start;
        after_close = true;
        break;
      }
      default:
        ok = false;
    }
    if (!ok) break;
    prev_cmd = cmd;
    sc.skip_separator();
  }
  return path;
}

// Every move opens a new group. Segments before the first move, if there are any, still get a
// group of their own, and an empty path gives no groups.
std::vector<Path> split_subpaths(const Path& path) {
  std::vector<Path> out;
  for (const Segment& s : path) {
    if (s.kind == SegmentKind::Move || out.empty()) out.emplace_back();
    out.back().push_back(s);
  }
  return out;
}

// The result is in CSS px at 96 per inch, so "25.4mm" gives 96, and "50%" of 200 gives 100. Empty
// text, a missing number and an unknown unit give no value, which callers use to tell an absent
// size from a zero one. em and ex have fixed sizes; no font is looked up.
std::optional<double> parse_length(std::string_view text, double percent_of) {
  Scanner sc{trim(text)};
  double v;
  if (!sc.number(v)) return std::nullopt;
  std::string unit = common::lower_ascii(std::string(trim(sc.s.substr(sc.i))));
  double k;
  if (unit.empty() || unit == "px")
    k = 1.0;
  else if (unit == "mm")
    k = 96.0 / 25.4;
  else if (unit == "cm")
    k = 96.0 / 2.54;
  else if (unit == "in")
    k = 96.0;
  else if (unit == "pt")
    k = 96.0 / 72.0;
  else if (unit == "pc")
    k = 16.0;
  else if (unit == "q")
    k = 96.0 / 101.6;
  else if (unit == "em")
    k = 16.0;
  else if (unit == "ex")
    k = 8.0;
  else if (unit == "%")
    k = percent_of / 100.0;
  else
    return std::nullopt;
  return v * k;
}

// Names are those written in the XML, prefix included. The pointer stays valid only while the
// attribute list is unchanged.
const std::string* Element::attribute(std::string_view name) const {
  for (const auto& a : attributes)
    if (a.first == name) return &a.second;
  return nullptr;
}

// Holds the values worked out by the walk, under names with underscores: "stroke_width", not
// "stroke-width".
const std::string* Element::property(std::string_view name) const {
  for (const auto& a : properties)
    if (a.first == name) return &a.second;
  return nullptr;
}

namespace {

// An unreadable length counts as a missing one. Rectangles and ellipses pass -1 as fallback to
// notice an absent radius.
double length_attr(const Element& e, const char* name, double percent_of, double fallback = 0.0) {
  const std::string* v = e.attribute(name);
  if (!v) return fallback;
  auto len = parse_length(*v, percent_of);
  return len ? *len : fallback;
}

// Always draws the small arc with rising angle, which suits the quarter turns of the shapes below.
// The pen moves on even when the arc is empty.
void append_arc(Path& p, Vec& cur, double rx, double ry, Vec to) {
  Segment s;
  if (arc_segment(cur, rx, ry, 0.0, false, true, to, s)) p.push_back(s);
  cur = to;
}

// Reads up to the first thing that is not a number and keeps the points before it. The limit
// counts numbers, two for each point.
Path points_path(const std::string& text, bool close) {
  Path p;
  Scanner sc{text};
  std::vector<double> nums;
  double v;
  while (true) {
    sc.skip_separator();
    if (!sc.number(v)) break;
    nums.push_back(v);
    if (nums.size() > 2 * MAX_PATH_SEGMENTS)
      throw SvgError("An SVG point list has more than " + std::to_string(MAX_PATH_SEGMENTS) + " points.");
  }
  const size_t pairs = nums.size() / 2;  // an odd count drops its last number
  if (pairs == 0) return p;
  Vec first{nums[0], nums[1]};
  p.push_back(move_segment(first));
  Vec cur = first;
  for (size_t k = 1; k < pairs; ++k) {
    Vec q{nums[2 * k], nums[2 * k + 1]};
    p.push_back(line_segment(cur, q));
    cur = q;
  }
  if (close) {
    Segment s = line_segment(cur, first);
    s.kind = SegmentKind::Close;
    p.push_back(s);
  }
  return p;
}

}  // namespace

// Builds the outline in the element's own units and maps it at the end. An unknown kind, a missing
// attribute or a size that is not positive gives an empty path.
Path Element::path() const {
  Path p;
  const double vw = viewport_width, vh = viewport_height;
  // Percentages of lengths with no direction, such as a circle's radius, refer to this diagonal
  // measure: a 300 by 400 viewport gives about 353.6.
  const double vd = std::sqrt((vw * vw + vh * vh) / 2.0);
  if (kind == "Path") {
    if (const std::string* d = attribute("d")) p = parse_path_data(*d);
  } else if (kind == "Rect") {
    const double x = length_attr(*this, "x", vw), y = length_attr(*this, "y", vh);
    const double w = length_attr(*this, "width", vw), h = length_attr(*this, "height", vh);
    if (w > 0 && h > 0) {
      double rx = length_attr(*this, "rx", vw, -1.0), ry = length_attr(*this, "ry", vh, -1.0);
      // A negative radius stands for an absent one; a single given radius is used for both axes,
      // and two absent ones mean square corners.
      if (rx < 0 && ry < 0)
        rx = ry = 0;
      else if (rx < 0)
        rx = ry;
      else if (ry < 0)
        ry = rx;
      // Corners can't pass the middle of a side: width 10 with rx 8 gives 5. The straight piece
      // between them then has no length, and line_to leaves it out.
      rx = std::min(rx, w / 2);
      ry = std::min(ry, h / 2);
      if (rx > 0 && ry > 0) {
        Vec cur{x + rx, y};
        p.push_back(move_segment(cur));
        auto line_to = [&](Vec q) {
          if (q.x != cur.x || q.y != cur.y) p.push_back(line_segment(cur, q));
          cur = q;
        };
        line_to({x + w - rx, y});
        append_arc(p, cur, rx, ry, {x + w, y + ry});
        line_to({x + w, y + h - ry});
        append_arc(p, cur, rx, ry, {x + w - rx, y + h});
        line_to({x + rx, y + h});
        append_arc(p, cur, rx, ry, {x, y + h - ry});
        line_to({x, y + ry});
        append_arc(p, cur, rx, ry, {x + rx, y});
      } else {
        Vec a{x, y}, b{x + w, y}, c{x + w, y + h}, d{x, y + h};
        p.push_back(move_segment(a));
        p.push_back(line_segment(a, b));
        p.push_back(line_segment(b, c));
        p.push_back(line_segment(c, d));
      }
      // For square corners this draws the fourth side; for round ones it has no length and only
      // marks the outline as closed.
      Segment z = line_segment(p.back().end, p.front().end);
      z.kind = SegmentKind::Close;
      p.push_back(z);
    }
  } else if (kind == "Circle" || kind == "Ellipse") {
    const double cx = length_attr(*this, "cx", vw), cy = length_attr(*this, "cy", vh);
    double rx, ry;
    if (kind == "Circle") {
      rx = ry = length_attr(*this, "r", vd);
    } else {
      rx = length_attr(*this, "rx", vw, -1.0);
      ry = length_attr(*this, "ry", vh, -1.0);
      // If both radii are absent, both stay at -1 and the test below draws nothing.
      if (rx < 0) rx = ry;
      if (ry < 0) ry = rx;
    }
    if (rx > 0 && ry > 0) {
      Vec cur{cx + rx, cy};
      p.push_back(move_segment(cur));
      // Four quarters are used because arc_segment yields nothing for an arc whose ends coincide,
      // so one full arc would vanish.
      append_arc(p, cur, rx, ry, {cx, cy + ry});
      append_arc(p, cur, rx, ry, {cx - rx, cy});
      append_arc(p, cur, rx, ry, {cx, cy - ry});
      append_arc(p, cur, rx, ry, {cx + rx, cy});
      Segment z = line_segment(cur, cur);
      z.kind = SegmentKind::Close;
      p.push_back(z);
    }
  } else if (kind == "SimpleLine") {
    Vec a{length_attr(*this, "x1", vw), length_attr(*this, "y1", vh)};
    Vec b{length_attr(*this, "x2", vw), length_attr(*this, "y2", vh)};
    p.push_back(move_segment(a));
    p.push_back(line_segment(a, b));
  } else if (kind == "Polyline" || kind == "Polygon") {
    if (const std::string* pts = attribute("points")) p = points_path(*pts, kind == "Polygon");
  }
  // Done after all shape logic, since radii, clamps and percentages only make sense in local
  // units.
  for (Segment& s : p) s.transform(transform);
  return p;
}

namespace {

// A null result also tells walk that the tag is not geometry. The match is case-sensitive, as XML
// names are.
const char* geometry_kind(std::string_view tag) {
  if (tag == "path") return "Path";
  if (tag == "rect") return "Rect";
  if (tag == "circle") return "Circle";
  if (tag == "ellipse") return "Ellipse";
  if (tag == "line") return "SimpleLine";
  if (tag == "polyline") return "Polyline";
  if (tag == "polygon") return "Polygon";
  return nullptr;
}

// Drops a namespace prefix, so "svg:rect" is treated as "rect".
std::string_view local_name(const char* name) {
  std::string_view s(name);
  size_t colon = s.rfind(':');
  return colon == std::string_view::npos ? s : s.substr(colon + 1);
}

// Invalid UTF-8 bytes become U+FFFD, so every text handed on is valid UTF-8.
std::string valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the sequence; 0 marks a byte that can't begin one, such as
    // a stray continuation byte.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + static_cast<size_t>(len) <= s.size();
    unsigned cp = 0;
    if (ok) {
      cp = len == 1 ? c : len == 2 ? (c & 0x1Fu) : len == 3 ? (c & 0x0Fu) : (c & 0x07u);
      for (int k = 1; k < len && ok; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
        ok = (cc >> 6) == 2;
        cp = (cp << 6) | (cc & 0x3Fu);
      }
      // Well-formed bits can still be invalid: characters written longer than needed, surrogates
      // and values above 0x10FFFF are refused. The bytes C0 80 decode to 0 in two bytes and so
      // become two replacement characters.
      if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
                 (cp >= 0xD800 && cp <= 0xDFFF)))
        ok = false;
    }
    if (ok) {
      out.append(s.substr(i, static_cast<size_t>(len)));
      i += static_cast<size_t>(len);
    } else {
      out += "\xEF\xBF\xBD";
      // Steps over one byte only, so a valid character right after a broken sequence survives: E2
      // 41 gives U+FFFD and then "A".
      ++i;
    }
  }
  return out;
}

// Paint values on their way down the tree. An empty field means that no element on the way has set
// it, which differs from an explicit "none".
struct Inherited {
  std::optional<std::string> fill, stroke, stroke_width, fill_rule;
};

// Splits at semicolons and then at the first colon, so a value may hold further colons. Names are
// lowered, values keep their case, and pieces without a colon or a name are dropped.
std::vector<std::pair<std::string, std::string>> style_declarations(std::string_view style) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  while (pos <= style.size()) {
    size_t semi = style.find(';', pos);
    if (semi == std::string_view::npos) semi = style.size();
    std::string_view decl = style.substr(pos, semi - pos);
    size_t colon = decl.find(':');
    if (colon != std::string_view::npos) {
      std::string name = common::lower_ascii(std::string(trim(decl.substr(0, colon))));
      std::string_view value = trim(decl.substr(colon + 1));
      if (!name.empty()) out.emplace_back(name, std::string(value));
    }
    pos = semi + 1;
  }
  return out;
}

// Lengths become px text, whatever unit they came in; text that can't be read as a length is
// handed on unchanged.
std::string stroke_width_text(const std::string& raw, double vd) {
  auto len = parse_length(raw, vd);
  return len ? common::repr_float(*len) : raw;
}

// One Walker serves one document: its two counters run over the whole walk, expanded copies
// included, and `ids` must be filled before walk starts.
struct Walker {
  Document doc;
  size_t element_count = 0;
  size_t use_count = 0;
  std::unordered_map<std::string, pugi::xml_node> ids;  // first element of each id, document order
  std::vector<pugi::xml_node> instancing;               // targets of the <use> elements being expanded

  // Uses its own stack because the depth limit is only checked later, in walk; recursion here
  // could exhaust the call stack on a deeply nested file. emplace ignores a repeated id, so the
  // first one in the document counts.
  void index_ids(const pugi::xml_node& root) {
    std::vector<pugi::xml_node> stack{root};
    while (!stack.empty()) {
      pugi::xml_node n = stack.back();
      stack.pop_back();
      if (pugi::xml_attribute id = n.attribute("id")) ids.emplace(id.value(), n);
      // children pushed in reverse so the walk meets them in document order
      std::vector<pugi::xml_node> kids;
      for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element) kids.push_back(c);
      for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
    }
  }

  // Finds "href" with or without a prefix such as "xlink:". The empty result is turned away by
  // expand_use's length test.
  static const char* href_of(const pugi::xml_node& node) {
    for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute())
      if (local_name(a.name()) == "href") return a.value();
    return "";
  }

  // A <use> of an element of this document: its target drawn again at x, y. References to other files are
  // never followed; a use that would contain itself is left out.
  void expand_use(const pugi::xml_node& node, const Matrix& m, const Inherited& inh, double vw, double vh, int depth) {
    std::string_view href = trim(href_of(node));
    if (href.size() < 2 || href[0] != '#') return;
    auto it = ids.find(std::string(href.substr(1)));
    if (it == ids.end()) return;
    const pugi::xml_node target = it->second;
    // Catches a use placed inside its own target.
    for (pugi::xml_node up = node; up; up = up.parent())
      if (up == target) return;
    // Catches loops that go through several targets, where A uses B and B uses A although neither
    // contains the other in the XML.
    for (const pugi::xml_node& active : instancing)
      if (active == target) return;
    // Nested uses multiply: ten uses of a group that itself holds ten make over a hundred
    // expansions. The counter therefore covers the whole document, not one branch.
    if (++use_count > MAX_SVG_USES)
      throw SvgError("The SVG expands more than " + std::to_string(MAX_SVG_USES) + " <use> references.");
    const double x = parse_length(node.attribute("x").value(), vw).value_or(0.0);
    const double y = parse_length(node.attribute("y").value(), vh).value_or(0.0);
    // `m` already contains the use element's own transform, so the shift by x and y happens inside
    // it.
    Matrix placed = m * Matrix{1, 0, 0, 1, x, y};
    if (local_name(target.name()) == "symbol") {
      auto w = parse_length(node.attribute("width").value(), vw);
      auto h = parse_length(node.attribute("height").value(), vh);
      double new_vw = vw, new_vh = vh;
      if (w && h && *w > 0 && *h > 0) placed = placed * viewbox_transform(target, *w, *h, true, new_vw, new_vh);
      // The children are walked directly because walk skips a symbol element itself. Each push
      // needs its pop, or a later use of the same target would be mistaken for a loop.
      instancing.push_back(target);
      for (pugi::xml_node child = target.first_child(); child; child = child.next_sibling())
        if (child.type() == pugi::node_element) walk(child, placed, inh, new_vw, new_vh, depth + 1, false);
      instancing.pop_back();
      return;
    }
    instancing.push_back(target);
    walk(target, placed, inh, vw, vh, depth + 1, false);
    instancing.pop_back();
  }

  // viewBox + preserveAspectRatio onto a viewport of width x height.
  static Matrix viewbox_transform(const pugi::xml_node& node, double width, double height, bool have_size, double& vw,
                                  double& vh) {
    // A missing, malformed or empty view box returns this default matrix and leaves `vw` and `vh`
    // as the caller set them.
    Matrix m;
    pugi::xml_attribute vb = node.attribute("viewBox");
    if (!vb) return m;
    Scanner sc{vb.value()};
    double v[4];
    for (int k = 0; k < 4; ++k) {
      if (k > 0) sc.skip_separator();
      if (!sc.number(v[k])) return m;
    }
    if (v[2] <= 0 || v[3] <= 0) return m;
    // Inside the view box, percentages refer to its own size, so the caller's viewport is replaced
    // here.
    vw = v[2];
    vh = v[3];
    // Without a usable size the box is its own viewport: the scale is 1 and only its origin is
    // shifted.
    if (!have_size) {
      width = v[2];
      height = v[3];
    }
    double sx = width / v[2], sy = height / v[3];
    std::string par = common::lower_ascii(std::string(trim(node.attribute("preserveAspectRatio").value())));
    std::string align = "xmidymid";
    bool slice = false;
    {
      std::string_view rest = trim(par);
      if (rest.substr(0, 5) == "defer") rest = trim(rest.substr(5));
      size_t sp = rest.find(' ');
      std::string_view a = rest.substr(0, sp);
      if (!a.empty()) align = std::string(a);
      if (sp != std::string_view::npos) slice = trim(rest.substr(sp)) == "slice";
    }
    double tx = 0, ty = 0;
    if (align != "none") {
      // One scale for both axes keeps proportions. A 200 by 100 viewport with view box "0 0 50 50"
      // offers 4 and 2: fitting takes 2 and centres the 100 spare px with a shift of 50, while
      // "slice" takes 4 and lets the height overflow by 50 at each end.
      const double s = slice ? std::max(sx, sy) : std::min(sx, sy);
      sx = sy = s;
      const double extra_x = width - v[2] * s, extra_y = height - v[3] * s;
      if (align.find("xmid") != std::string::npos)
        tx = extra_x / 2;
      else if (align.find("xmax") != std::string::npos)
        tx = extra_x;
      if (align.find("ymid") != std::string::npos)
        ty = extra_y / 2;
      else if (align.find("ymax") != std::string::npos)
        ty = extra_y;
    }
    // Subtracting the scaled origin puts the view box's top left corner at (tx, ty).
    m = Matrix{sx, 0, 0, sy, tx - v[0] * sx, ty - v[1] * sy};
    return m;
  }

  // Visits one element and its subtree, with matrix, paint and viewport passed by value or const
  // reference, so siblings can't affect each other. Both limits are tested before anything else,
  // as expanded uses come through here as well.
  void walk(const pugi::xml_node& node, const Matrix& parent_m, const Inherited& parent_inh, double vw, double vh,
            int depth, bool root) {
    if (depth > MAX_SVG_DEPTH)
      throw SvgError("The SVG nests its elements deeper than " + std::to_string(MAX_SVG_DEPTH) + " levels.");
    if (++element_count > MAX_SVG_ELEMENTS)
      throw SvgError("The SVG has more than " + std::to_string(MAX_SVG_ELEMENTS) + " elements.");
    std::string_view tag = local_name(node.name());
    // Drops the whole subtree, so shapes inside "defs" are drawn only when a use element points at
    // them.
    if (never_drawn_element(tag)) return;

    Matrix m = parent_m;
    if (tag == "svg") {
      // A viewport: the root maps its size and units onto CSS px; a nested one is placed at x, y.
      double x = 0, y = 0;
      if (!root) {
        x = parse_length(node.attribute("x").value(), vw).value_or(0.0);
        y = parse_length(node.attribute("y").value(), vh).value_or(0.0);
      }
      // The sizes are read against the outer viewport; `vw` and `vh` change only after all of the
      // element's own lengths are known.
      auto w = parse_length(node.attribute("width").value(), vw);
      auto h = parse_length(node.attribute("height").value(), vh);
      const std::string wt(trim(node.attribute("width").value()));
      const std::string ht(trim(node.attribute("height").value()));
      bool percent = wt.find('%') != std::string::npos || ht.find('%') != std::string::npos;
      // one side given: the other follows the view box's aspect
      if (static_cast<bool>(w) != static_cast<bool>(h) && !percent) {
        Scanner sc{node.attribute("viewBox").value()};
        double v[4];
        bool ok = true;
        for (int k = 0; k < 4 && ok; ++k) {
          if (k > 0) sc.skip_separator();
          ok = sc.number(v[k]);
        }
        // With width 100 and view box "0 0 50 25" the missing height becomes 100 * 25 / 50 = 50.
        if (ok && v[2] > 0 && v[3] > 0) {
          if (w)
            h = *w * v[3] / v[2];
          else
            w = *h * v[2] / v[3];
        }
      }
      double new_vw = vw, new_vh = vh;
      // A size in percent, zero or below counts as no size, and the view box's own units are then
      // used as px.
      const bool have_size = w && h && !percent && *w > 0 && *h > 0;
      if (have_size) {
        new_vw = *w;
        new_vh = *h;
      }
      Matrix vbm = viewbox_transform(node, have_size ? *w : 0, have_size ? *h : 0, have_size, new_vw, new_vh);
      m = m * Matrix{1, 0, 0, 1, x, y};
      if (pugi::xml_attribute t = node.attribute("transform")) m = m * parse_transform(t.value());
      // Multiplied last, so it meets points first and turns view box units into px. A root 100mm
      // wide and high with view box "0 0 100 100" scales by about 3.78, so one unit is one
      // millimetre.
      m = m * vbm;
      vw = new_vw;
      vh = new_vh;
    } else if (pugi::xml_attribute t = node.attribute("transform")) {
      m = m * parse_transform(t.value());
    }

    // A copy, so what this element sets reaches its own subtree only.
    Inherited inh = parent_inh;
    auto take = [&](const std::string& name, const std::string& value) {
      std::string v(trim(value));
      std::optional<std::string>* slot = name == "fill"           ? &inh.fill
                                         : name == "stroke"       ? &inh.stroke
                                         : name == "stroke-width" ? &inh.stroke_width
                                         : name == "fill-rule"    ? &inh.fill_rule
                                                                  : nullptr;
      if (!slot) return;
      if (v == "inherit") return;  // keeps the parent's value
      *slot = valid_utf8(v);
    };
    for (const char* name : {"fill", "stroke", "stroke-width", "fill-rule"})
      if (pugi::xml_attribute a = node.attribute(name)) take(name, a.value());
    // Read after the attributes, so a style declaration overrides the attribute of the same name;
    // among repeated declarations the last one stays.
    if (pugi::xml_attribute st = node.attribute("style"))
      for (const auto& [k, v] : style_declarations(st.value())) take(k, v);

    if (const char* kind = geometry_kind(tag)) {
      Element e;
      e.kind = kind;
      for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute())
        e.attributes.emplace_back(valid_utf8(a.name()), valid_utf8(a.value()));
      if (pugi::xml_attribute a = node.attribute("id")) e.properties.emplace_back("id", valid_utf8(a.value()));
      if (pugi::xml_attribute a = node.attribute("class")) e.properties.emplace_back("class", valid_utf8(a.value()));
      if (inh.fill) e.properties.emplace_back("fill", *inh.fill);
      if (inh.stroke) e.properties.emplace_back("stroke", *inh.stroke);
      if (inh.stroke_width)
        e.properties.emplace_back("stroke_width",
                                  stroke_width_text(*inh.stroke_width, std::sqrt((vw * vw + vh * vh) / 2)));
      if (inh.fill_rule) e.properties.emplace_back("fill_rule", *inh.fill_rule);
      // Stored, not applied: Element::path needs the untouched local numbers first. The viewport
      // goes along because percentages are resolved there too.
      e.transform = m;
      e.viewport_width = vw;
      e.viewport_height = vh;
      doc.elements.push_back(std::move(e));
      return;  // geometry elements hold no drawn children
    }
    if (tag == "use") {
      expand_use(node, m, inh, vw, vh, depth);
      return;
    }
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling())
      if (child.type() == pugi::node_element) walk(child, m, inh, vw, vh, depth + 1, false);
  }
};

}  // namespace

// The returned document holds its own strings, so neither the input bytes nor the XML tree has to
// outlive the call.
Document parse_svg_bytes(std::string_view bytes) {
  if (bytes.size() > MAX_SVG_BYTES)
    throw SvgError("The SVG is larger than " + std::to_string(MAX_SVG_BYTES >> 20) + " MiB.");
  pugi::xml_document xml;
  // parse_default leaves out parse_doctype: a DTD is skipped, and only XML's own entities are expanded.
  pugi::xml_parse_result res =
      xml.load_buffer(bytes.data(), bytes.size(), pugi::parse_default & ~pugi::parse_doctype, pugi::encoding_auto);
  if (!res)
    throw SvgError(std::string("The SVG cannot be parsed: ") + res.description() + " at offset " +
                   std::to_string(res.offset) + ".");
  pugi::xml_node root = xml.document_element();
  if (!root || local_name(root.name()) != "svg") throw SvgError("The file is not an SVG document.");
  Walker w;
  // The ids come first because a use element may point to something further down in the file.
  w.index_ids(root);
  w.walk(root, Matrix{}, Inherited{}, 0.0, 0.0, 0, true);
  return std::move(w.doc);
}

Document parse_svg_file(const std::filesystem::path& path) {
  std::error_code ec;
  // The error-code form does not throw, so a path that can't be examined goes on to read_file,
  // which deals with it.
  if (std::filesystem::is_directory(path, ec))
    throw common::FileError("Cannot read a folder as an SVG: " + path.string());
  return parse_svg_bytes(common::read_file(path, MAX_SVG_BYTES));
}

// Expects a local name without prefix and compares case, so "clipPath" matches and "clippath" does
// not. Adding a name here removes that element and everything below it from the result.
bool never_drawn_element(std::string_view name) {
  static const char* const names[] = {"defs",    "symbol",         "clipPath",       "mask",      "marker",
                                      "pattern", "linearGradient", "radialGradient", "filter",    "metadata",
                                      "title",   "desc",           "style",          "script",    "text",
                                      "image",   "foreignObject",  "font",           "font-face", "cursor"};
  for (const char* n : names)
    if (name == n) return true;
  return false;
}

}  // namespace movra::geometry::svg
