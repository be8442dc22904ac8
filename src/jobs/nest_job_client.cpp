/*
 * Client for the nesting service: it prepares, creates, follows, cancels, reruns and downloads
 * jobs over HTTP, and keeps a local receipt of the job being followed. A new job goes from form
 * upload to package ZIP, extracted folder, optional preflight, job creation and input upload; a
 * rerun starts from an existing package folder instead. One request id names the folder and is the
 * idempotency key of both the creation and the upload. JSON replies pass through one status and
 * shape check that raises NestJobClientError. The receipt store stands apart and changes its file
 * only under a lock file.
 */
#include "jobs/nest_job_client.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "common/atomic_file.hpp"
#include "common/content_type.hpp"
#include "common/json_coerce.hpp"
#include "common/json_io.hpp"
#include "common/numtext.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "common/uuid.hpp"
#include "common/zip_members.hpp"
#include "jobs/job_text.hpp"
#include "platform/paths.hpp"

namespace movra::jobs {

namespace fs = std::filesystem;
using detail::strip;
using detail::text_of;
using net::HttpError;

namespace {

// 64 MiB, or 67,108,864 bytes, for a JSON reply held in memory. Package, input and result
// downloads are bounded by options_.max_download_bytes instead.
constexpr std::uint64_t MAX_JSON_REPLY_BYTES = 64ULL << 20;
// Upper bound on archive entries, handed to check_zip_members together with the byte limit. It
// applies to prepared packages and downloaded results alike, since both go through
// _safe_extract_zip.
constexpr std::uint64_t MAX_ZIP_MEMBERS = 100000;
// Replies after which send_idempotently tries again. Another status, such as 404 or 409, goes back
// to the caller at the first attempt.
const std::vector<long> RETRIED_STATUSES = {408, 425, 429, 500, 502, 503, 504};
const std::vector<long> OK = {200};
// Accepted for the two job creations only; the other checked JSON replies must be exactly 200.
const std::vector<long> OK_OR_CREATED = {200, 201};

// Guards g_default_preflight. prepare_and_submit copies the function under this lock and calls the
// copy after releasing it, so a preflight that waits for the user's answer does not block
// set_default_run_preflight.
std::mutex g_preflight_mutex;
RunPreflight g_default_preflight;

// Returns a reference, either into `obj` or to one shared null, so the document passed in must
// outlive the result; never pass a temporary and keep the reference. A missing key, an explicit
// null and a non-object all look the same here; a caller that must tell them apart also asks
// `contains`.
const ordered_json& member_or_null(const ordered_json& obj, const char* key) {
  static const ordered_json null_value;
  if (!obj.is_object()) return null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

// Takes the error number as an argument, so a caller that has to clean up first can save errno
// before its cleanup changes it.
std::string errno_text(const std::string& what, const fs::path& p, int err) {
  return what + " " + p.string() + ": " + std::strerror(err);
}

// The file system's own error for an unreadable file: not wrapped, not retried.
void check_readable(const fs::path& p) {
  // Opening the file tests existence and permission in one step. Nothing is read, and the
  // descriptor is closed at once because the upload opens the file again by path.
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw common::FileError(errno_text("Cannot open", p, errno));
  ::close(fd);
}

bool is_regular_nonempty(const fs::path& p) {
  std::error_code ec;
  // The final !ec is needed: on failure file_size returns the largest unsigned value, which would
  // pass the test for more than zero. It is evaluated last so that it sees the error of the call
  // before it.
  return fs::is_regular_file(p, ec) && fs::file_size(p, ec) > 0 && !ec;
}

// Raises std::invalid_argument, not NestJobClientError, so callers of the public methods can meet
// both kinds. `what` is the field name shown in the message.
long long whole_or_throw(const ordered_json& v, const std::string& what) {
  const std::optional<long long> n = common::json_whole_number(v);
  if (!n) throw std::invalid_argument(what + " is not a whole number: " + common::json_text(v));
  return *n;
}

double real_or_throw(const ordered_json& v, const std::string& what) {
  const std::optional<double> d = common::json_real(v);
  if (!d) throw std::invalid_argument(what + " is not a number: " + common::json_text(v));
  return *d;
}

// The strict counterpart of member_or_null: an absent key raises std::out_of_range naming the key,
// where the other would quietly give null.
const ordered_json& required(const ordered_json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) throw std::out_of_range(std::string("Missing key: '") + key + "'");
  return *it;
}

// Python's splitext on a file name: leading dots belong to the name.
std::string extension_of(const std::string& name) {
  // Takes the last dot, then looks for a character other than a dot before it. "a.tar.gz" gives
  // ".gz" and "part." gives ".", while ".png" and "..png" give "" because only dots precede the
  // last one.
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  for (size_t i = 0; i < dot; ++i)
    if (name[i] != '.') return name.substr(dot);
  return "";
}

// A multipart file name with CR, LF and '"' made "_": the net layer refuses them and they would break the part head.
std::string form_filename(std::string name) {
  // Replaces character by character, so the length stays the same: a name a"b.png is sent as
  // a_b.png.
  for (char& c : name)
    if (c == '\r' || c == '\n' || c == '"') c = '_';
  return name;
}

std::string request_text(const ordered_json& value) { return common::dump_json(value, common::request_style()); }

std::string read_whole(const fs::path& p) { return common::read_file(p); }

// Drops a UTF-8 byte-order mark.
std::string without_bom(std::string text) {
  // Used by rerun_from_local_package, which accepts a mark in the package files it is given;
  // _read_json_object refuses one.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  return text;
}

bool is_zip_by_content(const fs::path& p) {
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  if (!in) return false;
  const std::streamoff size = in.tellg();
  // A ZIP ends with an end-of-central-directory record of at least 22 bytes, so a shorter file
  // cannot be one.
  if (size < 22) return false;
  // The record may be followed by a comment of up to 65,535 bytes, so its signature lies within
  // the last 65,557 bytes. A 100-byte file is read whole; of a 1 MiB file only that tail is read.
  // Finding the signature merely chooses the branch in download_result; whether the archive can be
  // opened is decided by _safe_extract_zip.
  const std::streamoff window = std::min<std::streamoff>(size, 22 + 65535);
  std::string tail(static_cast<size_t>(window), '\0');
  in.seekg(size - window);
  in.read(tail.data(), window);
  return tail.rfind(std::string("PK\x05\x06", 4)) != std::string::npos;
}

// One lock per destination folder, so two downloads of one process never rebuild one result folder at once.
std::mutex& destination_lock(const fs::path& folder) {
  static std::mutex table_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;
  // The table lock covers only the lookup. The caller locks the returned mutex afterwards, so a
  // long download into one folder does not hold up the lookup for another. Entries are never
  // erased, which keeps the returned references valid for the life of the process.
  std::lock_guard lock(table_mutex);
  // The key is the path text, so two spellings of one folder would get two locks; download_result
  // passes the resolved path for that reason.
  auto& slot = table[folder.string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// Component-wise byte order of two paths.
bool path_less(const fs::path& a, const fs::path& b) {
  // Comparing components keeps a folder's contents together: "a/b" sorts before "a.txt" because
  // "a" is less than "a.txt". Comparing the whole texts would reverse them, since '.' comes before
  // '/' in byte order.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
}

void copy_with_times_and_mode(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) throw common::FileError(errno_text("Cannot read", from, errno));
  // The mask drops the file-type bits of st_mode, which chmod does not take, and keeps the
  // permission and special bits.
  if (::chmod(to.c_str(), st.st_mode & 07777) != 0) throw common::FileError(errno_text("Cannot change", to, errno));
  // Times are set last, because writing the content gives the copy a new modification time. They
  // come from the stat made after the copy, so the access time is the one seen then.
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0) throw common::FileError(errno_text("Cannot change", to, errno));
}

// Lets a unique_ptr close the open archive member on every way out of the extraction loop, the
// throwing ones included.
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

const char* const ZIP_UNSAFE = "Unsafe path found in nesting ZIP package.";
const char* const ZIP_ESCAPED = "Nesting ZIP escaped its destination.";
const char* const ZIP_TOO_LARGE = "Nesting ZIP package is too large.";

}  // namespace

void set_default_run_preflight(RunPreflight run_preflight) {
  // Only a client whose options carry no preflight of its own uses this default, and it is looked
  // up when a job reaches that step. A change therefore also affects clients that exist already,
  // but not a preflight that is running.
  std::lock_guard lock(g_preflight_mutex);
  g_default_preflight = std::move(run_preflight);
}

fs::path active_job_receipt_file() { return platform::state_folder() / "stage10_active_job.json"; }
// The 15-character prefix alone meets the minimum of 8 that _idempotency_headers and
// prepare_and_submit demand, and the id holds no path separator, as it also becomes a folder name.
std::string new_client_request_id() { return "movra-stage10j-" + common::new_uuid4_hex(); }

fs::path server_jobs_root() { return platform::working_folder("temp_true_shape") / "stage10_server_jobs"; }
fs::path job_cache_root() { return platform::working_folder("temp_true_shape") / "stage11_job_cache"; }

// ---------------------------------------------------------------- transport

std::string _clean_server_url(const std::string& value) {
  std::string s = strip(value);
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (s.rfind("http://", 0) == 0 || s.rfind("https://", 0) == 0) return s;
  throw NestJobClientError("Invalid Movra server URL.");
}

std::string _clean_job_id(const ordered_json& value) {
  // Null, empty and malformed values all end in the same error. What passes holds only letters,
  // digits and hyphens, so callers put it into a URL path or a folder name without escaping.
  const std::string s = strip(text_of(value));
  if (!detail::is_job_id(s)) throw NestJobClientError("Invalid Stage 10 job ID.");
  return s;
}

std::string _response_error_message(const net::Response& response, const std::string& label) {
  ordered_json decoded;
  // This runs while an error is already being reported, so a body that is no JSON, such as a
  // proxy's HTML page, must not raise a second one; it falls through to the plain HTTP status
  // message.
  try {
    decoded = ordered_json::parse(response.body);
  } catch (const nlohmann::json::exception&) {
    decoded = nullptr;
  }
  const std::string status = std::to_string(response.status);
  if (decoded.is_object()) {
    // "detail" wins over "error", and an empty one counts as absent. For label "job creation",
    // status 409 and detail "limit reached" the text is "Nesting job creation failed (409): limit
    // reached".
    ordered_json reason = member_or_null(decoded, "detail");
    if (!common::json_truthy(reason)) reason = member_or_null(decoded, "error");
    if (common::json_truthy(reason))
      return "Nesting " + label + " failed (" + status + "): " + common::json_text(reason);
  }
  return "Nesting " + label + " failed with HTTP " + status + ".";
}

ordered_json _checked_json_response(const net::Response& response, const std::string& label,
                                    const std::vector<long>& expected_statuses) {
  // The status is judged before the body is parsed, so that an error reply in any format still
  // yields its status and reason.
  if (std::find(expected_statuses.begin(), expected_statuses.end(), response.status) == expected_statuses.end())
    throw NestJobClientError(_response_error_message(response, label));
  ordered_json decoded;
  try {
    decoded = ordered_json::parse(response.body);
  } catch (const nlohmann::json::exception&) {
    throw NestJobClientError("Server returned invalid JSON for " + label + ".");
  }
  // A 200 alone is not success: the body must be an object whose "status" is the text "success".
  // For an array or a bare value member_or_null gives null, which fails the string test before get
  // is called.
  const ordered_json& status = member_or_null(decoded, "status");
  if (!decoded.is_object() || !status.is_string() || status.get<std::string>() != "success")
    throw NestJobClientError("Server returned an invalid " + label + " response.");
  return decoded;
}

// The initialiser of `session` fills own_session_ when no session is passed in, so own_session_
// has to be declared before `session` in the class; otherwise its own initialisation would come
// after the assignment. A session passed in stays the caller's and must outlive the client.
NestJobClient::NestJobClient(const std::string& server_url_in, const std::string& api_key_in,
                             const std::string& hwid_in, net::HttpSession* session_in, NestJobClientOptions options)
    : server_url(_clean_server_url(server_url_in)),
      api_key(strip(api_key_in)),
      hwid(strip(hwid_in)),
      session(session_in ? *session_in : *(own_session_ = std::make_unique<net::HttpSession>())),
      options_(std::move(options)) {
  // Both values were stripped first, so a key made only of blanks is refused here rather than sent
  // as an empty header.
  if (api_key.empty() || hwid.empty()) throw NestJobClientError("API key and HWID are required.");
}

net::Headers NestJobClient::headers() const { return {{"x-api-key", api_key}, {"x-hwid", hwid}}; }

// When options_.sleep is set it replaces the real pause altogether, so it alone decides how long
// the gap between attempts lasts.
void NestJobClient::wait(double seconds) const {
  if (options_.sleep)
    options_.sleep(seconds);
  else
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

namespace {

// The size cap set here is what makes the session raise too_large, which `capped` then translates;
// a JSON request should be built here and sent through `capped` together.
net::RequestOptions json_request(const net::Headers& headers, double timeout) {
  net::RequestOptions o;
  o.headers = headers;
  o.timeouts = net::Timeouts::seconds(timeout);
  o.max_body_bytes = MAX_JSON_REPLY_BYTES;
  return o;
}

// A JSON reply over its cap is a refusal in the protocol's words, not a transport failure.
template <class F>
net::Response capped(const std::string& label, F&& send) {
  try {
    return send();
  } catch (const HttpError& e) {
    // Only this kind is translated. Other kinds keep their type, since send_idempotently reads the
    // kind to decide whether another attempt makes sense.
    if (e.kind() == HttpError::Kind::too_large)
      throw NestJobClientError("Server reply for " + label + " is too large.");
    throw;
  }
}

// An input/output error on this machine, a cancellation or a malformed request would not go away
// by sending again, so these end the attempts at once.
bool is_local_failure(const HttpError& e) {
  return e.kind() == HttpError::Kind::io || e.kind() == HttpError::Kind::cancelled ||
         e.kind() == HttpError::Kind::invalid_request;
}

// Gives 1 for 0 or a negative number and 5 for 9. The lower bound matters to send_idempotently,
// whose loop must run at least once to have a reply or an error to give back.
long long bounded_attempts(long long attempts) { return std::clamp<long long>(attempts, 1, 5); }

// Sends up to `count` times: a retried status or a transport failure waits 0.35 s, doubling, and sends again;
// a local failure is never retried. `send` builds its request anew at each attempt.
template <class Send, class Pause>
net::Response send_idempotently(const std::string& label, long long count, Send&& send, Pause&& pause) {
  std::optional<HttpError> last_error;
  for (long long i = 0; i < count; ++i) {
    const bool last = i + 1 >= count;
    // Pauses of 0.35, 0.70, 1.40 and 2.80 seconds. Five attempts thus wait at most 5.25 seconds
    // between them, on top of the time the requests themselves take.
    const double delay = 0.35 * std::pow(2.0, static_cast<double>(i));
    try {
      net::Response r = capped(label, send);
      // The last attempt skips this branch: its 503, say, is returned like any other reply, so the
      // caller reports the service's own reason instead of a general connection error.
      if (!last && std::find(RETRIED_STATUSES.begin(), RETRIED_STATUSES.end(), r.status) != RETRIED_STATUSES.end()) {
        pause(delay);
        continue;
      }
      return r;
    } catch (const HttpError& e) {
      // Tested before the error is recorded, so a local failure reaches the caller with its own
      // type, whichever attempt it hits.
      if (is_local_failure(e)) throw;
      last_error = e;
      if (last) break;
      pause(delay);
    }
  }
  // Reached only when the last attempt ended in a transport failure; if that attempt got any
  // reply, the loop has returned it. The message carries the last error, not the first.
  throw NestJobClientError(label + " could not reach the server after " + std::to_string(count) +
                           " idempotent attempt(s): " + (last_error ? last_error->what() : ""));
}

}  // namespace

// One attempt and no judgement of the status: callers hand the result to _checked_json_response.
// `path_and_query` starts with a slash and is already encoded.
net::Response NestJobClient::get_json(const std::string& path_and_query, double timeout, const std::string& label) {
  return capped(label, [&] { return session.get(server_url + path_and_query, json_request(headers(), timeout)); });
}

// Sent once, without an idempotency key. Cancellation and hole-review answers use it, so a lost
// reply there surfaces as an error and is not sent again.
net::Response NestJobClient::post_body(const std::string& path, const ordered_json& body, double timeout,
                                       const std::string& label) {
  return capped(label, [&] {
    return session.post_raw(server_url + path, request_text(body), "application/json",
                            json_request(headers(), timeout));
  });
}

// ---------------------------------------------------------------- idempotent requests

net::Headers NestJobClient::_idempotency_headers(const std::string& request_id) const {
  // The id is stripped here, so the header carries the trimmed text even when the caller's string
  // has blanks around it.
  const std::string id = strip(request_id);
  const size_t n = common::utf8_length(id);
  // Both bounds are allowed values: lengths 8 and 128 pass, 7 and 129 do not. A bad id is refused
  // before anything is sent.
  if (n < 8 || n > 128) throw NestJobClientError("Invalid idempotency request ID.");
  net::Headers h = headers();
  h.push_back({"Idempotency-Key", id});
  return h;
}

net::Response NestJobClient::_post_json_idempotently(const std::string& url, const ordered_json& payload,
                                                     const std::string& request_id, double timeout,
                                                     const std::string& label, long long attempts) {
  // Headers and body are built once, ahead of the loop. Every attempt therefore carries the same
  // key and the same bytes, as repeated requests under one idempotency key must.
  const net::Headers h = _idempotency_headers(request_id);
  const std::string body = request_text(payload);
  return send_idempotently(
      label, bounded_attempts(attempts),
      [&] { return session.post_raw(url, body, "application/json", json_request(h, timeout)); },
      [this](double seconds) { wait(seconds); });
}

net::Response NestJobClient::_post_inputs_idempotently(const std::string& job_id_in, const std::string& request_id,
                                                       const fs::path& source_svg, const fs::path& source_manifest,
                                                       const fs::path& client_job, const std::string& label,
                                                       const std::string& client_job_upload_name, long long attempts) {
  // The job id and the key are checked before any file is opened or any request sent; the cleaned
  // id also goes into the URL below.
  const std::string job_id = _clean_job_id(job_id_in);
  const net::Headers h = _idempotency_headers(request_id);
  const std::string url = server_url + "/vizadazu/jobs/" + job_id + "/inputs";
  return send_idempotently(
      label, bounded_attempts(attempts),
      [&] {
        // Repeated at each attempt, since a file may vanish during a pause. The error then names
        // the file and leaves the loop instead of looking like a lost connection.
        for (const fs::path& p : {source_svg, source_manifest, client_job}) check_readable(p);
        // Each attempt sends the files whole from their first byte; each part opens at its read.
        net::MultipartForm form;
        // The form is rebuilt inside the lambda so that no attempt depends on how far an earlier
        // one had read. The first two files go under constant names; only the job file's name
        // comes from the caller and so passes through form_filename.
        form.add_text("auto_enqueue", "true");
        form.add_file("source_svg", source_svg, "input.svg", "image/svg+xml");
        form.add_file("source_manifest", source_manifest, "source_manifest.json", "application/json");
        form.add_file("client_job", client_job, form_filename(client_job_upload_name), "application/json");
        return session.post_form(url, form, json_request(h, 180.0));
      },
      [this](double seconds) { wait(seconds); });
}

// ---------------------------------------------------------------- package files

std::string _sha256_file(const fs::path& path) { return common::sha256_file_hex(path); }

// Reading and parsing errors both come out as NestJobClientError with `label` in front, so the
// user learns which package file is at fault. An empty file fails in the parser, and valid JSON
// that is an array or a bare value fails the object test at the end.
ordered_json _read_json_object(const fs::path& path, const std::string& label) {
  std::string text;
  try {
    text = read_whole(path);
  } catch (const common::FileError& e) {
    throw NestJobClientError("Could not read " + label + ": " + e.what());
  }
  common::check_utf8(text, label);
  // The parser would skip a byte-order mark; these files must not carry one.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0)
    throw NestJobClientError("Could not read " + label + ": Unexpected UTF-8 BOM at the start of the file");
  ordered_json value;
  try {
    value = ordered_json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw NestJobClientError("Could not read " + label + ": " + e.what());
  }
  if (!value.is_object()) throw NestJobClientError(label + " must contain a JSON object.");
  return value;
}

void _safe_extract_zip(const fs::path& archive_path, const fs::path& destination_in, std::uint64_t max_total) {
  // Resolved once, so that the containment checks below compare paths with the same links already
  // followed.
  const fs::path destination = detail::resolve(destination_in);
  std::string not_zip;
  const common::ZipReader za = common::open_zip_reader(archive_path, not_zip);
  if (!za) throw std::runtime_error(not_zip);
  std::vector<common::ZipMember> members;
  try {
    members = common::check_zip_members(za.get(), common::ZipLimits{MAX_ZIP_MEMBERS, max_total});
  } catch (const common::ZipMemberError& e) {
    // Too many entries and too many bytes share one message; every other refusal is reported as an
    // unsafe path.
    if (e.reason == common::ZipRefusal::TooMany || e.reason == common::ZipRefusal::TooLarge)
      throw NestJobClientError(ZIP_TOO_LARGE);
    throw NestJobClientError(ZIP_UNSAFE);
  }
  std::vector<fs::path> targets;
  for (const common::ZipMember& m : members) {
    // Links that already exist on the way are followed here, so a member is judged by where it
    // would really land, not by its spelling. All targets are worked out in this first pass, so
    // one bad member stops the extraction before any file is written.
    const fs::path target = fs::weakly_canonical(destination / m.relative);
    if (!detail::is_within(target, destination)) throw NestJobClientError(ZIP_ESCAPED);
    targets.push_back(target);
  }
  // Every member passed: only now is anything written.
  std::uint64_t written_total = 0;
  // One 1 MiB buffer serves all members, so memory use does not grow with the size of the archive.
  std::vector<char> buf(1 << 20);
  for (size_t k = 0; k < members.size(); ++k) {
    const common::ZipMember& m = members[k];
    const fs::path& target = targets[k];
    // A member that resolves to the destination itself is treated as a folder, since there is no
    // file name left to write to.
    if (m.is_dir || target == destination) {
      fs::create_directories(target);
      continue;
    }
    fs::create_directories(target.parent_path());
    // Checked again now that the parent folder exists: its path can be resolved in full, and a
    // link that came up since the first pass would show here.
    if (!detail::is_within(fs::weakly_canonical(target.parent_path()), destination))
      throw NestJobClientError(ZIP_ESCAPED);
    std::unique_ptr<zip_file_t, ZipFileCloser> zf(zip_fopen_index(za.get(), m.index, 0));
    if (!zf) throw std::runtime_error("Cannot read " + m.name + " in the nesting ZIP package.");
    // A member of the same name replaces the earlier file; unlink removes a link itself, never its target.
    if (::unlink(target.c_str()) != 0 && errno != ENOENT)
      throw common::FileError(errno_text("Cannot replace", target, errno));
    // Together with the unlink above, O_EXCL demands that the file be new. If something takes the
    // name in between, the open fails instead of writing into it. Permissions are 0644 less the
    // umask; modes stored in the archive are not applied.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw common::FileError(errno_text("Cannot create", target, errno));
    std::uint64_t written = 0;
    for (;;) {
      const zip_int64_t got = zip_fread(zf.get(), buf.data(), buf.size());
      if (got < 0) {
        ::close(fd);
        throw std::runtime_error("Corrupt member " + m.name + " in the nesting ZIP package.");
      }
      if (got == 0) break;
      // Counted before writing: a member declared as 10 bytes that yields 12 in its first block is
      // refused with none of them written. Files finished earlier stay on disk, so the caller has
      // to deal with the folder; download_result deletes its temporary one.
      written += static_cast<std::uint64_t>(got);
      written_total += static_cast<std::uint64_t>(got);
      // Header sizes are not trusted: the bytes themselves are counted too.
      if (written > m.size || written_total > max_total) {
        ::close(fd);
        throw NestJobClientError(ZIP_TOO_LARGE);
      }
      const char* p = buf.data();
      size_t left = static_cast<size_t>(got);
      // write may accept only part of the block, so the loop goes on from where it stopped; an
      // interrupting signal merely repeats the call.
      while (left > 0) {
        const ssize_t w = ::write(fd, p, left);
        if (w < 0) {
          if (errno == EINTR) continue;
          // Saved first because close may change errno.
          const int saved = errno;
          ::close(fd);
          throw common::FileError(errno_text("Cannot write", target, saved));
        }
        p += w;
        left -= static_cast<size_t>(w);
      }
    }
    // Checked because some file systems report a failed write only at close; ignoring it could
    // leave a truncated file that counts as extracted.
    if (::close(fd) != 0) throw common::FileError(errno_text("Cannot write", target, errno));
  }
}

ordered_json _run_disconnected_geometry_preflight(const std::optional<fs::path>& /*project_path*/,
                                                  const std::optional<fs::path>& /*nesting_engine_path*/,
                                                  const fs::path& client_job, const fs::path& local_directory,
                                                  const RunPreflight& run_preflight,
                                                  const DisconnectedPartsAsker& ask) {
  // The preflight reports through this file as well as through its return code. It lies in the
  // package folder beside the job file it judges.
  const fs::path result_path = local_directory / "disconnected_geometry_preflight.json";
  std::error_code ec;
  // An earlier verdict must go first, or a preflight that writes nothing would be judged by the
  // old one. A missing file is no error: remove then returns false with `ec` clear.
  if (!fs::remove(result_path, ec) && ec) throw fs::filesystem_error("Cannot remove", result_path, ec);
  int code = 1;
  try {
    // An empty function counts as failure, not as approval: once the check has been asked for, a
    // job cannot pass without it. The catch below adds the common message prefix.
    if (!run_preflight) throw std::runtime_error("no disconnected-geometry preflight is installed");
    // Without an asker the question counts as No.
    const DisconnectedPartsAsker asker = ask ? ask : [](long long, long long, const ordered_json&) { return false; };
    code = run_preflight(client_job, result_path, "ask", asker);
  } catch (const std::exception& e) {
    throw NestJobClientError(std::string("Could not run nesting disconnected-geometry preflight: ") + e.what());
  }
  // Stays an empty object when the file is absent, badly encoded, unparsable or no object. It then
  // has no status, and such a run cannot pass below.
  ordered_json result = ordered_json::object();
  if (fs::is_regular_file(result_path, ec)) {
    try {
      const std::string text = read_whole(result_path);
      if (common::first_invalid_utf8(text) == std::string::npos) {
        ordered_json parsed = ordered_json::parse(text);
        if (parsed.is_object()) result = std::move(parsed);
      }
    } catch (const std::exception&) {
      result = ordered_json::object();
    }
  }
  const std::string status = common::lower_ascii(strip(common::json_text(member_or_null(result, "status"), true)));
  // Both signals must agree. Code 0 without a result file fails, and so does "clear" with code 1.
  // Code 2 or "rejected" is reported as the user's refusal; anything else shows the preflight's
  // own message if it has one.
  if (code == 0 && (status == "clear" || status == "approved")) return result;
  if (code == 2 || status == "rejected")
    throw NestJobClientError("Nesting submission cancelled because disconnected geometry was not approved.");
  const std::string message = strip(text_of(member_or_null(result, "message")));
  throw NestJobClientError(message.empty() ? "Nesting disconnected-geometry preflight failed." : message);
}

// ---------------------------------------------------------------- prepare and submit

SubmittedNestJob NestJobClient::prepare_and_submit(const PrepareAndSubmitArgs& a) {
  std::vector<fs::path> sources;
  for (const fs::path& p : a.source_paths) sources.push_back(detail::resolve(p));
  // The two lists are paired by position: item_specs[i] describes source_paths[i].
  if (sources.empty() || sources.size() != a.item_specs.size())
    throw NestJobClientError("Source files and item specifications do not match.");
  for (const fs::path& p : sources) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) throw NestJobClientError("Source file is missing: " + p.string());
  }
  // This one id serves as folder name, ZIP name, client_request_id and idempotency key. A caller
  // that passes the same id again therefore repeats the same request and reuses the same folder.
  const std::string request_id = a.client_request_id ? strip(*a.client_request_id) : new_client_request_id();
  {
    const size_t n = common::utf8_length(request_id);
    const bool drive = request_id.size() >= 2 && request_id[1] == ':';
    // As the id becomes a single path component, separators and a drive prefix such as "C:" are
    // refused. The explicit length 3 keeps the NUL in the searched set; without it the string
    // would end before that character.
    if (n < 8 || n > 128 || request_id.find_first_of(std::string("/\\\0", 3)) != std::string::npos || drive ||
        request_id == "." || request_id == "..")
      throw NestJobClientError("Invalid client request ID.");
  }
  // Null counts as no settings, while an array or text is refused here, before any folder is made.
  const ordered_json settings = a.settings.is_null() ? ordered_json::object() : a.settings;
  if (!settings.is_object()) throw std::invalid_argument("Nesting settings must be an object.");

