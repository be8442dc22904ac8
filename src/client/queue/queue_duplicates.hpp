#pragma once
// Duplicate rows: one at a time on the Tk thread, or many at once with the copying on a worker thread
// under one queue history entry. Tk thread unless a member says otherwise.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/filestate/file_view_state.hpp"
#include "client/queue/queue_state.hpp"

namespace movra::client {

class ClientUI;

inline constexpr const char* STILL_ADDING_FILES_TEXT = "\u23f3 STILL ADDING FILES...";
inline constexpr int BULK_PROGRESS_EVERY = 16;

// (stem, extension) of a base name: the extension runs from the last dot; leading dots are part of the stem.
std::pair<std::string, std::string> split_stem_extension(const std::string& base_name);
using CopyCounters = std::map<std::pair<std::string, std::string>, long long>;

// Byte copy with timestamps and mode bits; the side files of an SVG too. Throws on failure. Any thread.
void copy_queue_file(const std::string& source_path, const std::string& destination);

// One duplicate appended to selected_files (no history, no refresh); throws when a copy fails.
// Also called by queue/clipboard_paste.
std::string append_queue_duplicate(ClientUI& ui, const std::string& source_path);

struct BulkPayload {
  std::string source_path;
  FileViewFields cloned_state;
  std::optional<cv::Mat> dirty_cache;  // copied on the Tk thread when the paste starts
};
struct BulkPrepared {
  std::string destination;
  FileViewFields cloned_state;
  std::optional<cv::Mat> cache_copy;
};

// Also called by queue/clipboard_paste.
bool start_bulk_queue_duplicate_paste(ClientUI& ui, const std::vector<std::string>& copied_paths);

// ---- internal steps: only this module and its tests call these ----
// Lowest free "<stem>_copy_<n><ext>" in the scratch folder (made when missing).
std::string _next_queue_copy_path(const std::string& screenshot_dir, const std::string& source_path);
// The same from the key's next number on; any thread.
std::string _next_queue_copy_path_fast(const std::string& screenshot_dir, const std::string& source_path,
                                       CopyCounters& next_counters);
FileViewFields _clone_queue_file_state(const std::string& source_path);
void _finish_bulk_queue_duplicate_paste(ClientUI& ui, std::vector<BulkPrepared> results, int failed_count,
                                        QueueSnapshot history_snapshot);

}  // namespace movra::client
