#include "client/shell/cloud_sync.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/sha256.hpp"
#include "net/http_client.hpp"

namespace movra::client {

namespace fs = std::filesystem;
using nlohmann::json;

std::string sync_file_name(long long unix_seconds, unsigned tag16, int attempt) {
  char tag[8];
  std::snprintf(tag, sizeof tag, "%04x", tag16 & 0xffffu);
  std::string name = "Sync_" + std::to_string(unix_seconds) + "_" + tag;
  if (attempt > 0) name += "_" + std::to_string(attempt);
  return name + ".jpg";
}

namespace {

// Characters outside the base64 alphabet (line breaks and the like) are skipped.
std::string base64_alphabet_only(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=')
      out += c;
  return out;
}

}  // namespace

fs::path store_sync_image(const fs::path& folder, const std::string& bytes, std::mt19937& rng) {
  const long long now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const unsigned tag = static_cast<unsigned>(rng() & 0xffffu);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    fs::path p = folder / sync_file_name(now, tag, attempt);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      throw std::runtime_error("cannot create " + p.string());
    }
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t w = ::write(fd, bytes.data() + off, bytes.size() - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        ::close(fd);
        throw std::runtime_error("cannot write " + p.string());
      }
      off += static_cast<size_t>(w);
    }
    if (::close(fd) != 0) throw std::runtime_error("cannot write " + p.string());
    return p;
  }
  throw std::runtime_error("no free sync file name");
}

int cloud_sync_pass(net::HttpSession& session, const std::string& server_url, const std::string& key,
                    const fs::path& sync_temp_dir, std::mt19937& rng,
                    const std::function<bool(const std::string& path)>& deliver) {
  if (key.empty()) return 0;
  net::RequestOptions o;
  o.headers = {{"x-api-key", key}};
  o.timeouts = net::Timeouts::seconds(5);
  o.max_body_bytes = 128ull << 20;
  const net::Response r = session.get(server_url + "/sync_bridge", o);
  if (r.status != 200) return 0;
  const json body = r.json();
  if (!body.is_object()) throw std::runtime_error("sync reply is not an object");
  const json images = body.contains("images") ? body["images"] : json::array();
  if (!images.is_array()) throw std::runtime_error("images is not an array");
  int delivered = 0;
  for (const auto& item : images) {
    if (!item.is_string()) throw std::runtime_error("image is not text");
    const std::string bytes = common::base64_decode(base64_alphabet_only(item.get<std::string>()));
    const fs::path stored = store_sync_image(sync_temp_dir, bytes, rng);
    if (!deliver(stored.string())) throw std::runtime_error("main window gone");
    ++delivered;
  }
  return delivered;
}

}  // namespace movra::client
