#pragma once
// The verified local cache of a completed server job's result: the manifest "completed_result_cache_v1.json"
// that lists the best placement, the summary, the sheet SVGs and the combined preview with the sizes and
// SHA-256 digests the service announced. A listed file counts only while it lies under one of the allowed
// folders with exactly that size and content, so a cache that fails any check is simply not used. Worker
// threads only; nothing here touches Tk.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace movra::viewer {

inline constexpr const char* COMPLETED_RESULT_CACHE_NAME = "completed_result_cache_v1.json";

// The four files a completed result is shown from; every path absolute and resolved.
struct CompletedResultFiles {
  std::filesystem::path best;
  std::filesystem::path summary;
  std::vector<std::filesystem::path> sheets;  // in sheet order, at least one
  std::optional<std::filesystem::path> preview;
};

// "~" from the home folder, made absolute, links and "." / ".." resolved as far as the path exists.
std::filesystem::path resolve_user_path(const std::string& text);

// As resolve_user_path for the folder, with the last component kept as it is: a link of that name is named,
// never followed. Throws for a path without a file name.
std::filesystem::path resolve_folder_of(const std::filesystem::path& path);

// A regular file itself, not a link to one.
bool is_plain_file(const std::filesystem::path& path);

// SHA-256 of a whole file as 64 lower-case hex digits, read in 1 MiB chunks; throws common::FileError.
std::string sha256_file(const std::filesystem::path& path);

// A manifest entry for an artifact of the results listing and the local file verified against it. Throws when
// the file is missing or a link, or the artifact's size is not a whole number.
nlohmann::json cache_artifact_entry(const nlohmann::json& artifact, const std::filesystem::path& path);

// The file of an entry (its folder resolved) when it lies under one of `roots` (resolved by the caller), is a
// plain file, not a link, and has the entry's size and digest; none for anything else.
std::optional<std::filesystem::path> cached_result_path(const nlohmann::json& entry,
                                                        const std::vector<std::filesystem::path>& roots);

// The allowed folders: the prepared SVG's folder and the output folder, resolved now. Throws the file system's
// errors.
std::vector<std::filesystem::path> cache_roots(const std::filesystem::path& source_svg,
                                               const std::filesystem::path& output_directory);

// The result a manifest (a plain file, never a link) lists for `job_id` when every listed file still verifies;
// none otherwise. Throws only
// for a manifest whose existence cannot be tested and for roots that cannot be resolved.
std::optional<CompletedResultFiles> load_completed_result_cache(const std::filesystem::path& manifest,
                                                                const std::string& job_id,
                                                                const std::filesystem::path& source_svg,
                                                                const std::filesystem::path& output_directory);

// Writes the manifest object sorted, indented by 2, raw UTF-8 and a final line end, through "<name>.tmp".
void write_completed_result_cache(const std::filesystem::path& manifest, const nlohmann::json& value);

}  // namespace movra::viewer
