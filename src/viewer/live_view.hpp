#pragma once
// The display side of live nesting results: the records a placement snapshot becomes, the reader of saved
// snapshot files, the sheet copier of the exports, and the factory that turns one snapshot into records.
// The reader and the factory run on the remote controller's threads; the records they return are handed to
// the Tk thread and never change there.
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "geometry/shape.hpp"

namespace movra::viewer {

// Shapes are shared, never changed: a turned copy may sit in many placements and evaluations.
using ShapeRef = std::shared_ptr<const geometry::Shape>;
using ShapeList = std::vector<ShapeRef>;

// Client-side validation error for server-published snapshot metadata. `cause` holds the error it stands
// for, when there is one.
class WorkerProtocolError : public std::runtime_error {
 public:
  explicit WorkerProtocolError(const std::string& message, std::exception_ptr cause = nullptr)
      : std::runtime_error(message), cause(std::move(cause)) {}
  std::exception_ptr cause;
};

// A snapshot value that its conversion refuses (an integer from "abc", a rotation that is not finite).
struct SnapshotValueError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};
// A required key of the snapshot is missing; what() names the key.
struct SnapshotKeyError : std::out_of_range {
  using std::out_of_range::out_of_range;
};
// An element of "sheets" or "placements" that is not an object.
struct SnapshotTypeError : std::logic_error {
  using std::logic_error::logic_error;
};

// ---- records (frozen ones hold const fields) ----

struct DisplayPlacement {
  const ShapeRef shape;  // already turned by rotation
  const double dx;
  const double dy;
  const double rotation = 0.0;
  const nlohmann::json container_shape_id = nullptr;  // null: on the open sheet
  const nlohmann::json container_hole_source = nullptr;
  const bool common_line = false;

  bool inside_hole() const { return !container_shape_id.is_null() && !container_hole_source.is_null(); }
};

// n copies of one text, held as the text and n: a service-sent count allocates nothing.
class RepeatedText {
 public:
  RepeatedText() = default;
  RepeatedText(std::string text, long long count) : text_(std::move(text)), count_(count > 0 ? count : 0) {}
  long long size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const std::string& operator[](long long i) const;  // std::out_of_range outside [0, size)

 private:
  std::string text_;
  long long count_ = 0;
};

struct LiveSheetEvaluation {
  std::vector<DisplayPlacement> placements;
  ShapeList unplaced;
  RepeatedText errors;
  double used_width = 0.0;
  double used_height = 0.0;
  double used_area = 0.0;
  long long snapshot_shared_edge_count = 0;
  double snapshot_shared_edge_length = 0.0;

  long long placed_count() const { return static_cast<long long>(placements.size()); }
  long long unplaced_count() const { return static_cast<long long>(unplaced.size()); }
  long long error_count() const { return errors.size(); }
  long long shared_edge_count() const { return snapshot_shared_edge_count; }
  double shared_edge_length() const { return snapshot_shared_edge_length; }
};

struct DisplaySheetNestResult {
  const long long sheet_number;
  const ShapeList source_parts;
  const std::shared_ptr<const void> search_result;  // empty for sheets made from a snapshot
  const std::shared_ptr<LiveSheetEvaluation> evaluation;
  const ShapeList placed_shapes;  // unturned, in placement order
  const ShapeList remaining_shapes;
  const double elapsed_seconds = 0.0;

  long long placed_count() const { return static_cast<long long>(placed_shapes.size()); }
  long long remaining_count() const { return static_cast<long long>(remaining_shapes.size()); }
  long long error_count() const { return evaluation ? evaluation->error_count() : 0; }
  double used_width() const { return evaluation ? evaluation->used_width : 0.0; }
  double used_height() const { return evaluation ? evaluation->used_height : 0.0; }
  long long hole_common_line_count() const;
  long long shared_edge_count() const { return evaluation ? evaluation->shared_edge_count() : 0; }
  double shared_edge_length() const { return evaluation ? evaluation->shared_edge_length() : 0.0; }
};

struct DisplayMultiSheetSearchResult {
  const ShapeRef sheet;
  const ShapeList input_parts;
  const std::vector<DisplaySheetNestResult> sheets;
  const ShapeList unplaced;
  const std::string stop_reason;
  const double elapsed_seconds = 0.0;

  long long sheet_count() const { return static_cast<long long>(sheets.size()); }
  long long total_input_count() const { return static_cast<long long>(input_parts.size()); }
  long long total_placed_count() const;
  long long total_unplaced_count() const { return static_cast<long long>(unplaced.size()); }
  long long total_error_count() const;
  long long total_hole_common_line_count() const;
  long long total_shared_edge_count() const;
  double total_shared_edge_length() const;
  bool all_parts_placed() const { return unplaced.empty(); }
};

