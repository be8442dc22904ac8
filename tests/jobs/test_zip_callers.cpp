/*
 * Feeds the same ZIP files to three extraction functions and compares their refusals. Each bad
 * archive starts with an ordinary member, so a function that wrote while still checking would
 * leave ok.txt behind. A second part gives all three a small size cap and again looks for early
 * writes.
 */
#include <gtest/gtest.h>

#include "client/convert/safe_extract.hpp"
#include "client/shell/self_update.hpp"
#include "fake_job_service.hpp"
#include "jobs/nest_job_client.hpp"

using namespace movra::jobs::testing;
namespace fs = std::filesystem;

// The update package, the conversion's job ZIP and the nesting package share one member check; each keeps its texts.
TEST(ZipCallers, AllThreeRefuseTheSameMembersBeforeWriting) {
  struct Case {
    ZipEntry bad;
    const char* update;
    const char* conversion;
    const char* nesting;
  };
  const Case cases[] = {
      {{"../x.txt", "2"},
       "Update package entry leaves its folder: ../x.txt",
       "Unsafe path found inside the nesting job ZIP.",
       "Unsafe path found in nesting ZIP package."},
      {{"a\\..\\..\\x.txt", "2"},
       "Update package entry leaves its folder: a\\..\\..\\x.txt",
       "Unsafe path found inside the nesting job ZIP.",
       "Unsafe path found in nesting ZIP package."},
      {{"/abs.txt", "2"},
       "Update package entry has an absolute name: /abs.txt",
       "Unsafe path found inside the nesting job ZIP.",
       "Unsafe path found in nesting ZIP package."},
      {{"C:/x.txt", "2"},
       "Update package entry has a drive name: C:/x.txt",
       "Invalid nesting job ZIP path.",
       "Unsafe path found in nesting ZIP package."},
      {{"link", "/etc/passwd", 0120777},
       "Update package entry is a symbolic link: link",
       "Unsafe path found inside the nesting job ZIP.",
       "Unsafe path found in nesting ZIP package."},
      {{"fifo", "", 0010644},
       "Update package entry is a device or special file: fifo",
       "Unsafe path found inside the nesting job ZIP.",
       "Unsafe path found in nesting ZIP package."},
  };
  TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    // Numbers the archive and the three target folders of a case, so that a file left by one case
    // or caller cannot be taken for another's.
    const std::string tag = std::to_string(n++);
    const fs::path zip = dir.write("bad" + tag + ".zip", zip_bytes({{"ok.txt", "1"}, c.bad}));
    // Catches the common base class because the three functions throw different types; the
    // bracketed text marks an archive that was wrongly let through.
    auto message = [](const std::function<void()>& f) -> std::string {
      try {
        f();
      } catch (const std::exception& e) {
        return e.what();
      }
      return "(accepted)";
    };
    EXPECT_EQ(message([&] { movra::client::extract_update_package(zip, dir.path() / ("u" + tag)); }), c.update);
    EXPECT_EQ(message([&] { movra::client::_safe_extract_zip(zip, dir.path() / ("c" + tag)); }), c.conversion);
    EXPECT_EQ(message([&] { movra::jobs::_safe_extract_zip(zip, dir.path() / ("n" + tag)); }), c.nesting);
    for (const char* prefix : {"u", "c", "n"})
      EXPECT_FALSE(fs::exists(dir.path() / (prefix + tag) / "ok.txt")) << prefix << " " << c.bad.name;
  }
  // Each caller's own cap.
  const fs::path big =
      dir.write("big.zip", zip_bytes({{"a.bin", std::string(600, 'a')}, {"b.bin", std::string(600, 'b')}}));
  // Each member has 600 bytes and fits the cap of 1000 alone, but together they make 1200. The cap
  // therefore applies to the sum, and since a.bin must not exist below, the sum has to be known
  // before the first write.
  EXPECT_THROW(movra::client::extract_update_package(big, dir.path() / "ub", 1000), movra::client::UpdateError);
  EXPECT_THROW(movra::client::_safe_extract_zip(big, dir.path() / "cb", 1000), std::runtime_error);
  try {
    movra::jobs::_safe_extract_zip(big, dir.path() / "nb", 1000);
    ADD_FAILURE();
  } catch (const movra::jobs::NestJobClientError& e) {
    EXPECT_STREQ(e.what(), "Nesting ZIP package is too large.");
  }
  for (const char* d : {"ub", "cb", "nb"}) EXPECT_FALSE(fs::exists(dir.path() / d / "a.bin"));
}
