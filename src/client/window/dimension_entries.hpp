#pragma once
// The six quote entries of the selected row and the aspect lock between width and height.
#include <string>

#include "client/filestate/file_view_state.hpp"

namespace movra::client {

// Key release in an entry: `axis` is "w", "h", "q", "s", "b" or "r". Tk.
void on_dim_change(const std::string& axis);
// The lock button's command. Tk.
void toggle_aspect_lock();
// The text a size entry shows: 3 decimals trimmed for a Photoshop pull, 3 for a direct vector, else 2.
// Also called by queue/queue_refresh.
std::string format_dimension_entry(double value, const FileViewFields* state);
// Recomputes the dependent size of a locked row from its known aspect, keeping the size edited last.
// Any thread (the queue loader calls it); writes only target_w / target_h of `state`, in one step.
// Also called by queue/queue_price and queue/queue_refresh.
void sync_locked_dimensions_to_preview_aspect(FileViewState* state);

// is_updating_dims: true only while on_dim_change updates a row. Tk.
bool is_updating_dims();

// Lock button look for a lock state: {"🔗", COLOR_LOCK_CLOSED} or {"🔓", COLOR_LOCK_OPEN}.
std::pair<std::string, std::string> aspect_lock_button_look(bool locked);

// After a preview of `file_path` arrived: synchronise it and, when it is the row on display, its entries. Tk.
void refresh_dimension_entries_after_preview(const std::string& file_path);

}  // namespace movra::client
