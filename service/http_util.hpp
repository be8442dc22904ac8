#pragma once
// Small helpers shared by the route groups: JSON replies, the multipart form, key checks.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/http/http_message.hpp"

namespace movra::service {

class ServiceStore;
class KeyGuard;

using http::LoggedPart;

struct FormPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string_view content;  // into the request's body, which must outlive the form
};

struct FormData {
  std::vector<FormPart> parts;  // in the order they were sent
  const FormPart* find(const std::string& name) const;
  // Text of a plain field (a part without a file name), or nothing.
  std::optional<std::string> field(const std::string& name) const;
};

void reply_json(http::Response& res, int status, const nlohmann::json& body);
void reply_detail(http::Response& res, int status, const std::string& detail);

// The refusals a multipart route makes from its headers alone, before its body is read: 415 for a body that
// is no multipart form, 413 for one declared larger than `max_bytes`.
std::optional<http::Response> check_multipart_headers(const http::Request& req, size_t max_bytes);

// Parses the request's multipart/form-data body and notes its parts for the request log. On failure fills
// `res` with a 4xx JSON detail and returns false.
bool read_multipart_form(http::Request& req, http::Response& res, size_t max_bytes, FormData& out);

// Whether the disk holding `data_dir` has (next to) no room left.
bool disk_is_full(const std::filesystem::path& data_dir);
// 507 saying that the disk holding the data folder is full, with what is free; nothing was changed.
http::Response disk_full_reply(const std::filesystem::path& data_dir);

// The x-api-key of an enabled key, or nothing after filling `res` with 403 and a JSON detail (429 with
// Retry-After while `guard` holds the peer back after wrong keys). When `record_hwid` is set the request's
// x-hwid (if any) is remembered for the key. Header values are compared exactly as sent.
std::optional<std::string> require_key(const http::Request& req, http::Response& res, ServiceStore& store,
                                       bool record_hwid, KeyGuard& guard);

// The request log keeps what each multipart request carried.
void note_form_parts(http::Request& req, const FormData& form);

}  // namespace movra::service
