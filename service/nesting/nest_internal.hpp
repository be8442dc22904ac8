#pragma once
// Inside the nesting engine: prepared part geometry, the no-fit polygon cache, the placement of one part
// and the decoding of one genome. For the engine's files (service/README.md names them and their order) and
// its tests.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <polyclipping/clipper.hpp>

#include "service/nesting/nest.hpp"
#include "service/nesting/plan_check.hpp"

namespace movra::service::nesting {

// The engine's files name the outline types as Clipper does.
using ClipperLib::cInt;
using ClipperLib::IntPoint;
using ClipperLib::Path;
using ClipperLib::Paths;

class Separator;

// Engine units per millimetre: 10 nanometres.
inline constexpr double SCALE = 100000.0;
// Outlines shrink by this many units before collision, so parts that fit exactly (a part as tall as the
// sheet, a disc in its hole) keep a region of positions; overlap stays below 0.04 micrometre, more only at
// very sharp tips (EPS over the sine of half the tip angle).
inline constexpr double EPS = 2.0;
// Outlines of many points are simplified by this many units (0.005 mm) after growing by as much.
inline constexpr double SIMPLIFY_TOL = 0.005 * SCALE;
inline constexpr size_t MAX_HOLES_PER_PART = 64;
// Collision outlines and holes keep at most this many points: a no-fit polygon sums every edge of one
// outline with every edge of the other, so its cost and memory grow with the product. Detailed outlines
// are covered by a coarser one (the tolerance starts here and doubles); the cut outline stays exact.
inline constexpr size_t MAX_COLLISION_POINTS = 100;
inline constexpr double PLACEMENT_TOL = 0.01 * SCALE;
// A collision outline lies within this much (0.1 mm) of the grown cut outline, or half the gap when that is
// more. Where 100 points cannot do that, it keeps up to MAX_DETAILED_POINTS and its no-fit polygons are summed
// from convex pieces, whose cost grows with the sum of the points rather than their product.
inline constexpr double HUG_TOL = 0.1 * SCALE;
inline constexpr size_t MAX_DETAILED_POINTS = 600;
inline constexpr size_t MAX_SHEET_POINTS = 400;
// The no-fit polygons one engine keeps (the hole and common-line ones an eighth of this each).
inline constexpr size_t NFP_CACHE_BYTES = size_t{256} << 20;
// No-fit polygon sealing: the containment pieces grow by this many units; smaller holes are dropped.
inline constexpr double NFP_SEAL = 4.0;
inline constexpr double MIN_POCKET_AREA = 0.001 * SCALE * SCALE;
// Edges at least this long (5 mm) may share a cut line.
inline constexpr double MIN_COMMON_EDGE = 5.0 * SCALE;
// A sheet whose parts cover less than this share of it is nearly empty: emptying it is worth more time.
inline constexpr double NEARLY_EMPTY_SHARE = 0.1;

struct Bounds {
  ClipperLib::cInt min_x, min_y, max_x, max_y;
};

// ---- outlines (outline.cpp) ----
// A polygon of millimetres in engine units; throws NestError past the coordinates the sums can hold.
ClipperLib::Path to_path(const geometry::Polygon& poly);
// The outline in positive orientation.
ClipperLib::Path positive(ClipperLib::Path p);
// The outline grown by `delta` units (negative shrinks); the largest piece, positive orientation.
ClipperLib::Path offset_outline(const ClipperLib::Path& in, double delta);
Bounds bounds_of(const ClipperLib::Path& p);
Bounds bounds_of_all(const ClipperLib::Paths& ps);
ClipperLib::Path translated(const ClipperLib::Path& p, ClipperLib::cInt dx, ClipperLib::cInt dy);
// How far `b` is `a` moved, when it is `a` moved (within a nanometre per point).
std::optional<geometry::Point> moved_copy(const geometry::Polygon& a, const geometry::Polygon& b);
// Whether the contour tree `b` is `a` moved by `shift`.
bool moved_tree(const geometry::Contour& a, const geometry::Contour& b, const geometry::Point& shift);
bool is_axis_rectangle(const ClipperLib::Path& p);
// An outline of many points simplified within `tol` after growing by `grow` and `tol`: it still covers `in`.
ClipperLib::Path simplified_cover(const ClipperLib::Path& in, double grow, double tol);
ClipperLib::IntPoint minus(const ClipperLib::IntPoint& a, const ClipperLib::IntPoint& b);
// p turned by k quarter turns about the origin.
ClipperLib::IntPoint quarter_turned(const ClipperLib::IntPoint& p, int k, bool ccw);

// An outline of at most `max_points` whose region covers `in` (within: lies inside `in`, or is empty); it
// lies within twice the tolerance it took of `in`. A cover needing a tolerance past `max_tol` is empty, and so
// is one whose `stop` (asked before each round) said true.
ClipperLib::Path _bounded_cover(const ClipperLib::Path& in, double tol, size_t max_points,
                                double max_tol = std::numeric_limits<double>::infinity(),
                                const std::function<bool()>& stop = {});
ClipperLib::Path _bounded_inside(const ClipperLib::Path& in, double tol, size_t max_points);
// Whether `in` grown by `radius` (round) lies within `cover`: `in` is inside it and no edge of `in` comes nearer
// an edge of `cover` than `radius`. Sizes times sizes, without the growth's arcs (millions of points round
// thousands of sharp corners).
bool _holds_grown(const ClipperLib::Path& cover, const ClipperLib::Path& in, double radius);
// Positions of b's origin at which b overlaps a (a at its origin); touching is allowed.
ClipperLib::Paths _no_fit_polygon(const ClipperLib::Path& a, const ClipperLib::Path& b);
// Convex outlines (positive, no three points on a line) whose union is the simple positive outline `p`;
// empty when `p` cannot be cut so (it touches itself, or has a spike).
ClipperLib::Paths _convex_pieces(const ClipperLib::Path& p);
// The same no-fit polygon as _no_fit_polygon, summed from the convex pieces of whichever outline has fewer:
// one outline's sum with a convex piece is a single walk along it.
ClipperLib::Paths _no_fit_polygon_pieces(const ClipperLib::Path& a, const ClipperLib::Paths& a_pieces,
                                         const ClipperLib::Path& b, const ClipperLib::Paths& b_pieces);
// Lattices {k v1 + l v2} of copies of one outline whose no-fit polygon with itself is `nfp` (no point but
// the origin lies inside it): the densest found for each of its first vectors tried, those whose cell is at
// most `slack` larger than the smallest, densest first. Empty when `stop` ends the search or none is found.
struct Lattice {
  ClipperLib::IntPoint v1{}, v2{};
  double cell = 0.0;  // square units per copy
};
std::vector<Lattice> _dense_lattices(const ClipperLib::Paths& nfp, double slack, const std::function<bool()>& stop);
// The densest few lattices whose rows run along x, then along y, each with the grid across them too.
std::vector<Lattice> _edge_lattices(const ClipperLib::Paths& nfp);
// An outline's copies in a lattice on the sheet: the positions it holds.
struct LatticeFill {
  size_t type = 0;
  int rot = 0;
  Lattice lattice;
  std::vector<ClipperLib::IntPoint> points;
  std::vector<Lattice> alternatives;  // in the same rotation, rows along the sheet's edges: for strips of it
};
// The lattice's points within `region` (the positions an outline may take) that `keep` (when given) keeps,
// for the phase of the lattice that holds the most of them.
std::vector<ClipperLib::IntPoint> _lattice_points(
    const Lattice& lattice, const ClipperLib::Paths& region,
    const std::function<bool(const ClipperLib::IntPoint&)>& keep = nullptr);
// The same for each of the lattice's phases tried, in a fixed order (none when the region is too large for it).
std::vector<std::vector<ClipperLib::IntPoint>> _lattice_phases(
    const Lattice& lattice, const ClipperLib::Paths& region,
    const std::function<bool(const ClipperLib::IntPoint&)>& keep = nullptr);
// Where `pt` lies against the region: on one of its outlines, or else inside it or not (by winding, holes
// counted out); one walk of the region answers both tests below.
enum class Against { outline, inside, outside };
Against against_region(const ClipperLib::Paths& region, const ClipperLib::IntPoint& pt);
// Whether `pt` lies inside the region or on its outline.
bool inside_or_on_region(const ClipperLib::Paths& region, const ClipperLib::IntPoint& pt);
// A disc within the positive outline `p`: its centre and radius in units (0: none found). Not the largest
// one, but near it.
struct Disc {
  ClipperLib::IntPoint at{};
  double radius = 0.0;
};
Disc _inscribed_disc(const ClipperLib::Path& p);
// The outline grown by `radius` units within its true growth, of few points: no point lies further than
// `radius` from it, and none nearer than `radius - 2 tol` is left out.
ClipperLib::Paths _grown_within(const ClipperLib::Path& p, double radius, double tol);
// Each outline of the tree with its holes, moved by `shift`.
std::vector<ClipperLib::Paths> pieces_of(const ClipperLib::PolyTree& tree, ClipperLib::IntPoint shift);
// Positions of b's origin at which b lies within `container`.
ClipperLib::Paths _inner_fit_polygon(const ClipperLib::Path& container, const ClipperLib::Path& b);
// The part of `region` from `from` to `to` in the fill's leading coordinate (x when `vertical`, else y).
ClipperLib::Paths _window(const ClipperLib::Paths& region, ClipperLib::cInt from, ClipperLib::cInt to, bool vertical);
// `p` moved by (dx, dy), cut to `box` (one side after the other): at every point strictly inside the box it
// winds as `p` does, so a difference taken within the box is unchanged, while the edges far from it cost the
// clipping nothing. Crossings are rounded to whole units, well within EPS. Empty when nothing is left.
void _cut_to_box(const ClipperLib::Path& p, ClipperLib::cInt dx, ClipperLib::cInt dy, const Bounds& box,
                 ClipperLib::Path& out);
// A no-fit polygon cut to a search's box reaches this far (0.01 mm) past it, so that every position searched
// lies strictly inside the cut.
inline constexpr ClipperLib::cInt CUT_MARGIN = static_cast<ClipperLib::cInt>(0.01 * SCALE);
// No-fit polygons of fewer points go into the clipping whole: cutting them would cost more than it saves.
inline constexpr size_t CUT_POINTS = 64;
// Whether `b` keeps `gap` units from `a` everywhere except within `gap` of the segment from..to (the edge they
// share): the area of b that comes nearer to a elsewhere is at most `slack` square units.
bool _gap_kept_beside(const ClipperLib::Path& a, const ClipperLib::Path& b, ClipperLib::IntPoint from,
                      ClipperLib::IntPoint to, double gap, double slack);

struct Hole {
  size_t child = 0;        // the contour's place among the outline's children
  ClipperLib::Path inner;  // shrunk by half the gap
  double area_mm2() const { return std::fabs(ClipperLib::Area(inner)) / (SCALE * SCALE); }
};

struct RotGeom {
  double angle = 0.0;
  ClipperLib::Path outer;    // turned outline, engine units
  ClipperLib::Path coll;     // grown by half the gap, less EPS: what collides
  ClipperLib::Paths pieces;  // coll's convex pieces, when it has many points
  ClipperLib::Path coarse;   // a cover of coll of at most MAX_COLLISION_POINTS: what goes into holes
  Bounds bounds{};           // of coll
  Bounds outer_bounds{};
  ClipperLib::Path touch;  // the outline less EPS: what collides along a common line
  std::vector<std::pair<ClipperLib::IntPoint, ClipperLib::IntPoint>> straight_edges;
  std::vector<Hole> holes;  // usable holes
  ClipperLib::Paths sheet_ifp;
  Bounds sheet_ifp_bounds{};
  bool fits_sheet = false;
  // With turned copies: coll is the base rotation's turned by whole quarters, moved by this much.
  ClipperLib::IntPoint shift{};
  // A disc within coll, for outlines with pieces: where the disc finds no room the outline finds none, and
  // the disc's room is found from the other outlines grown by its radius, which costs far less than their
  // no-fit polygons with a detailed outline. Radius 0: none.
  Disc disc;
};

// The no-fit polygon of two prepared outlines (b's positions against a at its origin), by the cheaper way.
ClipperLib::Paths _collision_nfp(const RotGeom& a, const RotGeom& b);

struct PartGeom {
  size_t type = 0;  // parts of one outline share a type
  double area_mm2 = 0.0;
  bool fits = false;
  bool has_holes = false;
  // Every rotation's collision outline is a base rotation's turned by whole quarters: their no-fit polygons
  // are turned copies of one another.
  bool turned_copies = false;
  std::vector<RotGeom> rots;
};

struct Placed {
  size_t part;
  int rot;
  ClipperLib::cInt x, y;
  long container;  // -1: the open sheet
};

struct Container {
  size_t host;  // index into placed
  size_t hole;
  std::vector<size_t> inside;
};

// Two parts that share a cut line: indexes into the sheet's placed parts, the shared piece in units.
struct CommonLine {
  size_t neighbour = 0;
  size_t part_index = 0;
  geometry::Point from, to;
};

// Open parts by their place along the fill's leading coordinate: bucket k holds every part whose box
// reaches into [origin + k * cell, origin + (k + 1) * cell).
struct LeadIndex {
  ClipperLib::cInt origin = 0, cell = 1;
  std::vector<std::vector<uint32_t>> buckets;
  void add(uint32_t placed, ClipperLib::cInt lo, ClipperLib::cInt hi);
  // Every part whose box reaches into [lo, hi], each once, in the order placed.
  void query(ClipperLib::cInt lo, ClipperLib::cInt hi, std::vector<uint32_t>& out) const;
};

// Where a disc's centre finds room among a sheet's open parts, for one radius: kept up to date as parts are
// added, shared by copies of the sheet (parts are only ever added, so it holds for any sheet that starts with
// the parts it has seen).
struct DiscRoom {
  ClipperLib::cInt radius = 0;
  size_t seen = 0;  // the sheet's first `seen` open parts are in it
  ClipperLib::Paths centres;
};

struct SheetState {
  std::shared_ptr<const DiscRoom> room;  // of the radius last asked for
  std::vector<CommonLine> lines;
  LeadIndex index;  // over `open`
  std::vector<Placed> placed;
  std::vector<size_t> open;  // placed on the open sheet
  std::vector<Container> containers;
  std::unordered_set<uint64_t> failed;  // (type, rotation) that no longer fit on the open sheet
  // (type, rotation) -> the leading coordinate of its last position on the open sheet
  std::unordered_map<uint64_t, ClipperLib::cInt> frontier;
  // (type, rotation) -> the containers before this one cannot take it
  std::unordered_map<uint64_t, size_t> hole_from;
  double used_width = 0.0, used_height = 0.0, max_x = 0.0;
  ClipperLib::cInt used_length = 0;  // furthest extent along the fill's leading coordinate
};

struct Layout {
  std::vector<SheetState> sheets;
  std::vector<size_t> unplaced;
  double fitness = 0.0;
};

struct Genome {
  std::vector<size_t> order;
  std::vector<int> rot;  // slot per part index
};

// A change to a sheet's `failed` or `frontier` record during a decode.
struct SheetChange {
  uint32_t step = 0;
  uint32_t sheet = 0;
  uint64_t key = 0;
  ClipperLib::cInt frontier = 0;  // the record's new value, unless `failed`
  bool failed = false;
  bool holes = false;  // the value is of `hole_from`
};

// What one decode did step by step, so a later decode that starts the same way takes over its state after
// any step instead of placing those parts again. Complete when every step is recorded.
struct Trail {
  std::vector<size_t> order;   // the parts in the order handled
  std::vector<int> rot;        // each step's preferred rotation
  std::vector<int32_t> sheet;  // the sheet each step's part went onto, -1: unplaced
  std::vector<SheetChange> changes;
  bool complete() const { return !order.empty() && sheet.size() == order.size(); }
};

// An earlier decode to start from: its layout and its trail.
struct Resume {
  const Layout* layout = nullptr;
  const Trail* trail = nullptr;
};

using StopFn = std::function<bool()>;

struct ShrinkItem {
  size_t part;
  int rot;
  ClipperLib::cInt x, y;
};
// A part held in a hole: the open part that holds it and which of that part's holes.
struct HeldItem {
  ShrinkItem item;
  size_t host;
  size_t hole;
};
using ProgressFn = std::function<void(size_t placed)>;

// Ranks by what the user pays for: more parts placed, fewer sheets, a shorter last sheet along the fill
// direction, then the fitness.
bool better(const Layout& a, const Layout& b);

// One part's best position on one sheet, found without changing the sheet.
struct Candidate {
  bool found = false;
  ClipperLib::IntPoint at{};
  std::pair<double, double> key{};
  long container = -1;
  bool has_line = false;
  CommonLine line;
  bool open_failed = false;                  // no place left on the open sheet for this outline
  std::optional<ClipperLib::cInt> frontier;  // where its open-sheet search ended
  std::optional<size_t> holes_from;          // the containers before this one cannot take it
};

// Cached no-fit polygons by key, holding about `max_bytes` at most: when the newer of two generations fills
// half of it, the older is dropped and a hit in the older moves to the newer. Thousands of different detailed
// outlines searched for minutes would otherwise keep every pair ever met. Holders keep theirs alive.
class PathsCache {
 public:
  explicit PathsCache(size_t max_bytes) : half_(max_bytes / 2) {}
  std::shared_ptr<const ClipperLib::Paths> find(uint64_t key);
  std::shared_ptr<const ClipperLib::Paths> insert(uint64_t key, std::shared_ptr<const ClipperLib::Paths> value);
  size_t bytes() const { return fresh_bytes_ + old_bytes_; }
  static size_t bytes_of(const ClipperLib::Paths& paths);

