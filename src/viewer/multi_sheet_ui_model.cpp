#include "viewer/multi_sheet_ui_model.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace movra::viewer {

namespace {

const DisplayMultiSheetSearchResult* arrangement_of(const std::shared_ptr<LiveGenomeEvaluation>& evaluation) {
  return evaluation ? evaluation->multi_sheet_result.get() : nullptr;
}

// Fitness as a sort value: NaN would break the sort's ordering, so it ranks with the missing ones, last.
double sortable_fitness(double fitness) {
  return std::isnan(fitness) ? std::numeric_limits<double>::infinity() : fitness;
}

}  // namespace

// ---- NestViewRecord ----

NestKey NestViewRecord::key() const { return MultiSheetUIModel::_evaluation_key(evaluation_); }

const std::shared_ptr<const DisplayMultiSheetSearchResult>& NestViewRecord::result() const {
  if (!evaluation_ || !evaluation_->multi_sheet_result)
    throw std::invalid_argument("nest record has no multi-sheet result");
  return evaluation_->multi_sheet_result;
}

long long NestViewRecord::sheet_count() const {
  const auto* r = arrangement_of(evaluation_);
  return r ? r->sheet_count() : 0;
}
long long NestViewRecord::placed_count() const {
  const auto* r = arrangement_of(evaluation_);
  return r ? r->total_placed_count() : 0;
}
long long NestViewRecord::unplaced_count() const {
  const auto* r = arrangement_of(evaluation_);
  return r ? r->total_unplaced_count() : 0;
}
long long NestViewRecord::error_count() const {
  const auto* r = arrangement_of(evaluation_);
  return r ? r->total_error_count() : 0;
}
double NestViewRecord::fitness() const {
  return evaluation_ ? evaluation_->fitness : std::numeric_limits<double>::infinity();
}

// ---- history ----

NestKey MultiSheetUIModel::_evaluation_key(const std::shared_ptr<LiveGenomeEvaluation>& evaluation) {
  if (!evaluation) throw std::invalid_argument("nest record has no evaluation");
  return {evaluation->genome.order, evaluation->genome.rotations};
}

NestViewRecord MultiSheetUIModel::_history_to_record(const LiveHistoryItem& item) {
  if (!item.evaluation) throw std::invalid_argument("history item has no evaluation");
  return NestViewRecord(item.generation, item.evaluation, "genetic");
}

void MultiSheetUIModel::clear() {
  _records.clear();
  _current_best_key.reset();
  _selected_key.reset();
  _selected_sheet_index = 0;
  _follow_current_best = true;
}

void MultiSheetUIModel::set_records(const std::vector<NestViewRecord>& records,
                                    const std::shared_ptr<LiveGenomeEvaluation>& current_best_evaluation,
                                    long long limit) {
  // 1. Deduplicate by key; a strictly lower fitness replaces, a tie keeps the first.
  std::vector<std::pair<NestKey, NestViewRecord>> kept;
  for (const auto& record : records) {
    NestKey key = record.key();
    auto found = std::find_if(kept.begin(), kept.end(), [&](const auto& k) { return k.first == key; });
    if (found == kept.end())
      kept.emplace_back(std::move(key), record);
    else if (sortable_fitness(record.fitness()) < sortable_fitness(found->second.fitness()))
      found->second = record;
  }
  // 2. The current best joins only when the history lacks its arrangement.
  std::optional<NestKey> current_key;
  if (current_best_evaluation) {
    current_key = _evaluation_key(current_best_evaluation);
    const bool present = std::any_of(kept.begin(), kept.end(), [&](const auto& k) { return k.first == *current_key; });
    if (!present) kept.emplace_back(*current_key, NestViewRecord(0, current_best_evaluation, "current_best"));
  }
  // 3. Best first: fitness, sheet count, key.
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    const double fa = sortable_fitness(a.second.fitness()), fb = sortable_fitness(b.second.fitness());
    if (fa != fb) return fa < fb;
    const long long sa = a.second.sheet_count(), sb = b.second.sheet_count();
    if (sa != sb) return sa < sb;
    return a.first < b.first;
  });
  // 4. Cut.
  const size_t keep = static_cast<size_t>(std::max<long long>(1, limit));
  if (kept.size() > keep) kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(keep), kept.end());
  // 5. Store.
  std::vector<NestViewRecord> stored;
  stored.reserve(kept.size());
  for (auto& k : kept) stored.push_back(std::move(k.second));
  _records = std::move(stored);
  _current_best_key = current_key;
  // 6. Repair the selection.
  auto valid = [&](const std::optional<NestKey>& key) {
    return key && std::any_of(kept.begin(), kept.end(), [&](const auto& k) { return k.first == *key; });
  };
  if (_follow_current_best && valid(current_key)) {
    _selected_key = current_key;
  } else if (valid(_selected_key)) {
    // unchanged
  } else if (valid(current_key)) {
    _selected_key = current_key;
    _follow_current_best = true;
  } else if (!kept.empty()) {
    _selected_key = kept.front().first;
    _follow_current_best = (_selected_key == current_key);
  } else {
    _selected_key.reset();
    _follow_current_best = true;
  }
  // 7. Same sheet number as far as the new arrangement has it.
  _clamp_sheet_index();
}

void MultiSheetUIModel::set_search_result(const LiveSearchResult& search_result) {
  if (!search_result.best) throw std::invalid_argument("search result has no best evaluation");
  std::vector<NestViewRecord> history;
  history.reserve(search_result.best_nest_history.size());
  for (const auto& item : search_result.best_nest_history) history.push_back(_history_to_record(item));
  const long long limit = std::max<long long>(5, static_cast<long long>(history.size()));
  set_records(history, search_result.best, limit);
}

