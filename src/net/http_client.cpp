/*
 * Carries out HTTP requests by driving one curl easy handle through a multi handle, and streams
 * accepted downloads into a temp file that is moved over the target at the end. The public methods
 * pack their payload into a Body, take the session mutex and call perform, which checks the
 * address, builds headers and form parts and hands over to run. While run loops, curl calls the
 * callbacks, which share one Transfer: they record a failure there and return an abort value, and
 * run throws it once curl has returned. on_head_done has to come before the first body byte is
 * stored, because it picks file or memory.
 */
#include "net/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "common/sha256.hpp"

namespace movra::net {

namespace {

using Clock = std::chrono::steady_clock;
using Kind = HttpError::Kind;

// The result is kept in a static, so a failed start is remembered and each later call throws as
// well. call_once makes threads that arrive together wait for the one initialisation.
void global_init() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (rc != CURLE_OK) throw HttpError(Kind::protocol, "HTTP client could not start");
}

// The size test comes first because std::equal is given no end for b and would read past a shorter
// one. The casts matter too: tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// HTTP's optional white space is space and tab; CR and LF go too, so a header line's end never stays.
std::string trim(std::string_view s) {
  // For text that is all white space b runs up to e, the second loop does not start, and the
  // result is empty. " a\r\n" ends with b = 1 and e = 2, which leaves "a".
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

// A part that is absent and a call that fails both give an empty string. curl allocates the text,
// so it is copied and then released with curl_free.
std::string url_part(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || !out) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

bool is_loopback_host(std::string host) {
  if (iequals(host, "localhost")) return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    in6_addr a6{};
    return inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
  }
  in_addr a4{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

// Parses `url` and applies the transport rule; the parsed handle is what curl then uses, so the address that
// was checked is exactly the address that is contacted.
UrlPtr parse_checked(const std::string& url) {
  global_init();
  UrlPtr u(curl_url());
  if (!u) throw HttpError(Kind::protocol, "Out of memory");
  // With flags 0 curl guesses no scheme, so an address without one is rejected here instead of
  // being taken as http.
  if (url.find_first_of("\r\n", 0) != std::string::npos ||
      curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    throw HttpError(Kind::invalid_url, "Invalid URL");
  const std::string scheme = url_part(u.get(), CURLUPART_SCHEME);
  const std::string host = url_part(u.get(), CURLUPART_HOST);
  if (host.empty()) throw HttpError(Kind::invalid_url, "Invalid URL: no host");
  if (iequals(scheme, "https")) return u;
  if (!iequals(scheme, "http")) throw HttpError(Kind::invalid_url, "Unsupported URL scheme: " + scheme);
  if (!is_loopback_host(host))
    throw HttpError(
        Kind::transport_refused,
        "Refused to contact " + host + " over unencrypted http: the service must use https, or run on this computer");
  return u;
}

// The explicit length 3 keeps the NUL in the search set; without it the literal would end after
// the line feed. A NUL has to be refused because header lines reach curl as C strings and would be
// cut there.
void check_header_text(const std::string& text, const char* what) {
  if (text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
    throw HttpError(Kind::invalid_request, std::string("Line break in ") + what);
}

// Form-data quoting as browsers and curl do it: quote and line breaks percent-encoded.
std::string quote_param(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"')
      out += "%22";
    else if (c == '\r')
      out += "%0D";
    else if (c == '\n')
      out += "%0A";
    else
      out += c;
  }
  return out + "\"";
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// curl_slist_append returns the head of the list, which for a non-empty list is the pointer
// already held. Hence release before reset: reset alone would free the list just extended. If
// appending fails, the old list is untouched and still owned by the caller's pointer.
void slist_add(SlistPtr& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (!next) throw HttpError(Kind::protocol, "Out of memory");
  list.release();
  list.reset(next);
}

struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
using MimePtr = std::unique_ptr<curl_mime, MimeDeleter>;

// Content of one multipart part, read by curl while it sends.
struct PartSource {
  // Borrowed from the form's part, which must outlive the transfer. Null means the content comes
  // from path through fd.
  const std::string* memory = nullptr;
  int fd = -1;
  std::filesystem::path path;
  // The length announced to curl. pos survives closing the file, so a later open continues from
  // it.
  curl_off_t size = 0;
  curl_off_t pos = 0;
  // Set when reading fails; perform looks at it afterwards to report which file was the cause.
  bool failed = false;
  int error = 0;
  ~PartSource() {
    if (fd >= 0) ::close(fd);
  }
};

// A file part opens at its first read and closes once its last byte is sent, so a form of many files holds
// at most one descriptor at a time.
bool open_part(PartSource* src) {
  src->fd = ::open(src->path.c_str(), O_RDONLY | O_CLOEXEC);
  if (src->fd < 0) {
    src->error = errno;
    return false;
  }
  // pos can be above zero with no open file, since part_seek may move it while the file is closed.
  // If the seek fails, the descriptor stays in src and its destructor closes it.
  if (src->pos > 0 && ::lseek(src->fd, src->pos, SEEK_SET) < 0) {
    src->error = errno;
    return false;
  }
  return true;
}

void close_part(PartSource* src) {
  if (src->fd >= 0) ::close(src->fd);
  src->fd = -1;
}

// Returning 0 tells curl that the part is complete, and CURL_READFUNC_ABORT ends the whole
// transfer. At the end of a memory part left is 0, so n is 0 as well.
size_t part_read(char* buffer, size_t size, size_t nitems, void* arg) {
  auto* src = static_cast<PartSource*>(arg);
  const size_t want = size * nitems;
  if (src->memory) {
    const size_t left = src->memory->size() - static_cast<size_t>(src->pos);
    const size_t n = std::min(want, left);
    std::memcpy(buffer, src->memory->data() + src->pos, n);
    src->pos += static_cast<curl_off_t>(n);
    return n;
  }
  // An empty file ends here on the first call without being opened.
  if (src->pos >= src->size) {
    close_part(src);
    return 0;
  }
  if (src->fd < 0 && !open_part(src)) {
    src->failed = true;
    return CURL_READFUNC_ABORT;
  }
  // Never reads beyond the announced size, even if the file has grown since. With size 10, pos 8
  // and a large buffer, limit is 2.
  const size_t limit = std::min<size_t>(want, static_cast<size_t>(src->size - src->pos));
  // Repeats only when a signal interrupted the read. A short read is passed on as it is, and curl
  // asks again for the rest.
  for (;;) {
    const ssize_t n = ::read(src->fd, buffer, limit);
    if (n > 0) {
      src->pos += n;
      if (src->pos >= src->size) close_part(src);
      return static_cast<size_t>(n);
    }
    if (n == 0) {  // shorter than when the form was built: a truncated part must not be sent as complete
      src->error = EIO;
      src->failed = true;
      close_part(src);
      return CURL_READFUNC_ABORT;
    }
    if (errno != EINTR) {
      src->error = errno;
      src->failed = true;
      close_part(src);
      return CURL_READFUNC_ABORT;
    }
  }
}

// curl uses this to rewind a part when the body has to be sent again. Only absolute offsets from 0
// up to and including size are taken. With the file closed, just pos changes: after a complete
// send, an offset of 0 makes the next part_read reopen the file from its start.
int part_seek(void* arg, curl_off_t offset, int origin) {
  auto* src = static_cast<PartSource*>(arg);
  if (origin != SEEK_SET || offset < 0 || offset > src->size) return CURL_SEEKFUNC_CANTSEEK;
  if (src->fd >= 0 && ::lseek(src->fd, offset, SEEK_SET) < 0) return CURL_SEEKFUNC_FAIL;
  src->pos = offset;
  return CURL_SEEKFUNC_OK;
}

// Passes through download_with as an int, because the class declaration cannot name this
// file-local type, and is cast back for perform.
enum class Method { get, del, post, put };

// form is borrowed and must stay unchanged until perform returns. content_type is used only for a
// bytes body, and only if the caller's headers don't already name one.
struct Body {
  enum class Type { none, bytes, form } type = Type::none;
  std::string bytes;
  std::string content_type;
  const MultipartForm* form = nullptr;
};

// Where a streamed download writes its body.
struct FileSink {
  std::filesystem::path temp;
  int fd = -1;
  // True while a temp file made here still has to be removed on failure. It is separate from fd
  // because the file is closed before it is verified and moved.
  bool opened = false;
  common::Sha256 sha;
  const DownloadOptions* options = nullptr;
  // Set by on_head_done; from then on it decides whether body bytes go to the file or to
  // Response::body.
  bool accepted = false;
  std::uint64_t bytes = 0;
};

// State of one transfer, shared with curl's callbacks.
struct Transfer {
  CURL* easy = nullptr;
  Response response;
  std::uint64_t cap = DEFAULT_MAX_BODY_BYTES;
  // Counts body bytes wherever they end up, in the file or in memory, and is what the cap is
  // compared with.
  std::uint64_t received = 0;
  std::optional<std::uint64_t> content_length;
  bool head_done = false;
  FileSink* sink = nullptr;
  std::optional<HttpError> failure;   // set by a callback that aborted the transfer
  std::exception_ptr callback_error;  // thrown by a caller's callback, rethrown once curl is done
  // Until this is set, run applies no read limit, and curl's connect time-out governs the wait.
  bool connected = false;
  Clock::time_point last_activity = Clock::now();

  // The first failure wins, so later consequences of an abort don't hide its cause.
  void fail(Kind kind, const std::string& message) {
    if (!failure) failure.emplace(kind, message);
  }
};

std::string errno_text(int err) { return std::strerror(err); }

bool open_sink(Transfer& t) {
  FileSink& s = *t.sink;
  // Always a new file of our own: a name that exists already (or is a planted link) is refused.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  s.fd = ::open(s.temp.c_str(), flags, 0644);
  if (s.fd < 0) {
    t.fail(Kind::io, "Cannot create " + s.temp.string() + ": " + errno_text(errno));
    return false;
  }
  // Set only after this call has created the file. When open refuses an existing name, opened
  // stays false and the clean-up in download_with leaves that file alone.
  s.opened = true;
  return true;
}

// Called once the final (non-1xx) status line and its headers have arrived.
bool on_head_done(Transfer& t) {
  // Reached from the blank line after the headers, from the first body byte, or from perform after
  // the transfer, whichever comes first; head_done keeps it to one run. Returning false implies
  // that failure or callback_error is set, and the callers rely on that.
  long code = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
  t.response.status = code;
  t.head_done = true;
  // A length counts only if the whole value is a number. Two such headers are joined to "5, 5", of
  // which stoull uses 1 of 4 characters, so the total stays unknown and only the running count in
  // on_body enforces the cap.
  if (auto len = t.response.header("Content-Length")) {
    try {
      size_t used = 0;
      unsigned long long v = std::stoull(*len, &used);
      if (used == len->size()) t.content_length = v;
    } catch (const std::exception&) {}
  }
  if (t.sink) {
    const auto& accept = t.sink->options->accept;
    try {
      t.sink->accepted = accept ? accept(t.response) : (code >= 200 && code <= 299);
    } catch (...) {
      t.callback_error = std::current_exception();  // never let it unwind through curl
      return false;
    }
  }
  // A refused download gets the smaller of the two limits. With the defaults, an error reply
  // announcing 2097152 bytes fails here, as its limit is 1048576.
  const std::uint64_t cap =
      t.sink && !t.sink->accepted ? std::min(t.cap, t.sink->options->max_refused_body_bytes) : t.cap;
  if (t.content_length && *t.content_length > cap) {
    t.fail(Kind::too_large,
           "Reply too large (" + std::to_string(*t.content_length) + " bytes, limit " + std::to_string(cap) + ")");
    return false;
  }
  // Opening comes after the length check, so a download announced as too large leaves no file
  // behind.
  if (t.sink && t.sink->accepted) return open_sink(t);
  return true;
}

// curl delivers one complete header line per call and aborts the transfer when the return value
// differs from n.
size_t on_header(char* data, size_t size, size_t nitems, void* arg) {
  auto& t = *static_cast<Transfer*>(arg);
  const size_t n = size * nitems;
  t.last_activity = Clock::now();
  std::string_view line(data, n);
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line (after 1xx replies): only the final response's headers count.
    t.response.headers.clear();
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    // The blank line that ends a 1xx reply has a code below 200 and must not settle the head,
    // since the real response is still to come.
    if (code >= 200 && !t.head_done && !on_head_done(t)) return 0;
    return n;
  }
  // Only the first colon splits, so "X: a:b" gives the name "X" and the value "a:b". Lines with no
  // colon or an empty name are dropped.
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0)
    t.response.headers.push_back({trim(line.substr(0, colon)), trim(line.substr(colon + 1))});
  return n;
}

// Returning n means carry on; 0 for a non-empty chunk makes curl stop. Each path that returns 0
// for such a chunk has first stored its reason in the Transfer.
size_t on_body(char* data, size_t size, size_t nitems, void* arg) {
  auto& t = *static_cast<Transfer*>(arg);
  const size_t n = size * nitems;
  t.last_activity = Clock::now();
  if (!t.head_done && !on_head_done(t)) return 0;
  if (n == 0) return 0;
  // A refused download's body is kept in memory, so it has a cap of its own.
  const std::uint64_t cap =
      t.sink && !t.sink->accepted ? std::min(t.cap, t.sink->options->max_refused_body_bytes) : t.cap;
  // Tested before anything is stored, so neither the file nor the memory body exceeds the cap.
  // With a cap of 100, 90 received and a chunk of 20, the sum is 110 and none of the 20 bytes is
  // kept.
  if (t.received + n > cap) {
    t.fail(Kind::too_large, "Reply too large (over " + std::to_string(cap) + " bytes)");
    return 0;
  }
  t.received += n;
  if (t.sink && t.sink->accepted) {
    FileSink& s = *t.sink;
    size_t done = 0;
    // write may take only part of the chunk, so done advances until all of it is out. A return of
    // 0 sets no errno and is reported as a full disk.
    while (done < n) {
      const ssize_t w = ::write(s.fd, data + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        t.fail(Kind::io, "Cannot write " + s.temp.string() + ": " + errno_text(w < 0 ? errno : ENOSPC));
        return 0;
      }
      done += static_cast<size_t>(w);
    }
    // Updated only once the whole chunk is written, so the digest and the count match the file's
    // content.
    s.sha.update(data, n);
    s.bytes += n;
    bool go_on = true;
    try {
      go_on = !s.options->progress || s.options->progress(t.received, t.content_length);
    } catch (...) {
      t.callback_error = std::current_exception();
      return 0;
    }
    if (!go_on) {
      t.fail(Kind::cancelled, "Download cancelled");
      return 0;
    }
  } else {
    t.response.body.append(data, n);
  }
  return n;
}

// Runs when a connection is ready and before the request is sent. Resetting last_activity starts
// the read clock here, so the time spent connecting does not count against the read limit.
int on_connected(void* arg, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(arg);
  t.connected = true;
  t.last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// errbuf holds curl's specific message but may be empty, in which case the generic text for the
// code is used.
HttpError map_curl_error(CURLcode rc, const char* errbuf, long os_errno, bool connected) {
  std::string detail = errbuf && *errbuf ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return HttpError(Kind::resolve, detail);
    case CURLE_COULDNT_CONNECT:
      if (os_errno != 0) return HttpError(Kind::connect, errno_text(static_cast<int>(os_errno)) + " (" + detail + ")");
      return HttpError(Kind::connect, detail);
    case CURLE_OPERATION_TIMEDOUT:
      // curl uses one code for connect and total time-outs; connected tells whether the connection
      // had been made.
      return HttpError(Kind::timeout, connected ? detail : "Connection timed out (" + detail + ")");
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return HttpError(Kind::tls, detail);
    case CURLE_FILESIZE_EXCEEDED:
      return HttpError(Kind::too_large, detail);
    case CURLE_ABORTED_BY_CALLBACK:
      return HttpError(Kind::cancelled, detail);
    case CURLE_READ_ERROR:
      return HttpError(Kind::io, detail);
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpError(Kind::invalid_url, detail);
    default:
      return HttpError(Kind::protocol, detail);
  }
}

// curl takes 0 as "use the default" or "no limit" for its time-outs, so 0 and negative values
// become 1 ms.
long clamp_ms(std::chrono::milliseconds ms) { return static_cast<long>(std::max<std::int64_t>(1, ms.count())); }

// Together with the process id it gives concurrent downloads different default temp names, also
// across sessions.
std::atomic<unsigned> g_temp_counter{0};

}  // namespace

void check_transport(const std::string& url) { parse_checked(url); }

// Works on bytes, so a multi-byte character becomes several escapes. A space is 0x20 and gives
// %20. The unsigned type keeps c >> 4 within 0 to 15, the range of the hex table.
std::string url_escape(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The fragment is cut off first because the query has to stand before it: "/a?x=1#top" with b=2
// becomes "/a?x=1&b=2#top". A base that already ends in "?" or "&" needs no separator, which sep =
// 0 expresses for the first pair.
std::string with_query(const std::string& url, const QueryItems& query) {
  if (query.empty()) return url;
  const size_t hash = url.find('#');
  std::string base = url.substr(0, hash);
  const std::string fragment = hash == std::string::npos ? "" : url.substr(hash);
  char sep = base.find('?') == std::string::npos ? '?' : '&';
  if (!base.empty() && (base.back() == '?' || base.back() == '&')) sep = 0;
  for (const auto& [name, value] : query) {
    if (sep) base += sep;
    base += url_escape(name) + "=" + url_escape(value);
    sep = '&';
  }
  return base + fragment;
}

// Adding 0.5 rounds to the nearest millisecond: 1.2346 becomes 1235. Zero and negative values end
// up as 1 ms. total stays unset.
Timeouts Timeouts::seconds(double s) {
  const auto ms = std::chrono::milliseconds(static_cast<std::int64_t>(std::max(0.001, s) * 1000.0 + 0.5));
  Timeouts t;
  t.connect = ms;
  t.read = ms;
  return t;
}

// An absent header gives nullopt, while one that is present but empty gives an empty string.
std::optional<std::string> Response::header(const std::string& name) const {
  std::optional<std::string> out;
  for (const auto& h : headers) {
    if (!iequals(h.name, name)) continue;
    if (out)
      *out += ", " + h.value;
    else
      out = h.value;
  }
  return out;
}

nlohmann::json Response::json() const {
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception&) {
    throw HttpError(Kind::invalid_json, "Server returned invalid JSON");
  }
}

MultipartForm& MultipartForm::add_text(std::string name, std::string value) {
  parts_.push_back({std::move(name), std::nullopt, std::nullopt, std::move(value), std::nullopt});
  return *this;
}

MultipartForm& MultipartForm::add_bytes(std::string name, std::string bytes, std::optional<std::string> filename,
                                        std::optional<std::string> content_type) {
  parts_.push_back({std::move(name), std::move(filename), std::move(content_type), std::move(bytes), std::nullopt});
  return *this;
}

MultipartForm& MultipartForm::add_file(std::string name, std::filesystem::path path,
                                       std::optional<std::string> filename, std::optional<std::string> content_type) {
  // Only the path is stored and the disk is not touched, so a missing file shows up as an io error
  // when the request starts. Having a path is what makes perform treat the part as a file.
  parts_.push_back({std::move(name), std::move(filename), std::move(content_type), {}, std::move(path)});
  return *this;
}

// Both handles live as long as the session, and the multi handle keeps the connections that later
// requests can reuse. Driving the transfer through it lets run check for cancellation and idle
// time between steps.
struct HttpSession::Impl {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  Impl() {
    global_init();
    easy = curl_easy_init();
    multi = curl_multi_init();
    // The destructor does not run when a constructor throws, so whichever handle was created is
    // released by hand.
    if (!easy || !multi) {
      if (easy) curl_easy_cleanup(easy);
      if (multi) curl_multi_cleanup(multi);
      throw HttpError(Kind::protocol, "HTTP client could not start");
    }
  }
  ~Impl() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }

  Response perform(Method method, const std::string& url, const Body& body, const RequestOptions& options,
                   FileSink* sink);

 private:
  void run(Transfer& t, const Timeouts& timeouts, const std::function<bool()>& keep_going);
};

// Drives the transfer until curl reports it done, a callback has recorded a failure, the caller
// cancels, or the connection stays idle too long. Returning normally means the transfer completed;
// all other outcomes throw.
void HttpSession::Impl::run(Transfer& t, const Timeouts& timeouts, const std::function<bool()>& keep_going) {
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) throw HttpError(Kind::protocol, "HTTP client failure");
  // Detaches the easy handle on every exit, throws included. Otherwise the next request could not
  // add it again, and an unfinished transfer would keep pointing at a Transfer that is gone.
  struct Remove {
    CURLM* m;
    CURL* e;
    ~Remove() { curl_multi_remove_handle(m, e); }
  } remove{multi, easy};

