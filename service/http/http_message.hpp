#pragma once
// A request as the service's handlers see it and the reply they give. Header names and values are kept as
// sent, in the order sent: no URL decoding, no folding of case in values.
#include <any>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace movra::service::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What the request log keeps of a multipart part (never its contents).
struct LoggedPart {
  std::string name;
  std::string filename;
  std::string content_type;
  size_t size = 0;
};

struct Request {
  std::string method;
  std::string target;  // as sent, query included
  std::string path;    // the target up to '?'
  HeaderList headers;
  std::string body;
  std::vector<std::string> matches;  // the route pattern's groups; [0] is the whole path
  std::any state;                    // what the route's header check hands on to its handler
  std::vector<LoggedPart> logged_parts;
  std::string peer;       // the client's address, without its port
  size_t body_limit = 0;  // a header check may lower the server's body cap for this request (0: keep it)

  // First value of the header, names compared without case; "" when absent.
  const std::string& header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // Frees the body (and its share of the in-flight body budget) once a handler has what it needs from it.
  void release_body();

  std::shared_ptr<void> _body_hold;  // the body budget reservation, given back when the request goes
};

struct Response {
  int status = 200;
  std::string content_type;
  std::string body;
  HeaderList headers;          // sent after Content-Type
  std::filesystem::path file;  // when set, the reply's body is this file, streamed from disk
  bool close = false;          // close the connection after this reply
  // Written only once this has passed, with no thread held meanwhile (a wrong key's answer).
  std::chrono::steady_clock::duration hold{};
  // Told once whether the reply was written out whole (true) or not (a failed write, a connection closed
  // first, a second answer); a stop may drop it untold, so what it settles must also be settled at start.
  // True comes once the whole reply has been written.
  std::function<void(bool written)> on_sent;

  void set_content(std::string content, std::string type) {
    body = std::move(content);
    content_type = std::move(type);
  }
};

bool iequals(std::string_view a, std::string_view b);

}  // namespace movra::service::http
