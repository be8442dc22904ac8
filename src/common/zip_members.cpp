/*
 * Opens ZIP archives through libzip and judges their member lists. open_zip_reader gives an owning
 * handle; check_zip_members walks the entries by index, passes each stored name through
 * _checked_member_name, then looks at its Unix file type and size. The first refusal throws, so a
 * caller gets the complete list or none of it. Only the archive's descriptions are read here, no
 * member's data.
 */
#include "common/zip_members.hpp"

#include <sys/stat.h>
#include <zip.h>

namespace movra::common {

namespace fs = std::filesystem;

namespace {

const char* reason_text(ZipRefusal r) {
  switch (r) {
    case ZipRefusal::EmptyName:
      return "empty member name";
    case ZipRefusal::Absolute:
      return "absolute member name";
    case ZipRefusal::Drive:
      return "member name with a drive";
    case ZipRefusal::Nul:
      return "member name with a NUL character";
    case ZipRefusal::ParentStep:
      return "member name leaving its folder";
    case ZipRefusal::Link:
      return "symbolic-link member";
    case ZipRefusal::Special:
      return "device or special member";
    case ZipRefusal::TooMany:
      return "too many members";
    case ZipRefusal::TooLarge:
      return "too many unpacked bytes";
    case ZipRefusal::Unreadable:
      return "unreadable member";
  }
  return "refused member";
}

bool is_drive(const std::string& name) {
  if (name.size() < 2 || name[1] != ':') return false;
  const char c = name[0];
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

ZipMemberError::ZipMemberError(ZipRefusal r, std::string member_name)
    : std::runtime_error(std::string(reason_text(r)) + (member_name.empty() ? "" : ": " + member_name)),
      reason(r),
      name(std::move(member_name)) {}

fs::path _checked_member_name(const std::string& name) {
  if (name.empty()) throw ZipMemberError(ZipRefusal::EmptyName, name);
  if (name.find('\0') != std::string::npos) throw ZipMemberError(ZipRefusal::Nul, name);
  if (name[0] == '/' || name[0] == '\\') throw ZipMemberError(ZipRefusal::Absolute, name);
  if (is_drive(name)) throw ZipMemberError(ZipRefusal::Drive, name);
  fs::path rel;
  std::string part;
  // Closes the component collected in part. It runs at each separator and once after the loop for
  // the last component, so "a//./b" becomes a/b and "a\..\b" is refused.
  auto take = [&] {
    if (part == "..") throw ZipMemberError(ZipRefusal::ParentStep, name);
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
  const bool is_dir = name.back() == '/' || name.back() == '\\';
  // "./" leaves rel empty but names a folder, so it passes; "." has no separator at its end and is
  // refused.
  if (rel.empty() && !is_dir) throw ZipMemberError(ZipRefusal::EmptyName, name);
  return rel;
}

std::vector<ZipMember> check_zip_members(zip* archive, const ZipLimits& limits) {
  const zip_int64_t n = zip_get_num_entries(archive, 0);
  if (n < 0) throw ZipMemberError(ZipRefusal::Unreadable, "");
  // This comes before the reserve, so a count over the limit costs no memory.
  if (static_cast<std::uint64_t>(n) > limits.max_members) throw ZipMemberError(ZipRefusal::TooMany, "");
  std::vector<ZipMember> out;
  out.reserve(static_cast<size_t>(n));
  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < n; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) || st.name == nullptr)
      throw ZipMemberError(ZipRefusal::Unreadable, "");
    ZipMember m;
    m.index = index;
    m.name = st.name;
    // The name check must come first: it refuses an empty name, on which back() below would be
    // undefined.
    m.relative = _checked_member_name(m.name);
    m.is_dir = m.name.back() == '/' || m.name.back() == '\\';
    zip_uint8_t opsys = 0;
    zip_uint32_t attrs = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attrs) == 0 && opsys == ZIP_OPSYS_UNIX) {
      // For Unix entries the upper 16 bits hold the file mode. Entries from other systems skip
      // this block and keep unix_mode 0.
      const auto mode = static_cast<mode_t>(attrs >> 16);
      const mode_t type = mode & S_IFMT;
      if (type == S_IFLNK) throw ZipMemberError(ZipRefusal::Link, m.name);
      // Type 0 means that the archive recorded permission bits at most and no file type, which is
      // accepted.
      if (type != 0 && type != S_IFREG && type != S_IFDIR) throw ZipMemberError(ZipRefusal::Special, m.name);
      if (type == S_IFDIR && !m.is_dir) throw ZipMemberError(ZipRefusal::Special, m.name);
      m.unix_mode = mode & 07777;
    }
    m.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    // total never exceeds the cap, so this subtraction cannot wrap, while total + m.size could.
    // With a cap of 100 and 60 used, a member of 41 is refused.
    if (m.size > limits.max_total_bytes - total) throw ZipMemberError(ZipRefusal::TooLarge, m.name);
    total += m.size;
    out.push_back(std::move(m));
  }
  return out;
}

void ZipDiscard::operator()(zip* archive) const { zip_discard(archive); }

ZipReader open_zip_reader(const fs::path& path, std::string& error) {
  int err = 0;
  ZipReader archive(zip_open(path.c_str(), ZIP_RDONLY, &err));
  if (!archive) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    // The reason's text belongs to ze, so it is copied into error before zip_error_fini releases
    // it.
    error = std::string("File is not a zip file (") + zip_error_strerror(&ze) + ")";
    zip_error_fini(&ze);
  }
  return archive;
}

}  // namespace movra::common
