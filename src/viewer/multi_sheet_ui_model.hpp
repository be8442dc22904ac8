#pragma once
// The viewer window's history of evaluated nests and the user's choice among them: which arrangement and
// which of its sheets the result views show. No Tk here, so the history and the navigation are tested
// without a window. Tk thread only; no lock.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "viewer/live_view.hpp"

namespace movra::viewer {

// An arrangement's identity: the part order, then the rotation slots (ending with the revision). Ordered
// lexicographically, a proper prefix first.
using NestKey = std::pair<std::vector<long long>, std::vector<long long>>;

// One arrangement of the history. Frozen: its fields are only read.
class NestViewRecord {
 public:
  NestViewRecord(long long generation, std::shared_ptr<LiveGenomeEvaluation> evaluation, std::string source = "genetic")
      : generation_(generation), evaluation_(std::move(evaluation)), source_(std::move(source)) {}

  long long generation() const { return generation_; }
  const std::shared_ptr<LiveGenomeEvaluation>& evaluation() const { return evaluation_; }
  const std::string& source() const { return source_; }

  // Throws std::invalid_argument without an evaluation.
  NestKey key() const;
  // Throws std::invalid_argument without an evaluation or arrangement.
  const std::shared_ptr<const DisplayMultiSheetSearchResult>& result() const;
  long long sheet_count() const;
  long long placed_count() const;
  long long unplaced_count() const;
  long long error_count() const;
  // +inf without an evaluation; lower is better.
  double fitness() const;

 private:
  long long generation_;
  std::shared_ptr<LiveGenomeEvaluation> evaluation_;
  std::string source_;
};

// Writers of local SVG files; this build has none, so the model's exports refuse.
using SingleSheetExporter =
    std::function<std::filesystem::path(const ShapeRef& sheet, const std::vector<DisplayPlacement>& placements,
                                        const std::filesystem::path& output_file, bool include_sheet)>;
using MultiSheetExporter = std::function<nlohmann::json(
    const DisplayMultiSheetSearchResult& result, const std::filesystem::path& output_directory,
    const std::string& base_name, bool include_sheet, bool create_combined_preview)>;

class MultiSheetUIModel {
 public:
  MultiSheetUIModel() = default;

  // ---- history ----
  std::vector<NestViewRecord> records() const { return _records; }
  bool follow_current_best() const { return _follow_current_best; }
  int selected_sheet_index() const { return _selected_sheet_index; }
  int selected_sheet_number() const { return _selected_sheet_index + 1; }
  const std::optional<NestKey>& current_best_key() const { return _current_best_key; }
  const std::optional<NestKey>& selected_key() const { return _selected_key; }

  void clear();
  // Replaces the history (dedup, sort, cut at max(1, limit)) and repairs the selection. A record whose key
  // cannot be formed throws before anything changes.
  void set_records(const std::vector<NestViewRecord>& records,
                   const std::shared_ptr<LiveGenomeEvaluation>& current_best_evaluation = nullptr, long long limit = 5);
  void set_search_result(const LiveSearchResult& search_result);
  // `current_best_evaluation` is required; a null pointer stands for none.
  void update_live_records(const std::vector<LiveHistoryItem>& history_items,
                           const std::shared_ptr<LiveGenomeEvaluation>& current_best_evaluation, long long limit = 5);

  std::optional<NestViewRecord> selected_record() const;
  std::optional<NestViewRecord> current_best_record() const;

  // ---- selection and sheets ----
  std::shared_ptr<const DisplayMultiSheetSearchResult> selected_result() const;
  // Clamps the stored sheet index before it reads; null without a selected sheet.
  const DisplaySheetNestResult* selected_sheet();
  int selected_sheet_count() const;
  bool select_record(const NestKey& key);
  bool select_rank(long long rank);
  bool show_current_best();
  bool select_sheet(long long sheet_index);
  bool next_sheet() { return select_sheet(static_cast<long long>(_selected_sheet_index) + 1); }
  bool previous_sheet() { return select_sheet(static_cast<long long>(_selected_sheet_index) - 1); }
  bool can_go_previous() const { return _selected_sheet_index > 0 && selected_sheet_count() > 0; }
  bool can_go_next() const {
    const int count = selected_sheet_count();
    return count > 0 && _selected_sheet_index + 1 < count;
  }

  // Exports through a local writer; without one they refuse (std::invalid_argument for a missing selection or
  // a sheet with geometry errors, std::runtime_error for the missing writer). The model is not changed.
  std::filesystem::path export_current_sheet(const std::filesystem::path& output_file, bool include_sheet = true,
                                             const SingleSheetExporter& exporter = {});
  nlohmann::json export_selected_nest(const std::filesystem::path& output_directory,
                                      const std::string& base_name = "output", bool include_sheet = true,
                                      bool create_combined_preview = true, const MultiSheetExporter& exporter = {});

  // Usage of one sheet and of a whole arrangement, in percent of the stock sheet's bounding area. Throw
  // std::invalid_argument when the arrangement has no stock sheet.
  static double sheet_usage_percent(const DisplayMultiSheetSearchResult& result,
                                    const DisplaySheetNestResult& sheet_result);
  static double overall_usage_percent(const DisplayMultiSheetSearchResult& result);

  // ===================== Internal: the model's steps, for this module and its tests =====================

  static NestKey _evaluation_key(const std::shared_ptr<LiveGenomeEvaluation>& evaluation);
  static NestViewRecord _history_to_record(const LiveHistoryItem& item);
  void _clamp_sheet_index();

  std::vector<NestViewRecord> _records;
  std::optional<NestKey> _current_best_key;
  std::optional<NestKey> _selected_key;
  int _selected_sheet_index = 0;
  bool _follow_current_best = true;
};

}  // namespace movra::viewer
