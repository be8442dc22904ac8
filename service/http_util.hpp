#pragma once
// Small helpers shared by the route groups: JSON replies, the streamed multipart reader, key checks.
#include <httplib.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace movra::service {

class ServiceStore;

struct FormPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

struct FormData {
  std::vector<FormPart> parts;  // in the order they were sent
  const FormPart* find(const std::string& name) const;
  // Text of a plain field (a part without a file name), or nothing.
  std::optional<std::string> field(const std::string& name) const;
};

void reply_json(httplib::Response& res, int status, const nlohmann::json& body);
void reply_detail(httplib::Response& res, int status, const std::string& detail);

// Reads a multipart/form-data body part by part, keeping at most `max_bytes` of it. On failure fills `res`
// with a 4xx JSON detail and returns false.
bool read_multipart_form(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
                         size_t max_bytes, FormData& out);

// The x-api-key of an enabled key, or nothing after filling `res` with 403 and a JSON detail. When
// `record_hwid` is set the request's x-hwid (if any) is remembered for the key.
std::optional<std::string> require_key(const httplib::Request& req, httplib::Response& res, ServiceStore& store,
                                       bool record_hwid);

// The request log keeps what each multipart request carried; handlers note it for their thread.
struct LoggedPart {
  std::string name;
  std::string filename;
  std::string content_type;
  size_t size = 0;
};
void note_form_parts(const FormData& form);
std::vector<LoggedPart> take_noted_parts();
void clear_noted_parts();

}  // namespace movra::service
