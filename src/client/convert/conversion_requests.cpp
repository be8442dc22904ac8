#include "client/convert/conversion_requests.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "client/account/machine_id.hpp"
#include "client/account/output_folder.hpp"
#include "client/convert/output_names.hpp"
#include "client/filestate/row_aspect.hpp"
#include "client/window/service_http.hpp"
#include "client/account/service_key.hpp"
#include "common/image_codec.hpp"
#include "common/atomic_file.hpp"
#include "common/numtext.hpp"
#include "net/http_client.hpp"

namespace movra::client {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A value counts as given unless absent, null, false, 0, "", [] or {}.
bool holds_value(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return false;
  const json& v = *it;
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() != 0;
  if (v.is_number_unsigned()) return v.get<unsigned long long>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// A count as the service sent it: integers in digits, other numbers in shortest form with a decimal point.
std::string value_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_number_unsigned()) return std::to_string(v.get<unsigned long long>());
  if (v.is_number_float()) return common::repr_float(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump();
}

// Retry-After in whole seconds (the service sends those), within 1 to `max_s`; 2 when absent or a date.
int retry_after_seconds(const net::Response& reply, int max_s) {
  const std::string text = reply.header("Retry-After").value_or("");
  long long v = 0;
  if (!common::parse_int(text, v)) v = 2;
  return static_cast<int>(std::clamp<long long>(v, 1, max_s));
}

struct BusyRetry {
  int retries = 0;
  int max_wait_s = 0;
  const BusyNotice* notice = nullptr;
};

net::Response post_form(net::HttpSession* session, const std::string& url, const net::MultipartForm& form,
                        double timeout_s, const BusyRetry& busy,
                        std::uint64_t max_body_bytes = net::DEFAULT_MAX_BODY_BYTES) {
  net::RequestOptions opts;
  opts.headers = conversion_headers();
  opts.timeouts = net::Timeouts::seconds(timeout_s);
  opts.max_body_bytes = max_body_bytes;
  std::optional<net::HttpSession> own;
  if (!session) session = &own.emplace();
  for (int attempt = 1;; ++attempt) {
    net::Response reply = session->post_form(url, form, opts);
    if (reply.status != 503 || attempt > busy.retries) return reply;
    const int wait = std::min(retry_after_seconds(reply, busy.max_wait_s) * attempt, busy.max_wait_s);
    if (busy.notice && *busy.notice) (*busy.notice)(busy_wait_text(wait, attempt, busy.retries));
    std::this_thread::sleep_for(std::chrono::seconds(wait));
  }
}

void write_output(const fs::path& target, const std::string& bytes) {
  common::write_file_atomic(target, bytes, /*sync=*/false);
}

}  // namespace

std::string format_size_mm(double mm) { return common::format_g(mm, 10); }

std::string busy_wait_text(int seconds, int attempt, int attempts) {
  return "Service busy: trying again in " + std::to_string(seconds) + " s (" + std::to_string(attempt) + " of " +
         std::to_string(attempts) + ")";
}

