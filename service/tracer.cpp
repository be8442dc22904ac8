#include "service/tracer.hpp"

#include <potracelib.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>
#include <cstring>
#include <vector>

#include "common/reduction.hpp"

namespace movra::service {
namespace {

// One potrace path before flattening: its start point and its segments as potrace gives them.
struct Segment {
  bool corner = false;
  Point2 c[3];
};
struct Curve {
  Point2 start;
  std::vector<Segment> segments;
  bool hole = false;
};

struct Box {
  double min_x = std::numeric_limits<double>::infinity();
  double min_y = std::numeric_limits<double>::infinity();
  double max_x = -std::numeric_limits<double>::infinity();
  double max_y = -std::numeric_limits<double>::infinity();
  void add(const Point2& p) {
    min_x = std::min(min_x, p.x);
    min_y = std::min(min_y, p.y);
    max_x = std::max(max_x, p.x);
    max_y = std::max(max_y, p.y);
  }
  double width() const { return max_x - min_x; }
  double height() const { return max_y - min_y; }
  bool valid() const { return width() > 0 && height() > 0 && std::isfinite(width()) && std::isfinite(height()); }
};

// The blurred working raster and the rule that makes it a mask: ink is `value <= threshold` when dark_ink,
// else `value > threshold`. `rows` holds the memory `blurred` lives in when it is a row source's.
struct Prepared {
  cv::Mat blurred;
  std::unique_ptr<GreyRowSource> rows;
  double threshold = 0.0;
  bool dark_ink = true;
  double scale_x = 1.0;
  double scale_y = 1.0;
};

void check(const CancelCheck& cancelled) {
  if (cancelled && cancelled()) throw TraceCancelled();
}

// Four counts a level, summed after: neighbouring pixels of one level do not wait on each other's count.
struct Histogram {
  size_t total[256] = {};
  std::vector<uint32_t> part = std::vector<uint32_t>(4 * 256, 0);
  int rows = 0;
  void add(const uchar* row, int w) {
    int x = 0;
    for (; x + 4 <= w; x += 4) {
      ++part[row[x]];
      ++part[256 + row[x + 1]];
      ++part[512 + row[x + 2]];
      ++part[768 + row[x + 3]];
    }
    for (; x < w; ++x) ++part[row[x]];
    if (++rows % 4096 == 0) flush();  // so that no count nears 2^32 at any width an image has
  }
  void flush() {
    for (int v = 0; v < 1024; ++v) total[v % 256] += std::exchange(part[static_cast<size_t>(v)], 0);
  }
};

// One row of cv::GaussianBlur's 3 x 3, sigma 0 kernel: (sum of [1 2 1] x [1 2 1] + 8) / 16, which is what
// its fixed-point [1 2 1] / 4 passes round to. `up` and `down` are the rows around `mid` (reflected at the
// edges); `sums` holds width + 2 values.
void blur3_row(const uchar* up, const uchar* mid, const uchar* down, int w, uint16_t* sums, uchar* out) {
  uint16_t* v = sums + 1;
  int x = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; x + 16 <= w; x += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(up + x));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mid + x));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(down + x));
    const __m128i lo = _mm_add_epi16(_mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(c, zero)),
                                     _mm_slli_epi16(_mm_unpacklo_epi8(b, zero), 1));
    const __m128i hi = _mm_add_epi16(_mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(c, zero)),
                                     _mm_slli_epi16(_mm_unpackhi_epi8(b, zero), 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x + 8), hi);
  }
#endif
  for (; x < w; ++x) v[x] = static_cast<uint16_t>(up[x] + 2 * mid[x] + down[x]);
  v[-1] = w > 1 ? v[1] : v[0];
  v[w] = w > 1 ? v[w - 2] : v[0];
  x = 0;
#if defined(__SSE2__)
  const __m128i eight = _mm_set1_epi16(8);
  for (; x + 16 <= w; x += 16) {
    __m128i half[2];
    for (int k = 0; k < 2; ++k) {
      const uint16_t* s = v + x + 8 * k;
      const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s - 1));
      const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
      const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 1));
      half[k] = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(l, r), _mm_add_epi16(_mm_slli_epi16(m, 1), eight)), 4);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(half[0], half[1]));
  }