  const fs::path work_root = detail::resolve(a.work_root);
  fs::create_directories(work_root);
  const fs::path package = work_root / request_id;
  const fs::path package_zip = work_root / (request_id + ".zip");
  // symlink_status looks at the entry itself, so even a link with no target is noticed, and
  // remove_all deletes such a link rather than what it points to. Leftovers of an earlier try with
  // this id go, so files of two packages never mix.
  if (fs::exists(fs::symlink_status(package))) fs::remove_all(package);
  if (!fs::create_directory(package)) throw common::FileError("Folder exists already: " + package.string());

  ordered_json width_map = ordered_json::object();
  ordered_json height_map = ordered_json::object();
  ordered_json qty_map = ordered_json::object();
  ordered_json specs = ordered_json::array();
  struct FilePart {
    fs::path path;
    std::string upload_name;
    std::string content_type;
  };
  std::vector<FilePart> parts;
  for (size_t i = 0; i < sources.size(); ++i) {
    const ordered_json& spec = a.item_specs[i];
    if (!spec.is_object())
      throw std::invalid_argument("Item " + std::to_string(i) + " of the job is not a JSON object.");
    const std::string file_name = sources[i].filename().string();
    // The size and quantity maps are keyed by this name, so names given by the caller have to
    // differ: with two equal ones the later item's values would stand for both.
    std::string upload_name = text_of(member_or_null(spec, "upload_name"));
    if (upload_name.empty()) {
      char digits[32];
      // The number is the zero-based position, padded to four digits. The third source, "cut.PNG",
      // becomes "item_0002.png"; a source without an extension gets ".png".
      std::snprintf(digits, sizeof digits, "%04zu", i);
      const std::string ext = common::lower_ascii(extension_of(file_name));
      upload_name = std::string("item_") + digits + (ext.empty() ? ".png" : ext);
    }
    std::string display_name = text_of(member_or_null(spec, "display_name"));
    if (display_name.empty()) display_name = file_name;
    const double width = real_or_throw(required(spec, "target_w_mm"), "target_w_mm");
    const double height = real_or_throw(required(spec, "target_h_mm"), "target_h_mm");
    // Quantities of 0 or less are raised to 1, whereas a missing or non-whole one stops the job.
    const long long qty = std::max<long long>(1, whole_or_throw(required(spec, "target_qty"), "target_qty"));
    // Starts from a copy, so further fields of the spec reach the service unchanged; only the five
    // below are replaced by their checked values.
    ordered_json normalised = spec;
    normalised["upload_name"] = upload_name;
    normalised["display_name"] = display_name;
    normalised["target_w_mm"] = width;
    normalised["target_h_mm"] = height;
    normalised["target_qty"] = qty;
    specs.push_back(std::move(normalised));
    width_map[upload_name] = width;
    height_map[upload_name] = height;
    qty_map[upload_name] = qty;
    // Found out now, an unreadable source fails with its own path before the large upload begins.
    // The content type below is guessed from the real file name, not from the upload name.
    check_readable(sources[i]);
    parts.push_back(
        {sources[i], upload_name, common::guess_content_type(file_name).value_or("application/octet-stream")});
  }

