/*
 * Turns placement snapshots into display records, and also reads snapshot files and copies sheet
 * files. A snapshot document goes through build_evaluation, which walks it twice: first to check
 * the part references and derive the genome, then to make one record per sheet. Turned shapes come
 * from a cache that concurrent builds share under its own mutex, and copying a part holds the
 * optional parts guard shared. Values that a conversion refuses throw, so a bad snapshot ends in
 * an exception and not in a partial record. Totals are summed from the sheets on demand.
 */
#include "viewer/live_view.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <unordered_set>

#include "common/atomic_file.hpp"
#include "common/json_coerce.hpp"
#include "common/numtext.hpp"
#include "common/utf8.hpp"
#include "geometry/nest_fitness.hpp"
#include "platform/paths.hpp"
#include "viewer/result_cache.hpp"

namespace movra::viewer {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kGeometryErrorText = "server snapshot geometry error";
constexpr const char* kDefaultStopReason = "server_snapshot";

fs::path resolved(const fs::path& p) { return fs::weakly_canonical(fs::absolute(p)); }

// A JSON syntax error of the reader's decoding step: retried like a half-written file.
struct SyntaxError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads the whole file; an operating-system error comes back as its code.
std::error_code read_file(const fs::path& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {errno, std::generic_category()};
  out.clear();
  char buf[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      // The code is saved before close, which may overwrite errno.
      const std::error_code ec(errno, std::generic_category());
      ::close(fd);
      return ec;
    }
    if (got == 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  ::close(fd);
  return {};
}

json decode(const std::string& text) {
  common::check_utf8(text, "Placement snapshot text");
  // The JSON library skips a leading BOM by itself, so it has to be refused before parsing.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) throw SyntaxError("Unexpected UTF-8 BOM");
  try {
    return json::parse(text);
  } catch (const json::parse_error& e) {
    // Rethrown as the one type the read loop catches, which is what makes a truncated document
    // worth another attempt.
    throw SyntaxError(e.what());
  }
}

const json& member_or_null(const json& object, const char* key) {
  // Static, so the returned reference stays valid after the call when the key is absent.
  static const json null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

const json& required(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) throw SnapshotKeyError(std::string("'") + key + "'");
  return *it;
}

const json& object_of(const json& value, const char* what) {
  if (!value.is_object()) throw SnapshotTypeError(std::string(what) + " must be a JSON object.");
  return value;
}

// An absent, null or empty list is no list; anything else that is no array is a type error.
std::vector<const json*> list_of(const json& value, const char* what) {
  std::vector<const json*> out;
  if (!common::json_truthy(value)) return out;
  if (!value.is_array()) throw SnapshotTypeError(std::string(what) + " must be a JSON array.");
  out.reserve(value.size());
  // The pointers lead into the caller's document, which must outlive the list and stay unchanged
  // meanwhile.
  for (const json& v : value) out.push_back(&v);
  return out;
}

long long integer_or(const json& object, const char* key, long long fallback) {
  auto it = object.find(key);
  // The fallback stands for an absent key only; a key that is present, even with null, goes
  // through the conversion.
  return it == object.end() ? fallback : _snapshot_integer(*it, key);
}
double real_or(const json& object, const char* key, double fallback) {
  auto it = object.find(key);
  return it == object.end() ? fallback : _snapshot_real(*it, key);
}

}  // namespace

// ---- records ----

const std::string& RepeatedText::operator[](long long i) const {
  if (i < 0 || i >= count_) throw std::out_of_range("RepeatedText index out of range");
  return text_;
}

long long DisplaySheetNestResult::hole_common_line_count() const {
  if (!evaluation) return 0;
  // The common_line flag alone decides; the container fields are not consulted.
  return std::count_if(evaluation->placements.begin(), evaluation->placements.end(),
                       [](const DisplayPlacement& p) { return p.common_line; });
}

namespace {

// One count of the sheets summed in sheet order.
template <class T>
T sum_over_sheets(const std::vector<DisplaySheetNestResult>& sheets, T (DisplaySheetNestResult::*per_sheet)() const) {
  // Value-initialized, so a result without sheets sums to zero for the integer and the real totals
  // alike.
  T n{};
  for (const auto& s : sheets) n += (s.*per_sheet)();
  return n;
}

}  // namespace

long long DisplayMultiSheetSearchResult::total_placed_count() const {
  return sum_over_sheets(sheets, &DisplaySheetNestResult::placed_count);
}
long long DisplayMultiSheetSearchResult::total_error_count() const {
  return sum_over_sheets(sheets, &DisplaySheetNestResult::error_count);
}
long long DisplayMultiSheetSearchResult::total_hole_common_line_count() const {
  return sum_over_sheets(sheets, &DisplaySheetNestResult::hole_common_line_count);
}
long long DisplayMultiSheetSearchResult::total_shared_edge_count() const {
  return sum_over_sheets(sheets, &DisplaySheetNestResult::shared_edge_count);
}
double DisplayMultiSheetSearchResult::total_shared_edge_length() const {
  return sum_over_sheets(sheets, &DisplaySheetNestResult::shared_edge_length);
}

// ---- conversions ----

long long _snapshot_integer(const json& value, const char* key) {
  if (auto v = common::json_whole_number(value)) return *v;
  throw SnapshotValueError(std::string("\"") + key + "\" is not an integer: " + common::json_text(value));
}

double _snapshot_real(const json& value, const char* key) {
  if (auto v = common::json_real(value)) return *v;
  throw SnapshotValueError(std::string("\"") + key + "\" is not a number: " + common::json_text(value));
}

bool _snapshot_flag(const json& value) { return common::json_truthy(value); }

std::string _snapshot_text(const json& value) { return common::json_text(value); }

// ---- reader ----

bool _snapshot_read_error_is_retryable(const std::error_code& error) {
  // Permission and not-found errors: a writer that holds or replaces the file. (Windows' sharing and lock
  // violations have no counterpart here.)
  return error == std::errc::permission_denied || error == std::errc::operation_not_permitted ||
         error == std::errc::no_such_file_or_directory;
}

json load_placement_snapshot(const fs::path& path, const SnapshotReadOptions& options) {
  const fs::path snapshot_path = resolved(platform::expand_home(path.string()));
  if (!std::isfinite(options.attempts))
    throw SnapshotValueError("attempts cannot be converted to an integer: " + std::to_string(options.attempts));
  // Cut toward zero and then held between 1 and 1e9: 3.9 gives 3, while 0.5 and -2 give 1. The
  // upper bound comes before the cast because converting a double outside the range of long long
  // is undefined.
  const double attempts_real = std::trunc(options.attempts);
  const long long attempts = !(attempts_real >= 1.0) ? 1
                             : attempts_real > 1e9   ? 1'000'000'000
                                                     : static_cast<long long>(attempts_real);
  double delay = std::max(options.initial_delay_seconds, 0.0);
  // The ceiling is never below the first delay, so a small max_delay_seconds cannot shorten the
  // waits that initial_delay_seconds asks for.
  const double maximum_delay = std::max(delay, options.max_delay_seconds);
  std::exception_ptr last_error;
  std::string last_text;
  std::string text;
  for (long long attempt = 0; attempt < attempts; ++attempt) {
    const std::error_code ec = read_file(snapshot_path, text);
    if (ec) {
      const std::system_error err(ec, snapshot_path.string());
      // Errors outside the retryable set end the loop at the first attempt, with the system error
      // kept as the cause.
      if (!_snapshot_read_error_is_retryable(ec))
        throw WorkerProtocolError("Cannot read live placement snapshot " + snapshot_path.string() + ": " + err.what(),
                                  std::make_exception_ptr(err));
      last_error = std::make_exception_ptr(err);
      last_text = err.what();
    } else {
      // Only SyntaxError is caught here. A document that parses but has a wrong root, revision or
      // sheet list leaves the function at once, since it was complete and reading it again is not
      // expected to help.
      try {
        json doc = decode(text);
        if (!doc.is_object()) throw WorkerProtocolError("Placement snapshot root must be a JSON object.");
        if (integer_or(doc, "revision", 0) < 1) throw WorkerProtocolError("Placement snapshot revision is invalid.");
        auto sheets = doc.find("sheets");
        if (sheets == doc.end() || !sheets->is_array())
          throw WorkerProtocolError("Placement snapshot has no sheet list.");
        return doc;
      } catch (const SyntaxError& e) {
        last_error = std::current_exception();
        last_text = e.what();
      }
    }
    // Tested before the wait, so the last failed attempt does not sleep before the final error is
    // thrown.
    if (attempt + 1 >= attempts) break;
    if (options.sleep) {
      options.sleep(delay);
    } else {
      std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    }
    // The wait grows by 1.7 up to the ceiling. The defaults give 0.01, 0.017, 0.0289, 0.049, 0.084
    // and 0.142 s, then 0.2 s each time, about 1.33 s over the 11 waits between 12 attempts. The
    // 0.004 floor lets a zero first delay grow, unless the ceiling is zero too.
    delay = std::min(maximum_delay, std::max(delay * 1.7, 0.004));
  }
  throw WorkerProtocolError("Cannot read live placement snapshot " + snapshot_path.string() + " after " +
                                std::to_string(attempts) + " attempt(s): " + last_text,
                            last_error);
}

fs::path copy_worker_sheet(const fs::path& source, const fs::path& destination) {
  const fs::path source_path = resolved(source);
  // The destination's own name is never resolved: a link there is replaced by the rename, not written through.
  const fs::path destination_path = resolve_folder_of(platform::expand_home(destination.string()));
  fs::create_directories(destination_path.parent_path());
  // A folder receives the copy under the source's name; the folder is what the caller gets back.
  std::error_code ec;
  // symlink_status does not follow links, so a link to a folder counts as a name to be replaced
  // and not as a folder to copy into.
  const bool folder = fs::symlink_status(destination_path, ec).type() == fs::file_type::directory;
  const fs::path target = folder ? destination_path / source_path.filename() : destination_path;
  struct stat st {};
  if (::stat(source_path.c_str(), &st) != 0)
    throw fs::filesystem_error("stat", source_path, {errno, std::generic_category()});
  common::AtomicWriteOptions options;
  options.sync = false;
  // The mask drops the file type bits of st_mode and keeps the permission, set-id and sticky bits.
  options.mode = st.st_mode & 07777;
  common::write_file_atomic(target, common::read_file(source_path), options);
  // chmod is not subject to the umask, so the target ends with exactly the source's bits.
  if (::chmod(target.c_str(), st.st_mode & 07777) != 0)
    throw fs::filesystem_error("chmod", target, {errno, std::generic_category()});
  // Set after the content is written, because writing would move the modification time again. The
  // values come from the stat made before the source was read, so that read does not show in the
  // access time.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, target.c_str(), times, 0) != 0)
    throw fs::filesystem_error("utimensat", target, {errno, std::generic_category()});
  return destination_path;
}

// ---- factory ----

LiveSnapshotViewFactory::LiveSnapshotViewFactory(ShapeRef sheet_, ShapeList parts_, long long rotation_count_,
                                                 std::shared_ptr<std::shared_mutex> parts_guard)
    : sheet(std::move(sheet_)),
      parts(std::move(parts_)),
      rotation_count(std::max<long long>(1, rotation_count_)),
      parts_guard_(std::move(parts_guard)) {
  // Both maps get the same keys, which lets build_evaluation check an id in one and look it up in
  // the other. If two parts share an id, the later one takes the entry in both.
  for (size_t i = 0; i < parts.size(); ++i) {
    _shape_by_id[parts[i]->id] = parts[i];
    _index_by_id[parts[i]->id] = i;
  }
}

long long LiveSnapshotViewFactory::_angle_key(double angle) {
  const double scaled = common::round_half_even(angle * 1'000'000'000.0);
  if (!std::isfinite(scaled) || std::fabs(scaled) >= 9.2e18)
    throw SnapshotValueError("rotation cannot be used as an angle: " + std::to_string(angle));
  return static_cast<long long>(scaled);
}

// Gives the index of the nearest of rotation_count equal steps around the circle. With 8 steps of
// 45 degrees, -90 wraps to 270 and gives slot 6, while 350 rounds to 8 and the modulo brings it
// back to slot 0. The constructor keeps rotation_count at 1 or more, so neither the division nor
// the modulo meets a zero.
long long LiveSnapshotViewFactory::_rotation_slot(double angle) const {
  if (!std::isfinite(angle)) throw SnapshotValueError("rotation is not finite");
  const double step = 360.0 / static_cast<double>(rotation_count);
  double r = std::fmod(angle, 360.0);
  if (r < 0) r += 360.0;
  // Adding 360 to a tiny negative remainder can round to exactly 360.
  if (r >= 360.0) r = 0.0;
  const auto q = static_cast<long long>(common::round_half_even(r / step));
  return ((q % rotation_count) + rotation_count) % rotation_count;
}

// Returns the part turned by the angle, from the cache when the same id and angle key were met
// before. Entries are not evicted, so the map grows with the distinct pairs for as long as the
// factory lives. The cache lock and the parts guard are never held together, so a build waiting
// for the guard does not block others from the cache.
ShapeRef LiveSnapshotViewFactory::_rotated(const ShapeRef& shape, double angle) const {
  const std::pair<long long, long long> key{shape->id, _angle_key(angle)};
  {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    auto it = _rotation_cache.find(key);
    if (it != _rotation_cache.end()) return it->second;
  }
  // Copied outside the cache lock: two builds that miss together make equal copies, the later one stays.
  std::shared_ptr<const geometry::Shape> copy;
  if (parts_guard_) {
    std::shared_lock<std::shared_mutex> reading(*parts_guard_);
    copy = std::make_shared<const geometry::Shape>(shape->prepared_rotated_copy(angle));
  } else {
    copy = std::make_shared<const geometry::Shape>(shape->prepared_rotated_copy(angle));
  }
  std::lock_guard<std::mutex> lock(cache_mutex_);
  _rotation_cache[key] = copy;
  return copy;
}

size_t LiveSnapshotViewFactory::_cache_size() const {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  return _rotation_cache.size();
}

// Builds the whole evaluation from one snapshot. The factory's only state that changes here is the
// rotation cache, which is why builds may overlap; a throw midway leaves at most some extra cached
// shapes behind.
std::shared_ptr<LiveGenomeEvaluation> LiveSnapshotViewFactory::build_evaluation(const json& snapshot,
                                                                                std::optional<double> fitness) const {
  // First walk: every part reference and the genome, before any sheet record is made.
  const std::vector<const json*> sheets_payload = list_of(member_or_null(snapshot, "sheets"), "\"sheets\"");
  const long long revision = integer_or(snapshot, "revision", 0);
  const json& generation_value = member_or_null(snapshot, "generation");
  const long long generation =
      common::json_truthy(generation_value) ? _snapshot_integer(generation_value, "generation") : 0;
  std::vector<long long> order;
  std::vector<long long> rotations(parts.size(), 0);
  std::unordered_set<long long> placed_id_set;
  for (const json* sheet_value : sheets_payload) {
    const json& sheet_obj = object_of(*sheet_value, "A sheet");
    for (const json* placement_value : list_of(member_or_null(sheet_obj, "placements"), "\"placements\"")) {
      const json& placement = object_of(*placement_value, "A placement");
      const long long shape_id = _snapshot_integer(required(placement, "shape_id"), "shape_id");
      auto found = _index_by_id.find(shape_id);
      if (found == _index_by_id.end())
        throw WorkerProtocolError("Snapshot references unknown shape_id " + std::to_string(shape_id) + ".");
      placed_id_set.insert(shape_id);
      // Order holds part indexes in placement order, and rotations is indexed by part. With part
      // ids 10, 11, 12 and 4 rotations, placing 12 at 90 and then 10 at 0 gives order 2, 0 and
      // rotations 0, 0, 1. A part placed twice appears twice in order and keeps the slot of its
      // last placement.
      order.push_back(static_cast<long long>(found->second));
      rotations[found->second] = _rotation_slot(real_or(placement, "rotation", 0.0));
    }
  }
  // Parts on no sheet follow in input order, so the example's order ends as 2, 0, 1.
  for (size_t i = 0; i < parts.size(); ++i)
    if (!placed_id_set.count(parts[i]->id)) order.push_back(static_cast<long long>(i));
  LiveGenome display_genome{order, rotations};
  // With the revision at the end, the same arrangement from two different revisions compares
  // unequal. Code that reads rotations by part index must stop at the part count.
  display_genome.rotations.push_back(revision);

  // Second walk: the sheets.
  std::vector<DisplaySheetNestResult> sheet_results;
  sheet_results.reserve(sheets_payload.size());
  std::unordered_set<long long> placed_so_far;
  // Lists the parts not placed so far, in input order. It reads placed_so_far at the moment of the
  // call, so its place in the walk decides what the list means.
  auto free_parts = [&] {
    ShapeList out;
    for (const ShapeRef& p : parts)
      if (!placed_so_far.count(p->id)) out.push_back(p);
    return out;
  };
  // The first walk has already checked that sheets and placements are objects and that the shape
  // ids are known, so this one uses them directly and the at() below finds its entry.
  for (const json* sheet_value : sheets_payload) {
    const json& sheet_obj = *sheet_value;
    // Taken before this sheet's placements are recorded: these are the parts the sheet could draw
    // from. The second call after the loop gives what it left over, so with parts 10, 11, 12 and
    // 12 on the first sheet, the next one starts from 10 and 11.
    ShapeList source_parts = free_parts();
    std::vector<DisplayPlacement> placements;
    ShapeList placed_shapes;
    long long shared_count = 0;
    double shared_length = 0.0;
    for (const json* placement_value : list_of(member_or_null(sheet_obj, "placements"), "\"placements\"")) {
      const json& placement = *placement_value;
      const long long shape_id = _snapshot_integer(required(placement, "shape_id"), "shape_id");
      const ShapeRef& part = _shape_by_id.at(shape_id);
      const double angle = real_or(placement, "rotation", 0.0);
      ShapeRef rotated = _rotated(part, angle);
      // The offsets are required, unlike the rotation, which is 0 when absent.
      const double dx = _snapshot_real(required(placement, "dx"), "dx");
      const double dy = _snapshot_real(required(placement, "dy"), "dy");
      placements.push_back(DisplayPlacement{std::move(rotated), dx, dy, angle,
                                            member_or_null(placement, "container_shape_id"),
                                            member_or_null(placement, "container_hole_source"),
                                            _snapshot_flag(member_or_null(placement, "common_line"))});
      // The unturned part is recorded here, while the placement holds the turned copy.
      placed_shapes.push_back(part);
      placed_so_far.insert(shape_id);
      shared_count += integer_or(placement, "shared_edge_count", 0);
      shared_length += real_or(placement, "shared_edge_length_mm", 0.0);
    }
    ShapeList remaining = free_parts();
    double used_area = 0.0;
    for (const ShapeRef& s : placed_shapes) used_area += s->area;
    auto evaluation = std::make_shared<LiveSheetEvaluation>();
    evaluation->placements = std::move(placements);
    // Copied and not moved, because the sheet record below takes the same list.
    evaluation->unplaced = remaining;
    // A negative count becomes 0 in RepeatedText.
    evaluation->errors = RepeatedText(kGeometryErrorText, integer_or(sheet_obj, "error_count", 0));
    evaluation->used_width = real_or(sheet_obj, "used_width", 0.0);
    evaluation->used_height = real_or(sheet_obj, "used_height", 0.0);
    evaluation->used_area = used_area;
    evaluation->snapshot_shared_edge_count = shared_count;
    evaluation->snapshot_shared_edge_length = shared_length;
    // The number comes from the snapshot and need not match the sheet's position in the list.
    const long long sheet_number = _snapshot_integer(required(sheet_obj, "sheet_number"), "sheet_number");
    sheet_results.push_back(DisplaySheetNestResult{sheet_number, std::move(source_parts), nullptr,
                                                   std::move(evaluation), std::move(placed_shapes),
                                                   std::move(remaining), 0.0});
  }
  auto stop = snapshot.find("stop_reason");
  // By now the second walk has recorded every sheet, so free_parts gives the parts placed on none
  // of them. The default stop reason is used only when the key is absent; a value that is present
  // is converted to text, null included.
  auto result = std::make_shared<const DisplayMultiSheetSearchResult>(DisplayMultiSheetSearchResult{
      sheet, parts, std::move(sheet_results), free_parts(),
      stop == snapshot.end() ? std::string(kDefaultStopReason) : _snapshot_text(*stop), 0.0});

  double value;
  // A caller's fitness is taken as it is, 0 included. Otherwise it is computed from the sheet
  // count, the unplaced count and the used extent of each sheet in order.
  if (fitness) {
    value = *fitness;
  } else {
    std::vector<geometry::SheetExtent> extents;
    for (const auto& s : result->sheets) extents.push_back({s.used_width(), s.used_height()});
    value = geometry::default_fitness(result->sheets.size(), result->unplaced.size(), extents);
  }
  auto out = std::make_shared<LiveGenomeEvaluation>();
  out->genome = std::move(display_genome);
  // The move leaves result empty, so it has to come after the fitness computation that reads it.
  out->multi_sheet_result = std::move(result);
  out->fitness = value;
  out->revision = revision;
  out->generation = generation;
  return out;
}

}  // namespace movra::viewer