#endif
  for (; x < w; ++x) out[x] = static_cast<uchar>((v[x - 1] + 2 * v[x] + v[x + 1] + 8) >> 4);
}

// The 3 x 3 blur of a w x h raster read a row at a time by `next_row`, each blurred row counted into
// `hist` and written to `out` one row late, so `out` may share memory with the rows: row y of `out` is
// written once row y + 2 has been read, and a row is read again at most two rows after it was first read.
template <class NextRow>
void blur3_rows(int w, int h, NextRow&& next_row, cv::Mat& out, Histogram& hist) {
  std::vector<uint16_t> sums(static_cast<size_t>(w) + 2);
  std::vector<uchar> lines(2 * static_cast<size_t>(w));
  uchar* line[2] = {lines.data(), lines.data() + w};
  const uchar* prev = next_row();
  const uchar* cur = prev;
  const uchar* next = h > 1 ? next_row() : prev;
  for (int y = 0; y < h; ++y) {
    const uchar* up = y > 0 ? prev : next;  // row -1 is row 1; row h is row h - 2
    const uchar* down = y + 1 < h ? next : up;
    blur3_row(up, cur, down, w, sums.data(), line[y % 2]);
    hist.add(line[y % 2], w);
    if (y > 0) std::memcpy(out.ptr<uchar>(y - 1), line[(y - 1) % 2], static_cast<size_t>(w));
    if (y + 1 < h) {
      prev = cur;
      cur = next;
      next = y + 2 < h ? next_row() : nullptr;
    }
  }
  std::memcpy(out.ptr<uchar>(h - 1), line[(h - 1) % 2], static_cast<size_t>(w));
  hist.flush();
}

// The threshold and the ink side from the blurred raster's histogram.
void choose_threshold(Prepared& p, const Histogram& hist) {
  const cv::Mat& b = p.blurred;
  const double t = _otsu_threshold(hist.total, b.total());
  p.threshold = t;

  // Dark is ink, so artwork cropped to its edges keeps its outline. The image is a negative (light ink) only
  // when its border is nearly all dark and the dark side is no thin frame around a light page.
  size_t border = 0, border_dark = 0;
  auto count = [&](uchar v) {
    ++border;
    if (v <= t) ++border_dark;
  };
  for (int x = 0; x < b.cols; ++x) count(b.at<uchar>(0, x));
  for (int x = 0; x < b.cols; ++x) count(b.at<uchar>(b.rows - 1, x));
  for (int y = 0; y < b.rows; ++y) count(b.at<uchar>(y, 0));
  for (int y = 0; y < b.rows; ++y) count(b.at<uchar>(y, b.cols - 1));
  const double border_dark_fraction = static_cast<double>(border_dark) / static_cast<double>(border);
  size_t dark = 0;
  for (int v = 0; v < 256 && v <= t; ++v) dark += hist.total[v];
  const double dark_fraction = static_cast<double>(dark) / static_cast<double>(b.total());
  p.dark_ink = !(border_dark_fraction >= 0.95 && dark_fraction >= 0.35);
}

double working_factor(int w, int h, int r, int max_side) {
  double f = common::trace_scale(r);
  const int longer = std::max(w, h);
  if (max_side > 0 && longer * f > max_side) f = static_cast<double>(max_side) / longer;
  return f;
}

