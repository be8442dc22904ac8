#pragma once
// HTTP client over libcurl: one reusable session per worker, multipart forms, streamed downloads.
// Every request first passes check_transport: the service key may only travel over verified https or to a
// loopback host, so any other http:// address is refused before a connection is made.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace movra::net {

struct HttpError : std::runtime_error {
  enum class Kind {
    invalid_url,        // the address cannot be parsed, or its scheme is neither http nor https
    invalid_request,    // a header, field name or file name that cannot be sent as given
    transport_refused,  // plain http to a host that is not loopback
    resolve,            // the host name does not resolve
    connect,            // connection refused or unreachable
    timeout,            // connect, per-wait read or total time-out
    tls,                // certificate or handshake failure
    too_large,          // reply body over its cap
    cancelled,          // a progress callback asked to stop
    io,                 // a local file could not be read or written
    protocol,           // connection broken off, malformed reply, or any other transfer failure
    invalid_json,       // Response::json on a body that is not JSON
  };
  HttpError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }
  // No answer from the service at all (as opposed to a refusal or a local problem).
  bool is_offline() const { return kind_ == Kind::resolve || kind_ == Kind::connect || kind_ == Kind::timeout; }

 private:
  Kind kind_;
};

// Throws HttpError(transport_refused / invalid_url) unless `url` is https, or http to 127.0.0.0/8, ::1 or
// localhost.
void check_transport(const std::string& url);

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;  // sent in this order
using QueryItems = std::vector<std::pair<std::string, std::string>>;

// Percent-encodes everything but the unreserved characters A-Z a-z 0-9 - . _ ~
std::string url_escape(const std::string& text);
// `url` followed by "?" (or "&" when it already has a query) and the escaped name=value pairs in order.
std::string with_query(const std::string& url, const QueryItems& query);

struct Timeouts {
  std::chrono::milliseconds connect{30000};
  std::chrono::milliseconds read{30000};  // longest wait without any byte moving, once connected
  std::optional<std::chrono::milliseconds> total;
  // The common form "N seconds for connecting and for each wait for data".
  static Timeouts seconds(double s);
};

constexpr std::uint64_t DEFAULT_MAX_BODY_BYTES = 256ull << 20;

struct RequestOptions {
  Headers headers;
  Timeouts timeouts;
  std::uint64_t max_body_bytes = DEFAULT_MAX_BODY_BYTES;  // longer replies fail with too_large
  // Asked about every 100 ms while the exchange runs (any thread may flip what it reads); false ends the
  // request with HttpError(cancelled).
  std::function<bool()> keep_going;
};

struct Response {
  long status = 0;
  Headers headers;  // of the final response, in arrival order
  std::string body;
  // Case-insensitive; repeated headers are joined with ", ".
  std::optional<std::string> header(const std::string& name) const;
  nlohmann::json json() const;  // throws HttpError(invalid_json)
};

// Multipart form whose parts are sent in the order they were added. A part carries a file name and a
// Content-Type only when one is given.
class MultipartForm {
 public:
  struct Part {
    std::string name;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
    std::string bytes;  // text value or in-memory file content
    // File content read from disk while sending: its size is taken when the request starts, the file is opened
    // at its first read and closed after its last byte.
    std::optional<std::filesystem::path> path;
  };
  MultipartForm& add_text(std::string name, std::string value);
  MultipartForm& add_bytes(std::string name, std::string bytes, std::optional<std::string> filename = std::nullopt,
                           std::optional<std::string> content_type = std::nullopt);
  MultipartForm& add_file(std::string name, std::filesystem::path path,
                          std::optional<std::string> filename = std::nullopt,
                          std::optional<std::string> content_type = std::nullopt);
  const std::vector<Part>& parts() const { return parts_; }

 private:
  std::vector<Part> parts_;
};

struct DownloadResult;

// (bytes so far, total when the reply announced it) -> false cancels the transfer.
using ProgressCallback = std::function<bool(std::uint64_t, std::optional<std::uint64_t>)>;

struct DownloadOptions {
  RequestOptions request;  // its max_body_bytes caps the file too
  ProgressCallback progress;
  // Decides from status and headers whether the body goes to the file; default: status 200..299.
  // A refused reply's body is read into DownloadResult::response.body instead (capped) and no file is made.
  std::function<bool(const Response&)> accept;
  std::uint64_t max_refused_body_bytes = 1ULL << 20;  // a refused reply's body beyond this fails with too_large
  // Runs on the complete, synced temp file before it is moved into place; throwing rejects it
  // (the temp file is removed and the exception passes on).
  std::function<void(const DownloadResult&)> verify;
  // Default: a unique sibling of the target. Either way the temp file is created exclusively and never through
  // a link (O_EXCL | O_NOFOLLOW): a name that already exists fails the download with an io error.
  std::optional<std::filesystem::path> temp_path;
  // Moves the verified temp file over the target; default: one rename. Throwing leaves the target as it was
  // (the temp file is removed and the exception passes on).
  std::function<void(const std::filesystem::path& temp, const std::filesystem::path& target)> move;
};

struct DownloadResult {
  Response response;  // status and headers; body only when not accepted
  bool saved = false;
  std::uint64_t bytes = 0;
  std::string sha256;  // lower-case hex of the saved bytes
  std::filesystem::path path;
};

// One reusable connection state (a curl easy handle and its connection cache). Requests on one session are
// serialised by an internal mutex; a session is meant for one worker thread at a time. Redirects are never
// followed, proxies are never used, and TLS peers and host names are always verified.
class HttpSession {
 public:
  HttpSession();
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  Response get(const std::string& url, const RequestOptions& options = {});
  Response del(const std::string& url, const RequestOptions& options = {});
  Response post_json(const std::string& url, const nlohmann::json& body, const RequestOptions& options = {});
  Response post_raw(const std::string& url, std::string body, const std::string& content_type,
                    const RequestOptions& options = {});
  Response post_form(const std::string& url, const MultipartForm& form, const RequestOptions& options = {});
  Response put_json(const std::string& url, const nlohmann::json& body, const RequestOptions& options = {});
  Response put_raw(const std::string& url, std::string body, const std::string& content_type,
                   const RequestOptions& options = {});

  // GET streamed into `target` through a temp sibling, hashed on the way; the temp file is synced and
  // renamed over `target` on success and removed on any failure.
  DownloadResult download(const std::string& url, const std::filesystem::path& target,
                          const DownloadOptions& options = {});
  // The same for a POST of a multipart form whose reply is a file.
  DownloadResult post_form_download(const std::string& url, const MultipartForm& form,
                                    const std::filesystem::path& target, const DownloadOptions& options = {});

 private:
  DownloadResult download_with(int method, const std::string& url, const MultipartForm* form,
                               const std::filesystem::path& target, const DownloadOptions& options);
  struct Impl;  // the curl handles
  std::unique_ptr<Impl> impl_;
  std::mutex mutex_;
};

}  // namespace movra::net
