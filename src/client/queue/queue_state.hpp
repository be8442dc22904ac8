#pragma once
// The work queue's own module-wide state beside the window's ClientState (which holds selected_files, the
// queue history and the working rasters): the list widget; and the doors to dialogs and Photoshop.
// Tk thread only.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <opencv2/core.hpp>

#include "client/window/client_ui.hpp"
#include "client/queue/thumbnail_queue.hpp"

namespace movra::client {

class ClientUI;
class PhotoshopLink;

// A working raster: height x width x 3, 8-bit, red-green-blue. img_cache (ClientState) holds the same
// object as a pointer to const, so the loaded row and its cache entry are one raster.
using WorkingRaster = std::shared_ptr<cv::Mat>;
using CachedRaster = std::shared_ptr<const cv::Mat>;

// Blank working raster: 800 wide, 600 high, white.
inline constexpr int BLANK_RASTER_W = 800;
inline constexpr int BLANK_RASTER_H = 600;

// img_cache under its lock.
CachedRaster img_cache_get(ClientState& st, const std::string& key);
bool img_cache_contains(ClientState& st, const std::string& key);
void img_cache_put(ClientState& st, const std::string& key, CachedRaster raster);
// The blank shown for a row without a decodable picture of its own; it stays a placeholder until replaced.
void img_cache_put_placeholder(ClientState& st, const std::string& key, CachedRaster blank);
// A private copy of the raster under `key`, taken under the lock; none for a placeholder.
std::optional<cv::Mat> img_cache_copy(ClientState& st, const std::string& key);

struct QueueState {
  std::unique_ptr<ThumbnailQueue> list;
  std::string current_cache_key;           // cache key of the loaded row
  unsigned long long load_generation = 0;  // raster loads of on_file_select still in flight compare it
  // The rows a refresh selected and loaded itself: the selection event that follows finds them loaded.
  std::optional<std::vector<int>> selection_loaded;
};

// The one queue state of the process (never destroyed: workers may outlive the window).
QueueState& queue_state();

// The queue's dialog and popup doors, its Photoshop link and its status log: the real ones when empty; tests
// replace them.
struct QueueEnv {
  std::shared_ptr<PhotoshopLink> photoshop;
  std::function<std::vector<std::string>(ClientUI&)> choose_files;
  std::function<std::string(ClientUI&)> choose_folder;
  std::function<void(ClientUI&, const std::string& title, const std::string& message)> show_error;
  // Sees every status text the queue writes, in order.
  std::function<void(const std::string& text, const std::string& color)> status_log;
};
QueueEnv& queue_env();

// Undo context "queue" / "image"; anything else changes nothing.
// Also called by queue/clipboard_paste.
void set_undo_context(ClientUI& ui, const std::string& target, bool focus = false);
// Also called by queue/queue_duplicates.
QueueSnapshot capture_queue_snapshot(ClientUI& ui);
// The six fields a snapshot is compared by, in order.
using QueueSnapshotSignature =
    std::tuple<std::vector<std::string>, std::vector<int>, std::optional<int>, std::optional<int>,
               std::optional<std::vector<std::string>>, std::optional<std::string>>;
QueueSnapshotSignature queue_snapshot_signature(const QueueSnapshot& snapshot);
// Nothing while a history restore or a bulk paste runs; else appends, trims to the limit, empties redo.
// Also called by queue/queue_duplicates.
void push_queue_history(ClientUI& ui, QueueSnapshot snapshot);
// Records `before` when the queue state now differs from it (nothing while a restore or bulk paste runs).
// Called by queue/queue_actions (selection, copy, menus).
void commit_queue_action(ClientUI& ui, const std::optional<QueueSnapshot>& before);
// One queue history entry for the operation about to change the queue.
void save_history(ClientUI& ui);
// Brings the queue back to a snapshot: rows, selection, focus, remembered row, copy buffer, clipboard
// marker. queue_history_restoring is set for its length and false again on every way out.
// Called by brush/brush_tool (undo and redo).
void restore_queue_snapshot(ClientUI& ui, const QueueSnapshot& snapshot);
// The focused row's index among the rows, or none. Also called by queue/queue_actions.
std::optional<int> queue_focus_index(ClientUI& ui);

// lbl_status text and colour now.
void queue_status(ClientUI& ui, const std::string& text, const std::string& color);
// lbl_status text and colour after delay_ms (0 = next turn of the event loop), unless a status asked for later
// has been shown by then: an earlier message's "Ready" never cuts a newer message short.
void status_later(ClientUI& ui, int delay_ms, const std::string& text, const std::string& color);

// ---- internal steps: only this module and its tests call these ----
// The clipboard part of a restore: the copy buffer and the marker.
void _restore_queue_clipboard(ClientUI& ui, const QueueSnapshot& snapshot);
// The whole clipboard text when it is a queue copy marker, else none.
std::optional<std::string> _queue_private_clipboard_marker();

}  // namespace movra::client