Prepared prepare(cv::Mat grey, int reduction, int max_side) {
  if (grey.empty() || grey.type() != CV_8UC1) throw TraceError("tracing needs an 8-bit grey image");
  const int r = common::clamp_reduction(reduction);
  const double f = working_factor(grey.cols, grey.rows, r, max_side);
  Prepared p;
  const int source_cols = grey.cols, source_rows = grey.rows;
  cv::Mat work;
  if (f < 1.0) {
    const int w = std::max(1, static_cast<int>(std::lround(grey.cols * f)));
    const int h = std::max(1, static_cast<int>(std::lround(grey.rows * f)));
    cv::resize(grey, work, cv::Size(w, h), 0, 0, cv::INTER_AREA);
    grey.release();
  } else {
    work = std::move(grey);
  }
  p.scale_x = static_cast<double>(work.cols) / source_cols;
  p.scale_y = static_cast<double>(work.rows) / source_rows;

  Histogram hist;
  if (r == 0) {
    // A raster nobody else holds is blurred in place, so only one full-size copy is alive.
    const bool own = work.u != nullptr && work.u->refcount == 1;
    p.blurred = own ? work : cv::Mat(work.size(), CV_8UC1);
    int y = 0;
    blur3_rows(
        work.cols, work.rows, [&] { return work.ptr<uchar>(y++); }, p.blurred, hist);
  } else {
    const double sigma = 0.8 + 1.2 * r / common::MAX_REDUCTION;
    const int k = 2 * static_cast<int>(std::ceil(3 * sigma)) + 1;
    cv::GaussianBlur(work, p.blurred, cv::Size(k, k), sigma);
    for (int y = 0; y < p.blurred.rows; ++y) hist.add(p.blurred.ptr<uchar>(y), p.blurred.cols);
    hist.flush();
  }
  work.release();  // the caller's copy, when it gave up its own reference
  choose_threshold(p, hist);
  return p;
}

// The same from rows as they are decoded: at full size they are blurred and counted as they come, into the
// source's own spare room where it has some; otherwise they are gathered and prepared as a raster.
Prepared prepare(std::unique_ptr<GreyRowSource> rows, int reduction, int max_side) {
  const int w = rows->width(), h = rows->height();
  if (w <= 0 || h <= 0) throw TraceError("tracing needs an 8-bit grey image");
  const int r = common::clamp_reduction(reduction);
  cv::Mat room = rows->spare_raster();
  if (room.empty() || room.size() != cv::Size(w, h) || room.type() != CV_8UC1) room = cv::Mat(h, w, CV_8UC1);
  if (r != 0 || working_factor(w, h, r, max_side) < 1.0) {
    // Row y is copied once row y + 2 has been read, as the spare room allows.
    const uchar* held[3] = {};
    for (int y = 0; y < h; ++y) {
      held[y % 3] = rows->next_row();
      if (y >= 2) std::memcpy(room.ptr<uchar>(y - 2), held[(y - 2) % 3], static_cast<size_t>(w));
    }
    for (int y = std::max(0, h - 2); y < h; ++y) std::memcpy(room.ptr<uchar>(y), held[y % 3], static_cast<size_t>(w));
    Prepared p = prepare(room, reduction, max_side);
    if (p.blurred.data == room.data) p.rows = std::move(rows);
    return p;
  }
  Prepared p;
  p.blurred = room;
  Histogram hist;
  blur3_rows(
      w, h, [&] { return rows->next_row(); }, p.blurred, hist);
  p.rows = std::move(rows);
  choose_threshold(p, hist);
  return p;
}

// What potrace keeps per unit edge of the mask's boundary (its path points, sums and curves, and the
// outlines made of them), as measured on photos and scans.
constexpr uint64_t POTRACE_BYTES_PER_EDGE = 160;

// Unit edges between ink and paper, the frame counted as paper: what potrace's paths walk.
uint64_t boundary_edges(const std::vector<potrace_word>& words, int dy, int h) {
  uint64_t edges = 0;
  for (int row = 0; row < h; ++row) {
    const potrace_word* r = words.data() + static_cast<size_t>(row) * static_cast<size_t>(dy);
    const potrace_word* below = row + 1 < h ? r + dy : nullptr;
    edges += r[0] >> (8 * sizeof(potrace_word) - 1);  // the left frame
    for (int k = 0; k < dy; ++k) {
      const potrace_word next = k + 1 < dy ? r[k + 1] >> (8 * sizeof(potrace_word) - 1) : 0;
      edges += static_cast<uint64_t>(__builtin_popcountl(r[k] ^ ((r[k] << 1) | next)));
      edges += static_cast<uint64_t>(__builtin_popcountl(below ? r[k] ^ below[k] : r[k]));
      if (row == 0) edges += static_cast<uint64_t>(__builtin_popcountl(r[k]));
    }
  }
  return edges;
}

