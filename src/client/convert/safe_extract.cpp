#include "client/convert/safe_extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace movra::client {

namespace fs = std::filesystem;

namespace {

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

constexpr const char* UNSAFE = "Unsafe path found inside the nesting job ZIP.";
constexpr const char* INVALID = "Invalid nesting job ZIP path.";

struct Planned {
  zip_uint64_t index;
  fs::path relative;
  bool is_dir;
  zip_uint64_t size;
};

// Both separators count, so names made on Windows are judged the same way.
fs::path checked_relative(const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) throw std::runtime_error(UNSAFE);
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0])))
    throw std::runtime_error(INVALID);
  if (name[0] == '/' || name[0] == '\\') throw std::runtime_error(UNSAFE);
  fs::path rel;
  std::string part;
  auto take = [&] {
    if (part == "..") throw std::runtime_error(UNSAFE);
    if (!part.empty() && part != ".") rel /= part;
    part.clear();
  };
  for (char c : name) {
    if (c == '/' || c == '\\')
      take();
    else
      part += c;
  }
  take();
  return rel;
}

}  // namespace

void _safe_extract_zip(const fs::path& zip_path, const fs::path& destination, std::uint64_t max_total) {
  const fs::path dest = fs::absolute(destination).lexically_normal();
  fs::create_directories(dest);
  int err = 0;
  std::unique_ptr<zip_t, ZipCloser> za(zip_open(zip_path.c_str(), ZIP_RDONLY, &err));
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string msg = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw std::runtime_error("File is not a zip file (" + msg + ")");
  }
  const zip_int64_t n = zip_get_num_entries(za.get(), 0);
  std::vector<Planned> plan;
  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
      throw std::runtime_error(UNSAFE);
    const std::string name = st.name;
    const fs::path rel = checked_relative(name);
    const bool is_dir = name.back() == '/' || name.back() == '\\';
    if (rel.empty() && !is_dir) throw std::runtime_error(UNSAFE);
    zip_uint8_t opsys = 0;
    zip_uint32_t attrs = 0;
    if (zip_file_get_external_attributes(za.get(), static_cast<zip_uint64_t>(i), 0, &opsys, &attrs) == 0 &&
        opsys == ZIP_OPSYS_UNIX) {
      const mode_t type = static_cast<mode_t>(attrs >> 16) & S_IFMT;
      if (type != 0 && type != S_IFREG && type != S_IFDIR) throw std::runtime_error(UNSAFE);
    }
    const zip_uint64_t size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    total += size;
    if (total > max_total) throw std::runtime_error("The nesting job ZIP is larger than allowed when unpacked.");
    if (!rel.empty()) plan.push_back({static_cast<zip_uint64_t>(i), rel, is_dir, size});
  }

  std::uint64_t written_total = 0;
  std::vector<char> buf(64 * 1024);
  for (const Planned& e : plan) {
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
        throw std::runtime_error("The nesting job ZIP is larger than allowed when unpacked.");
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