  net::MultipartForm form;
  // A constant here; the quantity of each design travels in qty_map_json and item_specs_json.
  form.add_text("target_qty_per_item", "1");
  form.add_text("sheet_w_mm", common::repr_float(a.sheet_width_mm));
  form.add_text("sheet_h_mm", common::repr_float(a.sheet_height_mm));
  form.add_text("item_w_mm", common::repr_float(a.item_width_mm));
  form.add_text("reduction", "0");
  form.add_text("width_map_json", request_text(width_map));
  form.add_text("height_map_json", request_text(height_map));
  form.add_text("qty_map_json", request_text(qty_map));
  form.add_text("item_specs_json", request_text(specs));
  form.add_text("vizadazu_settings_json", request_text(settings));
  form.add_text("target_software", a.target_software);
  form.add_text("movra_output_folder", a.movra_output_folder);
  // Files follow in the same order as the entries of item_specs_json.
  for (const FilePart& p : parts) form.add_file("files", p.path, form_filename(p.upload_name), p.content_type);

  // Steps 9 to 13: the reply streams into the package ZIP, which is removed afterwards whatever happened.
  std::exception_ptr failure;
  // Errors are caught and kept, not passed on at once, so that the ZIP below is deleted on success
  // and failure alike; the kept error is rethrown right after that.
  try {
    net::DownloadOptions o;
    o.request.headers = headers();
    o.request.timeouts = net::Timeouts::seconds(600.0);
    o.request.max_body_bytes = options_.max_download_bytes;
    // Only a 200 is stored as the package. With another status r.saved is false, and the reply is
    // used for the error message.
    o.accept = [](const net::Response& r) { return r.status == 200; };
    o.temp_path = detail::part_name(package_zip);
    net::DownloadResult r;
    try {
      r = session.post_form_download(server_url + "/prepare_vizadazu_job", form, package_zip, o);
    } catch (const HttpError& e) {
      if (e.kind() == HttpError::Kind::too_large)
        throw NestJobClientError("Server reply for preparation is too large.");
      throw;
    }
    if (!r.saved) throw NestJobClientError(_response_error_message(r.response, "preparation"));
    // An empty body under status 200 is named as such, rather than left to fail as an unreadable
    // archive.
    if (r.bytes == 0) throw NestJobClientError("Server returned an empty nesting package.");
    _safe_extract_zip(package_zip, package, options_.max_download_bytes);
  } catch (...) {
    failure = std::current_exception();
  }
  {
    std::error_code ec;
    // A ZIP that was never created is not an error for remove, so a failed request does not add a
    // second problem here.
    fs::remove(package_zip, ec);
    // A failure to delete counts only when nothing failed before it: the earlier error is the one that tells.
    if (ec && !failure) throw fs::filesystem_error("Cannot remove", package_zip, ec);
  }
  if (failure) std::rethrow_exception(failure);