// The mask is packed straight from the blurred raster, which is let go before potrace runs.
std::vector<Curve> run_potrace(Prepared prep, int reduction, const MemoryGate& gate) {
  const int r = common::clamp_reduction(reduction);
  const cv::Mat& img = prep.blurred;
  const int w = img.cols, h = img.rows;
  constexpr int BPW = static_cast<int>(8 * sizeof(potrace_word));
  const int dy = (w + BPW - 1) / BPW;
  std::vector<potrace_word> words(static_cast<size_t>(dy) * static_cast<size_t>(h), 0);
  // Values are whole numbers, so `v <= t` is `v <= floor(t)`; the mask is packed a word at a time.
  const int cut = static_cast<int>(std::floor(prep.threshold));
  const bool dark = prep.dark_ink;
  static_assert(std::is_same_v<potrace_word, unsigned long>, "the packer writes potrace's words");
  // potrace's rows grow upwards: the image's top row is its last.
  for (int row = 0; row < h; ++row)
    _pack_ink_row(img.ptr<uchar>(row), w, cut, dark,
                  words.data() + static_cast<size_t>(h - 1 - row) * static_cast<size_t>(dy));
  prep.blurred.release();
  prep.rows.reset();
  if (gate) {
    const uint64_t mask_bytes = words.size() * sizeof(potrace_word);
    // potrace copies the mask, then keeps every path it walks until it is done.
    gate(mask_bytes, 2 * mask_bytes + POTRACE_BYTES_PER_EDGE * boundary_edges(words, dy, h));
  }
  potrace_bitmap_t bm;
  bm.w = w;
  bm.h = h;
  bm.dy = dy;
  bm.map = words.data();

  std::unique_ptr<potrace_param_t, decltype(&potrace_param_free)> param(potrace_param_default(), potrace_param_free);
  if (!param) throw TraceError("potrace is out of memory");
  param->turdsize = 2 + static_cast<int>(std::lround(r * 20.0 / common::MAX_REDUCTION));
  param->alphamax = 1.0 + 0.3 * r / common::MAX_REDUCTION;
  param->opticurve = 1;
  param->opttolerance = 0.2 + 0.8 * r / common::MAX_REDUCTION;
  param->turnpolicy = POTRACE_TURNPOLICY_MINORITY;

  std::unique_ptr<potrace_state_t, decltype(&potrace_state_free)> state(potrace_trace(param.get(), &bm),
                                                                        potrace_state_free);
  if (!state || state->status != POTRACE_STATUS_OK) throw TraceError("tracing failed");
  std::vector<Curve> out;
  for (potrace_path_t* p = state->plist; p; p = p->next) {
    const potrace_curve_t& c = p->curve;
    if (c.n <= 0) continue;
    Curve curve;
    curve.hole = p->sign == '-';
    curve.start = Point2{c.c[c.n - 1][2].x, c.c[c.n - 1][2].y};
    curve.segments.reserve(static_cast<size_t>(c.n));
    for (int i = 0; i < c.n; ++i) {
      Segment s;
      s.corner = c.tag[i] == POTRACE_CORNER;
      for (int k = 0; k < 3; ++k) s.c[k] = Point2{c.c[i][k].x, c.c[i][k].y};
      curve.segments.push_back(s);
    }
    out.push_back(std::move(curve));
    if (out.size() > MAX_OUTLINES)
      throw TraceError("The image traces into too many outlines; raise the reduction or clean up the image.");
  }
  return out;
}

Box control_box(const std::vector<Curve>& curves) {
  Box b;
  for (const auto& c : curves) {
    b.add(c.start);
    for (const auto& s : c.segments)
      for (int k = s.corner ? 1 : 0; k < 3; ++k) b.add(s.c[k]);
  }
  return b;
}

