#pragma once
// Writes small ZIP archives for tests with libzip: members in order, each with its Unix mode; a name that
// ends in "/" becomes a folder member.
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <string>
#include <vector>

namespace movra::test {

struct ZipMember {
  std::string name;
  std::string data;
  unsigned mode = 0100644;
};

inline void make_zip(const std::filesystem::path& path, const std::vector<ZipMember>& members) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& m : members) {
    zip_int64_t idx;
    if (!m.name.empty() && m.name.back() == '/') {
      idx = zip_dir_add(z, m.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* s = zip_source_buffer(z, m.data.data(), m.data.size(), 0);
      idx = zip_file_add(z, m.name.c_str(), s, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    }
    ASSERT_GE(idx, 0) << m.name << ": " << zip_strerror(z);
    ASSERT_EQ(zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                               static_cast<zip_uint32_t>(m.mode) << 16),
              0);
  }
  ASSERT_EQ(zip_close(z), 0);
}

}  // namespace movra::test