  const fs::path svg = package / "input.svg";
  const fs::path manifest_path = package / "source_manifest.json";
  const fs::path job_path = package / "job.json";
  for (const fs::path& p : {svg, manifest_path, job_path})
    if (!is_regular_nonempty(p)) throw NestJobClientError("Prepared package is missing " + p.filename().string() + ".");
  const ordered_json manifest = _read_json_object(manifest_path, "source manifest");
  const ordered_json client_job = _read_json_object(job_path, "client job");
  // An absent count becomes 0 and is refused below with the message about invalid counts. A count
  // that is present, even as null, goes through whole_or_throw and fails under its own key name if
  // it is no whole number.
  auto count_of = [&](const char* key) {
    const ordered_json& v = member_or_null(manifest, key);
    return v.is_null() && !manifest.contains(key) ? 0 : whole_or_throw(v, key);
  };
  const long long expected_part_count = count_of("expected_part_count");
  const long long design_count = count_of("design_count");
  if (expected_part_count < 1 || design_count < 1)
    throw NestJobClientError("Prepared package contains invalid job counts.");

  // The parts the job will nest: a design approved although it falls apart is nested as its islands, so the
  // job is created (and priced) for the preflight's detected total, which is also what the upload holds.
  long long nesting_part_count = expected_part_count;
  // The project path acts as a switch: without it no preflight runs and the manifest's count
  // stands. Its value is passed along, but _run_disconnected_geometry_preflight uses neither of
  // the two paths.
  if (a.vizadazu_project_path) {
    RunPreflight run = options_.run_preflight;
    if (!run) {
      std::lock_guard lock(g_preflight_mutex);
      // The client's own preflight comes first, the process-wide one second. If both are empty the
      // helper refuses the job.
      run = g_default_preflight;
    }
    const ordered_json outcome = _run_disconnected_geometry_preflight(a.vizadazu_project_path, a.nesting_engine_path,
                                                                      job_path, package, run, a.ask_disconnected_parts);
    const ordered_json& detected = member_or_null(outcome, "detected_parts");
    // With 10 parts in the manifest and 12 detected, the job is created for 12. If the field is
    // missing, is text or is below 1, the count stays at 10.
    if (detected.is_number_integer() && detected.get<long long>() >= 1) nesting_part_count = detected.get<long long>();
  }

