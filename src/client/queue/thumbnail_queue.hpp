#pragma once
// The queue list: a ttk treeview with one row per queue file, a 40 x 40 thumbnail beside the display name,
// and list-box style positions (numbers, "end", "active", ranges, curselection).
// Tk thread only, except the two decoder threads, which touch nothing but the two queues and the files.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include <opencv2/core.hpp>

#include "tk/app.hpp"

namespace movra::tk {
class Treeview;
}

namespace movra::client {

inline constexpr int THUMB_SIZE = 40;
inline constexpr int THUMB_INNER = 38;
inline constexpr int THUMB_ROW_HEIGHT = 46;
inline constexpr int THUMB_DRAIN_MS = 16;
inline constexpr int THUMB_DRAIN_BATCH = 12;
// Rows showing a photo of their own tile at once: a Tk photo costs about 20 kB, so only the rows near the
// view hold one; a row further out shows the placeholder again and keeps its tile in a bounded cache, from
// which, or else from its file, the photo is made again when the row comes back into view.
inline constexpr std::size_t THUMB_LIVE_MAX = 512;
inline constexpr std::size_t THUMB_TILE_CACHE = 4096;

// A position as callers give it: a number, "end", "active" or any other text (read as a whole number).
using QueuePos = std::variant<long long, std::string>;

// One Tk photo, deleted when the last reference goes.
class ThumbImage {
 public:
  ThumbImage(tk::App& app, std::string name, std::shared_ptr<bool> tk_alive)
      : app_(&app), name_(std::move(name)), alive_(std::move(tk_alive)) {}
  ~ThumbImage();
  ThumbImage(const ThumbImage&) = delete;
  ThumbImage& operator=(const ThumbImage&) = delete;
  const std::string& name() const { return name_; }

 private:
  tk::App* app_;
  std::string name_;
  std::shared_ptr<bool> alive_;
};
using ThumbImagePtr = std::shared_ptr<ThumbImage>;

struct ThumbWork {
  std::string iid, path;
};
struct ThumbResult {
  std::string iid, path;
  std::optional<cv::Mat> tile;  // 40 x 40 BGRA
};

// Unbounded FIFO shared with the decoder threads; put never blocks.
template <class T>
class ThumbChannel {
 public:
  void put(T item) {
    {
      std::lock_guard<std::mutex> lock(m_);
      q_.push_back(std::move(item));
    }
    cv_.notify_one();
  }
  // Ahead of everything waiting: the rows in view are decoded before those scrolled past.
  void put_front(T item) {
    {
      std::lock_guard<std::mutex> lock(m_);
      q_.push_front(std::move(item));
    }
    cv_.notify_one();
  }
  T take() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [this] { return !q_.empty(); });
    T item = std::move(q_.front());
    q_.pop_front();
    return item;
  }
  std::optional<T> try_take() {
    std::lock_guard<std::mutex> lock(m_);
    if (q_.empty()) return std::nullopt;
    T item = std::move(q_.front());
    q_.pop_front();
    return item;
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(m_);
    return q_.size();
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<T> q_;
};

class ThumbnailQueue {
 public:
  struct Options {
    int decoder_threads = 2;
    bool auto_drain = true;  // tests drive the drain themselves with false
  };
  ThumbnailQueue(tk::App& app, const std::string& parent);
  ThumbnailQueue(tk::App& app, const std::string& parent, Options opts);
  ~ThumbnailQueue();
  ThumbnailQueue(const ThumbnailQueue&) = delete;
  ThumbnailQueue& operator=(const ThumbnailQueue&) = delete;

  const std::string& path() const { return path_; }

  // The placeholder picture (BGRA).
  static cv::Mat placeholder_picture();

  // Whether the timed drain (every THUMB_DRAIN_MS) is armed: only while decodes are outstanding.
  bool drain_armed() const { return drain_armed_; }
  // One drain run without rescheduling; returns how many thumbnails were applied.
  int drain_once();

  std::vector<std::optional<std::string>> path_sequence() const;
  // The row count and the last row's path, read without walking every row's path: known only while the last
  // row is the one last inserted at the end (nullopt otherwise, and for an empty list).
  std::optional<std::pair<std::size_t, std::string>> tail() const;
  std::string insert(const QueuePos& index, const std::string& text,
                     const std::optional<std::string>& image_path = std::nullopt);
  // Working raster (RGB) of an edited row: every row of that path shows its thumbnail.
  void update_thumbnail_from_pil(const std::string& image_path, const cv::Mat& image_rgb);
  void delete_(const QueuePos& first, const std::optional<QueuePos>& last = std::nullopt);
  int size() const;
  std::vector<int> curselection() const;
  void selection_set(const QueuePos& first, const std::optional<QueuePos>& last = std::nullopt);
  void selection_clear(const QueuePos& first, const std::optional<QueuePos>& last = std::nullopt);
  void activate(const QueuePos& index);
  long long index(const QueuePos& index) const;
  void see(const QueuePos& index);
  int nearest(int y) const;