 private:
  void add(uint64_t key, std::shared_ptr<const ClipperLib::Paths> value);  // under the unique lock
  std::shared_mutex mutex_;
  std::unordered_map<uint64_t, std::shared_ptr<const ClipperLib::Paths>> fresh_, old_;
  size_t fresh_bytes_ = 0, old_bytes_ = 0, half_;
};

// Runs jobs on a few threads of its own (the calling thread among them).
class Pool {
 public:
  explicit Pool(size_t threads) : threads_(std::max<size_t>(1, threads)) {}
  // Runs f(i) for i in [0, n) on the pool's threads; returns when all are done.
  template <class F>
  void run(size_t n, F&& f) {
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t i = next++; i < n; i = next++) f(i);
    };
    std::vector<std::thread> ts;
    const size_t extra = std::min(threads_, n) > 0 ? std::min(threads_, n) - 1 : 0;
    for (size_t t = 0; t < extra; ++t) ts.emplace_back(work);
    work();
    for (auto& t : ts) t.join();
  }

 private:
  size_t threads_;
};

class Engine {
  friend class Separator;

 public:
  // Prepares every outline; `cancel` and the time limit counted from `started` may cut that short
  // (prepared() is then false).
  Engine(std::span<const geometry::Shape> parts, const geometry::Shape& sheet, const geometry::Settings& settings,
         const CancelToken* cancel = nullptr,
         std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now());
  bool prepared() const { return prepared_; }
  NestResult search(PlanSink& sink, const CancelToken& cancel);