double distance_to_segment(const Point2& p, const Point2& a, const Point2& b) {
  const double dx = b.x - a.x, dy = b.y - a.y;
  const double len2 = dx * dx + dy * dy;
  double t = len2 > 0 ? ((p.x - a.x) * dx + (p.y - a.y) * dy) / len2 : 0.0;
  t = std::clamp(t, 0.0, 1.0);
  return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

// The curve stays inside the hull of its control points, so control points within `tol` of the chord
// keep the whole arc within `tol` of it.
void flatten_cubic(const Point2& p0, const Point2& p1, const Point2& p2, const Point2& p3, double tol, int depth,
                   std::vector<Point2>& out) {
  if (depth >= 18 || std::max(distance_to_segment(p1, p0, p3), distance_to_segment(p2, p0, p3)) <= tol) {
    out.push_back(p3);
    return;
  }
  auto mid = [](const Point2& a, const Point2& b) { return Point2{(a.x + b.x) / 2, (a.y + b.y) / 2}; };
  const Point2 a = mid(p0, p1), b = mid(p1, p2), c = mid(p2, p3);
  const Point2 d = mid(a, b), e = mid(b, c);
  const Point2 m = mid(d, e);
  flatten_cubic(p0, a, d, m, tol, depth + 1, out);
  flatten_cubic(m, e, c, p3, tol, depth + 1, out);
}

std::vector<Outline> flatten(const std::vector<Curve>& curves, double tol, const CancelCheck& cancelled) {
  std::vector<Outline> out;
  out.reserve(curves.size());
  size_t total_points = 0;
  size_t done = 0;
  for (const auto& c : curves) {
    if (++done % 4096 == 0) check(cancelled);
    Outline o;
    o.hole = c.hole;
    std::vector<Point2> pts;
    pts.push_back(c.start);
    Point2 cur = c.start;
    for (const auto& s : c.segments) {
      if (s.corner) {
        pts.push_back(s.c[1]);
        pts.push_back(s.c[2]);
      } else {
        flatten_cubic(cur, s.c[0], s.c[1], s.c[2], tol, 0, pts);
      }
      cur = s.c[2];
    }
    // Drop repeated points, and the closing point that equals the start.
    for (const auto& p : pts)
      if (o.points.empty() || std::abs(p.x - o.points.back().x) > 1e-12 || std::abs(p.y - o.points.back().y) > 1e-12)
        o.points.push_back(p);
    while (o.points.size() > 1 && std::abs(o.points.back().x - o.points.front().x) <= 1e-12 &&
           std::abs(o.points.back().y - o.points.front().y) <= 1e-12)
      o.points.pop_back();
    if (o.points.size() >= 3) {
      total_points += o.points.size();
      out.push_back(std::move(o));
    }
    if (total_points > MAX_POINTS)
      throw TraceError("The image traces into too many points; raise the reduction or clean up the image.");
  }
  return out;
}

Box outline_box(const std::vector<Outline>& outlines) {
  Box b;
  for (const auto& o : outlines)
    for (const auto& p : o.points) b.add(p);
  return b;
}

struct Factors {
  double kx = 1.0;
  double ky = 1.0;
};

// Millimetres per working pixel for drawing extents `w` x `h` (working px) in an image of `image_w` x
// `image_h` working px.
Factors mm_factors(const SizeRequest& size, const TraceMask& tm, double w, double h, double image_w, double image_h) {
  const double base_x = (size.mm_per_px_x > 0 ? size.mm_per_px_x : DEFAULT_MM_PER_PX) / tm.scale_x;
  const double base_y = (size.mm_per_px_y > 0 ? size.mm_per_px_y : DEFAULT_MM_PER_PX) / tm.scale_y;
  if (size.of_whole_image) {
    w = image_w, h = image_h;
    if (size.width_mm && size.height_mm) return {*size.width_mm / w, *size.height_mm / h};
  }
  if (size.width_mm && size.height_mm) return {*size.width_mm / w, *size.height_mm / h};
  if (size.width_mm) {
    const double u = *size.width_mm / (w * base_x);
    return {base_x * u, base_y * u};
  }
  if (size.height_mm) {
    const double u = *size.height_mm / (h * base_y);
    return {base_x * u, base_y * u};
  }
  return {base_x, base_y};
}

}  // namespace

