#include "jobs/nest_result_client.hpp"

#include <algorithm>
#include <memory>
#include <regex>
#include <set>

#include "common/json_coerce.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "jobs/job_text.hpp"

namespace movra::jobs {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr std::uint64_t MAX_LISTING_BYTES = 64ULL << 20;

bool is_artifact_id(const std::string& s) {
  static const std::regex pattern("^[a-z0-9][a-z0-9._-]{0,127}$");
  return std::regex_match(s, pattern);
}

bool is_sha256(const std::string& s) {
  static const std::regex pattern("^[a-f0-9]{64}$");
  return std::regex_match(s, pattern);
}

const ordered_json& member_or_null(const ordered_json& obj, const char* key) {
  static const ordered_json null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

ordered_json parse_body(const std::string& body) { return ordered_json::parse(body); }

double bounded_timeout(double seconds) { return std::max(1.0, seconds); }

// A session of the caller's, or one made for this call.
struct Channel {
  std::unique_ptr<net::HttpSession> own;
  net::HttpSession* session;
  explicit Channel(net::HttpSession* given) : session(given) {
    if (!session) {
      own = std::make_unique<net::HttpSession>();
      session = own.get();
    }
  }
};

}  // namespace

namespace nest_result_client {

std::string _clean_server_url(const std::string& value) {
  std::string s = detail::strip(value);
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (s.rfind("http://", 0) == 0 || s.rfind("https://", 0) == 0) return s;
  throw NestResultClientError("Invalid Movra server URL.");
}

std::string _clean_job_id(const ordered_json& value) {
  const std::string s = detail::strip(detail::text_of(value));
  if (!detail::is_job_id(s)) throw NestResultClientError("Invalid Stage 10 job ID.");
  return s;
}

net::Headers _auth_headers(const std::string& api_key, const std::string& hwid) {
  const std::string key = detail::strip(api_key);
  const std::string id = detail::strip(hwid);
  if (key.empty() || id.empty()) throw NestResultClientError("API key and HWID are required for result download.");
  return {{"x-api-key", key}, {"x-hwid", id}};
}

std::string _response_error_message(const net::Response& response) {
  ordered_json decoded;
  try {
    decoded = parse_body(response.body);
  } catch (const nlohmann::json::exception&) {
    decoded = nullptr;
  }
  const std::string status = std::to_string(response.status);
  if (decoded.is_object()) {
    const ordered_json& detail = member_or_null(decoded, "detail");
    if (common::json_truthy(detail))
      return "Stage 10 result request failed (" + status + "): " + common::json_text(detail);
  }
  return "Stage 10 result request failed with HTTP " + status + ".";
}

ordered_json _checked_json_response(const net::Response& response) {
  if (response.status != 200) throw NestResultClientError(_response_error_message(response));
  ordered_json decoded;
  try {
    decoded = parse_body(response.body);
  } catch (const nlohmann::json::exception&) {
    throw NestResultClientError("Server returned invalid JSON.");
  }
  if (!decoded.is_object()) throw NestResultClientError("Server returned an invalid response object.");
  return decoded;
}

std::string _safe_filename(const ordered_json& value) {
  std::string s = detail::strip(detail::text_of(value));
  const bool drive = [&] {
    // The second character, counted in code points.
    const std::string two = common::utf8_prefix(s, 2);
    return common::utf8_length(two) == 2 && two.back() == ':';
  }();
  if (s.empty() || s == "." || s == ".." || s.find_first_of("/\\") != std::string::npos || drive)
    throw NestResultClientError("Unsafe result filename returned by server.");
  // One "_" per character outside the allowed set, so the name keeps its length in characters.
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = 1;
    if (c >= 0x80)
      while (i + len < s.size() && (static_cast<unsigned char>(s[i + len]) & 0xC0) == 0x80) ++len;
    const bool ok =
        c < 0x80 && (std::isalnum(c) || c == '.' || c == '_' || c == '(' || c == ')' || c == ' ' || c == '-');
    out += ok ? static_cast<char>(c) : '_';
    i += len;
  }
  if (out.size() > 180) out.resize(180);
  return out;
}

}  // namespace nest_result_client