  // Places the genome's parts; false when `stop` ended it first (the parts not yet placed are then listed
  // unplaced). `progress` hears of each part handled, on the calling thread.
  bool decode(const Genome& genome, bool try_all_rotations, const StopFn& stop, Layout& out,
              const ProgressFn& progress = nullptr);
  // The same layout as decode(genome, false, ...), taken over from the source whose trail shares the
  // longest start with the genome and placed on from there; records `trail`. Steps are shared when their parts
  // are of one type and have one preferred rotation: copies of an outline place alike. Returns what decode
  // returns; `reused` tells how many steps were taken over.
  bool decode_resuming(const Genome& genome, const StopFn& stop, std::span<const Resume> sources, Layout& out,
                       Trail& trail, size_t* reused = nullptr);
  Plan to_plan(const Layout& layout) const;
  // The layout with each placement the plan check faults taken off, with the parts in its holes; with `retry`
  // those parts are placed once more after the others (on a new sheet if need be, while `stop` allows) and what
  // the check still faults is listed unplaced. Nothing when the check finds no fault.
  std::optional<Layout> mended(const Layout& layout, bool retry, const StopFn& stop = nullptr);
  double check_seconds() const { return check_seconds_; }
  // Drives the last sheet's used length down while `stop` allows, trying `chains` separations side by side
  // (the first to succeed ends the others; one chain: the same result on any machine), for at most
  // `max_tries` tries and until `max_failures` fail in a row (0: no bound). `improved` hears of each shorter
  // layout, on the calling thread. True when one was found.
  bool shrink_last_sheet(Layout& layout, const StopFn& stop, size_t chains, int max_tries, int max_failures,
                         std::mt19937_64& rng, const std::function<void(const Layout&)>& improved);
  // Moves the last sheet's parts into the others, those at its far end first (each in turn, the sheet's
  // parts separated to make room, `chains` side by side; a part that finds no room stays and the next is
  // tried), until all were tried, `stop`, or `patience` (when not zero) passes without a part moving (on a
  // nearly empty last sheet a part's try, once begun, ends only with `stop`); `improved` hears of each layout
  // that ranks better (the sheet shorter, or dropped). True when there was one; the layout is the last of them,
  // or unchanged.
  bool empty_last_sheet(Layout& layout, const StopFn& stop, size_t chains, std::mt19937_64& rng,
                        const std::function<void(const Layout&)>& improved = nullptr,
                        std::chrono::steady_clock::duration patience = std::chrono::steady_clock::duration::zero());
  // Whether the sheet's parts cover less than NEARLY_EMPTY_SHARE of it.
  bool nearly_empty(const SheetState& sheet) const;
  // The outlines of which the baseline's order has at least a sheet's worth of copies in their densest
  // lattice (one rotation; of the nearly densest and those with rows along the sheet's edges, the one that
  // holds most on the sheet), in that order; searched on `threads` threads.
  std::vector<LatticeFill> lattice_fills(const Genome& base, size_t threads, const StopFn& stop);
  // A first layout for many copies of few outlines: each of `fills` in turn fills sheets of its lattice,
  // either (`whole_sheets`) only whole sheets of it or all its copies, from where the last one's lattice
  // ended; a whole sheet gives its last rows to another fill's rows where that holds more. The other parts
  // are placed after them as the baseline places them. False when `stop` ended it first.
  bool lattice_layout(const Genome& base, std::span<const LatticeFill> fills, bool whole_sheets, const StopFn& stop,
                      Layout& out);
  // A first layout of sheets planned as strips of `fills`: each sheet holds up to three strips across one of
  // its axes, each a fill's copies in one of its lattices, and the sheets are the fewest of such sheets that
  // hold every copy (by a linear programme over every kind of sheet, then a search for whole sheets). The
  // other parts are placed after them as the baseline places them. False when no such plan was found, or
  // `stop` ended it first.
  bool mixed_layout(const Genome& base, std::span<const LatticeFill> fills, const StopFn& stop, Layout& out);
  const std::vector<PartGeom>& geoms() const { return geoms_; }
  // The no-fit polygon of part pb in rotation rb around part pa in rotation ra, from the cache: made once
  // for a pair and its turned and swapped copies.
  std::shared_ptr<const ClipperLib::Paths> nfp(size_t pa, int ra, size_t pb, int rb);
  long long nfp_count() const { return nfp_tests_; }