  const auto read_limit = std::chrono::milliseconds(clamp_ms(timeouts.read));
  curl_off_t last_up = 0;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) throw HttpError(Kind::protocol, "HTTP client failure");
    bool done = false;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done || t.failure || t.callback_error) break;
    // Asked on the calling thread between curl's steps, so an exception it throws may simply pass
    // through run.
    if (keep_going && !keep_going()) {
      t.fail(Kind::cancelled, "Request cancelled");
      break;
    }

    const auto now = Clock::now();
    curl_off_t up = 0;
    // Sent bytes trigger no callback that updates last_activity, so the upload counter is compared
    // with its last value. Without this a long upload would be taken for an idle connection.
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &up);
    if (up != last_up) {
      last_up = up;
      t.last_activity = now;
    }
    // With a keep_going callback the wait is capped at 100 ms, so that a cancellation is noticed
    // soon even when no data moves.
    long wait_ms = keep_going ? 100 : 1000;
    if (t.connected) {
      const auto idle = now - t.last_activity;
      if (idle >= read_limit) {
        t.fail(Kind::timeout, "Read timed out (no data for " + std::to_string(read_limit.count()) + " ms)");
        break;
      }
      // duration_cast drops fractions, and the added 1 makes up for it: with 0.6 ms left the cast
      // gives 0, and the loop waits 1 ms instead of spinning.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(read_limit - idle).count() + 1;
      wait_ms = std::min<long>(wait_ms, static_cast<long>(left));
    }
    long curl_wait = -1;
    curl_multi_timeout(multi, &curl_wait);
    // curl answers -1 when it has no timer pending. 0 means it wants to act at once, so the poll
    // is skipped.
    if (curl_wait >= 0) wait_ms = std::min(wait_ms, curl_wait);
    if (wait_ms > 0) curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait_ms), nullptr);
  }
  // The order matters: after a callback aborts, curl's own code only says that it was aborted. The
  // caller's exception and the recorded failure carry the real cause and go first.
  if (t.callback_error) std::rethrow_exception(t.callback_error);
  if (t.failure) throw *t.failure;
  if (result != CURLE_OK) {
    long os_errno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
    throw map_curl_error(result, errbuf, os_errno, t.connected);
  }
}

