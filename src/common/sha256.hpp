#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace movra::common {

// Streamed SHA-256 (OpenSSL EVP).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, size_t size);
  void update(std::string_view s) { update(s.data(), s.size()); }
  std::string hex_digest();  // lower-case; ends the stream

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string sha256_hex(std::string_view data);
std::string sha256_file_hex(const std::filesystem::path& path);  // throws FileError

std::string base64_encode(std::string_view data);
// Strict standard base64: length a multiple of 4, "=" only at the end, no other byte; callers skip what their
// format allows first. Throws std::invalid_argument.
std::string base64_decode(std::string_view text);

}  // namespace movra::common
