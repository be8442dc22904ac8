#pragma once
// The Source Visualizer and the Vector Matrix in the main window: their redraws, wheel zoom, pan, FIT BOTH,
// the DOWNSCALE & SMOOTHING slider and the traced preview fetch. Tk thread only; the fetch's worker touches
// no widget and no record.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "client/convert/working_raster.hpp"
#include "client/filestate/file_view_state.hpp"
#include "client/preview/source_view.hpp"
#include "tk/app.hpp"
#include "tk/photo.hpp"

namespace movra::client {

class ClientUI;
struct ClientHooks;

inline constexpr const char* SOURCE_RASTER_TAG = "source_raster";
inline constexpr const char* VECTOR_TAG = "vector";
inline constexpr const char* VECTOR_MISSING_TEXT = "Vector preview missing";
inline constexpr const char* VECTOR_RENDERING_TEXT = "Rendering...";
inline constexpr const char* VECTOR_FAILED_TEXT = "Preview Failed";
inline constexpr int PREVIEW_RESIZE_DELAY_MS = 60;

// Fills ClientHooks::previews.
void install_preview_hooks(ClientHooks& hooks);

// The selected row lowest in the queue, when it has a path.
struct DisplayedRow {
  int index = 0;
  std::string path;
  FileViewStatePtr state;
};
std::optional<DisplayedRow> displayed_row(ClientUI& ui);

void refresh_source_canvas(ClientUI& ui);
tk::Flow do_zoom_source(ClientUI& ui, const tk::Event& event);

// Which rows a new reduction is written into: only the slider's own command reaches every selected row.
enum class ReductionTarget { SelectedRows, DisplayedRow };
void update_source_preview_image(ClientUI& ui, double value, ReductionTarget target);
void on_slider_drag(ClientUI& ui, double value);
void on_slider_release(ClientUI& ui);

void refresh_vector_canvas(ClientUI& ui);
tk::Flow do_zoom(ClientUI& ui, const tk::Event& event);
void start_pan(ClientUI& ui, const tk::Event& event);
void do_pan(ClientUI& ui, const tk::Event& event);
void fit_both_previews(ClientUI& ui);
void update_vector_trace_preview(ClientUI& ui);

// The trace request of one raster: the shown raster, shared with the Tk thread and never written while shared,
// and the reduction. The trace lets go of it as soon as it has read what it needs (get_server_preview_vectors
// does): until then a stroke or an undo paints on a copy.
using PreviewTraceFn = std::function<VecDataPtr(FrozenRaster raster, int reduction)>;

// The displayed row's placement on the source canvas (`update_layout` flushes pending geometry first).
std::optional<SourceViewTransform> displayed_source_view_transform(ClientUI& ui, bool update_layout = false);

// Every write into the shown raster in place tells its area here (raster pixels) before the next source redraw;
// that redraw then redoes only those parts. A new raster object or other pixels need no word.
void note_source_raster_change(cv::Rect area);
// The shown raster gave way to a copy of its pixels: what is on show stays valid for the copy.
void note_source_raster_copied(const std::shared_ptr<cv::Mat>& from, const std::shared_ptr<cv::Mat>& to);

// One source redraw within 16 ms however often it is asked for; the timer's callback.
void schedule_source_zoom_redraw(ClientUI& ui);

// ---------------------------------------------------------------------------------------------------------
// Internal steps and state (the module and its tests)

void _flush_source_zoom_redraw(ClientUI& ui);

// What the source canvas shows, kept so that a redraw after a stroke or an undo redoes only the part that
// changed, with the bytes a whole redraw would give.
struct SourceShown {
  std::weak_ptr<cv::Mat> raster;  // the shown raster object, and its pixels below
  const uchar* data = nullptr;
  SourceCrop plan;
  SourceBlocks blocks;
  cv::Mat bgr;  // the photo's pixels
  long long item = 0;
};

struct PreviewState {
  tk::Photo source_photo;  // one photo per canvas, refilled on every redraw
  std::optional<SourceShown> source_shown;
  std::vector<cv::Rect> source_changes;  // shown-raster areas written in place since the last source redraw
  std::optional<std::pair<int, int>> vector_anchor;
  std::map<std::string, unsigned long long> trace_requests;  // per row: the newest request's number
};
PreviewState& preview_state();

// What tests replace; an empty member uses the real one.
struct PreviewEnv {
  PreviewTraceFn trace;  // default: the service's "/preview"
};
PreviewEnv& preview_env();

}  // namespace movra::client
