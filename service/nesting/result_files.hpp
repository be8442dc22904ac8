#pragma once
// The files a finished nesting job leaves in its folder: "best_placement.json", "nesting_summary.json", one
// "<job id>_sheet_NN.svg" per sheet and "<job id>_all_sheets.svg". The job store registers them.
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/nesting/nest.hpp"

namespace movra::service::nesting {

struct ResultFiles {
  std::filesystem::path best_placement;
  std::filesystem::path summary;
  std::vector<std::filesystem::path> sheets;  // in sheet order
  std::filesystem::path all_sheets;
};

// `revision` is the snapshot revision the best plan is published under (at least 1). `checkpoint` is called
// between files and every few parts of a drawing; it may throw to stop the export.
ResultFiles write_result_files(const std::filesystem::path& folder, const std::string& job_id,
                               std::span<const geometry::Shape> parts, const geometry::Shape& sheet,
                               const NestResult& result, bool quick_nest, long long revision,
                               const std::function<void()>& checkpoint = {});

// ---- internal steps, for this module and its tests ----

nlohmann::ordered_json _summary_metrics(const NestResult& result, bool quick_nest);
// One sheet's drawing; `sheet_index` is the index into the plan's sheets.
std::string _sheet_svg(std::span<const geometry::Shape> parts, const geometry::Shape& sheet, const Plan& plan,
                       size_t sheet_index, const std::function<void()>& checkpoint = {});
std::string _all_sheets_svg(std::span<const geometry::Shape> parts, const geometry::Shape& sheet, const Plan& plan,
                            const std::function<void()>& checkpoint = {});
// "NN": zero-padded to two digits or the digits of the sheet count.
std::string _sheet_file_name(const std::string& job_id, size_t number, size_t sheet_count);

}  // namespace movra::service::nesting
