#pragma once
// What the other subsystems read and ask of the queue's list, instead of reaching into its state. Tk thread
// only.
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace movra::client {

// Whether the queue's list widget has been built.
bool queue_list_exists();
// The selected rows' indices as the list reports them; none when the list does not exist or cannot answer.
std::vector<int> selected_rows();
// The cache key of the row loaded into the previews ("" before the first load).
const std::string& current_cache_key();
// The thumbnail of the row showing `path`, redrawn from an edited raster; nothing when the list cannot.
void refresh_row_thumbnail(const std::string& path, const cv::Mat& raster_rgb);

}  // namespace movra::client