double _otsu_threshold(const size_t (&h)[256], size_t total) {
  const double scale = 1.0 / static_cast<double>(total);
  double mu = 0;
  for (int i = 0; i < 256; ++i) mu += i * static_cast<double>(h[i]);
  mu *= scale;
  double mu1 = 0, q1 = 0, max_sigma = 0, max_val = 0;
  for (int i = 0; i < 256; ++i) {
    const double p_i = static_cast<double>(h[i]) * scale;
    mu1 *= q1;
    q1 += p_i;
    const double q2 = 1.0 - q1;
    if (std::min(q1, q2) < FLT_EPSILON || std::max(q1, q2) > 1.0 - FLT_EPSILON) continue;
    mu1 = (mu1 + i * p_i) / q1;
    const double mu2 = (mu - q1 * mu1) / q2;
    const double sigma = q1 * q2 * (mu1 - mu2) * (mu1 - mu2);
    if (sigma > max_sigma) {
      max_sigma = sigma;
      max_val = i;
    }
  }
  return max_val;
}

void _gaussian3_in_place(cv::Mat& m) {
  if (m.empty() || m.type() != CV_8UC1) throw TraceError("the blur needs an 8-bit grey image");
  Histogram unused;
  int y = 0;
  blur3_rows(
      m.cols, m.rows, [&] { return m.ptr<uchar>(y++); }, m, unused);
}

void _pack_ink_row(const uchar* src, int w, int cut, bool dark, unsigned long* dst) {
  static_assert(sizeof(unsigned long) == 8, "potrace words of 64 bits");
  const int full = cut >= 0 && cut <= 255 ? w / 64 : 0;  // a cut outside the byte range: the plain loop
#if defined(__SSE2__)
  const __m128i c = _mm_set1_epi8(static_cast<char>(cut));
  for (int k = 0; k < full; ++k) {
    uint64_t bits = 0;  // bit i: pixel i is at most `cut`
    for (int q = 0; q < 4; ++q) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 64 * k + 16 * q));
      const __m128i le = _mm_cmpeq_epi8(_mm_min_epu8(v, c), v);
      bits |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(le))) << (16 * q);
    }
    // Pixel i goes to bit 63 - i.
    bits = __builtin_bswap64(bits);
    bits = ((bits >> 1) & 0x5555555555555555ULL) | ((bits & 0x5555555555555555ULL) << 1);
    bits = ((bits >> 2) & 0x3333333333333333ULL) | ((bits & 0x3333333333333333ULL) << 2);
    bits = ((bits >> 4) & 0x0F0F0F0F0F0F0F0FULL) | ((bits & 0x0F0F0F0F0F0F0F0FULL) << 4);
    dst[k] = dark ? bits : ~bits;
  }
  int k = full;
#else
  int k = 0;
#endif
  for (; 64 * k < w; ++k) {
    const int x0 = 64 * k, n = std::min(64, w - x0);
    unsigned long bits = 0;
    for (int i = 0; i < n; ++i) bits |= static_cast<unsigned long>((src[x0 + i] <= cut) == dark) << (63 - i);
    dst[k] = bits;
  }
}

TraceMask trace_mask(const cv::Mat& grey, int reduction, int max_side) {
  const Prepared p = prepare(grey, reduction, max_side);
  TraceMask tm;
  tm.scale_x = p.scale_x;
  tm.scale_y = p.scale_y;
  cv::compare(p.blurred, p.threshold, tm.mask, p.dark_ink ? cv::CMP_LE : cv::CMP_GT);
  return tm;
}