 private:
  using Key = std::pair<double, double>;
  // Empty (no outline) when a cancel or the limit came while it was made.
  RotGeom prepare_rotation(const geometry::Shape& part, double angle, double half_gap) const;
  std::shared_ptr<const ClipperLib::Paths> hole_ifp(size_t pa, int ra, size_t hole, size_t pb, int rb);
  // Part pa's collision outline in rotation ra grown by `radius` units (rounded down to a class), within its
  // true growth: the positions at which a disc of that radius overlaps it.
  std::shared_ptr<const ClipperLib::Paths> grown_by(size_t pa, int ra, ClipperLib::cInt radius);
  // Where a disc of `radius` units (rounded down to a class) finds room on the sheet, brought up to date.
  std::shared_ptr<const DiscRoom> room_of(SheetState& sheet, ClipperLib::cInt radius);
  // best_position for an outline with a disc, searched only where the disc finds room.
  bool room_position(const ClipperLib::Paths& region, const DiscRoom& room, const std::vector<const Placed*>& obstacles,
                     size_t part, int rot, ClipperLib::IntPoint& out, Key& out_key);
  Key key_of(const RotGeom& g, ClipperLib::cInt x, ClipperLib::cInt y) const;
  bool best_position(const ClipperLib::Paths& ifp, const std::vector<const Placed*>& obstacles, size_t part, int rot,
                     ClipperLib::IntPoint& out, Key& out_key);
  bool open_position(const SheetState& sheet, size_t part, int rot, ClipperLib::cInt start, const DiscRoom* room,
                     ClipperLib::IntPoint& out, Key& out_key);
  // `room`: where the part's disc finds room on the sheet, for an outline that has one.
  Candidate find_on_sheet(const SheetState& sheet, size_t part, int rot, bool allow_holes,
                          const DiscRoom* room = nullptr);
  void commit(SheetState& sheet, size_t part, int rot, const Candidate& c);
  bool place_best_rotation(SheetState& sheet, size_t part, const std::vector<int>& rots,
                           std::vector<SheetChange>* changes = nullptr);
  // Whether every rotation is known to find no place on the sheet.
  bool sheet_full(const SheetState& sheet, size_t part, const std::vector<int>& rots) const;
  // Where the part's disc finds room on the sheet, for an outline that has one.
  std::shared_ptr<const DiscRoom> room_for(SheetState& sheet, size_t part, const std::vector<int>& rots);
  // What a search of one rotation learnt of the sheet, kept (and recorded in `changes`).
  void learn(SheetState& sheet, size_t part, int rot, const Candidate& c, std::vector<SheetChange>* changes);
  // The part placed on the first of the layout's sheets that has a place for it, as place_best_rotation sheet
  // after sheet does, the sheets' rotations searched side by side on the baseline's threads; which sheet.
  std::optional<size_t> place_first_fit(Layout& out, size_t part, const std::vector<int>& rots);
  // The parts in the order a decode handles them, and the rotations tried for one of them.
  std::vector<size_t> decode_order(const Genome& genome) const;
  std::vector<int> rotations_to_try(const Genome& genome, size_t part, bool try_all_rotations) const;
  // The copies of each type that fit the sheet, in the order given.
  std::vector<std::vector<size_t>> copies_by_type(const std::vector<size_t>& order) const;
  // After a lattice layout's sheets: false when there are none or more than allowed, else the parts of `order`
  // not `taken` placed after them as the baseline places them (decode_steps' answer).
  bool place_the_rest(const Genome& base, const std::vector<size_t>& order, const std::vector<char>& taken,
                      const StopFn& stop, Layout& out);
  // Places order[start...] onto `out`, which holds the layout after the first `start` steps.
  bool decode_steps(const Genome& genome, const std::vector<size_t>& order, size_t start, bool try_all_rotations,
                    const StopFn& stop, Layout& out, const ProgressFn& progress, Trail* trail);
  // The layout after the first `steps` steps of the decode that made `from` and `trail`, with step i's part
  // being `order[i]` (of the same type as the part that decode placed).
  void restore(const Layout& from, const Trail& trail, size_t steps, const std::vector<size_t>& order,
               Layout& out) const;
  ClipperLib::cInt lead_of(ClipperLib::cInt x, ClipperLib::cInt y) const { return vertical_ ? x : y; }
  std::shared_ptr<const ClipperLib::Paths> touch_nfp(size_t pa, int ra, size_t pb, int rb);
  bool common_line_position(const SheetState& sheet, const ClipperLib::Paths& ifp, size_t part, int rot,
                            ClipperLib::IntPoint& out, Key& out_key, CommonLine& line);
  void add_placed(SheetState& sheet, size_t part, int rot, ClipperLib::IntPoint at, long container);
  void score(Layout& layout) const;
  // The shrinking phase's steps (shrink.cpp): a separation of `items` within `limit` along the fill
  // direction (all chains but the first from up to `swaps` swaps of two parts; each chain giving up after
  // `max_passes` passes when that is not 0), or nothing; a sheet holding
  // `items` in the open.
  std::optional<std::vector<ShrinkItem>> separate(const std::vector<ShrinkItem>& items, ClipperLib::cInt limit,
                                                  size_t chains, size_t swaps, std::mt19937_64& rng, const StopFn& stop,
                                                  size_t movable = SIZE_MAX,
                                                  std::optional<Bounds> window = std::nullopt, size_t max_passes = 0);
  // `sheet` with `moving` let in among its parts (on a crowded sheet, in a window of it), or nothing.
  // `fixed` stand still among them. `tries`: the small windows a try begins with (each ends soon), or the
  // rest.
  enum class LetIn { small_windows, rest };
  std::optional<std::vector<ShrinkItem>> let_in(const std::vector<ShrinkItem>& sheet, const ShrinkItem& moving,
                                                size_t chains, std::mt19937_64& rng, const StopFn& stop,
                                                const std::vector<ShrinkItem>& fixed, LetIn tries);
  SheetState sheet_of(const std::vector<ShrinkItem>& items);
  // The same with `held` in the holes of their hosts (among `items` or earlier in `held`).
  SheetState sheet_of(const std::vector<ShrinkItem>& items, const std::vector<HeldItem>& held);