Response HttpSession::Impl::perform(Method method, const std::string& url, const Body& body,
                                    const RequestOptions& options, FileSink* sink) {
  // curl reads this handle during the transfer rather than a copy, so it has to live until Detach
  // has run.
  UrlPtr parsed = parse_checked(url);

  SlistPtr headers;
  slist_add(headers, "Expect:");  // never wait for 100-continue
  bool has_content_type = false;
  for (const auto& h : options.headers) {
    check_header_text(h.name, "a header name");
    check_header_text(h.value, "a header value");
    // A colon or white space inside the name would change how the line is split into name and
    // value.
    if (h.name.empty() || h.name.find_first_of(": \t") != std::string::npos)
      throw HttpError(Kind::invalid_request, "Invalid header name");
    if (iequals(h.name, "Content-Type")) has_content_type = true;
    // "Name;" is curl's way to send a header with an empty value.
    slist_add(headers, h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // A Content-Type among the caller's headers takes precedence; adding this one too would send the
  // header twice.
  if (body.type == Body::Type::bytes && !has_content_type && !body.content_type.empty()) {
    check_header_text(body.content_type, "a content type");
    slist_add(headers, "Content-Type: " + body.content_type);
  }

  // Clears the previous request's options, such as a custom method, but keeps open connections.
  // The error buffer is emptied separately, since map_curl_error would otherwise pick up old text.
  curl_easy_reset(easy);
  errbuf[0] = 0;
  Transfer t;
  t.easy = easy;
  t.cap = options.max_body_bytes;
  t.sink = sink;

  MimePtr mime;
  std::vector<std::unique_ptr<PartSource>> sources;
  if (body.type == Body::Type::form) {
    mime.reset(curl_mime_init(easy));
    if (!mime) throw HttpError(Kind::protocol, "Out of memory");
    for (const auto& p : body.form->parts()) {
      check_header_text(p.name, "a form field name");
      SlistPtr part_headers;
      std::string disposition = "Content-Disposition: form-data; name=" + quote_param(p.name);
      if (p.filename) {
        check_header_text(*p.filename, "a file name");
        disposition += "; filename=" + quote_param(*p.filename);
      }
      slist_add(part_headers, disposition);
      if (p.content_type) check_header_text(*p.content_type, "a content type");
      auto src = std::make_unique<PartSource>();
      if (p.path) {
        // The size is fixed up front; the file itself is opened only when curl first reads it.
        src->path = *p.path;
        struct stat st {};
        if (::stat(p.path->c_str(), &st) != 0)
          throw HttpError(Kind::io, "Cannot open " + p.path->string() + ": " + errno_text(errno));
        // Pipes, devices and directories are refused because their size cannot be announced up
        // front.
        if (!S_ISREG(st.st_mode)) throw HttpError(Kind::io, "Cannot open " + p.path->string() + ": not a file");
        src->size = st.st_size;
      } else {
        src->memory = &p.bytes;
        src->size = static_cast<curl_off_t>(p.bytes.size());
      }
      // Name and file name go in our own Content-Disposition: curl then guesses no type from the file name.
      curl_mimepart* part = curl_mime_addpart(mime.get());
      if (!part || curl_mime_headers(part, part_headers.get(), 1) != CURLE_OK)
        throw HttpError(Kind::protocol, "Out of memory");
      // With the last argument 1 curl takes over the list on success, so it is released only now.
      // On failure part_headers still owns and frees it.
      part_headers.release();
      if (p.content_type && curl_mime_type(part, p.content_type->c_str()) != CURLE_OK)
        throw HttpError(Kind::protocol, "Out of memory");
      // curl keeps the raw pointer. The PartSource sits behind a unique_ptr, so its address holds
      // when the vector grows. No free callback is given, so the vector remains the owner.
      curl_mime_data_cb(part, src->size, part_read, part_seek, nullptr, src.get());
      sources.push_back(std::move(src));
    }
  }

  // Nothing of this request may outlive it inside the handle.
  struct Detach {
    CURL* e;
    // Being declared last, this guard is destroyed first, while the address, header list, form and
    // body the options point to still exist.
    ~Detach() {
      curl_easy_setopt(e, CURLOPT_CURLU, nullptr);
      curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
      curl_easy_setopt(e, CURLOPT_MIMEPOST, nullptr);
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
      curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
    }
  } detach{easy};
  curl_easy_setopt(easy, CURLOPT_CURLU, parsed.get());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // A 3xx reply is returned to the caller like any other, because its target has not passed
  // parse_checked.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // The empty string also overrides proxy settings from environment variables.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");  // no proxy: the checked host is the host contacted
  // Keeps curl from using signals for time-outs, which would disturb a program with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(options.timeouts.connect));
  if (options.timeouts.total) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, clamp_ms(*options.timeouts.total));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, on_connected);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);

  switch (method) {
    case Method::get:
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
      break;
    case Method::del:
      // Replaces only the method word of the default GET, so no body goes out.
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE");
      break;
    case Method::post:
    case Method::put:
      if (body.type == Body::Type::form) {
        curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime.get());
      } else {
        // The explicit size lets the body contain NUL bytes, which would otherwise end it. curl
        // does not copy the data, so body must live until the transfer is over.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.bytes.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.bytes.data());
      }
      // A PUT is set up like a POST and differs only in the method word, so both share the body
      // handling above.
      if (method == Method::put) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT");
      break;
  }

  try {
    run(t, options.timeouts, options.keep_going);
  } catch (const HttpError&) {
    // A failed part read reaches run only as a general curl error. Looking through the sources
    // turns it into an io error that names the file.
    for (const auto& s : sources)
      if (s->failed)
        throw HttpError(Kind::io, "Cannot read " + s->path.string() + (s->error ? ": " + errno_text(s->error) : ""));
    throw;
  }
  if (!t.head_done) {
    // A reply without a body still has its head; settle it now (a refusal by the sink shows up here too).
    if (!on_head_done(t)) {
      if (t.callback_error) std::rethrow_exception(t.callback_error);
      throw *t.failure;
    }
  }
  return std::move(t.response);
}

