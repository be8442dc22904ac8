#pragma once
// The one opening and member check for every ZIP this program unpacks (update packages, job packages): each
// member is judged before anything is written. Callers keep their own messages and caps.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

struct zip;

namespace movra::common {

enum class ZipRefusal {
  EmptyName,   // an empty name, or one that names nothing but "." steps
  Absolute,    // starts with "/" or "\"
  Drive,       // starts with a drive such as "C:"
  Nul,         // holds a NUL character
  ParentStep,  // ".." among its components ("\" separates too)
  Link,        // a symbolic-link member
  Special,     // a device, FIFO or socket member, or a folder type on a file name
  TooMany,     // more members than the caller's limit
  TooLarge,    // more unpacked bytes than the caller's cap
  Unreadable,  // the archive does not describe the member
};

struct ZipMemberError : std::runtime_error {
  ZipRefusal reason;
  std::string name;
  ZipMemberError(ZipRefusal r, std::string member_name);
};

struct ZipLimits {
  std::uint64_t max_members = UINT64_MAX;
  std::uint64_t max_total_bytes = UINT64_MAX;
};

// One member that passed, in archive order.
struct ZipMember {
  std::uint64_t index = 0;
  std::string name;                // as stored
  std::filesystem::path relative;  // "." steps dropped; empty for a bare "./"
  bool is_dir = false;
  mode_t unix_mode = 0;  // permission bits when the archive carries Unix ones, else 0
  std::uint64_t size = 0;
};

struct ZipDiscard {
  void operator()(zip* archive) const;
};
// An archive opened to read; closing it discards, since nothing is written.
using ZipReader = std::unique_ptr<zip, ZipDiscard>;

// Opens `path` to read. On failure returns null with `error` set to "File is not a zip file (<libzip's
// reason>)", for the caller to throw as its own error.
ZipReader open_zip_reader(const std::filesystem::path& path, std::string& error);

// Judges every member of an open archive; throws ZipMemberError at the first refusal.
std::vector<ZipMember> check_zip_members(zip* archive, const ZipLimits& limits);

// ---- internal steps: only this module and its tests call these ----

// The name rules alone; returns the relative path, or throws ZipMemberError.
std::filesystem::path _checked_member_name(const std::string& name);

}  // namespace movra::common
