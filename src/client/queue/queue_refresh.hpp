#pragma once
// Keeping the queue list in step with selected_files, and loading the selected row into the editing area.
// Tk thread only.
#include <string>

namespace movra::client {

class ClientUI;

inline constexpr const char* EMPTY_QUEUE_HINT = "DRAG & DROP or PASTE";

// Append-only when the shown rows are a prefix of the queue, else a full rebuild; the counter, the empty
// hint, the last-row selection and the price refresh.
void update_file_list(ClientUI& ui);

// Loads the highest selected row. Its raster is decoded on a worker when it is not in img_cache yet (so a
// large image never holds the window); it lands in img_cache and becomes current_cv_image when it arrives.
void on_file_select(ClientUI& ui);

// The cache key of a queue row: a direct vector's existing preview picture, else the path itself.
std::string queue_cache_key(const std::string& path);

}  // namespace movra::client