HttpSession::HttpSession() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
HttpSession::~HttpSession() = default;

// The mutex is held for the whole exchange, so a callback that runs during it, such as keep_going,
// must not call this session again.
Response HttpSession::get(const std::string& url, const RequestOptions& options) {
  std::lock_guard lock(mutex_);
  return impl_->perform(Method::get, url, {}, options, nullptr);
}

Response HttpSession::del(const std::string& url, const RequestOptions& options) {
  std::lock_guard lock(mutex_);
  return impl_->perform(Method::del, url, {}, options, nullptr);
}

namespace {
// dump throws on strings that are not valid UTF-8. This happens before the mutex is taken and
// before anything is sent.
std::string dump_body(const nlohmann::json& body) {
  try {
    return body.dump();
  } catch (const nlohmann::json::exception&) {
    throw HttpError(Kind::invalid_request, "Request body is not valid UTF-8 JSON");
  }
}
}  // namespace

Response HttpSession::post_json(const std::string& url, const nlohmann::json& body, const RequestOptions& options) {
  return post_raw(url, dump_body(body), "application/json", options);
}

Response HttpSession::put_json(const std::string& url, const nlohmann::json& body, const RequestOptions& options) {
  return put_raw(url, dump_body(body), "application/json", options);
}

Response HttpSession::post_raw(const std::string& url, std::string body, const std::string& content_type,
                               const RequestOptions& options) {
  Body b;
  b.type = Body::Type::bytes;
  b.bytes = std::move(body);
  b.content_type = content_type;
  std::lock_guard lock(mutex_);
  return impl_->perform(Method::post, url, b, options, nullptr);
}

