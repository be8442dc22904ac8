#include "client/laser/laser_export_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "client/account/output_folder.hpp"
#include "client/convert/output_names.hpp"

namespace movra::client {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// The source's name without folder or drive, and without its extension.
std::string source_stem(const std::string& source_image_path) {
  std::string name = file_name_of(source_image_path);
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) name = name.substr(2);
  return file_stem_of(name);
}

void copy_fd(int in, int out, const std::string& dest) {
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_errno("Cannot read the DXF");
    if (n == 0) return;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) throw_errno("Cannot write " + dest);
      off += w;
    }
  }
}

}  // namespace

std::pair<std::string, int> _create_numbered_exclusive(const std::string& folder, const std::string& file_name) {
  for (int attempt = 0; attempt < 100000; ++attempt) {
    std::string candidate = next_available_output_path(folder, file_name);
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return {candidate, fd};
    if (errno != EEXIST) throw_errno("Cannot create " + candidate);
    // Taken between the test and the create: the next call sees it and numbers on.
  }
  errno = EEXIST;
  throw_errno("No free name for " + file_name + " in " + folder);
}

std::optional<std::string> _save_laser_export_in(const std::function<std::string()>& output_folder,
                                                 const std::string& dxf_path, const std::string& source_image_path,
                                                 const std::string& export_kind) {
  try {
    std::string folder = output_folder();
    fs::create_directories(folder);
    std::error_code ec;
    if (!fs::is_regular_file(dxf_path, ec) || fs::file_size(dxf_path, ec) == 0 || ec) {
      std::cout << "OUTPUT SAVE SKIPPED: DXF missing or empty: " << dxf_path << std::endl;
      return std::nullopt;
    }
    std::string stem = safe_output_filename_part(source_stem(source_image_path));
    std::string wanted = stem + (export_kind == "multiply" ? "_production_sheet.dxf" : ".dxf");

    int in = ::open(dxf_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw_errno("Cannot open " + dxf_path);
    struct stat st {};
    if (::fstat(in, &st) != 0) {
      ::close(in);
      throw_errno("Cannot read " + dxf_path);
    }
    auto [dest, out] = _create_numbered_exclusive(folder, wanted);
    try {
      copy_fd(in, out, dest);
      if (::fchmod(out, st.st_mode & 07777) != 0) throw_errno("Cannot set the mode of " + dest);
      const struct timespec times[2] = {st.st_atim, st.st_mtim};
      if (::futimens(out, times) != 0) throw_errno("Cannot set the times of " + dest);
      if (::close(out) != 0) {
        out = -1;
        throw_errno("Cannot write " + dest);
      }
      out = -1;
    } catch (...) {
      if (out >= 0) ::close(out);
      ::close(in);
      ::unlink(dest.c_str());  // no half copy under the user's name
      throw;
    }
    ::close(in);
    std::cout << "OUTPUT COPY SAVED: " << dest << std::endl;
    return dest;
  } catch (const std::exception& e) {
    std::cout << "OUTPUT COPY WARNING: " << e.what() << std::endl;
    return std::nullopt;
  }
}

std::optional<std::string> silently_save_laser_export(const std::string& dxf_path, const std::string& source_image_path,
                                                      const std::string& export_kind) {
  return _save_laser_export_in(get_output_folder, dxf_path, source_image_path, export_kind);
}

}  // namespace movra::client
