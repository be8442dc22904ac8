/*
 * Draws random bytes from the kernel and writes them as lower-case hex, two digits a byte. Both
 * public functions fill a buffer through fill_random and pass it to hex_of.
 */
#include "common/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace movra::common {

namespace {

void fill_random(unsigned char* out, size_t n) {
  size_t done = 0;
  // getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop asks for
  // the rest.
  while (done < n) {
    ssize_t got = ::getrandom(out + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("No random bytes: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(got);
  }
}

std::string hex_of(const unsigned char* b, size_t n) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0x0F];
  }
  return out;
}

}  // namespace

std::string new_uuid4_hex() {
  unsigned char b[16];
  fill_random(b, sizeof b);
  // The version and variant bits: the 13th hex digit becomes 4, the 17th 8, 9, a or b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return hex_of(b, sizeof b);
}

std::string random_hex(size_t count) {
  std::vector<unsigned char> b(count);
  fill_random(b.data(), b.size());
  return hex_of(b.data(), b.size());
}

}  // namespace movra::common