using namespace nest_result_client;

ordered_json list_nest_results(const ListNestResultsArgs& args) {
  const std::string job_id = _clean_job_id(args.job_id);
  const std::string url = _clean_server_url(args.server_url) + "/vizadazu/jobs/" + job_id + "/results";
  net::RequestOptions options;
  options.headers = _auth_headers(args.api_key, args.hwid);
  options.timeouts = net::Timeouts::seconds(bounded_timeout(args.timeout_seconds));
  options.max_body_bytes = MAX_LISTING_BYTES;
  Channel channel(args.session);
  net::Response response;
  try {
    response = channel.session->get(url, options);
  } catch (const net::HttpError& e) {
    if (e.kind() == net::HttpError::Kind::too_large)
      throw NestResultClientError("Server reply for result listing is too large.");
    throw;
  }
  ordered_json reply = _checked_json_response(response);
  const ordered_json& status = member_or_null(reply, "status");
  const ordered_json& reply_job = member_or_null(reply, "job_id");
  if (!status.is_string() || status.get<std::string>() != "success" || !reply_job.is_string() ||
      reply_job.get<std::string>() != job_id)
    throw NestResultClientError("Server returned an invalid Stage 10 result listing.");
  const ordered_json& raw = member_or_null(reply, "artifacts");
  if (!raw.is_array() || raw.empty())
    throw NestResultClientError("Completed Stage 10 job has no downloadable artifacts.");
  ordered_json entries = ordered_json::array();
  std::set<std::string> seen;
  for (const ordered_json& item : raw) {
    if (!item.is_object()) throw NestResultClientError("Server returned an invalid result artifact record.");
    const std::string id = common::lower_ascii(detail::strip(detail::text_of(member_or_null(item, "artifact_id"))));
    if (!is_artifact_id(id) || !seen.insert(id).second)
      throw NestResultClientError("Server returned an invalid result artifact ID.");
    const std::string sha = common::lower_ascii(detail::strip(detail::text_of(member_or_null(item, "sha256"))));
    if (!is_sha256(sha)) throw NestResultClientError("Server returned an invalid result SHA-256.");
    const ordered_json& raw_size = member_or_null(item, "size_bytes");
    long long size = -1;
    if (!raw_size.is_null()) {
      const std::optional<long long> whole = common::json_whole_number(raw_size);
      if (!whole) throw std::invalid_argument("Result file size is not a whole number.");
      size = *whole;
    }
    if (size < 0) throw NestResultClientError("Server returned an invalid result file size.");
    const std::string filename = _safe_filename(member_or_null(item, "filename"));
    ordered_json entry = ordered_json::object();
    entry["artifact_id"] = id;
    const std::string kind = detail::text_of(member_or_null(item, "kind"));
    entry["kind"] = kind.empty() ? "artifact" : kind;
    entry["filename"] = filename;
    const std::string media = detail::text_of(member_or_null(item, "media_type"));
    entry["media_type"] = media.empty() ? "application/octet-stream" : media;
    entry["size_bytes"] = size;
    entry["sha256"] = sha;
    entry["primary"] = common::json_truthy(member_or_null(item, "primary"));
    entry["download_path"] = detail::text_of(member_or_null(item, "download_path"));
    entries.push_back(std::move(entry));
  }
  reply["artifacts"] = std::move(entries);
  return reply;
}

namespace nest_result_client {

ordered_json _select_artifact(const ordered_json& artifacts, const std::optional<std::string>& artifact_id) {
  if (artifact_id) {
    const std::string wanted = common::lower_ascii(detail::strip(*artifact_id));
    if (!is_artifact_id(wanted)) throw NestResultClientError("Invalid result artifact ID.");
    for (const ordered_json& a : artifacts)
      if (a.value("artifact_id", "") == wanted) return a;
    throw NestResultClientError("Requested result artifact was not found.");
  }
  for (const ordered_json& a : artifacts)
    if (a.value("artifact_id", "") == "result-bundle") return a;
  for (const ordered_json& a : artifacts)
    if (a.value("primary", false) == true) return a;
  return artifacts.at(0);
}

}  // namespace nest_result_client