  ordered_json submission = ordered_json::object();
  submission["source"] = "movra-client-stage10j";
  submission["client_version"] = a.client_version;
  submission["target_software"] = a.target_software;
  const ordered_json& contract = member_or_null(client_job, "contract_version");
  submission["prepared_contract_version"] = client_job.contains("contract_version") ? common::json_text(contract) : "";
  // Taken from the extracted file itself, the same one uploaded below, so the digest sent at
  // creation belongs to the manifest that follows.
  submission["source_manifest_sha256"] = _sha256_file(manifest_path);
  ordered_json body = ordered_json::object();
  body["client_request_id"] = request_id;
  body["sheet_width_mm"] = a.sheet_width_mm;
  body["sheet_height_mm"] = a.sheet_height_mm;
  body["expected_part_count"] = nesting_part_count;
  body["design_count"] = design_count;
  body["settings"] = settings;
  body["submission"] = submission;
  // Goes to the service as part of the job; the number of times this client sends the request is
  // set separately, by the `attempts` of the two posting helpers.
  body["max_attempts"] = std::max<long long>(1, a.max_attempts);

  // Creation has to come first, because the upload address contains the job id it returns. If the
  // upload then fails, the job already exists on the service although this method throws.
  const net::Response created =
      _post_json_idempotently(server_url + "/vizadazu/jobs", body, request_id, 30.0, "job creation");
  const ordered_json reply = _checked_json_response(created, "job creation", OK_OR_CREATED);
  const ordered_json& job = member_or_null(reply, "job");
  if (!job.is_object()) throw NestJobClientError("Server returned no persistent nesting job.");
  const std::string job_id = _clean_job_id(member_or_null(job, "job_id"));
  const net::Response uploaded =
      _post_inputs_idempotently(job_id, request_id, svg, manifest_path, job_path, "input upload");
  _checked_json_response(uploaded, "input upload", OK);
  return {job_id, request_id, package, svg, manifest_path, job_path, nesting_part_count, design_count};
}

// ---------------------------------------------------------------- status, list, health, cancel

namespace {

// Takes the record by value and puts the trimmed id back, so callers can compare ids directly. A
// missing or malformed id throws.
ordered_json job_record(ordered_json record) {
  record["job_id"] = _clean_job_id(member_or_null(record, "job_id"));
  return record;
}

}  // namespace

ordered_json NestJobClient::get_status(const std::string& job_id_in, std::optional<long long> after_revision,
                                       double wait_seconds) {
  const std::string job_id = _clean_job_id(job_id_in);
  // NaN needs its own case: clamp compares, every comparison with NaN is false, and NaN would go
  // into the query. Otherwise -3 is sent as 0.0 and 60 as 25.0.
  const double wait = std::isnan(wait_seconds) ? 0.0 : std::clamp(wait_seconds, 0.0, 25.0);
  net::QueryItems query = {{"wait_seconds", common::repr_float(wait)}};
  // Without a revision the parameter is left out altogether, which is not the same request as
  // revision 0; negative values become 0.
  if (after_revision) query.emplace_back("after_revision", std::to_string(std::max<long long>(0, *after_revision)));
  // The service may hold the reply for the whole wait, so the client allows 10 seconds more: a
  // wait of 20 gives a timeout of 30. For zero or negative waits the minimum of 10 applies.
  const double timeout = std::isnan(wait_seconds) ? 10.0 : std::max(10.0, wait_seconds + 10.0);
  const std::string label = "status request";
  const ordered_json reply = _checked_json_response(
      get_json(net::with_query("/vizadazu/jobs/" + job_id + "/status", query), timeout, label), label, OK);
  const ordered_json& job = member_or_null(reply, "job");
  if (!job.is_object()) throw NestJobClientError("Server returned an invalid job status.");
  ordered_json record = job_record(job);
  // A record of another job would make a monitor follow the wrong job.
  if (record["job_id"] != job_id) throw NestJobClientError("Server returned an invalid job status.");
  return record;
}

