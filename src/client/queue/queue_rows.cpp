#include "client/queue/queue_rows.hpp"

#include <exception>

#include "client/queue/queue_state.hpp"

namespace movra::client {

bool queue_list_exists() { return queue_state().list != nullptr; }

std::vector<int> selected_rows() {
  auto& rt = queue_state();
  if (!rt.list) return {};
  try {
    return rt.list->curselection();
  } catch (const std::exception&) {
    return {};
  }
}

const std::string& current_cache_key() { return queue_state().current_cache_key; }

void refresh_row_thumbnail(const std::string& path, const cv::Mat& raster_rgb) {
  auto& rt = queue_state();
  if (!rt.list) return;
  try {
    rt.list->update_thumbnail_from_pil(path, raster_rgb);
  } catch (const std::exception&) {}
}

}  // namespace movra::client