DownloadedArtifact download_nest_result(const DownloadNestResultArgs& args) {
  const std::string job_id = _clean_job_id(args.job_id);
  ListNestResultsArgs listing_args{
      args.server_url, args.api_key, args.hwid, job_id, std::min(30.0, bounded_timeout(args.timeout_seconds)),
      args.session};
  const ordered_json listing = list_nest_results(listing_args);
  const ordered_json chosen = _select_artifact(listing["artifacts"], args.artifact_id);
  const std::string artifact_id = chosen["artifact_id"].get<std::string>();
  const std::string listed_sha = chosen["sha256"].get<std::string>();
  const auto listed_size = chosen["size_bytes"].get<long long>();

  const std::string url =
      _clean_server_url(args.server_url) + "/vizadazu/jobs/" + job_id + "/results/" + artifact_id + "/download";
  // Steps that need the reply's head run inside `accept`, in their order, so that nothing is made on disk
  // before the identity headers passed.
  const fs::path destination = detail::resolve(args.destination_directory);
  std::string filename;
  std::exception_ptr name_error;
  fs::path final_path;
  try {
    filename = args.destination_filename ? _safe_filename(ordered_json(*args.destination_filename))
                                         : _safe_filename(chosen["filename"]);
  } catch (...) {
    name_error = std::current_exception();
  }
  // The same resolution runs again in `accept`, once the folder exists; both must agree.
  const fs::path target = name_error ? destination / "result" : fs::weakly_canonical(destination / filename);
  net::DownloadOptions options;
  options.request.headers = _auth_headers(args.api_key, args.hwid);
  options.request.timeouts = net::Timeouts::seconds(bounded_timeout(args.timeout_seconds));
  options.request.max_body_bytes = args.max_bytes;
  options.temp_path = detail::part_name(destination / (filename.empty() ? std::string("result") : filename));
  options.accept = [&](const net::Response& head) {
    if (head.status != 200) return false;
    const std::string id_header =
        common::lower_ascii(detail::strip(head.header("X-VizaDazu-Artifact-Id").value_or("")));
    if (!id_header.empty() && id_header != artifact_id)
      throw NestResultClientError("Downloaded artifact ID does not match the request.");
    const std::string sha_header =
        common::lower_ascii(detail::strip(head.header("X-VizaDazu-Artifact-SHA256").value_or("")));
    if (!sha_header.empty() && sha_header != listed_sha)
      throw NestResultClientError("Downloaded artifact hash header does not match the listing.");
    fs::create_directories(destination);
    if (name_error) std::rethrow_exception(name_error);
    final_path = fs::weakly_canonical(destination / filename);
    if (!detail::is_within(final_path, destination) || final_path == destination)
      throw NestResultClientError("Unsafe result download destination.");
    // The temp name was fixed before the request; it must sit beside the final file.
    if (options.temp_path->parent_path() != final_path.parent_path() || final_path != target)
      throw NestResultClientError("Unsafe result download destination.");
    return true;
  };
  options.verify = [&](const net::DownloadResult& r) {
    if (static_cast<long long>(r.bytes) != listed_size)
      throw NestResultClientError("Downloaded result size mismatch: expected " + std::to_string(listed_size) +
                                  ", received " + std::to_string(r.bytes) + ".");
    if (r.sha256 != listed_sha) throw NestResultClientError("Downloaded result failed SHA-256 verification.");
  };
  Channel channel(args.session);
  net::DownloadResult result;
  try {
    result = channel.session->download(url, target, options);
  } catch (const net::HttpError& e) {
    if (e.kind() == net::HttpError::Kind::too_large)
      throw NestResultClientError("Server reply for result download is too large.");
    throw;
  }
  if (!result.saved) throw NestResultClientError(_response_error_message(result.response));
  DownloadedArtifact out;
  out.job_id = job_id;
  out.artifact_id = artifact_id;
  out.path = final_path;
  out.filename = filename;
  out.size_bytes = result.bytes;
  out.sha256 = result.sha256;
  const std::string kind = detail::text_of(chosen["kind"]);
  out.kind = kind.empty() ? "artifact" : kind;
  return out;
}

}  // namespace movra::jobs