// The arrangement in search terms; rotations ends with the snapshot's revision.
struct LiveGenome {
  std::vector<long long> order;
  std::vector<long long> rotations;
  bool operator==(const LiveGenome&) const = default;
};

struct LiveGenomeEvaluation {
  LiveGenome genome;
  std::shared_ptr<const DisplayMultiSheetSearchResult> multi_sheet_result;
  double fitness = 0.0;
  long long revision = 0;
  long long generation = 0;

  long long sheet_count() const { return multi_sheet_result->sheet_count(); }
  long long placed_count() const { return multi_sheet_result->total_placed_count(); }
  long long unplaced_count() const { return multi_sheet_result->total_unplaced_count(); }
  long long error_count() const { return multi_sheet_result->total_error_count(); }
};

struct LiveHistoryItem {
  const long long generation;
  const std::shared_ptr<LiveGenomeEvaluation> evaluation;
};

struct LiveSearchResult {
  std::shared_ptr<LiveGenomeEvaluation> best;
  std::vector<LiveHistoryItem> best_nest_history;
  long long evaluated_plan_count = 0;
  long long executed_generations = 0;
  std::string stop_reason;
  long long worker_count = 0;
};

struct WorkerExportBundle {
  const std::filesystem::path output_directory;
  const std::vector<std::filesystem::path> sheet_files;  // entry i belongs to sheet i; may be shorter
  const std::optional<std::filesystem::path> combined_preview_file;
};

// ---- snapshot files ----

struct SnapshotReadOptions {
  double attempts = 12;  // cut toward zero, at least 1
  double initial_delay_seconds = 0.01;
  double max_delay_seconds = 0.2;
  std::function<void(double seconds)> sleep;  // empty: the calling thread sleeps
};

// Reads and checks one placement snapshot file (a root object, "revision" at least 1, a "sheets" array),
// retrying missing, locked and half-written files. Returns the decoded document unchanged. Text that is not
// UTF-8 fails at once with common::Utf8Error.
nlohmann::json load_placement_snapshot(const std::filesystem::path& path, const SnapshotReadOptions& options = {});

// Copies a result sheet file with its times and permission bits, creating the destination's folders, through a
// temp sibling renamed over the destination's name (a link there is replaced, never followed). Returns the
// absolute destination.
std::filesystem::path copy_worker_sheet(const std::filesystem::path& source, const std::filesystem::path& destination);

// ---- the factory ----

// Rebuild display-only objects from server-published placement snapshots.
class LiveSnapshotViewFactory {
 public:
  // `parts_guard`, when given, is held shared while a part is copied; whoever changes the parts' contour
  // roles (the hole classification) holds it exclusively.
  LiveSnapshotViewFactory(ShapeRef sheet, ShapeList parts, long long rotation_count,
                          std::shared_ptr<std::shared_mutex> parts_guard = nullptr);

  // Any thread; builds may run at once. Throws WorkerProtocolError, SnapshotKeyError, SnapshotValueError or
  // SnapshotTypeError; no record is returned then.
  std::shared_ptr<LiveGenomeEvaluation> build_evaluation(const nlohmann::json& snapshot,
                                                         std::optional<double> fitness = std::nullopt) const;

  const ShapeRef sheet;
  const ShapeList parts;
  const long long rotation_count;

  // ===================== Internal: the factory's steps, for this module and its tests =====================

  ShapeRef _rotated(const ShapeRef& shape, double angle) const;
  long long _rotation_slot(double angle) const;
  static long long _angle_key(double angle);
  size_t _cache_size() const;

  std::unordered_map<long long, ShapeRef> _shape_by_id;
  std::unordered_map<long long, size_t> _index_by_id;

 private:
  std::shared_ptr<std::shared_mutex> parts_guard_;
  mutable std::mutex cache_mutex_;
  mutable std::map<std::pair<long long, long long>, ShapeRef> _rotation_cache;
};

// ===================== Internal: the reader's and the document's steps =====================

// Whether an operating-system error met while reading is worth another attempt.
bool _snapshot_read_error_is_retryable(const std::error_code& error);

// The document's conversions (integer, real, flag, text), failing with SnapshotValueError.
long long _snapshot_integer(const nlohmann::json& value, const char* key);
double _snapshot_real(const nlohmann::json& value, const char* key);
bool _snapshot_flag(const nlohmann::json& value);
std::string _snapshot_text(const nlohmann::json& value);

}  // namespace movra::viewer