namespace {

template <class Input>
Drawing traced_to_mm(Input input, int reduction, const SizeRequest& size, double tolerance_mm,
                     const CancelCheck& cancelled, const MemoryGate& gate) {
  if (!(tolerance_mm > 0)) throw TraceError("the tolerance must be positive");
  check(cancelled);
  TraceMask tm;  // only its scales: the mask itself goes straight into potrace's bitmap
  std::vector<Curve> curves;
  double image_w = 0, image_h = 0;
  {
    Prepared prep = prepare(std::move(input), reduction, 0);
    tm.scale_x = prep.scale_x;
    tm.scale_y = prep.scale_y;
    image_w = prep.blurred.cols, image_h = prep.blurred.rows;
    check(cancelled);
    curves = run_potrace(std::move(prep), reduction, gate);
  }
  check(cancelled);
  const Box cbox = control_box(curves);
  if (curves.empty() || !cbox.valid()) throw TraceError("No outlines were found in the image.");

  // The control box is never smaller than the drawing, so its factors are a first guess from below;
  // flatten again when the exact extents ask for a finer step.
  Factors k = mm_factors(size, tm, cbox.width(), cbox.height(), image_w, image_h);
  double tol_px = tolerance_mm / std::max(k.kx, k.ky);
  std::vector<Outline> outlines;
  Box box;
  for (int attempt = 0; attempt < 4; ++attempt) {
    outlines = flatten(curves, tol_px, cancelled);
    box = outline_box(outlines);
    if (outlines.empty() || !box.valid()) throw TraceError("No outlines were found in the image.");
    k = mm_factors(size, tm, box.width(), box.height(), image_w, image_h);
    if (tol_px * std::max(k.kx, k.ky) <= tolerance_mm * (1 + 1e-9)) break;
    tol_px = 0.95 * tolerance_mm / std::max(k.kx, k.ky);
  }

  Drawing d;
  const bool exact = size.width_mm && size.height_mm && !size.of_whole_image;
  d.width = exact ? *size.width_mm : box.width() * k.kx;
  d.height = exact ? *size.height_mm : box.height() * k.ky;
  const double sx = d.width / box.width(), sy = d.height / box.height();
  for (auto& o : outlines) {
    for (auto& p : o.points) {
      p.x = p.x == box.max_x ? d.width : (p.x - box.min_x) * sx;
      p.y = p.y == box.max_y ? d.height : (p.y - box.min_y) * sy;
    }
  }
  d.outlines = std::move(outlines);
  return d;
}

}  // namespace

Drawing trace_to_mm(cv::Mat grey, int reduction, const SizeRequest& size, double tolerance_mm,
                    const CancelCheck& cancelled, const MemoryGate& gate) {
  return traced_to_mm(std::move(grey), reduction, size, tolerance_mm, cancelled, gate);
}

Drawing trace_to_mm(std::unique_ptr<GreyRowSource> rows, int reduction, const SizeRequest& size, double tolerance_mm,
                    const CancelCheck& cancelled, const MemoryGate& gate) {
  if (!rows) throw TraceError("tracing needs an 8-bit grey image");
  return traced_to_mm(std::move(rows), reduction, size, tolerance_mm, cancelled, gate);
}

Preview trace_preview(cv::Mat grey, int reduction, const CancelCheck& cancelled, const MemoryGate& gate) {
  check(cancelled);
  TraceMask tm;
  std::vector<Curve> curves;
  bool light_ink = false;
  double image_w = 0, image_h = 0;
  {
    Prepared prep = prepare(std::move(grey), reduction, PREVIEW_MAX_SIDE);
    light_ink = !prep.dark_ink;
    image_w = prep.blurred.cols, image_h = prep.blurred.rows;
    tm.scale_x = prep.scale_x;
    tm.scale_y = prep.scale_y;
    check(cancelled);
    curves = run_potrace(std::move(prep), reduction, gate);
  }
  check(cancelled);
  const Box cbox = control_box(curves);
  if (curves.empty() || !cbox.valid()) throw TraceError("No outlines were found in the image.");
  const std::vector<Outline> outlines = flatten(curves, 0.0015 * std::max(cbox.width(), cbox.height()), cancelled);
  const Box box = outline_box(outlines);
  if (outlines.empty() || !box.valid()) throw TraceError("No outlines were found in the image.");
  Preview pv;
  pv.aspect_ratio = (box.width() / tm.scale_x) / (box.height() / tm.scale_y);
  pv.light_ink = light_ink;
  if (image_w > 0 && image_h > 0) pv.ink_w_share = box.width() / image_w, pv.ink_h_share = box.height() / image_h;
  for (const auto& o : outlines) {
    std::vector<Point2> line;
    line.reserve(o.points.size() + 1);
    for (const auto& p : o.points) line.push_back({(p.x - box.min_x) / box.width(), (p.y - box.min_y) / box.height()});
    line.push_back(line.front());
    pv.polylines.push_back(std::move(line));
  }
  return pv;
}

}  // namespace movra::service