ordered_json NestJobClient::get_job(const std::string& job_id_in) {
  const std::string job_id = _clean_job_id(job_id_in);
  const std::string label = "job details";
  const ordered_json reply = _checked_json_response(get_json("/vizadazu/jobs/" + job_id, 30.0, label), label, OK);
  const ordered_json& job = member_or_null(reply, "job");
  if (!job.is_object()) throw NestJobClientError("Server returned invalid nesting job details.");
  ordered_json record = job_record(job);
  // As in get_status, a valid record under another id is refused.
  if (record["job_id"] != job_id) throw NestJobClientError("Server returned invalid nesting job details.");
  return record;
}

ordered_json NestJobClient::list_jobs(const std::optional<std::string>& status, long long limit) {
  // A limit of 0 asks for 1 and a limit of 500 asks for 100. The status filter is trimmed and
  // upper-cased, so " running " is sent as "RUNNING".
  net::QueryItems query = {{"limit", std::to_string(std::clamp<long long>(limit, 1, 100))}};
  if (status) query.emplace_back("status", common::upper_ascii(strip(*status)));
  const std::string label = "job inbox";
  const ordered_json reply =
      _checked_json_response(get_json(net::with_query("/vizadazu/jobs", query), 30.0, label), label, OK);
  const ordered_json& jobs = member_or_null(reply, "jobs");
  if (!jobs.is_array()) throw NestJobClientError("Server returned an invalid nesting job list.");
  ordered_json out = ordered_json::array();
  // One malformed entry fails the whole list, so a caller never shows a shortened inbox as if it
  // were complete. The order of the reply is kept.
  for (const ordered_json& item : jobs) {
    if (!item.is_object()) throw NestJobClientError("Server returned an invalid nesting job record.");
    out.push_back(job_record(item));
  }
  return out;
}

ordered_json NestJobClient::get_queue_health() {
  const std::string label = "nesting queue health";
  const ordered_json reply = _checked_json_response(get_json("/vizadazu/queue/health", 15.0, label), label, OK);
  const ordered_json& queue = member_or_null(reply, "queue");
  if (!queue.is_object()) throw NestJobClientError("Server returned invalid nesting queue health information.");
  return queue;
}

ordered_json NestJobClient::cancel_job(const std::string& job_id_in, const std::string& reason) {
  const std::string job_id = _clean_job_id(job_id_in);
  ordered_json body = ordered_json::object();
  // The user's text is limited to 500 before sending; utf8_prefix does the cut because the body
  // must remain valid UTF-8 to be written as JSON.
  body["reason"] = common::utf8_prefix(reason, 500);
  const std::string label = "cancellation";
  return _checked_json_response(post_body("/vizadazu/jobs/" + job_id + "/cancel", body, 30.0, label), label, OK);
}

// ---------------------------------------------------------------- hole review

std::pair<ordered_json, ordered_json> NestJobClient::get_hole_review(const std::string& job_id_in) {
  const std::string job_id = _clean_job_id(job_id_in);
  const std::string base = "/vizadazu/jobs/" + job_id + "/hole-review";
  const ordered_json review_reply = _checked_json_response(get_json(base, 30.0, "hole review"), "hole review", OK);
  const ordered_json& review = member_or_null(review_reply, "review");
  if (!review.is_object()) throw NestJobClientError("Server returned an invalid hole-review request.");
  // Asked for only after the review itself was valid, with twice the timeout, 60 seconds against
  // 30.
  const ordered_json geometry_reply =
      _checked_json_response(get_json(base + "/geometry", 60.0, "hole-review geometry"), "hole-review geometry", OK);
  const ordered_json& geometry = member_or_null(geometry_reply, "geometry");
  if (!geometry.is_object()) throw NestJobClientError("Server returned invalid hole-review geometry.");
  // The pair holds copies; `review` and `geometry` refer into replies that end with this method.
  return {review, geometry};
}

ordered_json NestJobClient::submit_hole_review(const std::string& job_id_in, const ordered_json& request_revision,
                                               const ordered_json& selected_usable_keys, bool confirm_all_ignored) {
  const std::string job_id = _clean_job_id(job_id_in);
  // Checked here, so a revision that is no whole number raises std::invalid_argument and no
  // request is sent.
  const long long revision = whole_or_throw(request_revision, "request_revision");
  if (!selected_usable_keys.is_array()) throw std::invalid_argument("selected_usable_keys must be a list.");
  ordered_json keys = ordered_json::array();
  // Each key is turned into text, so a list with the number 7 and the text "7" sends "7" twice;
  // duplicates are not removed.
  for (const ordered_json& k : selected_usable_keys) keys.push_back(common::json_text(k));
  ordered_json body = ordered_json::object();
  body["request_revision"] = revision;
  body["selected_usable_keys"] = keys;
  body["confirm_all_ignored"] = confirm_all_ignored;
  const std::string label = "hole-review submission";
  return _checked_json_response(post_body("/vizadazu/jobs/" + job_id + "/hole-review", body, 60.0, label), label, OK);
}

ordered_json NestJobClient::submit_hole_review(const std::string& job_id, long long request_revision,
                                               const std::vector<std::string>& selected_usable_keys,
                                               bool confirm_all_ignored) {
  // Wraps the typed values as JSON, so both forms share one set of checks and one request.
  return submit_hole_review(job_id, ordered_json(request_revision), ordered_json(selected_usable_keys),
                            confirm_all_ignored);
}

// ---------------------------------------------------------------- inputs and rerun

SubmittedNestJob NestJobClient::materialize_input_package(const std::string& job_id_in,
                                                          const fs::path& destination_root) {
  const std::string job_id = _clean_job_id(job_id_in);
  // The folder is named by the job id alone, so a second call for the same job works in the same
  // folder and replaces the files there.
  const fs::path folder = detail::resolve(destination_root) / job_id;
  fs::create_directories(folder);
  // The first name is the last part of the download address, the second the local file name. These
  // are the names rerun_from_local_package looks for, so the resulting folder can serve as its
  // source.
  const std::pair<const char*, const char*> inputs[] = {
      {"source-svg", "input.svg"}, {"source-manifest", "source_manifest.json"}, {"client-job", "job.json"}};
  for (const auto& [kind, name] : inputs) {
    const fs::path final_path = folder / name;
    const std::string label = std::string(kind) + " download";
    net::DownloadOptions o;
    o.request.headers = headers();
    o.request.timeouts = net::Timeouts::seconds(120.0);
    o.request.max_body_bytes = options_.max_download_bytes;
    o.accept = [](const net::Response& r) { return r.status == 200; };
    o.temp_path = detail::part_name(final_path);
    o.verify = [&](const net::DownloadResult& r) {
      // Both receipt headers are optional, and an absent one skips its check. The empty-body test
      // at the end applies in any case.
      const std::string size_header = strip(r.response.header("X-VizaDazu-Input-Bytes").value_or(""));
      const std::string sha_header =
          common::lower_ascii(strip(r.response.header("X-VizaDazu-Input-SHA256").value_or("")));
      if (!size_header.empty()) {
        long long expected = 0;
        // Text with characters other than signs and digits is refused even if parse_int would
        // accept it.
        if (!common::parse_int(size_header, expected) ||
            size_header.find_first_not_of("+-0123456789") != std::string::npos)
          throw std::invalid_argument("invalid literal for int() with base 10: '" + size_header + "'");
        if (expected != static_cast<long long>(r.bytes))
          throw NestJobClientError(std::string("Downloaded ") + name + " size does not match the server receipt.");
      }
      if (!sha_header.empty() && sha_header != r.sha256)
        throw NestJobClientError(std::string("Downloaded ") + name + " failed SHA-256 verification.");
      if (r.bytes == 0) throw NestJobClientError(std::string("Downloaded ") + name + " is empty.");
    };
    net::DownloadResult r;
    try {
      r = session.download(server_url + "/vizadazu/jobs/" + job_id + "/inputs/" + kind, final_path, o);
    } catch (const HttpError& e) {
      if (e.kind() == HttpError::Kind::too_large)
        throw NestJobClientError("Server reply for " + label + " is too large.");
      throw;
    }
    if (!r.saved) throw NestJobClientError(_response_error_message(r.response, label));
  }
  const ordered_json manifest = _read_json_object(folder / "source_manifest.json", "source manifest");
  auto count_of = [&](const char* key) {
    // More lenient than prepare_and_submit: an absent, null or zero count gives 1 here, because
    // the job exists already and the number does not create anything.
    const ordered_json& v = member_or_null(manifest, key);
    return common::json_truthy(v) ? whole_or_throw(v, key) : 1LL;
  };
  // The second field is a label made from the job id; no request in this method sends it as an
  // idempotency key.
  return {job_id,
          "job-inbox-cache-" + job_id,
          folder,
          folder / "input.svg",
          folder / "source_manifest.json",
          folder / "job.json",
          count_of("expected_part_count"),
          count_of("design_count")};
}

