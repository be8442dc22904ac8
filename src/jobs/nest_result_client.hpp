#pragma once
// Result side of the nesting job client: the validated result listing of a completed job, the choice of one
// artifact, and its verified download (size and SHA-256 against the listing, one replace into place).
//
// No state and no lock: any thread may call these, each with its own session or none (a one-off session is made
// for the call). Transport failures stay net::HttpError; file-system failures pass as they arise.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "net/http_client.hpp"

namespace movra::jobs {

struct NestResultClientError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct DownloadedArtifact {
  std::string job_id;
  std::string artifact_id;
  std::filesystem::path path;
  std::string filename;
  std::uint64_t size_bytes = 0;
  std::string sha256;
  std::string kind;
  bool operator==(const DownloadedArtifact&) const = default;
};

inline constexpr std::uint64_t DEFAULT_RESULT_MAX_BYTES = 4ULL << 30;

struct ListNestResultsArgs {
  std::string server_url;
  std::string api_key;
  std::string hwid;
  std::string job_id;
  double timeout_seconds = 30.0;
  net::HttpSession* session = nullptr;
};

// The reply object with "artifacts" replaced by the checked entries (eight members each, in listing order).
nlohmann::ordered_json list_nest_results(const ListNestResultsArgs& args);

struct DownloadNestResultArgs {
  std::string server_url;
  std::string api_key;
  std::string hwid;
  std::string job_id;
  std::filesystem::path destination_directory;
  std::optional<std::string> destination_filename;
  std::optional<std::string> artifact_id;
  double timeout_seconds = 180.0;
  net::HttpSession* session = nullptr;
  std::uint64_t max_bytes = DEFAULT_RESULT_MAX_BYTES;  // a longer reply stops with "... is too large."
};

DownloadedArtifact download_nest_result(const DownloadNestResultArgs& args);

// ---- Internal steps (this module, the server client and their tests) ----
// The result side repeats the address, job id and header rules with its own error type and texts, so its steps
// carry the module's name.
namespace nest_result_client {

// A copy of the chosen entry: the requested id, else "result-bundle", else the first primary, else the first.
nlohmann::ordered_json _select_artifact(const nlohmann::ordered_json& artifacts,
                                        const std::optional<std::string>& artifact_id);
std::string _safe_filename(const nlohmann::ordered_json& value);
std::string _clean_server_url(const std::string& value);
std::string _clean_job_id(const nlohmann::ordered_json& value);
net::Headers _auth_headers(const std::string& api_key, const std::string& hwid);
nlohmann::ordered_json _checked_json_response(const net::Response& response);
std::string _response_error_message(const net::Response& response);

}  // namespace nest_result_client

}  // namespace movra::jobs
