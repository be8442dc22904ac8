/*
 * Hands out the edited rasters of queue rows, as deep copies or as shared pointers, and turns them
 * into upload parts. Readers go through one replaceable source record, and where its members are
 * unset the module's own mutex-guarded store answers. Once the main window has installed its
 * source, reads through the record run on the Tk thread while a worker waits two seconds at most.
 * working_raster_snapshot chooses between a row's edit and its file, and request_upload_for_path
 * builds the part from that choice. A freeze makes the choice up front, so that a run can carry
 * the rasters it started with.
 */
#include "client/convert/working_raster.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "client/window/client_ui.hpp"
#include "client/window/client_ui_hooks.hpp"
#include "client/filestate/file_view_state.hpp"
#include "client/convert/output_names.hpp"
#include "client/queue/queue_rows.hpp"
#include "client/queue/queue_state.hpp"
#include "common/image_codec.hpp"
#include "common/atomic_file.hpp"
#include "lightburn/lightburn_clipboard_bridge.hpp"
#include "common/text.hpp"

namespace movra::client {

namespace fs = std::filesystem;

namespace {

// The mutex guards the whole state, and with_working_rasters is the one way in.
struct Store {
  std::mutex mutex;
  WorkingRasterState state;
};

Store& store() {
  static auto* s = new Store;  // outlives detached workers at exit
  return *s;
}

// Never destroyed, like the store: a detached worker may still ask for the Tk thread's id while
// the process exits.
std::mutex& tk_thread_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::optional<std::thread::id>& tk_thread_slot() {
  static auto* id = new std::optional<std::thread::id>;
  return *id;
}

// While no id is recorded the answer is false on every thread, so callers then go through the
// `after` hook or take their fallback.
bool on_conversion_tk_thread() {
  std::lock_guard<std::mutex> lock(tk_thread_mutex());
  return tk_thread_slot() && *tk_thread_slot() == std::this_thread::get_id();
}

QueueView read_queue_here() {
  QueueView v;
  ClientUiHooks& h = client_ui_hooks();
  if (h.selected_files) v.paths = h.selected_files();
  if (h.list_curselection) v.selection = h.list_curselection();
  // current_queue_path takes the last entry as the highest selected row: a selection read as {4,
  // 1} becomes {1, 4}, and row 4 is the current one.
  std::sort(v.selection.begin(), v.selection.end());
  return v;
}

std::mutex& source_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
WorkingRasterSource& source_slot() {
  static auto* s = new WorkingRasterSource;
  return *s;
}
// Returns a copy so that the lock is free again before a function of the record is called. Such a
// call can wait two seconds for the Tk thread, and set_working_raster_source would otherwise be
// held up for as long.
WorkingRasterSource current_source() {
  std::lock_guard<std::mutex> lock(source_mutex());
  return source_slot();
}

std::optional<cv::Mat> own_cache_copy(const std::string& key) {
  std::optional<cv::Mat> out;
  with_working_rasters([&](WorkingRasterState& s) {
    auto it = s.img_cache.find(key);
    // Plain assignment of a cv::Mat shares its pixels; the clone, made while the lock is held,
    // gives the caller pixels of its own.
    if (it != s.img_cache.end() && !it->second.empty()) out = it->second.clone();
  });
  return out;
}
std::optional<cv::Mat> own_current_copy() {
  std::optional<cv::Mat> out;
  with_working_rasters([&](WorkingRasterState& s) {
    if (!s.current_cv_image.empty()) out = s.current_cv_image.clone();
  });
  return out;
}

// Moves the Mat header into shared ownership without copying pixels; nullopt becomes a null
// pointer.
std::shared_ptr<const cv::Mat> shared(std::optional<cv::Mat> m) {
  return m ? std::make_shared<const cv::Mat>(std::move(*m)) : nullptr;
}
std::shared_ptr<const cv::Mat> cache_share(const std::string& key) {
  WorkingRasterSource src = current_source();
  if (src.cache_share) return src.cache_share(key);
  return shared(src.cache_copy ? src.cache_copy(key) : own_cache_copy(key));
}
std::shared_ptr<const cv::Mat> current_share() {
  WorkingRasterSource src = current_source();
  if (src.current_share) return src.current_share();
  return shared(src.current_copy ? src.current_copy() : own_current_copy());
}

std::optional<cv::Mat> cache_copy(const std::string& key) {
  WorkingRasterSource src = current_source();
  return src.cache_copy ? src.cache_copy(key) : own_cache_copy(key);
}
std::optional<cv::Mat> current_copy() {
  WorkingRasterSource src = current_source();
  return src.current_copy ? src.current_copy() : own_current_copy();
}

// Runs `fn` on the Tk thread and waits for its answer (two seconds at most, then nullopt).
template <class T>
std::optional<T> on_tk_thread(std::function<std::optional<T>()> fn) {
  // The Tk thread must run `fn` itself: waiting here for a callback that only this thread can run
  // would last until the timeout.
  if (on_conversion_tk_thread()) return fn();
  auto& after = client_ui_hooks().after;
  if (!after) return std::nullopt;
  // Shared with the callback because that may run after this function has given up waiting. The
  // late answer then goes into a promise that is still alive and is dropped with it.
  auto promise = std::make_shared<std::promise<std::optional<T>>>();
  auto answer = promise->get_future();
  bool scheduled = false;
  try {
    scheduled = after(0, [promise, fn] {
      try {
        promise->set_value(fn());
      } catch (...) {
        // An exception of `fn` ends here as "no raster" instead of passing into the event loop,
        // and the waiting worker is released at once.
        promise->set_value(std::nullopt);
      }
    });
  } catch (const std::exception&) {
    scheduled = false;
  }
  // A hook that refused, threw or took too long gives nullopt, the same answer as a row without a
  // raster.
  if (!scheduled || answer.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

}  // namespace

// The mutex is not recursive, so `fn` must not reach this function again, for instance through
// own_cache_copy. References into the state are valid only until `fn` returns.
void with_working_rasters(const std::function<void(WorkingRasterState&)>& fn) {
  std::lock_guard<std::mutex> lock(store().mutex);
  fn(store().state);
}

// Does not look at raster_dirty: the cached raster of an unedited row is returned too, unlike in
// working_raster_snapshot.
std::optional<cv::Mat> working_raster_copy(const std::string& file_path) {
  std::optional<std::string> key = active_raster_cache_key(file_path);
  if (!key) return std::nullopt;
  return cache_copy(*key);
}

std::optional<cv::Mat> current_working_raster_copy() { return current_copy(); }

FrozenRaster current_working_raster_share() { return current_share(); }

// The source in place at the time of release decides how the share is dropped, not the one it was
// taken from.
void release_working_raster_share(FrozenRaster& raster) {
  WorkingRasterSource src = current_source();
  if (src.release_share)
    src.release_share(raster);
  else
    raster.reset();
}

// Replaces the whole record at once. A reader that has already taken its copy of the old record
// finishes with that one, so whatever the old functions captured must still be alive then.
void set_working_raster_source(WorkingRasterSource source) {
  std::lock_guard<std::mutex> lock(source_mutex());
  source_slot() = std::move(source);
}

// Must run on the Tk thread, since the calling thread is the one recorded. The functions keep a
// plain pointer to `ui`, which has to outlive the installed source and the calls still running
// through it.
void install_working_raster_source(ClientUI& ui) {
  // Recorded before the source is published, so the first read through it can already tell the Tk
  // thread from a worker.
  set_conversion_tk_thread(std::this_thread::get_id());
  ClientUI* u = &ui;
  WorkingRasterSource src;
  src.cache_copy = [u](const std::string& key) {
    return on_tk_thread<cv::Mat>([u, key]() -> std::optional<cv::Mat> {
      ClientState& st = u->state();
      // Held until the clone is done, so the placeholder check and the copy see the same state of
      // the cache.
      std::lock_guard<std::mutex> lock(st.img_cache_mutex);
      // The blank of a row without a picture of its own is no working raster: uploading it would price or
      // trace a white page.
      if (st.img_cache_placeholders.count(key)) return std::nullopt;
      auto it = st.img_cache.find(key);
      if (it == st.img_cache.end() || !it->second || it->second->empty()) return std::nullopt;
      return it->second->clone();
    });
  };
  src.current_copy = [u]() {
    return on_tk_thread<cv::Mat>([u]() -> std::optional<cv::Mat> {
      ClientState& st = u->state();
      // Read without the lock because this runs on the Tk thread, which owns the shown raster.
      const std::shared_ptr<cv::Mat>& img = st.current_cv_image;
      if (!img || img->empty()) return std::nullopt;
      {
        // The lock covers the placeholder lookup alone. The clone below needs none, as strokes are
        // painted on this same thread.
        std::lock_guard<std::mutex> lock(st.img_cache_mutex);
        if (st.img_cache_placeholders.count(current_cache_key())) return std::nullopt;
      }
      return img->clone();
    });
  };
  // The shares follow the same rules as the copies above.
  using Shared = std::shared_ptr<const cv::Mat>;
  src.cache_share = [u](const std::string& key) {
    return on_tk_thread<Shared>([u, key]() -> std::optional<Shared> {
             ClientState& st = u->state();
             std::lock_guard<std::mutex> lock(st.img_cache_mutex);
             if (st.img_cache_placeholders.count(key)) return std::nullopt;
             auto it = st.img_cache.find(key);
             if (it == st.img_cache.end() || !it->second || it->second->empty()) return std::nullopt;
             // Returning the pointer raises its use count, and that count tells the brush to paint
             // on a copy while a run still holds the raster.
             return it->second;
           })
        .value_or(nullptr);
  };
  src.current_share = [u]() {
    return on_tk_thread<Shared>([u]() -> std::optional<Shared> {
             ClientState& st = u->state();
             const std::shared_ptr<cv::Mat>& img = st.current_cv_image;
             if (!img || img->empty()) return std::nullopt;
             std::lock_guard<std::mutex> lock(st.img_cache_mutex);
             if (st.img_cache_placeholders.count(current_cache_key())) return std::nullopt;
             // The const pointer shares the use count of `img`, so the brush sees this holder as
             // well.
             return Shared(img);
           })
        .value_or(nullptr);
  };
  // The brush reads use_count() under img_cache_mutex: a share dropped under it orders this thread's reads
  // before the brush's writes. A last share is freed after the lock.
  src.release_share = [u](Shared& raster) {
    // Declared outside the inner block so that it is destroyed after the lock is released.
    Shared last;
    {
      std::lock_guard<std::mutex> lock(u->state().img_cache_mutex);
      // A count of one means the queue has already let go of the raster and this is the last
      // holder; its pixels are then freed through `last`. With a higher count the reset just
      // lowers it, and a null share passes through unchanged.
      if (raster.use_count() == 1)
        last = std::move(raster);
      else
        raster.reset();
    }
  };
  set_working_raster_source(std::move(src));
}

void set_conversion_tk_thread(std::thread::id id) {
  std::lock_guard<std::mutex> lock(tk_thread_mutex());
  tk_thread_slot() = id;
}

// Uses the same hand-over as on_tk_thread, except that without an `after` hook the queue is read
// on the calling thread.
QueueView live_queue_view() {
  if (on_conversion_tk_thread()) return read_queue_here();
  auto& after = client_ui_hooks().after;
  if (!after) return read_queue_here();  // no window: nothing of Tk is read
  auto promise = std::make_shared<std::promise<QueueView>>();
  std::future<QueueView> answer = promise->get_future();
  bool scheduled = false;
  try {
    scheduled = after(0, [promise] {
      try {
        promise->set_value(read_queue_here());
      } catch (...) {
        promise->set_value(QueueView{});
      }
    });
  } catch (const std::exception&) {
    scheduled = false;
  }
  // The empty view makes current_queue_path answer nullopt, so no row counts as the shown one.
  if (!scheduled || answer.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return {};
  return answer.get();
}

// An ordinary picture is cached under its own path. A direct vector is cached under its preview
// image: the path recorded in the file state first, else the sidecar's, and the vector's own path
// when that preview is not a regular file.
std::optional<std::string> active_raster_cache_key(const std::string& file_path) {
  if (file_path.empty()) return std::nullopt;
  if (!lightburn::is_direct_vector_file(file_path)) return file_path;
  std::string preview;
  if (FileViewStatePtr st = find_file_state(file_path)) {
    preview = st->read([](const FileViewFields& f) { return f.source_preview_path.value_or(""); });
  }
  if (preview.empty()) preview = lightburn::sidecar_paths(file_path).preview.string();
  std::error_code ec;
  // The error_code form makes a preview path that cannot be examined count as missing instead of
  // throwing.
  if (!preview.empty() && fs::is_regular_file(preview, ec)) return preview;
  return file_path;
}

// Takes the highest selected row, else the last row of the queue. An index out of range is not
// replaced by another selected one: with three paths and the selection {0, 5} the answer is the
// third path, not the first.
std::optional<std::string> current_queue_path(const QueueView& view) {
  const int n = static_cast<int>(view.paths.size());
  if (!view.selection.empty()) {
    int index = view.selection.back();
    if (index >= 0 && index < n) return view.paths[static_cast<size_t>(index)];
  }
  if (n == 0) return std::nullopt;
  return view.paths.back();
}

std::optional<std::string> current_queue_path() { return current_queue_path(live_queue_view()); }

// Rules out rows that upload their file (no path, direct vector, not dirty), then asks the frozen
// map, the cache and last the shown raster. To request_upload_for_path nullopt means "send the
// file".
std::optional<cv::Mat> working_raster_snapshot(const std::string& file_path, const FrozenRasters* frozen,
                                               std::optional<bool> raster_dirty) {
  if (file_path.empty()) return std::nullopt;
  if (lightburn::is_direct_vector_file(file_path)) return std::nullopt;
  bool dirty = raster_dirty ? *raster_dirty
                            : get_file_state(file_path)->read([](const FileViewFields& f) { return f.raster_dirty; });
  if (!dirty) return std::nullopt;
  if (frozen) {
    auto it = frozen->find(file_path);
    if (it != frozen->end()) {
      // A frozen entry is final even when it holds nothing; only a row absent from the map goes on
      // to the live rasters.
      if (!it->second || it->second->empty()) return std::nullopt;
      // Frozen pixels are shared and read-only, so the caller gets its own.
      return it->second->clone();
    }
  }
  std::optional<std::string> key = active_raster_cache_key(file_path);
  std::optional<cv::Mat> image;
  if (key && !key->empty()) image = cache_copy(*key);
  if (!image) {
    // Only the shown row falls back to the Source Visualizer's raster.
    std::optional<std::string> active = current_queue_path();
    if (active && *active == file_path) image = current_copy();
  }
  return image;
}

// Rasters are held in RGB order and the encoder expects BGR: a red pixel (255, 0, 0) is handed
// over as (0, 0, 255). Only a failure of the encoder becomes nullopt; cvtColor runs outside the
// try, so its errors reach the caller.
std::optional<std::string> encode_rgb_png(const cv::Mat* image) {
  if (!image || image->empty()) return std::nullopt;
  cv::Mat ordered;
  if (image->dims == 2 && image->channels() == 1) {
    ordered = *image;
  } else if (image->channels() == 4) {
    cv::cvtColor(*image, ordered, cv::COLOR_RGBA2BGRA);
  } else {
    cv::cvtColor(*image, ordered, cv::COLOR_RGB2BGR);  // throws for a channel count it cannot reorder
  }
  try {
    return common::encode_png(ordered);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

UploadPart request_upload_for_path(const std::string& file_path, const std::optional<std::string>& upload_name,
                                   const FrozenRasters* frozen, std::optional<bool> raster_dirty) {
  const std::string base = file_name_of(file_path);
  std::optional<cv::Mat> edited = working_raster_snapshot(file_path, frozen, raster_dirty);
  if (edited) {
    std::optional<std::string> payload = encode_rgb_png(&*edited);
    // Falling back to the file here would send the picture without the user's edits.
    if (!payload) throw std::runtime_error("Could not encode edited image: " + base);
    std::string name = upload_name && !upload_name->empty() ? *upload_name : base;
    // The bytes are PNG whatever the source was, so the extension follows them: "part.jpg" goes
    // out as "part.png".
    name = file_stem_of(name) + ".png";
    return UploadPart{name, std::string("image/png"), std::move(*payload)};
  }
  std::string bytes = common::read_file(file_path);
  std::string name = upload_name && !upload_name->empty() ? *upload_name : base;
  // The type is derived from the path on disk, not from upload_name, because the bytes are those
  // of that file.
  return UploadPart{name, guess_content_type(file_path).value_or("application/octet-stream"), std::move(bytes)};
}

// The choice of working_raster_snapshot, with the raster shared instead of copied.
FrozenRasters freeze_dirty_working_rasters(const std::vector<std::string>& paths) {
  FrozenRasters frozen;
  for (const std::string& path : paths) {
    if (path.empty() || lightburn::is_direct_vector_file(path)) continue;
    if (!get_file_state(path)->read([](const FileViewFields& f) { return f.raster_dirty; })) continue;
    std::optional<std::string> key = active_raster_cache_key(path);
    FrozenRaster image;
    if (key && !key->empty()) image = cache_share(*key);
    if (!image) {
      std::optional<std::string> active = current_queue_path();
      if (active && *active == path) image = current_share();
    }
    // A dirty row without a raster gets no entry, so working_raster_snapshot looks for it among
    // the live rasters later.
    if (image && !image->empty()) frozen[path] = std::move(image);
  }
  return frozen;
}

}  // namespace movra::client
