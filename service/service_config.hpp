#pragma once
// Settings of one service instance and the loopback-only listen address.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace movra::service {

struct ConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ServiceConfig {
  std::filesystem::path data_dir;
  size_t max_upload_bytes = 256u * 1024u * 1024u;  // whole request body
  uint64_t max_image_pixels = 64'000'000;          // checked from the image header before decoding
  int max_image_side = 32'000;
  int worker_threads = 32;  // HTTP handler threads; an idle keep-alive connection holds one
  int trace_slots = 4;      // conversions traced at once; the rest wait, logins never do
  int max_sync_images_per_reply = 20;
  long long max_array_copies = 10'000;   // copies one production sheet may ask for
  size_t max_array_points = 20'000'000;  // outline points over all those copies
};

struct ListenAddress {
  std::string host;  // numeric loopback address
  int port = 0;
};

// "127.0.0.1:8765", "[::1]:8765", "localhost:8765". Anything that is not loopback throws ConfigError.
ListenAddress parse_listen_address(const std::string& text);

bool is_loopback_host(const std::string& host);

}  // namespace movra::service
