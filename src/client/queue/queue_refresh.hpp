#pragma once
// Keeping the queue list in step with selected_files, and loading the selected row into the editing area.
// Tk thread only.
#include <string>

#include "client/filestate/file_view_state.hpp"

namespace movra::client {

class ClientUI;

inline constexpr const char* EMPTY_QUEUE_HINT = "DRAG & DROP or PASTE";

// Append-only when the shown rows are a prefix of the queue, else a full rebuild; the counter, the empty
// hint, the last-row selection and the price refresh.
// `rows_added`: rows were added since the last full refresh (by append_file_rows), so the last row is
// selected and shown as for any change.
void update_file_list(ClientUI& ui, bool rows_added = false);
// Only the rows of files appended to the model since the list last matched it, and the file count; a list
// that no longer matches gets the full refresh. Cheap at every length: a long intake calls it between events.
void append_file_rows(ClientUI& ui);

// Loads the highest selected row. Its raster is decoded on a worker when it is not in img_cache yet (so a
// large image never holds the window); it lands in img_cache and becomes current_cv_image when it arrives.
void on_file_select(ClientUI& ui);
// The queue's selection event: loads the chosen row unless the refresh that made the selection loaded it.
void on_queue_selection_event(ClientUI& ui);

// Fills a direct vector row's record from its LightBurn side file; false when there is none usable (a bad
// one is reported on standard output). Tk.
bool hydrate_row_lightburn_state(const std::string& path, const FileViewStatePtr& state);

}  // namespace movra::client