Response HttpSession::put_raw(const std::string& url, std::string body, const std::string& content_type,
                              const RequestOptions& options) {
  Body b;
  b.type = Body::Type::bytes;
  b.bytes = std::move(body);
  b.content_type = content_type;
  std::lock_guard lock(mutex_);
  return impl_->perform(Method::put, url, b, options, nullptr);
}

Response HttpSession::post_form(const std::string& url, const MultipartForm& form, const RequestOptions& options) {
  Body b;
  b.type = Body::Type::form;
  b.form = &form;
  std::lock_guard lock(mutex_);
  return impl_->perform(Method::post, url, b, options, nullptr);
}

DownloadResult HttpSession::download(const std::string& url, const std::filesystem::path& target,
                                     const DownloadOptions& options) {
  return download_with(static_cast<int>(Method::get), url, nullptr, target, options);
}

DownloadResult HttpSession::post_form_download(const std::string& url, const MultipartForm& form,
                                               const std::filesystem::path& target, const DownloadOptions& options) {
  return download_with(static_cast<int>(Method::post), url, &form, target, options);
}

// Lets perform fill the temp file, then syncs, closes, verifies and moves it, in that order. Any
// exception on the way removes the temp file and passes on.
DownloadResult HttpSession::download_with(int method, const std::string& url, const MultipartForm* form,
                                          const std::filesystem::path& target, const DownloadOptions& options) {
  FileSink sink;
  sink.options = &options;
  if (options.temp_path) {
    sink.temp = *options.temp_path;
  } else {
    sink.temp = target;
    // A sibling of the target is on the same file system, which a plain rename needs. In process
    // 41 the first target "a.bin" gets "a.bin.part-41-1".
    sink.temp += ".part-" + std::to_string(::getpid()) + "-" + std::to_string(++g_temp_counter);
  }
  auto discard = [&] {
    if (sink.fd >= 0) ::close(sink.fd);
    sink.fd = -1;
    if (sink.opened) ::unlink(sink.temp.c_str());
    sink.opened = false;
  };

  DownloadResult result;
  result.path = target;
  try {
    {
      Body body;
      if (form) {
        body.type = Body::Type::form;
        body.form = form;
      }
      // Released at the end of this block, so syncing, verifying and moving don't hold up other
      // requests on the session.
      std::lock_guard lock(mutex_);
      result.response = impl_->perform(static_cast<Method>(method), url, body, options.request, &sink);
    }
    // No file was opened for a refused reply: saved stays false and the body is in
    // result.response.
    if (!sink.accepted) return result;
    // Syncing before the move keeps a crash from leaving the target name on content that never
    // reached the disk.
    if (::fsync(sink.fd) != 0)
      throw HttpError(Kind::io, "Cannot write " + sink.temp.string() + ": " + errno_text(errno));
    const int fd = sink.fd;
    // Cleared before the result of close is known, so that discard does not close the same number
    // again, which might by then belong to another file.
    sink.fd = -1;
    if (::close(fd) != 0) throw HttpError(Kind::io, "Cannot write " + sink.temp.string() + ": " + errno_text(errno));
    // Filled in before verify, which receives them; saved is still false at that point.
    result.bytes = sink.bytes;
    result.sha256 = sink.sha.hex_digest();
    if (options.verify) options.verify(result);
    if (options.move) {
      options.move(sink.temp, target);
    } else {
      std::error_code ec;
      std::filesystem::rename(sink.temp, target, ec);
      if (ec) throw HttpError(Kind::io, "Cannot move the download to " + target.string() + ": " + ec.message());
    }
    // The temp name has been moved away, so there is nothing left for discard to remove.
    sink.opened = false;
    result.saved = true;
  } catch (...) {
    discard();
    throw;
  }
  return result;
}

}  // namespace movra::net