  // ---- internal steps: only this module and its tests call these ----
  std::vector<std::string> _children() const;
  long long _resolve_index(const QueuePos& index, bool allow_end_insert = false) const;
  // Tile of a decoded picture (any of 8-bit gray, BGR, BGRA): shrunk to fit 38 x 38 and centred on the
  // (38, 38, 38) tile. Any thread.
  static cv::Mat _compose_thumbnail_canvas(const cv::Mat& picture_bgra);
  static cv::Mat _shrink_to_thumbnail(const cv::Mat& picture);
  // The tile of a file (an SVG shows its preview side file); nullopt when it cannot be decoded. Any thread.
  static std::optional<cv::Mat> _prepare_thumbnail(const std::string& path);

  // Read-back for tests and the shell: the image a row shows ("" for none; a row still waiting for its tile
  // shows the placeholder), the placeholder's name.
  std::string row_image(const std::string& iid) const;
  std::string row_text(const std::string& iid) const;
  const std::string& placeholder_name() const;
  bool has_ref(const std::string& key) const { return thumb_refs_.count(key) > 0; }
  size_t ref_count() const { return thumb_refs_.size(); }
  size_t path_map_size() const { return path_by_iid_.size(); }
  // Rows showing a photo of their own tile now (at most THUMB_LIVE_MAX beyond the rows in view).
  size_t live_photo_count() const { return shown_tiles_.size(); }
  // Reads which rows are in view and gives them their photos; run by the list's scroll notice.
  void update_view();
  ThumbChannel<ThumbWork>& work_queue() { return *work_; }
  ThumbChannel<ThumbResult>& result_queue() { return *results_; }

 private:
  std::pair<long long, long long> range_(const QueuePos& first, const std::optional<QueuePos>& last, int n) const;
  ThumbImagePtr make_image_(const cv::Mat& bgra);
  std::string last_row_() const;
  void schedule_drain_(int ms);
  void queue_view_pass_();
  void request_(const std::string& iid, bool first);
  void show_tile_(tk::Treeview& tv, const std::string& iid, cv::Mat tile);
  void cache_put_(const std::string& iid, cv::Mat tile);
  std::optional<cv::Mat> cache_take_(const std::string& iid);
  void forget_row_(const std::string& iid);
  void evict_(tk::Treeview& tv);

  tk::App& app_;
  std::string path_;
  std::shared_ptr<bool> tk_alive_;
  std::map<std::string, ThumbImagePtr> thumb_refs_;
  std::map<std::string, std::string> path_by_iid_;
  std::string last_end_iid_;  // the row last inserted at the end
  // The number of rows, kept by this class's own inserts and deletes and read again whenever it lists every
  // row: Tk's `index` walks the rows before the one asked for, so the last row's place is never asked of it.
  mutable std::optional<std::size_t> row_count_;
  // The rows showing their own tile's photo (the tile kept to cache it when the photo goes), with the view
  // pass that last saw each in view; the tiles of rows further out, least recently shown first.
  struct Shown {
    cv::Mat tile;
    std::uint64_t seen = 0;
  };
  std::unordered_map<std::string, Shown> shown_tiles_;
  std::list<std::pair<std::string, cv::Mat>> cache_lru_;
  std::unordered_map<std::string, std::list<std::pair<std::string, cv::Mat>>::iterator> cache_pos_;
  std::unordered_set<std::string> pending_;  // rows whose decode was asked for and not answered yet
  std::unordered_set<std::string> edited_;   // rows showing their path's edited raster
  std::unordered_set<std::string> in_view_;  // rows in view or within a page of it, at the last view pass
  std::uint64_t view_pass_ = 0;
  bool view_queued_ = false;
  std::size_t outstanding_ = 0;  // decodes asked for whose answer the drain has not taken yet
  bool drain_armed_ = false;
  ThumbImagePtr placeholder_;
  std::shared_ptr<ThumbChannel<ThumbWork>> work_;
  std::shared_ptr<ThumbChannel<ThumbResult>> results_;
  Options opts_;
};

}  // namespace movra::client
