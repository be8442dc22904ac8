#pragma once
// The conversion protocol with the processing service: "/convert" for one file or edited raster, "/preview"
// for the shown row's traced vectors, the token limit answer, and the conversion result that workers read.
// Everything here runs on worker threads (and never touches a widget) unless a comment says otherwise.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/filestate/file_view_state.hpp"
#include "client/convert/working_raster.hpp"
#include "client/window/laser_program.hpp"

namespace movra::net {
class HttpSession;
struct Header;
}  // namespace movra::net

namespace movra::client {

inline constexpr const char* STOP_CRITICAL = "STOP_CRITICAL:";
inline constexpr double CONVERT_TIMEOUT_S = 60.0;
inline constexpr double PREVIEW_TIMEOUT_S = 8.0;

// A busy service (503) says when to come back: a request waits that long times the number of refusals so far
// (so a service that stays busy is asked less often), at most BUSY_WAIT_MAX_S, and tries again up to
// CONVERT_BUSY_RETRIES times; previews up to PREVIEW_BUSY_RETRIES times within their shorter wait. Each wait
// is told through the caller's notice ("Service busy: trying again in 2 s (1 of 6)").
inline constexpr int CONVERT_BUSY_RETRIES = 6;
inline constexpr int PREVIEW_BUSY_RETRIES = 2;
inline constexpr int BUSY_WAIT_MAX_S = 30;
inline constexpr int PREVIEW_BUSY_WAIT_MAX_S = 5;
using BusyNotice = std::function<void(const std::string& text)>;
// The text of one wait.
std::string busy_wait_text(int seconds, int attempt, int attempts);

// (ok, message): "Success", "File not found", "Encoding failed", "Server Error <code>",
// "STOP_CRITICAL:<token limit message>" or an error's text.
struct ConversionResult {
  bool ok = false;
  std::string message;
};

// The ".10g" text of a size in millimetres.
std::string format_size_mm(double mm);

// The message of a token limit answer (the body of a 403 or 429 reply); "Unknown Limit Error" when the
// body is not a JSON object or cannot be read.
std::string token_limit_message(const std::string& body);
// The same, or nullopt when the body cannot be read as a JSON object.
std::optional<std::string> try_token_limit_message(const std::string& body);
// Every occurrence of "STOP_CRITICAL:" removed.
std::string strip_stop_critical(const std::string& message);
bool is_stop_critical(const std::string& message);

// x-api-key (only when a key is stored) and x-hwid, in that order; the machine id is computed anew.
std::vector<net::Header> conversion_headers();

struct SingleFileOptions {
  bool use_memory_image = false;
  net::HttpSession* session = nullptr;  // a batch run's session; null: a session of its own
  LaserProgram target_software = LaserProgram::rdworks;
  std::optional<double> target_w_mm;
  std::optional<double> target_h_mm;
  bool size_of_image = false;  // the target size is the whole image's, margins included
  // The row as its caller saw it when it started (edited rasters, the raster flag), so a later brush stroke,
  // undo or delete does not change what is sent. Null / nullopt: read the row when sending.
  const FrozenRasters* frozen = nullptr;
  std::optional<bool> raster_dirty;
  BusyNotice on_busy;  // told each wait for a busy service (from the worker thread); may be empty
};

// Converts one queue file into a DXF at `save_filename_only` (a plain name goes into get_output_folder(), an
// absolute path stands for itself). Never throws: every failure is a result. An empty 200 reply is a failure.
ConversionResult process_single_file(const std::string& file_path, const std::string& save_filename_only, int reduction,
                                     const SingleFileOptions& options = {});

// The shown row's working raster traced by the service, aspect repaired against that raster; null on any
// failure (no raster, status other than 200, time-out, a body that is not JSON).
VecDataPtr get_server_preview_vectors(int reduction);
// The same for a raster copied when the fetch started (the row it belongs to may no longer be shown).
VecDataPtr get_server_preview_vectors(const cv::Mat& raster, int reduction, const BusyNotice& on_busy = {});
// The same for a raster shared with the Tk thread: let go of (release_working_raster_share) once the upload
// and what the aspect repair needs are taken from it, before the request goes out, so a stroke or an undo
// while the service works paints in place instead of on a copy.
VecDataPtr get_server_preview_vectors(FrozenRaster raster, int reduction, const BusyNotice& on_busy = {});

// "Empty reply from the service": a 200 reply without a drawing.
inline constexpr const char* EMPTY_REPLY_MESSAGE = "Empty reply from the service";
// The largest DXF reply the client takes: the laser hand-off sizes it in memory, about twice its size.
inline constexpr std::uint64_t MAX_DXF_REPLY_BYTES = 128ull << 20;
inline constexpr const char* TOO_LARGE_DXF_REPLY_MESSAGE =
    "The service's DXF reply is larger than 128 MiB, more than the client takes; nothing was written";

// A 200 reply whose body is no DXF text (an HTML page from a proxy, say): nothing is written.
inline constexpr const char* NOT_DXF_REPLY_MESSAGE = "The service's reply is not a DXF drawing";

// Whether a reply body begins as DXF: group code 0 then SECTION (blank lines and a UTF-8 byte-order mark
// before it allowed), or the binary DXF sentinel.
bool looks_like_dxf(std::string_view body);

}  // namespace movra::client
