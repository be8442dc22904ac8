#pragma once
// One FileViewState per queue path: size, quantity, lock, quote inputs, preset and source facts of a row.
// Records are shared by the Tk thread and workers: the map hands out shared pointers (stable addresses) and
// every record guards its own fields. Read with snapshot()/read(), change with update(); never hold a
// record's lock while calling into Tk or taking another record's lock.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace movra::client {

// Preview vectors of a row ("vectors", "aspect_ratio", and whatever else the reply carried). Never changed
// once stored: a new preview replaces the pointer, so several rows may share one record.
using VecDataPtr = std::shared_ptr<const nlohmann::json>;

// The quote of one row.
struct Quote {
  double length_mm = 0.0;
  long long time_min = 0;
  double price = 0.0;
};
using QuotePtr = std::shared_ptr<const Quote>;

// Inputs for which a cached quote was made. `vec_data` is held, so its address cannot be reused by a later
// record while the signature exists: pointer equality is a true identity test.
struct QuoteSignature {
  VecDataPtr vec_data;
  size_t polyline_count = 0;
  double aspect = 0, target_w_mm = 0, target_h_mm = 0;
  long long qty = 0;
  double speed = 0, buffer_fraction = 0, rate = 0;
  bool operator==(const QuoteSignature& o) const {
    return vec_data == o.vec_data && polyline_count == o.polyline_count && aspect == o.aspect &&
           target_w_mm == o.target_w_mm && target_h_mm == o.target_h_mm && qty == o.qty && speed == o.speed &&
           buffer_fraction == o.buffer_fraction && rate == o.rate;
  }
};

struct FileViewFields {
  // Keys every record has from its creation.
  int reduction = 0;
  double src_zoom = 1.0;
  double src_pan_x = 0.0;
  double src_pan_y = 0.0;
  double vec_zoom = 1.0;
  double vec_pan_x = 0.0;
  double vec_pan_y = 0.0;
  VecDataPtr vec_data;  // null: none
  double target_w = 200.0;
  std::optional<double> target_h;
  long long target_qty = 1;
  bool lock_aspect = true;
  std::string last_dim_axis = "w";
  double speed = 6.0;
  double buffer = 15.0;
  double rate = 5.0;
  std::string material;
  std::optional<double> thickness;
  std::optional<double> sheet_width;
  std::optional<double> sheet_height;
  std::optional<double> gap;
  std::string preset_name;
  bool direct_vector = false;
  std::optional<std::string> source_preview_path;
  bool raster_dirty = false;
  std::string _queue_preview_family;

  // Keys a record lacks until a writer sets them (nullopt / null / false = absent).
  std::optional<double> source_physical_w_mm;
  std::optional<double> source_physical_h_mm;
  std::optional<double> source_physical_aspect;
  std::optional<std::string> _import_physical_size_source;
  bool _photoshop_pull_exact_mm = false;
  std::optional<QuoteSignature> _queue_quote_cache_signature;
  QuotePtr _queue_quote_cache_value;
};

class FileViewState {
 public:
  explicit FileViewState(FileViewFields fields) : fields_(std::move(fields)) {}
  FileViewState(const FileViewState&) = delete;
  FileViewState& operator=(const FileViewState&) = delete;

  FileViewFields snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fields_;
  }
  template <class F>
  decltype(auto) read(F&& f) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::forward<F>(f)(static_cast<const FileViewFields&>(fields_));
  }
  // All writes inside one call are seen together by other threads.
  template <class F>
  decltype(auto) update(F&& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::forward<F>(f)(fields_);
  }

 private:
  mutable std::mutex mutex_;
  FileViewFields fields_;
};

using FileViewStatePtr = std::shared_ptr<FileViewState>;

// The record of `path` (exact text), made with the defaults on first use. Never null; any thread.
FileViewStatePtr get_file_state(const std::string& path);
// Whether `path` has a record; creates nothing.
bool has_file_state(const std::string& path);
// The record of `path` or null; creates nothing.
FileViewStatePtr find_file_state(const std::string& path);
// Duplicate paste: stores a record with a copy of `fields` under `path`, replacing any record it had.
// (vec_data and the quote cache are shared pointers, so they stay shared with the source row.)
FileViewStatePtr store_file_state(const std::string& path, FileViewFields fields);

// The defaults of a new record for `path`.
FileViewFields default_file_view_fields(const std::string& path);

// Whether a vec_data record holds a non-empty "vectors" list.
bool vec_data_has_vectors(const VecDataPtr& vec_data);

// Tests only: forget every record.
void reset_file_view_states_for_testing();

}  // namespace movra::client