void MultiSheetUIModel::update_live_records(const std::vector<LiveHistoryItem>& history_items,
                                            const std::shared_ptr<LiveGenomeEvaluation>& current_best_evaluation,
                                            long long limit) {
  std::vector<NestViewRecord> history;
  history.reserve(history_items.size());
  for (const auto& item : history_items) history.push_back(_history_to_record(item));
  set_records(history, current_best_evaluation, limit);
}

std::optional<NestViewRecord> MultiSheetUIModel::selected_record() const {
  if (!_selected_key) return std::nullopt;
  for (const auto& r : _records)
    if (r.key() == *_selected_key) return r;
  return std::nullopt;
}

std::optional<NestViewRecord> MultiSheetUIModel::current_best_record() const {
  if (!_current_best_key) return std::nullopt;
  for (const auto& r : _records)
    if (r.key() == *_current_best_key) return r;
  return std::nullopt;
}

// ---- selection and sheets ----

std::shared_ptr<const DisplayMultiSheetSearchResult> MultiSheetUIModel::selected_result() const {
  auto record = selected_record();
  if (!record) return nullptr;
  return record->result();
}

int MultiSheetUIModel::selected_sheet_count() const {
  auto result = selected_result();
  return result ? static_cast<int>(result->sheets.size()) : 0;
}

const DisplaySheetNestResult* MultiSheetUIModel::selected_sheet() {
  auto result = selected_result();
  if (!result || result->sheets.empty()) return nullptr;
  _clamp_sheet_index();
  // The arrangement is shared and frozen; the window's model keeps it alive through its records.
  return &result->sheets[static_cast<size_t>(_selected_sheet_index)];
}

bool MultiSheetUIModel::select_record(const NestKey& key) {
  const bool present = std::any_of(_records.begin(), _records.end(), [&](const auto& r) { return r.key() == key; });
  if (!present) return false;
  _selected_key = key;
  _follow_current_best = _current_best_key && key == *_current_best_key;
  _selected_sheet_index = 0;
  _clamp_sheet_index();
  return true;
}

bool MultiSheetUIModel::select_rank(long long rank) {
  const long long index = rank - 1;
  if (index < 0 || index >= static_cast<long long>(_records.size())) return false;
  return select_record(_records[static_cast<size_t>(index)].key());
}

bool MultiSheetUIModel::show_current_best() {
  if (!_current_best_key) return false;
  const NestKey key = *_current_best_key;
  const bool success = select_record(key);
  if (success) _follow_current_best = true;
  return success;
}

bool MultiSheetUIModel::select_sheet(long long sheet_index) {
  const int count = selected_sheet_count();
  if (count <= 0) return false;
  if (sheet_index < 0 || sheet_index >= count) return false;
  _selected_sheet_index = static_cast<int>(sheet_index);
  return true;
}

void MultiSheetUIModel::_clamp_sheet_index() {
  const int count = selected_sheet_count();
  if (count <= 0)
    _selected_sheet_index = 0;
  else
    _selected_sheet_index = std::min(std::max(0, _selected_sheet_index), count - 1);
}

double MultiSheetUIModel::sheet_usage_percent(const DisplayMultiSheetSearchResult& result,
                                              const DisplaySheetNestResult& sheet_result) {
  if (!result.sheet) throw std::invalid_argument("arrangement has no stock sheet");
  const double sheet_area = std::max(result.sheet->bounding_area, 1e-09);
  double placed = 0.0;
  for (const auto& shape : sheet_result.placed_shapes)
    if (shape) placed += std::max(0.0, shape->area);
  return 100.0 * placed / sheet_area;
}

double MultiSheetUIModel::overall_usage_percent(const DisplayMultiSheetSearchResult& result) {
  if (result.sheets.empty()) return 0.0;
  if (!result.sheet) throw std::invalid_argument("arrangement has no stock sheet");
  const double sheet_area = std::max(result.sheet->bounding_area, 1e-09);
  double placed = 0.0;
  for (const auto& sheet : result.sheets)
    for (const auto& shape : sheet.placed_shapes)
      if (shape) placed += std::max(0.0, shape->area);
  return 100.0 * placed / (sheet_area * static_cast<double>(result.sheets.size()));
}

}  // namespace movra::viewer

namespace movra::viewer {

std::filesystem::path MultiSheetUIModel::export_current_sheet(const std::filesystem::path& output_file,
                                                              bool include_sheet, const SingleSheetExporter& exporter) {
  const auto result = selected_result();
  const DisplaySheetNestResult* sheet_result = selected_sheet();
  if (!result || !sheet_result) throw std::invalid_argument("No history nest and physical sheet are selected.");
  if (sheet_result->error_count() != 0) throw std::invalid_argument("The selected sheet has geometry errors.");
  if (!exporter)
    throw std::runtime_error(
        "Local SVG generation is not included in the customer client. Use the certified server result export.");
  const std::vector<DisplayPlacement> placements =
      sheet_result->evaluation ? sheet_result->evaluation->placements : std::vector<DisplayPlacement>{};
  return std::filesystem::weakly_canonical(
      std::filesystem::absolute(exporter(result->sheet, placements, output_file, include_sheet)));
}

nlohmann::json MultiSheetUIModel::export_selected_nest(const std::filesystem::path& output_directory,
                                                       const std::string& base_name, bool include_sheet,
                                                       bool create_combined_preview,
                                                       const MultiSheetExporter& exporter) {
  const auto result = selected_result();
  if (!result) throw std::invalid_argument("No history nest is selected.");
  if (!exporter)
    throw std::runtime_error(
        "Local multi-sheet export generation is not included in the customer client. Use the certified server "
        "result bundle.");
  return exporter(*result, output_directory, base_name, include_sheet, create_combined_preview);
}

}  // namespace movra::viewer