std::optional<std::string> try_token_limit_message(const std::string& body) {
  try {
    json data = json::parse(body);
    if (!data.is_object()) return std::nullopt;
    std::optional<json> cost, balance;
    if (holds_value(data, "required_tokens"))
      cost = data["required_tokens"];
    else if (data.contains("cost") && !data["cost"].is_null())
      cost = data["cost"];
    if (holds_value(data, "emergency_balance"))
      balance = data["emergency_balance"];
    else if (data.contains("balance") && !data["balance"].is_null())
      balance = data["balance"];
    if (cost && balance) {
      return "You have exhausted your daily limit and you have no emergency tokens for this conversion.\n\n"
             "Your Token Balance: " +
             value_text(*balance) + "\nMinimum Tokens Needed: " + value_text(*cost) +
             "\n\nPlease recharge your account via our Telegram Bot or wait for the daily limit to reset tomorrow.";
    }
    auto it = data.find("detail");
    if (it == data.end() || it->is_null()) return std::string("Access Denied");
    return value_text(*it);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string token_limit_message(const std::string& body) {
  return try_token_limit_message(body).value_or("Unknown Limit Error");
}

std::string strip_stop_critical(const std::string& message) {
  std::string out = message;
  const std::string marker = STOP_CRITICAL;
  for (size_t at = out.find(marker); at != std::string::npos; at = out.find(marker, at)) out.erase(at, marker.size());
  return out;
}

bool is_stop_critical(const std::string& message) { return message.rfind(STOP_CRITICAL, 0) == 0; }

std::vector<net::Header> conversion_headers() {
  std::vector<net::Header> h;
  std::optional<std::string> key = user_api_key();
  if (key) h.push_back({"x-api-key", *key});
  h.push_back({"x-hwid", get_machine_id()});
  return h;
}

bool looks_like_dxf(std::string_view body) {
  if (body.rfind("AutoCAD Binary DXF\r\n\x1a", 0) == 0) return true;
  if (body.rfind("\xEF\xBB\xBF", 0) == 0) body.remove_prefix(3);
  // Reads one line without its blanks and line end; false when the text ends first.
  auto next_line = [&body](std::string_view& line) {
    if (body.empty()) return false;
    const size_t nl = body.find('\n');
    line = body.substr(0, nl);
    body.remove_prefix(nl == std::string_view::npos ? body.size() : nl + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    return true;
  };
  std::string_view line;
  do {
    if (!next_line(line)) return false;
  } while (line.empty());
  if (line != "0") return false;
  return next_line(line) && line == "SECTION";
}

ConversionResult process_single_file(const std::string& file_path, const std::string& save_filename_only, int reduction,
                                     const SingleFileOptions& options) {
  try {
    std::optional<UploadPart> upload;
    if (options.use_memory_image) {
      if (std::optional<cv::Mat> edited = working_raster_snapshot(file_path, options.frozen, options.raster_dirty)) {
        std::optional<std::string> payload = encode_rgb_png(&*edited);
        if (!payload) return {false, "Encoding failed"};
        upload = UploadPart{"upload.png", std::string("image/png"), std::move(*payload)};
      }
    }
    if (!upload) {
      std::error_code ec;
      if (!fs::exists(file_path, ec)) return {false, "File not found"};
      upload = UploadPart{file_name_of(file_path), std::nullopt, common::read_file(file_path)};
    }

    net::MultipartForm form;
    form.add_text("reduction", std::to_string(reduction));
    form.add_text("target_software", laser_program_key(options.target_software));
    if (options.target_w_mm) form.add_text("target_w_mm", format_size_mm(*options.target_w_mm));
    if (options.target_h_mm) form.add_text("target_h_mm", format_size_mm(*options.target_h_mm));
    if (options.size_of_image) form.add_text("size_of", "image");
    form.add_bytes("file", std::move(upload->bytes), upload->filename, upload->content_type);
    upload.reset();

    net::Response reply;
    try {
      reply = post_form(options.session, SERVER_URL() + "/convert", form, CONVERT_TIMEOUT_S,
                        BusyRetry{CONVERT_BUSY_RETRIES, BUSY_WAIT_MAX_S, &options.on_busy}, MAX_DXF_REPLY_BYTES);
    } catch (const net::HttpError& e) {
      if (e.kind() != net::HttpError::Kind::too_large) throw;
      return {false, TOO_LARGE_DXF_REPLY_MESSAGE};
    }
    if (reply.status == 200) {
      // A 200 without a drawing would leave an empty DXF behind and claim success.
      if (reply.body.empty()) return {false, EMPTY_REPLY_MESSAGE};
      if (!looks_like_dxf(reply.body)) return {false, NOT_DXF_REPLY_MESSAGE};
      const std::string output_folder = get_output_folder();
      const fs::path wanted(save_filename_only);
      const bool absolute_target = wanted.is_absolute();
      fs::path final_path = fs::path(output_folder) / wanted;
      try {
        write_output(final_path, reply.body);
      } catch (const std::exception&) {
        // A caller's own absolute target says nothing about the output folder, which stays as chosen.
        if (absolute_target) throw;
        const std::string fallback = switch_output_to_downloads(true);
        write_output(fs::path(fallback) / wanted, reply.body);
      }
      return {true, "Success"};
    }
    if (reply.status == 403 || reply.status == 429)
      return {false, std::string(STOP_CRITICAL) + token_limit_message(reply.body)};
    return {false, "Server Error " + std::to_string(reply.status)};
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

VecDataPtr get_server_preview_vectors(int reduction) {
  // A copy, so a stroke or a row change on the Tk thread cannot reach the raster sent and repaired.
  std::optional<cv::Mat> shown = current_working_raster_copy();
  if (!shown || shown->empty()) return nullptr;
  return get_server_preview_vectors(*shown, reduction);
}

namespace {

// What a preview request needs of its raster.
struct PreviewUpload {
  std::string jpeg;
  PreviewAspectCheck aspect;
};

// Throws when the raster cannot be encoded.
PreviewUpload read_preview_upload(const cv::Mat& image) {
  // Both only read the pixels; side by side, the raster is done with sooner.
  auto aspect =
      std::async(std::launch::async | std::launch::deferred, [&image] { return preview_aspect_check(image); });
  PreviewUpload up;
  // Channels go to the encoder in their stored RGB order, as the service has always received them.
  up.jpeg = common::encode_jpeg(image);
  up.aspect = aspect.get();
  return up;
}

VecDataPtr send_preview_upload(PreviewUpload up, int reduction, const BusyNotice& on_busy) {
  net::MultipartForm form;
  form.add_text("reduction", std::to_string(reduction));
  form.add_bytes("file", std::move(up.jpeg), std::string("preview.jpg"), std::string("image/jpeg"));
  net::Response reply = post_form(nullptr, SERVER_URL() + "/preview", form, PREVIEW_TIMEOUT_S,
                                  BusyRetry{PREVIEW_BUSY_RETRIES, PREVIEW_BUSY_WAIT_MAX_S, &on_busy});
  if (reply.status != 200) return nullptr;
  auto data = std::make_shared<const json>(json::parse(reply.body));
  return repair_server_preview_aspect(data, up.aspect);
}

}  // namespace

VecDataPtr get_server_preview_vectors(const cv::Mat& image, int reduction, const BusyNotice& on_busy) {
  if (image.empty()) return nullptr;
  try {
    return send_preview_upload(read_preview_upload(image), reduction, on_busy);
  } catch (...) {
    return nullptr;
  }
}

VecDataPtr get_server_preview_vectors(FrozenRaster raster, int reduction, const BusyNotice& on_busy) {
  std::optional<PreviewUpload> up;
  try {
    if (raster && !raster->empty()) up = read_preview_upload(*raster);
  } catch (...) {}
  release_working_raster_share(raster);
  if (!up) return nullptr;
  try {
    return send_preview_upload(std::move(*up), reduction, on_busy);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace movra::client