  std::span<const geometry::Shape> parts_;
  geometry::Settings settings_;
  std::unique_ptr<const geometry::Shape> check_sheet_;  // the sheet's outline, for the plan check
  PlanCheckMemo check_memo_;
  double check_seconds_ = 0.0;
  bool open_only_ = false;  // parts are placed in no hole
  int rotation_count_ = 1;
  ClipperLib::Path sheet_;
  Bounds sheet_bounds_{};
  std::vector<PartGeom> geoms_;
  std::vector<size_t> types_;  // first part of each type
  // A part drawn elsewhere than the first of its type is that part moved by this much (mm): it shares its
  // geometry, placed positions are moved back on the way out.
  std::vector<geometry::Point> offsets_;
  // Per part that may hold others: its outline's children's `source`, in order (what a plan names).
  std::vector<std::vector<long long>> child_sources_;
  bool vertical_ = false;            // the fill's leading coordinate is x
  ClipperLib::cInt index_cell_ = 1;  // of the sheets' lead indexes
  std::mutex count_mutex_;
  PathsCache nfp_cache_{NFP_CACHE_BYTES};
  PathsCache ifp_cache_{NFP_CACHE_BYTES / 8};
  PathsCache touch_cache_{NFP_CACHE_BYTES / 8};
  PathsCache grown_cache_{NFP_CACHE_BYTES / 8};
  // No-fit polygons being made, so that a thread asking for one another thread is making waits for it.
  std::mutex making_mutex_;
  std::unordered_map<uint64_t, std::shared_future<std::shared_ptr<const ClipperLib::Paths>>> making_;
  bool common_line_ = false;
  int quarter_ = 0;                // rotation slots per quarter turn, when the slots hold whole quarters; else 0
  bool quarter_ccw_ = true;        // the slots turn counter-clockwise
  size_t parallel_rotations_ = 1;  // threads on which the baseline tries its rotations
  // The shrinking phase's step (0: not yet) and its failures in a row, kept from one round to the next.
  double shrink_step_ = 0.0;
  int shrink_stuck_ = 0;
  long long nfp_tests_ = 0;
  // When the engine started (a time limit counts from here) and whether every outline was prepared.
  std::chrono::steady_clock::time_point started_{};
  bool prepared_ = true;
  // What ends a search at once: the caller's cancel and the time limit. Long loops ask between steps.
  const CancelToken* cancel_ = nullptr;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  // Where a step bounds its own searches (set and read on the searching thread only).
  std::chrono::steady_clock::time_point step_deadline_ = std::chrono::steady_clock::time_point::max();
  bool interrupted() const {
    const auto now = std::chrono::steady_clock::now();
    return (cancel_ && cancel_->cancelled()) || now >= deadline_ || now >= step_deadline_;
  }
};

}  // namespace movra::service::nesting
