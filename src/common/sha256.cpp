/*
 * Hashes bytes with SHA-256 and converts between bytes and base64 text. A Sha256 object holds one
 * OpenSSL digest context: the constructor starts it, update feeds it as often as needed, and
 * hex_digest finishes it, so no update may follow. The two sha256 helpers run that sequence on an
 * object of their own, one over a buffer in memory, the other over a file read in blocks. The
 * base64 pair shares no state with the hashing.
 */
#include "common/sha256.hpp"

#include <openssl/evp.h>

#include <fstream>
#include <stdexcept>

#include "common/atomic_file.hpp"

namespace movra::common {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 unavailable");
}

Sha256::~Sha256() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256::update(const void* data, size_t size) { EVP_DigestUpdate(impl_->ctx, data, size); }

std::string Sha256::hex_digest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, md, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 0xF];
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.hex_digest();
}

std::string sha256_file_hex(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileError("Cannot open " + path.string());
  Sha256 h;
  char buf[1 << 16];
  while (in) {
    in.read(buf, sizeof buf);
    // The last read usually comes up short and sets the fail flag, yet gcount still tells how many
    // bytes arrived, so the tail is hashed before the loop ends.
    h.update(buf, static_cast<size_t>(in.gcount()));
  }
  // The loop stops at the end of the file and on a read error alike; bad() tells the error apart,
  // so a partial digest is not returned.
  if (in.bad()) throw FileError("Cannot read " + path.string());
  return h.hex_digest();
}

std::string base64_encode(std::string_view data) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each started group of 3 bytes gives 4 characters: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
  }
  // One or two bytes are left over: "M" becomes "TQ==" and "Ma" becomes "TWE=".
  if (i < data.size()) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += i + 1 < data.size() ? tbl[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string base64_decode(std::string_view text) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Strict RFC 4648: whole quads, "=" only as the last one or two characters. A lenient decoder would turn a
  // truncated element into a shorter, damaged file.
  if (text.size() % 4 != 0) throw std::invalid_argument("invalid base64 length");
  size_t pad = 0;
  // An "=" further forward stays in the body, where val gives -1 and the text is refused.
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  const size_t body = text.size() - pad;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned acc = 0;
  int bits = 0;
  for (size_t i = 0; i < body; ++i) {
    const int v = val(text[i]);
    if (v < 0) throw std::invalid_argument("invalid base64 text");
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    // bits counts the low bits of acc not yet written. For "TQ==", 19 and 16 make 1232 with 12
    // bits; shifting out 4 leaves 77, "M".
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace movra::common
