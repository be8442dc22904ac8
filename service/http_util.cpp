/*
 * Turns requests into checked input for the routes, and failures into JSON replies. The form and
 * key helpers share one convention: on failure they fill `res` and return false or nothing, and
 * the caller has only to send it. A form is checked by its headers, then by its real size, then
 * parsed into views of the request's body, and its parts are noted for the log. A key must be
 * known and enabled before its machine is recorded.
 */
#include "service/http_util.hpp"

#include <algorithm>
#include <chrono>

#include "service/http/multipart.hpp"
#include "common/numtext.hpp"
#include "service/key_guard.hpp"
#include "service/service_store.hpp"
#include "service/true_shape_sheet.hpp"

namespace movra::service {
namespace {

constexpr size_t MAX_HWID_LENGTH = 256;
// A form as large as the caps: every item a request may send and its text fields.
constexpr size_t MAX_FORM_PARTS = MAX_REQUEST_ITEMS + MAX_FORM_FIELDS;

}  // namespace

const FormPart* FormData::find(const std::string& name) const {
  // The first of several parts with the same name wins. The pointer leads into `parts` and is
  // invalid once that vector grows.
  for (const auto& p : parts)
    if (p.name == name) return &p;
  return nullptr;
}

std::optional<std::string> FormData::field(const std::string& name) const {
  // A file part of the same name is skipped, and a plain one after it is still found. The text is
  // copied, so it may outlive the body.
  for (const auto& p : parts)
    if (p.name == name && p.filename.empty()) return std::string(p.content);
  return std::nullopt;
}

void reply_json(http::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  // Compact output. Invalid UTF-8, which a file name or path may bring into a detail, is replaced;
  // by default dump() would throw on it.
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

void reply_detail(http::Response& res, int status, const std::string& detail) {
  reply_json(res, status, nlohmann::json{{"detail", detail}});
}

std::optional<http::Response> check_multipart_headers(const http::Request& req, size_t max_bytes) {
  http::Response res;
  if (!http::is_multipart_form(req.header("Content-Type"))) {
    reply_detail(res, 415, "Expected a multipart/form-data body.");
    return res;
  }
  const std::string& len = req.header("Content-Length");
  if (!len.empty()) {
    char* end = nullptr;
    const unsigned long long n = std::strtoull(len.c_str(), &end, 10);
    // A length without digits is let through here, as is a missing one; read_multipart_form
    // measures the body itself. A number too big for the type becomes the largest value and is
    // refused.
    if (end != len.c_str() && n > max_bytes) {
      reply_detail(res, 413, "The upload is larger than this service accepts.");
      return res;
    }
  }
  return std::nullopt;
}

bool read_multipart_form(http::Request& req, http::Response& res, size_t max_bytes, FormData& out) {
  if (auto refused = check_multipart_headers(req, max_bytes)) {
    res = std::move(*refused);
    return false;
  }
  if (req.body.size() > max_bytes) {
    reply_detail(res, 413, "The upload is larger than this service accepts.");
    return false;
  }
  const auto boundary = http::multipart_boundary(req.header("Content-Type"));
  bool too_many = false;
  auto parts = boundary ? http::parse_multipart(req.body, *boundary, MAX_FORM_PARTS, &too_many) : std::nullopt;
  if (!parts) {
    reply_detail(res, 400,
                 too_many ? "The form has more than " + std::to_string(MAX_FORM_PARTS) + " parts; at most " +
                                std::to_string(MAX_FORM_PARTS) + " are read."
                          : std::string("The multipart form could not be read."));
    return false;
  }
  // Names and types are moved out of the parser's result, while `content` still points into
  // req.body, which must not change while the form is in use. Parts are appended: whatever `out`
  // held before stays.
  for (auto& p : *parts)
    out.parts.push_back(FormPart{std::move(p.name), std::move(p.filename), std::move(p.content_type), p.content});
  note_form_parts(req, out);
  return true;
}

namespace {

constexpr uintmax_t FULL_BELOW_BYTES = 1u << 20;

std::optional<uintmax_t> free_bytes(const std::filesystem::path& data_dir) {
  std::error_code ec;
  const auto space = std::filesystem::space(data_dir, ec);
  if (ec) return std::nullopt;
  return space.available;
}

}  // namespace

bool disk_is_full(const std::filesystem::path& data_dir) {
  const auto free = free_bytes(data_dir);
  // When the free space can't be read, the disk counts as not full, so a failed query alone
  // refuses nothing.
  return free && *free < FULL_BELOW_BYTES;
}

http::Response disk_full_reply(const std::filesystem::path& data_dir) {
  // Measured afresh, so the figure may differ from the one disk_is_full() judged by.
  const auto free = free_bytes(data_dir);
  const std::string left =
      free ? common::format_g(static_cast<double>(*free) / (1 << 20), 3) + " MB free" : "free space unknown";
  http::Response res;
  reply_detail(res, 507,
               "The disk holding the service's data folder (" + data_dir.string() + ") is full (" + left +
                   "); nothing was changed or charged. Free some space and try again.");
  return res;
}

std::optional<std::string> require_key(const http::Request& req, http::Response& res, ServiceStore& store,
                                       bool record_hwid, KeyGuard& guard) {
  const std::string& key = req.header("x-api-key");
  if (key.empty()) {
    reply_detail(res, 403, "A service key is required (header x-api-key).");
    return std::nullopt;
  }
  auto info = store.known_key(key);
  if (!info) {
    const KeyGuard::Verdict verdict = guard.wrong_key(req.peer);
    if (verdict.refused) {
      // Enough answers are held already: a held answer keeps a connection, and guesses must not take them all.
      const auto seconds = std::chrono::ceil<std::chrono::seconds>(verdict.wait).count();
      reply_detail(res, 429, "Too many wrong service keys wait for their answers; try again later.");
      res.headers.emplace_back("Retry-After", std::to_string(std::max<long long>(1, seconds)));
      return std::nullopt;
    }
    // Answered like any other refusal, only later: the delay bounds guessing and tells nothing.
    res.hold = verdict.wait;
    reply_detail(res, 403, "Invalid service key.");
    return std::nullopt;
  }
  if (!info->measured) {
    // Stored before keys were measured: its strength is known now, and the request log finds it anywhere.
    try {
      store.measure_key(key);
    } catch (const StoreError&) {
      // Measured at a later use.
    }
  }
  // Tested only after the key is known, so a disabled key never counts as a wrong one with the
  // guard.
  if (!info->enabled) {
    reply_detail(res, 403, "This service key has been disabled.");
    return std::nullopt;
  }
  if (record_hwid) {
    std::string hwid = req.header("x-hwid");
    if (!hwid.empty()) {
      // Cut, not refused: values that agree in their first 256 bytes are recorded as the same one.
      if (hwid.size() > MAX_HWID_LENGTH) hwid.resize(MAX_HWID_LENGTH);
      try {
        store.record_hwid(key, hwid);
      } catch (const DiskFull&) {
        // A full disk keeps the key usable: the machine is recorded once there is room again.
      }
    }
  }
  return key;
}

void note_form_parts(http::Request& req, const FormData& form) {
  // Cleared first, so a second call replaces the list. Only the size of a content is kept, not the
  // view into the body.
  req.logged_parts.clear();
  for (const auto& p : form.parts)
    req.logged_parts.push_back(LoggedPart{p.name, p.filename, p.content_type, p.content.size()});
}

}  // namespace movra::service
