#include "service/http_util.hpp"

#include <cstdlib>

#include "service/service_store.hpp"

namespace movra::service {
namespace {

thread_local std::vector<LoggedPart> t_noted_parts;

constexpr size_t MAX_HWID_LENGTH = 256;

}  // namespace

const FormPart* FormData::find(const std::string& name) const {
  for (const auto& p : parts)
    if (p.name == name) return &p;
  return nullptr;
}

std::optional<std::string> FormData::field(const std::string& name) const {
  for (const auto& p : parts)
    if (p.name == name && p.filename.empty()) return p.content;
  return std::nullopt;
}

void reply_json(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

void reply_detail(httplib::Response& res, int status, const std::string& detail) {
  reply_json(res, status, nlohmann::json{{"detail", detail}});
}

bool read_multipart_form(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
                         size_t max_bytes, FormData& out) {
  if (!req.is_multipart_form_data()) {
    reply_detail(res, 415, "Expected a multipart/form-data body.");
    return false;
  }
  // httplib stops reading at its payload cap; say why instead of calling the form unreadable.
  if (req.has_header("Content-Length")) {
    const std::string len = req.get_header_value("Content-Length");
    char* end = nullptr;
    const unsigned long long n = std::strtoull(len.c_str(), &end, 10);
    if (end != len.c_str() && n > max_bytes) {
      reply_detail(res, 413, "The upload is larger than this service accepts.");
      return false;
    }
  }
  size_t total = 0;
  bool too_large = false;
  bool ok = reader(
      [&](const httplib::MultipartFormData& header) {
        if (out.parts.size() >= 64) return false;  // no legitimate form has this many parts
        out.parts.push_back(FormPart{header.name, header.filename, header.content_type, {}});
        return true;
      },
      [&](const char* data, size_t len) {
        total += len;
        if (total > max_bytes) {
          too_large = true;
          return false;
        }
        if (out.parts.empty()) return false;
        out.parts.back().content.append(data, len);
        return true;
      });
  note_form_parts(out);
  if (too_large) {
    reply_detail(res, 413, "The upload is larger than this service accepts.");
    return false;
  }
  if (!ok) {
    reply_detail(res, 400, "The multipart form could not be read.");
    return false;
  }
  return true;
}

std::optional<std::string> require_key(const httplib::Request& req, httplib::Response& res, ServiceStore& store,
                                       bool record_hwid) {
  const std::string key = req.get_header_value("x-api-key");
  if (key.empty()) {
    reply_detail(res, 403, "A service key is required (header x-api-key).");
    return std::nullopt;
  }
  auto info = store.find_key(key);
  if (!info) {
    reply_detail(res, 403, "Invalid service key.");
    return std::nullopt;
  }
  if (!info->enabled) {
    reply_detail(res, 403, "This service key has been disabled.");
    return std::nullopt;
  }
  if (record_hwid) {
    std::string hwid = req.get_header_value("x-hwid");
    if (!hwid.empty()) {
      if (hwid.size() > MAX_HWID_LENGTH) hwid.resize(MAX_HWID_LENGTH);
      store.record_hwid(key, hwid);
    }
  }
  return key;
}

void note_form_parts(const FormData& form) {
  t_noted_parts.clear();
  for (const auto& p : form.parts)
    t_noted_parts.push_back(LoggedPart{p.name, p.filename, p.content_type, p.content.size()});
}

std::vector<LoggedPart> take_noted_parts() {
  std::vector<LoggedPart> out;
  out.swap(t_noted_parts);
  return out;
}

void clear_noted_parts() { t_noted_parts.clear(); }

}  // namespace movra::service
