#include "client/laser/laser_export_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "client/account/output_folder.hpp"
#include "client/convert/output_names.hpp"
#include "common/atomic_file.hpp"
#include "common/sha256.hpp"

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

// The longest file name a Linux folder takes, in bytes, and the room kept for a " (n)" number.
constexpr size_t NAME_MAX_BYTES = 255;
constexpr size_t NUMBER_ROOM = 12;

// `stem` + `suffix` within `limit` bytes: the stem's start, cut between two characters, then "~" and eight hex
// digits of the whole stem's SHA-256, so two long stems that share their start keep apart.
std::string fitted_name(const std::string& stem, const std::string& suffix, size_t limit) {
  const std::string tag = "~" + common::sha256_hex(stem).substr(0, 8);
  size_t keep = limit > suffix.size() + tag.size() ? limit - suffix.size() - tag.size() : 0;
  keep = std::min(keep, stem.size());
  while (keep > 0 && keep < stem.size() && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
  return stem.substr(0, keep) + tag + suffix;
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

std::optional<std::string> _save_laser_export_in(const std::function<std::string()>& output_folder,
                                                 const std::string& dxf_path, const std::string& source_image_path,
                                                 const std::string& export_kind, std::string* why) {
  try {
    std::string folder = output_folder();
    fs::create_directories(folder);
    std::error_code ec;
    if (!fs::is_regular_file(dxf_path, ec) || fs::file_size(dxf_path, ec) == 0 || ec) {
      std::cout << "OUTPUT SAVE SKIPPED: DXF missing or empty: " << dxf_path << std::endl;
      if (why) *why = "The DXF is missing or empty: " + dxf_path;
      return std::nullopt;
    }
    const std::string stem = safe_output_filename_part(source_stem(source_image_path));
    const std::string suffix = export_kind == "multiply" ? "_production_sheet.dxf" : ".dxf";
    // The production sheet's suffix is long: its stem is shortened rather than the copy lost, and so is one
    // whose numbered name would not fit. Other copies' names keep the source's stem whole.
    const bool fit = export_kind == "multiply";
    const std::string short_name = fit ? fitted_name(stem, suffix, NAME_MAX_BYTES - NUMBER_ROOM) : "";
    std::string wanted = stem + suffix;
    if (fit && wanted.size() > NAME_MAX_BYTES) wanted = short_name;

    int in = ::open(dxf_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw_errno("Cannot open " + dxf_path);
    struct stat st {};
    std::string dest;
    try {
      if (::fstat(in, &st) != 0) throw_errno("Cannot read " + dxf_path);
      // The whole copy is made under a temp sibling first: a kill mid-copy never leaves a short DXF under a
      // name the user would take for a finished export, and the sibling is swept at the next save.
      common::AtomicFile copy(fs::path(folder) / wanted);
      copy_fd(in, copy.fd(), wanted);
      if (::fchmod(copy.fd(), st.st_mode & 07777) != 0) throw_errno("Cannot set the mode of the copy");
      const struct timespec times[2] = {st.st_atim, st.st_mtim};
      if (::futimens(copy.fd(), times) != 0) throw_errno("Cannot set the times of the copy");
      for (int attempt = 0; dest.empty(); ++attempt) {
        if (attempt == 100000) {
          errno = EEXIST;
          throw_errno("No free name for " + wanted + " in " + folder);
        }
        std::string candidate = next_available_output_path(folder, wanted);
        if (fit && fs::path(candidate).filename().string().size() > NAME_MAX_BYTES && wanted != short_name) {
          wanted = short_name;
          candidate = next_available_output_path(folder, wanted);
        }
        if (copy.commit_as_new(candidate)) dest = candidate;  // taken meanwhile: the next number
      }
    } catch (...) {
      ::close(in);
      throw;
    }
    ::close(in);
    std::cout << "OUTPUT COPY SAVED: " << dest << std::endl;
    return dest;
  } catch (const std::exception& e) {
    std::cout << "OUTPUT COPY WARNING: " << e.what() << std::endl;
    if (why) *why = e.what();
    return std::nullopt;
  }
}

std::optional<std::string> silently_save_laser_export(const std::string& dxf_path, const std::string& source_image_path,
                                                      const std::string& export_kind, std::string* why) {
  return _save_laser_export_in(get_output_folder, dxf_path, source_image_path, export_kind, why);
}

}  // namespace movra::client
