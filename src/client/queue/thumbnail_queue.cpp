#include "client/queue/thumbnail_queue.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include <opencv2/imgproc.hpp>

#include "client/window/client_palette.hpp"
#include "client/queue/queue_image_decode.hpp"
#include "lightburn/lightburn_clipboard_bridge.hpp"
#include "tk/photo.hpp"
#include "tk/theme.hpp"
#include "tk/widget.hpp"
#include "common/text.hpp"

namespace movra::client {

namespace {

const cv::Vec4b TILE_BGRA(38, 38, 38, 255);

// A row with a path shows the placeholder through this tag until it has an image of its own (which wins over
// a tag's). Not as its own image: Tk keeps each item's own image as an instance in a list held by that image,
// and a row given its tile takes its instance out by walking the list, so one placeholder image on 20,000 rows
// made each tile cost every row.
constexpr const char* PLACEHOLDER_TAG = "placeholder";

// A position text read as a whole number; fractions cut toward zero; 0 when unreadable.
long long read_number(const std::string& text) {
  std::string t = common::strip_ascii(text);
  if (t.empty()) return 0;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(t.c_str(), &end, 10);
  if (end && *end == '\0' && errno == 0) return v;
  end = nullptr;
  double d = std::strtod(t.c_str(), &end);
  if (end && *end == '\0' && std::isfinite(d) && std::fabs(d) < 9e18) return static_cast<long long>(std::trunc(d));
  return 0;
}

// Any 8-bit or 16-bit picture as 8-bit BGRA.
cv::Mat to_bgra8(const cv::Mat& in) {
  cv::Mat m = in;
  if (m.depth() == CV_16U)
    m.convertTo(m, CV_8U, 1.0 / 257.0);
  else if (m.depth() != CV_8U)
    m.convertTo(m, CV_8U);
  cv::Mat out;
  switch (m.channels()) {
    case 1:
      cv::cvtColor(m, out, cv::COLOR_GRAY2BGRA);
      break;
    case 3:
      cv::cvtColor(m, out, cv::COLOR_BGR2BGRA);
      break;
    case 4:
      out = m;
      break;
    default:
      throw std::runtime_error("unsupported channel count");
  }
  return out;
}

}  // namespace

ThumbImage::~ThumbImage() {
  if (alive_ && *alive_) {
    try {
      app_->call({"image", "delete", name_});
    } catch (const std::exception&) {}
  }
}

cv::Mat ThumbnailQueue::placeholder_picture() {
  cv::Mat p(THUMB_SIZE, THUMB_SIZE, CV_8UC4, cv::Scalar(43, 43, 43, 255));
  const cv::Scalar frame(120, 120, 120, 255);
  // Rounded frame (5,5)-(34,34), radius 3, 2 px wide.
  const int r = 3, a = 5, b = 34;
  cv::line(p, {a + r, a}, {b - r, a}, frame, 2);
  cv::line(p, {a + r, b}, {b - r, b}, frame, 2);
  cv::line(p, {a, a + r}, {a, b - r}, frame, 2);
  cv::line(p, {b, a + r}, {b, b - r}, frame, 2);
  cv::ellipse(p, {a + r, a + r}, {r, r}, 0, 180, 270, frame, 2);
  cv::ellipse(p, {b - r, a + r}, {r, r}, 0, 270, 360, frame, 2);
  cv::ellipse(p, {a + r, b - r}, {r, r}, 0, 90, 180, frame, 2);
  cv::ellipse(p, {b - r, b - r}, {r, r}, 0, 0, 90, frame, 2);
  // Sun and hill.
  cv::ellipse(p, {12, 12}, {2, 2}, 0, 0, 360, cv::Scalar(150, 150, 150, 255), cv::FILLED);
  std::vector<cv::Point> hill = {{8, 30}, {17, 20}, {22, 25}, {27, 18}, {33, 30}};
  cv::fillPoly(p, std::vector<std::vector<cv::Point>>{hill}, cv::Scalar(105, 105, 105, 255));
  return p;
}

cv::Mat ThumbnailQueue::_shrink_to_thumbnail(const cv::Mat& picture) {
  if (picture.cols <= 0 || picture.rows <= 0) throw std::runtime_error("empty picture");
  // A large picture is first sampled down to 16 times the tile, before any full-size conversion: a photo's
  // 24 million pixels converted and area-averaged cost the Tk thread a fifth of a second a stroke.
  cv::Mat reduced = picture;
  {
    const double s = std::min(double(THUMB_INNER) / picture.cols, double(THUMB_INNER) / picture.rows);
    const int cw = std::max(1, static_cast<int>(std::lround(picture.cols * s))) * 16;
    const int ch = std::max(1, static_cast<int>(std::lround(picture.rows * s))) * 16;
    if (picture.cols > 2 * cw && picture.rows > 2 * ch)
      cv::resize(picture, reduced, cv::Size(cw, ch), 0, 0, cv::INTER_NEAREST);
  }
  cv::Mat bgra = to_bgra8(reduced);
  const int w = bgra.cols, h = bgra.rows;
  if (w <= THUMB_INNER && h <= THUMB_INNER) return bgra.clone();
  const double scale = std::min(double(THUMB_INNER) / w, double(THUMB_INNER) / h);
  const int nw = std::clamp(static_cast<int>(std::lround(w * scale)), 1, THUMB_INNER);
  const int nh = std::clamp(static_cast<int>(std::lround(h * scale)), 1, THUMB_INNER);
  cv::Mat src = bgra;
  // Area pre-reduction keeps the Lanczos pass from aliasing on very large pictures.
  if (w > 4 * nw && h > 4 * nh) cv::resize(bgra, src, cv::Size(nw * 4, nh * 4), 0, 0, cv::INTER_AREA);
  cv::Mat out;
  cv::resize(src, out, cv::Size(nw, nh), 0, 0, cv::INTER_LANCZOS4);
  return out;
}

cv::Mat ThumbnailQueue::_compose_thumbnail_canvas(const cv::Mat& picture_bgra) {
  cv::Mat tile(THUMB_SIZE, THUMB_SIZE, CV_8UC4, cv::Scalar(TILE_BGRA[0], TILE_BGRA[1], TILE_BGRA[2], TILE_BGRA[3]));
  cv::Mat pic = to_bgra8(picture_bgra);
  const int ox = (THUMB_SIZE - pic.cols) / 2, oy = (THUMB_SIZE - pic.rows) / 2;
  for (int y = 0; y < pic.rows; ++y) {
    const int ty = oy + y;
    if (ty < 0 || ty >= THUMB_SIZE) continue;
    for (int x = 0; x < pic.cols; ++x) {
      const int tx = ox + x;
      if (tx < 0 || tx >= THUMB_SIZE) continue;
      const cv::Vec4b s = pic.at<cv::Vec4b>(y, x);
      cv::Vec4b& d = tile.at<cv::Vec4b>(ty, tx);
      const int sa = s[3];
      for (int c = 0; c < 3; ++c) d[c] = static_cast<uchar>((s[c] * sa + d[c] * (255 - sa) + 127) / 255);
      d[3] = 255;  // the tile is opaque
    }
  }
  return tile;
}

std::optional<cv::Mat> ThumbnailQueue::_prepare_thumbnail(const std::string& path) {
  try {
    std::string source = path;
    if (!path.empty() && lightburn::is_direct_vector_file(path)) {
      auto preview = lightburn::preview_path_for_svg(path);
      if (preview) source = preview->string();
    }
    auto header = read_image_header_file(source);
    if (!header) return std::nullopt;
    common::PixelLayout layout = common::PixelLayout::as_stored;
    int scale = 1;
    if (header->format == "JPEG") {
      // Scaled decoding, never below 80 x 80.
      layout = common::PixelLayout::bgr;
      for (int f : {8, 4, 2})
        if (header->width / f >= 80 && header->height / f >= 80) {
          scale = f;
          break;
        }
    }
    cv::Mat pic = decode_image_file_capped(source, layout, nullptr, scale);
    if (pic.empty() && scale != 1) pic = decode_image_file_capped(source, common::PixelLayout::bgr);
    if (pic.empty()) return std::nullopt;
    return _compose_thumbnail_canvas(_shrink_to_thumbnail(pic));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

ThumbnailQueue::ThumbnailQueue(tk::App& app, const std::string& parent) : ThumbnailQueue(app, parent, Options{}) {}

ThumbnailQueue::ThumbnailQueue(tk::App& app, const std::string& parent, Options opts)
    : app_(app), tk_alive_(std::make_shared<bool>(true)), opts_(opts) {
  // The style is set in the theme in force: switching the whole application to "clam" here would drop the
  // styles that the themed layer's ttk entries were given in the dark theme.
  const std::string style = "MovraThumbnailQueue.Treeview";
  tk::style_configure(app_, style,
                      {{"-background", COLOR_CARD},
                       {"-fieldbackground", COLOR_CARD},
                       {"-foreground", COLOR_TEXT_MAIN},
                       {"-rowheight", THUMB_ROW_HEIGHT},
                       {"-borderwidth", 0},
                       {"-relief", "flat"},
                       {"-font", tk::font_arg(app_, tk::Font{"Roboto", 11, false, false})}});
  tk::style_map(app_, style, "-background", {"selected", COLOR_ACCENT});
  tk::style_map(app_, style, "-foreground", {"selected", COLOR_TEXT_SELECTED});
  tk::Treeview tv = tk::Treeview::create(app_, parent,
                                         {{"-show", "tree"},
                                          {"-columns", std::vector<std::string>{"filename"}},
                                          {"-displaycolumns", std::vector<std::string>{"filename"}},
                                          {"-selectmode", "extended"},
                                          {"-takefocus", 1},
                                          {"-style", style}});
  path_ = tv.path();
  tv.column("#0", {{"-anchor", "center"}, {"-stretch", 0}, {"-width", 58}, {"-minwidth", 58}});
  tv.column("filename", {{"-anchor", "w"}, {"-stretch", 1}, {"-width", 162}, {"-minwidth", 70}});

  placeholder_ = make_image_(placeholder_picture());
  app_.call({path_, "tag", "configure", PLACEHOLDER_TAG, "-image", placeholder_->name()});
  // Tk tells of every change of the view (scroll, resize, rows in or out) once it has laid the list out.
  tv.configure("-yscrollcommand", app_.create_command(
                                      [this, alive = std::weak_ptr<bool>(tk_alive_)](const std::vector<std::string>&) {
                                        if (auto a = alive.lock(); a && *a) queue_view_pass_();
                                        return std::string();
                                      },
                                      path_));
  work_ = std::make_shared<ThumbChannel<ThumbWork>>();
  results_ = std::make_shared<ThumbChannel<ThumbResult>>();
  for (int i = 0; i < opts_.decoder_threads; ++i) {
    std::thread([work = work_, results = results_] {
      for (;;) {
        ThumbWork item = work->take();
        std::optional<cv::Mat> tile;
        try {
          tile = _prepare_thumbnail(item.path);
        } catch (...) {
          tile.reset();
        }
        // Every decode answers, a failed one with no tile, so the drain knows when none is outstanding.
        try {
          results->put(ThumbResult{item.iid, item.path, std::move(tile)});
        } catch (...) {}
      }
    }).detach();
  }
}

ThumbnailQueue::~ThumbnailQueue() {
  thumb_refs_.clear();
  placeholder_.reset();
  *tk_alive_ = false;
  try {
    if (tk::winfo_exists(app_, path_)) app_.call({"destroy", path_});
  } catch (const std::exception&) {}
}

ThumbImagePtr ThumbnailQueue::make_image_(const cv::Mat& bgra) {
  tk::Photo p = tk::Photo::from_mat(app_, bgra);
  return std::make_shared<ThumbImage>(app_, p.name(), tk_alive_);
}

// Armed only while decodes are outstanding: an idle queue sets no timer at all.
void ThumbnailQueue::schedule_drain_(int ms) {
  if (!opts_.auto_drain || drain_armed_ || outstanding_ == 0) return;
  std::weak_ptr<bool> alive = tk_alive_;
  try {
    if (!tk::winfo_exists(app_, path_)) return;
    drain_armed_ = true;
    app_.after(ms, [this, alive] {
      auto a = alive.lock();
      if (!a || !*a) return;  // the widget is gone: the drain stops for good
      struct Next {
        ThumbnailQueue* q;
        ~Next() {
          q->drain_armed_ = false;
          q->schedule_drain_(THUMB_DRAIN_MS);
        }
      } next{this};
      drain_once();
    });
  } catch (const tk::TkError&) {
    drain_armed_ = false;
  }
}

int ThumbnailQueue::drain_once() {
  int applied = 0;
  tk::Treeview tv(app_, path_);
  for (int i = 0; i < THUMB_DRAIN_BATCH; ++i) {
    auto r = results_->try_take();
    if (!r) break;
    if (outstanding_ > 0) --outstanding_;
    auto it = path_by_iid_.find(r->iid);
    if (it == path_by_iid_.end() || it->second != r->path) continue;
    pending_.erase(r->iid);
    if (!r->tile || edited_.count(r->iid) || shown_tiles_.count(r->iid) || !tv.exists_item(r->iid)) continue;
    if (in_view_.count(r->iid) || shown_tiles_.size() < THUMB_LIVE_MAX) {
      show_tile_(tv, r->iid, std::move(*r->tile));
      ++applied;
    } else {
      cache_put_(r->iid, std::move(*r->tile));
    }
  }
  evict_(tv);
  return applied;
}

// One view pass at idle however many notices come before it. Rows rebuilt in place (a new order) leave the
// view's extent as it was, and Tk tells of no change then: inserts and removals ask for a pass too.
void ThumbnailQueue::queue_view_pass_() {
  if (view_queued_ || !*tk_alive_) return;
  view_queued_ = true;
  std::weak_ptr<bool> alive = tk_alive_;
  try {
    app_.after_idle([this, alive] {
      auto a = alive.lock();
      if (!a || !*a) return;
      view_queued_ = false;
      try {
        update_view();
      } catch (const std::exception&) {}
    });
  } catch (const std::exception&) {
    view_queued_ = false;
  }
}

void ThumbnailQueue::request_(const std::string& iid, bool first) {
  const auto it = path_by_iid_.find(iid);
  if (it == path_by_iid_.end() || !pending_.insert(iid).second) return;
  if (first)
    work_->put_front(ThumbWork{iid, it->second});
  else
    work_->put(ThumbWork{iid, it->second});
  ++outstanding_;
  schedule_drain_(THUMB_DRAIN_MS);
}

void ThumbnailQueue::show_tile_(tk::Treeview& tv, const std::string& iid, cv::Mat tile) {
  ThumbImagePtr img = make_image_(tile);
  tv.item(iid, {{"-image", img->name()}});  // shown first, then the old image may go
  thumb_refs_[iid] = img;
  shown_tiles_[iid] = Shown{std::move(tile), view_pass_};
}

void ThumbnailQueue::cache_put_(const std::string& iid, cv::Mat tile) {
  if (auto it = cache_pos_.find(iid); it != cache_pos_.end()) {
    cache_lru_.erase(it->second);
    cache_pos_.erase(it);
  }
  cache_lru_.emplace_back(iid, std::move(tile));
  cache_pos_[iid] = std::prev(cache_lru_.end());
  while (cache_lru_.size() > THUMB_TILE_CACHE) {
    cache_pos_.erase(cache_lru_.front().first);
    cache_lru_.pop_front();
  }
}

std::optional<cv::Mat> ThumbnailQueue::cache_take_(const std::string& iid) {
  const auto it = cache_pos_.find(iid);
  if (it == cache_pos_.end()) return std::nullopt;
  cv::Mat tile = std::move(it->second->second);
  cache_lru_.erase(it->second);
  cache_pos_.erase(it);
  return tile;
}

void ThumbnailQueue::forget_row_(const std::string& iid) {
  thumb_refs_.erase(iid);
  path_by_iid_.erase(iid);
  shown_tiles_.erase(iid);
  pending_.erase(iid);  // its answer, when it comes, finds no path and is dropped
  edited_.erase(iid);
  in_view_.erase(iid);
  if (auto it = cache_pos_.find(iid); it != cache_pos_.end()) {
    cache_lru_.erase(it->second);
    cache_pos_.erase(it);
  }
}

// Beyond the bound, the rows out of view least recently seen give their photos back; a quarter of the bound
// goes at once, so a slow scroll does not evict on every step.
void ThumbnailQueue::evict_(tk::Treeview& tv) {
  if (shown_tiles_.size() <= THUMB_LIVE_MAX) return;
  std::vector<std::pair<std::uint64_t, std::string>> out;
  for (const auto& [iid, s] : shown_tiles_)
    if (!in_view_.count(iid)) out.emplace_back(s.seen, iid);
  std::sort(out.begin(), out.end());
  const std::size_t keep = THUMB_LIVE_MAX - THUMB_LIVE_MAX / 4;
  for (const auto& [seen, iid] : out) {
    if (shown_tiles_.size() <= keep) break;
    auto it = shown_tiles_.find(iid);
    try {
      tv.item(iid, {{"-image", ""}});  // the placeholder tag shows again
    } catch (const tk::TkError&) {}
    thumb_refs_[iid] = placeholder_;
    cache_put_(iid, std::move(it->second.tile));
    shown_tiles_.erase(it);
  }
}

void ThumbnailQueue::update_view() {
  tk::Treeview tv(app_, path_);
  if (!tv.winfo_ismapped()) return;
  const std::string top = tv.identify_row(THUMB_ROW_HEIGHT / 2);  // inside the top row, past any border
  if (top.empty()) return;
  const int page = std::max(1, tv.winfo_height() / THUMB_ROW_HEIGHT + 1);
  std::vector<std::string> rows;  // the rows in view, top down, then a page below and a page above
  rows.push_back(top);
  for (int i = 0; i < page; ++i) {
    std::string n = app_.call({path_, "next", rows.back()});
    if (n.empty()) break;
    rows.push_back(n);
  }
  const std::size_t shown_end = rows.size();
  std::string at = rows.back();
  for (int i = 0; i < page && !at.empty(); ++i)
    if (!(at = app_.call({path_, "next", at})).empty()) rows.push_back(at);
  at = top;
  for (int i = 0; i < page && !at.empty(); ++i)
    if (!(at = app_.call({path_, "prev", at})).empty()) rows.push_back(at);
  ++view_pass_;
  in_view_.clear();
  // Asked for last to first, each ahead of the rest: the rows in view come out of the decoders first.
  for (std::size_t i = rows.size(); i-- > 0;) {
    const std::string& iid = rows[i];
    if (!path_by_iid_.count(iid)) continue;
    in_view_.insert(iid);
    if (auto it = shown_tiles_.find(iid); it != shown_tiles_.end()) {
      it->second.seen = view_pass_;
      continue;
    }
    if (edited_.count(iid)) continue;
    if (auto tile = cache_take_(iid))
      show_tile_(tv, iid, std::move(*tile));
    else
      request_(iid, i < shown_end);
  }
  evict_(tv);
}

std::vector<std::string> ThumbnailQueue::_children() const {
  std::vector<std::string> rows = tk::Treeview(app_, path_).children();
  row_count_ = rows.size();
  return rows;
}

long long ThumbnailQueue::_resolve_index(const QueuePos& index, bool allow_end_insert) const {
  if (const auto* s = std::get_if<std::string>(&index)) {
    if (*s == "end") {
      long long n = static_cast<long long>(_children().size());
      return allow_end_insert ? n : std::max(0LL, n - 1);
    }
    if (*s == "active") {
      auto rows = _children();
      std::string focus = tk::Treeview(app_, path_).focus_item();
      auto it = std::find(rows.begin(), rows.end(), focus);
      return (focus.empty() || it == rows.end()) ? 0 : static_cast<long long>(it - rows.begin());
    }
    return read_number(*s);
  }
  return std::get<long long>(index);
}

std::pair<long long, long long> ThumbnailQueue::range_(const QueuePos& first, const std::optional<QueuePos>& last,
                                                       int n) const {
  long long f = _resolve_index(first);
  long long l = last ? _resolve_index(*last) : f;
  long long start = std::max(0LL, std::min(f, static_cast<long long>(n) - 1));
  long long end = std::max(start, std::min(l, static_cast<long long>(n) - 1));
  return {start, end};
}

std::vector<std::optional<std::string>> ThumbnailQueue::path_sequence() const {
  std::vector<std::optional<std::string>> out;
  for (const auto& iid : _children()) {
    auto it = path_by_iid_.find(iid);
    out.push_back(it == path_by_iid_.end() ? std::nullopt : std::optional<std::string>(it->second));
  }
  return out;
}

std::optional<std::pair<std::size_t, std::string>> ThumbnailQueue::tail() const {
  if (last_end_iid_.empty()) return std::nullopt;
  const auto it = path_by_iid_.find(last_end_iid_);
  if (it == path_by_iid_.end()) return std::nullopt;
  try {
    tk::Treeview tv(app_, path_);
    if (!tv.exists_item(last_end_iid_) || !app_.call({path_, "next", last_end_iid_}).empty() ||
        !app_.call({path_, "parent", last_end_iid_}).empty())
      return std::nullopt;
    if (!row_count_) row_count_ = static_cast<std::size_t>(std::stoll(app_.call({path_, "index", last_end_iid_}))) + 1;
    return std::make_pair(*row_count_, it->second);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string ThumbnailQueue::insert(const QueuePos& index, const std::string& text,
                                   const std::optional<std::string>& image_path) {
  tk::Arg where("end");
  const auto* s = std::get_if<std::string>(&index);
  if (!(s && *s == "end")) {
    long long n = static_cast<long long>(_children().size());
    long long r = _resolve_index(index, true);
    if (r < n) where = tk::Arg(std::max(0LL, r));
  }
  const bool with_image = image_path && !image_path->empty();
  tk::OptionList opts = {{"-text", ""}, {"-values", std::vector<std::string>{text}}};
  if (with_image) opts.push_back({"-tags", PLACEHOLDER_TAG});
  std::string iid = tk::Treeview(app_, path_).insert("", where, opts);
  if (row_count_) ++*row_count_;
  if (s && *s == "end") last_end_iid_ = iid;
  if (with_image) {
    thumb_refs_[iid] = placeholder_;
    path_by_iid_[iid] = *image_path;
    // Up to the bound at once; the rest when they come into view.
    if (shown_tiles_.size() + pending_.size() < THUMB_LIVE_MAX) request_(iid, false);
    queue_view_pass_();
  }
  return iid;
}

void ThumbnailQueue::update_thumbnail_from_pil(const std::string& image_path, const cv::Mat& image_rgb) {
  if (image_path.empty() || image_rgb.empty()) return;
  ThumbImagePtr img;
  try {
    // Shrunk first, then its channels put in order: the picture may be a 6000 x 4000 photo.
    cv::Mat tile = _shrink_to_thumbnail(image_rgb);
    if (image_rgb.channels() == 3) cv::cvtColor(tile, tile, cv::COLOR_RGBA2BGRA);
    img = make_image_(_compose_thumbnail_canvas(tile));
  } catch (const std::exception&) {
    return;
  }
  tk::Treeview tv(app_, path_);
  bool any = false;
  for (const auto& [iid, p] : path_by_iid_) {
    if (p != image_path || !tv.exists_item(iid)) continue;
    tv.item(iid, {{"-image", img->name()}});
    thumb_refs_[iid] = img;
    shown_tiles_.erase(iid);  // one photo for every row of the path, never given back while it shows
    edited_.insert(iid);
    any = true;
  }
  if (any) thumb_refs_["working\x1f" + image_path] = img;
}

void ThumbnailQueue::delete_(const QueuePos& first, const std::optional<QueuePos>& last) {
  auto rows = _children();
  if (rows.empty()) return;
  auto [start, end] = range_(first, last, static_cast<int>(rows.size()));
  std::vector<std::string> ids(rows.begin() + start, rows.begin() + end + 1);
  for (const auto& iid : ids) forget_row_(iid);
  queue_view_pass_();
  tk::Treeview(app_, path_).delete_items(ids);
  row_count_ = rows.size() - ids.size();
}

int ThumbnailQueue::size() const { return static_cast<int>(_children().size()); }

// "end" alone, as the queue's refresh names its last row: answered from the last row inserted, without the
// list of every row, when that row is still the last.
namespace {
bool is_end(const QueuePos& p) {
  const auto* s = std::get_if<std::string>(&p);
  return s && *s == "end";
}
}  // namespace

std::string ThumbnailQueue::last_row_() const {
  if (tail()) return last_end_iid_;
  const auto rows = _children();
  return rows.empty() ? std::string() : rows.back();
}

std::vector<int> ThumbnailQueue::curselection() const {
  // The selection is short; each row's place is the treeview's own index, in the rows' order.
  auto sel = tk::Treeview(app_, path_).selection();
  std::vector<int> out;
  for (const auto& iid : sel) {
    if (!app_.call({path_, "parent", iid}).empty()) continue;
    if (const auto last = iid == last_end_iid_ ? tail() : std::nullopt) {
      out.push_back(static_cast<int>(last->first) - 1);  // the last row, as a refresh selects it
      continue;
    }
    out.push_back(std::stoi(app_.call({path_, "index", iid})));
  }
  std::sort(out.begin(), out.end());
  return out;
}

void ThumbnailQueue::selection_set(const QueuePos& first, const std::optional<QueuePos>& last) {
  if (is_end(first) && (!last || is_end(*last))) {
    const std::string row = last_row_();
    if (row.empty()) return;
    tk::Treeview tv(app_, path_);
    tv.selection_add({row});
    tv.focus_item(row);
    return;
  }
  auto rows = _children();
  if (rows.empty()) return;
  auto [start, end] = range_(first, last, static_cast<int>(rows.size()));
  tk::Treeview tv(app_, path_);
  tv.selection_add(std::vector<std::string>(rows.begin() + start, rows.begin() + end + 1));
  tv.focus_item(rows[static_cast<size_t>(end)]);
}

void ThumbnailQueue::selection_clear(const QueuePos& first, const std::optional<QueuePos>& last) {
  const auto* n = std::get_if<long long>(&first);
  if (n && *n == 0 && last && is_end(*last)) return tk::Treeview(app_, path_).selection_set({});  // all: one word
  auto rows = _children();
  if (rows.empty()) return;
  auto [start, end] = range_(first, last, static_cast<int>(rows.size()));
  tk::Treeview tv(app_, path_);
  if (start == 0 && end + 1 == static_cast<long long>(rows.size())) return tv.selection_set({});  // all: one word
  tv.selection_remove(std::vector<std::string>(rows.begin() + start, rows.begin() + end + 1));
}

void ThumbnailQueue::activate(const QueuePos& index) {
  auto rows = _children();
  if (rows.empty()) return;
  long long p = std::max(0LL, std::min(_resolve_index(index), static_cast<long long>(rows.size()) - 1));
  tk::Treeview(app_, path_).focus_item(rows[static_cast<size_t>(p)]);
}

long long ThumbnailQueue::index(const QueuePos& index) const { return _resolve_index(index); }

void ThumbnailQueue::see(const QueuePos& index) {
  if (is_end(index)) {
    const std::string row = last_row_();
    if (!row.empty()) tk::Treeview(app_, path_).see(row);
    return;
  }
  auto rows = _children();
  if (rows.empty()) return;
  long long p = std::max(0LL, std::min(_resolve_index(index), static_cast<long long>(rows.size()) - 1));
  tk::Treeview(app_, path_).see(rows[static_cast<size_t>(p)]);
}

int ThumbnailQueue::nearest(int y) const {
  auto rows = _children();
  std::string iid = tk::Treeview(app_, path_).identify_row(y);
  if (!iid.empty()) {
    auto it = std::find(rows.begin(), rows.end(), iid);
    if (it != rows.end()) return static_cast<int>(it - rows.begin());
  }
  if (rows.empty()) return 0;
  long long q = y / THUMB_ROW_HEIGHT;  // integer division cuts toward zero
  return static_cast<int>(std::max(0LL, std::min(q, static_cast<long long>(rows.size()) - 1)));
}

std::string ThumbnailQueue::row_image(const std::string& iid) const {
  const std::string own = tk::Treeview(app_, path_).item(iid, "-image");
  if (!own.empty()) return own;
  return app_.call_bool({path_, "tag", "has", PLACEHOLDER_TAG, iid}) ? placeholder_->name() : std::string();
}

std::string ThumbnailQueue::row_text(const std::string& iid) const {
  auto vals = app_.call_list({path_, "item", iid, "-values"});
  return vals.empty() ? std::string() : vals[0];
}

const std::string& ThumbnailQueue::placeholder_name() const { return placeholder_->name(); }

}  // namespace movra::client