SubmittedNestJob NestJobClient::rerun_from_local_package(const RerunFromLocalPackageArgs& a) {
  const std::string parent_job_id = _clean_job_id(a.parent_job_id);
  const fs::path source = detail::resolve(a.local_directory);
  for (const char* name : {"input.svg", "source_manifest.json", "job.json"})
    if (!is_regular_nonempty(source / name))
      throw NestJobClientError(std::string("Prepared local package is missing ") + name + ".");
  // Read once as raw bytes: the digest sent later covers them exactly, mark included, while
  // parsing uses a copy without the mark.
  const std::string manifest_bytes = read_whole(source / "source_manifest.json");
  ordered_json manifest;
  {
    const std::string text = without_bom(manifest_bytes);
    if (common::first_invalid_utf8(text) != std::string::npos)
      throw NestJobClientError("Prepared source manifest is invalid: the file is not valid UTF-8");
    try {
      manifest = ordered_json::parse(text);
    } catch (const nlohmann::json::exception& e) {
      throw NestJobClientError(std::string("Prepared source manifest is invalid: ") + e.what());
    }
  }
  if (!manifest.is_object()) throw NestJobClientError("Prepared source manifest is not a JSON object.");
  const ordered_json& sheet = member_or_null(manifest, "sheet");
  if (!sheet.is_object()) throw NestJobClientError("Prepared source manifest has no sheet object.");
  // The source job file is decoded before anything is created, so a decoding error leaves no job behind.
  ordered_json rewritten = ordered_json::object();
  {
    // An unreadable or unparsable job file is tolerated, as is one that holds no object: the new
    // file then starts empty and gets its three fields below. Only wrong encoding stops the rerun.
    std::optional<std::string> raw = common::try_read_file(source / "job.json");
    if (raw) {
      const std::string text = without_bom(*raw);
      common::check_utf8(text, "job.json");
      try {
        ordered_json parsed = ordered_json::parse(text);
        if (parsed.is_object()) rewritten = std::move(parsed);
      } catch (const nlohmann::json::exception&) {}
    }
  }
  const ordered_json settings = a.settings.is_null() ? ordered_json::object() : a.settings;
  if (!settings.is_object()) throw std::invalid_argument("Nesting settings must be an object.");

  // A new id for each call, so two reruns of one parent make two jobs; the parent's id travels
  // only in the submission block.
  const std::string request_id = "movra-job-inbox-rerun-" + common::new_uuid4_hex();
  const fs::path work_root = detail::resolve(a.work_root);
  fs::create_directories(work_root);
  const fs::path folder = work_root / request_id;
  if (!fs::create_directory(folder)) throw common::FileError("Folder exists already: " + folder.string());
  // The rerun works in its own folder on copies, and the parent's package stays as it was.
  copy_with_times_and_mode(source / "input.svg", folder / "input.svg");
  copy_with_times_and_mode(source / "source_manifest.json", folder / "source_manifest.json");

  const double sheet_w = real_or_throw(required(sheet, "width_mm"), "width_mm");
  const double sheet_h = real_or_throw(required(sheet, "height_mm"), "height_mm");
  // A parent count above 0 wins over the manifest, because the manifest does not know of parts the
  // preflight split off. If the parent was created for 12 and its manifest says 10, the rerun asks
  // for 12.
  const long long expected_part_count =
      a.parent_part_count > 0 ? a.parent_part_count
                              : whole_or_throw(required(manifest, "expected_part_count"), "expected_part_count");
  const long long design_count = whole_or_throw(required(manifest, "design_count"), "design_count");
  ordered_json submission = ordered_json::object();
  submission["source"] = "movra-job-inbox-rerun";
  submission["client_version"] = a.client_version;
  submission["parent_job_id"] = parent_job_id;
  submission["target_software"] = a.target_software;
  submission["source_manifest_sha256"] = common::sha256_hex(manifest_bytes);
  ordered_json body = ordered_json::object();
  body["client_request_id"] = request_id;
  body["sheet_width_mm"] = sheet_w;
  body["sheet_height_mm"] = sheet_h;
  body["expected_part_count"] = expected_part_count;
  body["design_count"] = design_count;
  body["settings"] = settings;
  body["submission"] = submission;
  body["max_attempts"] = std::max<long long>(1, a.max_attempts);

  const std::string create_label = "job inbox rerun creation";
  const ordered_json reply = _checked_json_response(
      _post_json_idempotently(server_url + "/vizadazu/jobs", body, request_id, 30.0, create_label), create_label,
      OK_OR_CREATED);
  const ordered_json& job = member_or_null(reply, "job");
  if (!job.is_object()) throw NestJobClientError("Server returned no fresh nesting job.");
  const std::string job_id = _clean_job_id(member_or_null(job, "job_id"));

  // Can be set only after creation, since the id comes from that reply, and must be written before
  // the upload sends the file. Other fields of the parent's job file are carried over.
  rewritten["job_id"] = job_id;
  rewritten["settings"] = settings;
  rewritten["stage"] = "11A-job-inbox-rerun";
  common::AtomicWriteOptions wo;
  wo.sync = true;
  common::write_file_atomic(folder / "job.json", common::dump_json(rewritten, common::settings_style()), wo);

  const std::string upload_label = "job inbox rerun upload";
  _checked_json_response(
      _post_inputs_idempotently(job_id, request_id, folder / "input.svg", folder / "source_manifest.json",
                                folder / "job.json", upload_label, "job.json"),
      upload_label, OK);
  return {job_id,
          request_id,
          folder,
          folder / "input.svg",
          folder / "source_manifest.json",
          folder / "job.json",
          expected_part_count,
          design_count};
}

// ---------------------------------------------------------------- results

DownloadedNestResult NestJobClient::download_result(const std::string& job_id_in, const fs::path& destination_directory,
                                                    const std::optional<std::string>& destination_filename) {
  const std::string job_id = _clean_job_id(job_id_in);
  const fs::path destination = detail::resolve(destination_directory);
  // Held for the download as well as for the rebuild, since both write into this folder. It works
  // between threads of this process only.
  std::lock_guard folder_lock(destination_lock(destination));
  DownloadedArtifact bundle;
  try {
    DownloadNestResultArgs args;
    args.server_url = server_url;
    args.api_key = api_key;
    args.hwid = hwid;
    args.job_id = job_id;
    args.destination_directory = destination;
    args.destination_filename = destination_filename;
    // Downloads go over the client's own session, which must stay alive during the call.
    args.session = &session;
    args.max_bytes = options_.max_download_bytes;
    bundle = download_nest_result(args);
  } catch (const NestResultClientError& e) {
    // Callers of this class thus need to know one error type for refused results; other errors,
    // such as those of the file system, pass unchanged.
    throw NestJobClientError(e.what());
  }
  const fs::path result_folder = destination / ("ZudiDoda_" + bundle.job_id);
  // Filled beside the old folder and swapped in only when complete, so a failure keeps the earlier result.
  const fs::path fresh = destination / (".ZudiDoda_" + bundle.job_id + "." + common::random_hex(8) + ".tmp");
  if (!fs::create_directory(fresh)) throw common::FileError("Folder exists already: " + fresh.string());
  std::vector<fs::path> files;
  try {
    if (is_zip_by_content(bundle.path)) {
      _safe_extract_zip(bundle.path, fresh, options_.max_download_bytes);
      // Paths are kept relative because the folder is renamed afterwards. is_regular_file follows
      // links, hence the separate link test: a link to a file is not listed.
      for (auto it = fs::recursive_directory_iterator(fresh); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file() && !it->is_symlink()) files.push_back(it->path().lexically_relative(fresh));
    } else {
      // A result that is no ZIP becomes the only file of the folder, so callers get a folder and a
      // file list in both cases.
      copy_with_times_and_mode(bundle.path, fresh / bundle.filename);
      files.push_back(bundle.filename);
    }
    // Tested before the old folder is touched, so an archive holding only folders leaves the
    // earlier result in place.
    if (files.empty()) throw NestJobClientError("Downloaded result package contained no files.");
    std::error_code ec;
    // The old folder must go first, because rename does not replace a folder that has contents.
    if (fs::exists(fs::symlink_status(result_folder))) fs::remove_all(result_folder);
    fs::rename(fresh, result_folder);
  } catch (...) {
    std::error_code ec;
    // The error code is ignored so that a failed cleanup does not hide the exception being
    // rethrown.
    fs::remove_all(fresh, ec);
    throw;
  }
  std::vector<fs::path> extracted;
  for (const fs::path& rel : files) extracted.push_back(result_folder / rel);
  // Directory iteration has no defined order, so sorting makes the list the same on each run.
  std::sort(extracted.begin(), extracted.end(), path_less);
  return {bundle, result_folder, extracted};
}

