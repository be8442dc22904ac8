#include "client/convert/safe_extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/zip_members.hpp"

namespace movra::client {

namespace fs = std::filesystem;

namespace {

struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

constexpr const char* UNSAFE = "Unsafe path found inside the nesting job ZIP.";
constexpr const char* INVALID = "Invalid nesting job ZIP path.";
constexpr const char* TOO_LARGE = "The nesting job ZIP is larger than allowed when unpacked.";

// The shared check decides; this caller keeps its own texts.
const char* refusal_text(common::ZipRefusal r) {
  switch (r) {
    case common::ZipRefusal::Drive:
      return INVALID;
    case common::ZipRefusal::TooLarge:
    case common::ZipRefusal::TooMany:
      return TOO_LARGE;
    default:
      return UNSAFE;
  }
}

}  // namespace

void _safe_extract_zip(const fs::path& zip_path, const fs::path& destination, std::uint64_t max_total) {
  const fs::path dest = fs::absolute(destination).lexically_normal();
  fs::create_directories(dest);
  std::string not_zip;
  const common::ZipReader za = common::open_zip_reader(zip_path, not_zip);
  if (!za) throw std::runtime_error(not_zip);
  std::vector<common::ZipMember> plan;
  try {
    plan = common::check_zip_members(za.get(), common::ZipLimits{UINT64_MAX, max_total});
  } catch (const common::ZipMemberError& e) {
    throw std::runtime_error(refusal_text(e.reason));
  }

  std::uint64_t written_total = 0;
  std::vector<char> buf(64 * 1024);
  for (const common::ZipMember& e : plan) {
    if (e.relative.empty()) continue;
    const fs::path target = dest / e.relative;
    if (e.is_dir) {
      fs::create_directories(target);
      continue;
    }
    fs::create_directories(target.parent_path());
    std::unique_ptr<zip_file_t, ZipFileCloser> zf(zip_fopen_index(za.get(), e.index, 0));
    if (!zf) throw std::runtime_error("Cannot read " + e.relative.string() + " inside the nesting job ZIP.");
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("Cannot write " + target.string() + ": " + std::strerror(errno));
    std::uint64_t written = 0;
    for (;;) {
      zip_int64_t got = zip_fread(zf.get(), buf.data(), buf.size());
      if (got < 0) {
        ::close(fd);
        throw std::runtime_error("Corrupt member " + e.relative.string() + " inside the nesting job ZIP.");
      }
      if (got == 0) break;
      written += static_cast<std::uint64_t>(got);
      written_total += static_cast<std::uint64_t>(got);
      // Header sizes are not trusted: the bytes themselves are counted as well.
      if (written > e.size || written_total > max_total) {
        ::close(fd);
        throw std::runtime_error(TOO_LARGE);
      }
      const char* p = buf.data();
      size_t left = static_cast<size_t>(got);
      while (left > 0) {
        ssize_t w = ::write(fd, p, left);
        if (w < 0) {
          if (errno == EINTR) continue;
          int saved = errno;
          ::close(fd);
          throw std::runtime_error("Cannot write " + target.string() + ": " + std::strerror(saved));
        }
        p += w;
        left -= static_cast<size_t>(w);
      }
    }
    if (::close(fd) != 0) throw std::runtime_error("Cannot write " + target.string());
  }
}

}  // namespace movra::client
