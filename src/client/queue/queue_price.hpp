#pragma once
// ENTIRE QUEUE PRICE and the low-priority loader that fetches missing preview vectors from "/preview",
// on a few daemon threads, sharing one result per preview family and reduction.
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

#include "client/filestate/file_view_state.hpp"

namespace movra::client {

// "ENTIRE QUEUE PRICE: ₹<T>" and, with rows unpriced, "  •  <P> CALCULATING". T is the truncated total.
std::string entire_queue_price_text(double total, size_t file_count, size_t ready_count);

// A row lacks preview vectors: no vec_data, or no / an empty "vectors".
bool lacks_preview_vectors(const FileViewFields& state);
// Why a row can never be priced here (a vector file the service traces no preview of, without vectors of
// its own), or nullopt. Such a row is not counted as CALCULATING.
inline constexpr const char* NO_VECTOR_PREVIEW_REASON = "no vector preview to price this file";
std::optional<std::string> unpriceable_reason(const std::string& path, const FileViewFields& state);
// The quote line of a row that cannot be priced: dashes and the reason.
std::string unpriced_quote_line(const std::string& reason);
// (preview family, reduction): rows with equal keys share one preview.
std::pair<std::string, int> preview_family_key(const FileViewFields& state, const std::string& path);

// Recomputes the label from every row's own quote. Tk.
void update_entire_queue_price();
// Coalesced refresh: one pending callback absorbs every request until it runs. Tk.
// Also called by queue/queue_refresh.
void schedule_entire_queue_price_update(int delay_ms = 40);
// Starts a loader pass when a key is set and rows lack vectors (at most one pass). Tk.
void ensure_entire_queue_quote_ready();
// Stops the running pass at its next row; with `pause`, no pass starts until resume. Any thread.
// Also called by convert/batch_convert and queue/queue_duplicates.
void cancel_entire_queue_quote_loader(bool pause = false);
// Clears the pause and schedules a start. Tk.
// Also called by convert/batch_convert and queue/queue_duplicates.
void resume_entire_queue_quote_loader(int delay_ms = 150);

// img_cache lookup: a private copy of the row's working raster (RGB, 8-bit) or nullopt. Any thread. The
// conversion side installs it; without it every row is read from its file.
void set_working_raster_copy(std::function<std::optional<cv::Mat>(const std::string& path)> lookup);

// Loader state, for the shell's diagnostics and for tests.
bool queue_quote_loader_active();
bool queue_quote_loader_paused();

// ---- internal steps: only this module and its tests call these ----
// One "/preview" request for a row, with the aspect repaired against the raster sent; null on any failure.
VecDataPtr _fetch_preview_vectors_for_queue_file(const std::string& file_path, int reduction);

}  // namespace movra::client