// ---------------------------------------------------------------- active-job receipt

ActiveJobReceiptStore::ActiveJobReceiptStore(const fs::path& path_in) : path(detail::resolve(path_in)) {}

// Every defect gives none rather than an exception, so a damaged receipt counts as no receipt. It
// takes no lock, which lets save and clear call it while they hold theirs; outside a lock it
// relies on the file being replaced as a whole.
std::optional<ordered_json> ActiveJobReceiptStore::load() const {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  const std::optional<std::string> text = common::try_read_file(path);
  if (!text || common::first_invalid_utf8(*text) != std::string::npos || text->rfind("\xEF\xBB\xBF", 0) == 0)
    return std::nullopt;
  ordered_json value;
  try {
    value = ordered_json::parse(*text);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  // A job id that is not text (a number, say) is no valid receipt.
  const ordered_json& raw = member_or_null(value, "job_id");
  const std::string job_id = strip(raw.is_string() ? raw.get<std::string>() : text_of(raw));
  if (!detail::is_job_id(job_id)) return std::nullopt;
  // The trimmed id is put back, so save and clear can compare ids as plain text.
  value["job_id"] = job_id;
  return value;
}

// Locks a sibling file, because each write replaces the receipt and a lock on the replaced file
// would mean nothing to the next one to open it. Each call opens its own descriptor, so this also
// orders threads of one process. For the same reason `fn` must not call save or clear: the inner
// call would wait for the outer one for ever.
void ActiveJobReceiptStore::with_receipt_lock(const std::function<void()>& fn) const {
  fs::path lock_path = path;
  lock_path += ".lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw common::FileError(errno_text("Cannot open", lock_path, errno));
  // Declared right after the open, so the descriptor is also closed when locking fails or `fn`
  // throws.
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }  // closing the descriptor releases the flock
  } unlock{fd};
  // A signal may interrupt the wait, which is then taken up again; other errors are reported and
  // `fn` does not run.
  while (::flock(fd, LOCK_EX) != 0)
    if (errno != EINTR) throw common::FileError(errno_text("Cannot lock", lock_path, errno));
  fn();
}

namespace {

constexpr const char* kEarlierJobs = "earlier_jobs";
// The list is ordered newest first, so when a 21st entry would come in, the oldest is dropped.
constexpr std::size_t kEarlierJobsKept = 20;

// The valid receipts of `list` (an "earlier_jobs" value), each without a list of its own, less `without`.
std::vector<ordered_json> earlier_receipts(const ordered_json& list, const std::string& without) {
  // Entries keep their order, and unusable ones are skipped without an error, so one damaged entry
  // does not cost the others. Passing "" as `without` leaves nothing out, because no valid job id
  // is empty.
  std::vector<ordered_json> out;
  if (!list.is_array()) return out;
  for (const ordered_json& r : list) {
    if (!r.is_object()) continue;
    const ordered_json& raw = member_or_null(r, "job_id");
    const std::string id = strip(raw.is_string() ? raw.get<std::string>() : text_of(raw));
    if (!detail::is_job_id(id) || id == without) continue;
    // The first entry of an id wins, which is the newer one in a list ordered this way.
    if (std::any_of(out.begin(), out.end(), [&](const ordered_json& o) { return o["job_id"] == id; })) continue;
    ordered_json copy = r;
    // Without this each receipt would carry the list it had when it was current, and the file
    // would nest deeper with every save.
    copy.erase(kEarlierJobs);
    copy["job_id"] = id;
    out.push_back(std::move(copy));
  }
  return out;
}

void write_receipt(const fs::path& path, ordered_json receipt, std::vector<ordered_json> earlier,
                   bool sorted_keys = true) {
  if (earlier.size() > kEarlierJobsKept) earlier.resize(kEarlierJobsKept);
  // The list inside `receipt` is always discarded and only `earlier` counts, so an "earlier_jobs"
  // in a caller's payload has no effect. With nothing earlier the key is left out entirely.
  receipt.erase(kEarlierJobs);
  if (!earlier.empty()) receipt[kEarlierJobs] = std::move(earlier);
  const std::string text =
      common::dump_json(receipt, sorted_keys ? common::state_style() : common::settings_style()) + "\n";
  common::AtomicWriteOptions o;
  o.sync = true;
  o.mode = 0600;  // default temp names: a killed writer's sibling is swept by the next save
  common::write_file_atomic(path, text, o);
}

}  // namespace

void ActiveJobReceiptStore::save(const ordered_json& payload, bool sorted_keys) const {
  // A payload that is no object becomes an empty one and so fails the id test below, before the
  // folder or the file is touched.
  ordered_json copy = payload.is_object() ? payload : ordered_json::object();
  const ordered_json& raw = member_or_null(copy, "job_id");
  const std::string job_id = strip(raw.is_string() ? raw.get<std::string>() : text_of(raw));
  if (!detail::is_job_id(job_id)) throw NestJobClientError("Cannot save an invalid Stage 10 job ID.");
  copy["job_id"] = job_id;
  // Has to precede the lock, because the lock file lies in the same folder.
  fs::create_directories(path.parent_path());
  with_receipt_lock([&] {
    // The job this one replaces may still be running or wait for its review: it stays on the list below, so
    // that it comes back when this one is cleared.
    std::vector<ordered_json> earlier;
    // Read under the lock, or a save by another process in between would be lost. If A is current
    // with B listed, saving C gives C with A, B; saving B gives B with A; saving A again keeps B
    // listed.
    if (const std::optional<ordered_json> current = load()) {
      if ((*current)["job_id"] != job_id) earlier = earlier_receipts(ordered_json::array({*current}), job_id);
      for (ordered_json& r : earlier_receipts(member_or_null(*current, kEarlierJobs), job_id))
        if (std::none_of(earlier.begin(), earlier.end(),
                         [&](const ordered_json& o) { return o["job_id"] == r["job_id"]; }))
          earlier.push_back(std::move(r));
    }
    write_receipt(path, std::move(copy), std::move(earlier), sorted_keys);
  });
}

void ActiveJobReceiptStore::clear(const std::optional<std::string>& expected_job_id) const {
  std::error_code ec;
  if (!fs::is_directory(path.parent_path(), ec)) return;  // no folder: no receipt to remove
  with_receipt_lock([&] {
    // With A current and B, C listed: clearing B leaves A with C, clearing an unlisted job writes
    // nothing, and clearing A makes B current with C listed. Without an expected id the file goes,
    // list included. It is also removed when it cannot be loaded.
    const std::optional<ordered_json> current = load();
    if (expected_job_id && current) {
      std::vector<ordered_json> earlier = earlier_receipts(member_or_null(*current, kEarlierJobs), *expected_job_id);
      if ((*current)["job_id"].get<std::string>() != *expected_job_id) {
        // Another job's receipt: only the cleared job leaves its list.
        if (earlier.size() != earlier_receipts(member_or_null(*current, kEarlierJobs), "").size())
          write_receipt(path, *current, std::move(earlier));
        return;
      }
      if (!earlier.empty()) {
        // The job it replaced is followed again.
        ordered_json next = earlier.front();
        earlier.erase(earlier.begin());
        write_receipt(path, std::move(next), std::move(earlier));
        return;
      }
    }
    std::error_code rm;
    // A receipt that is already gone is no error. The lock file is left in place, since others may
    // be waiting on it.
    if (!fs::remove(path, rm) && rm) throw fs::filesystem_error("Cannot remove", path, rm);
  });
}

}  // namespace movra::jobs
