/*
 * Tests the self-update from the server's reply to the restarted program. The reply is turned into
 * an offer, the downloaded ZIP is checked against its digest and unpacked, and a separate script
 * then copies the files into place. The script tests run that script for real, with short-lived
 * processes in the client's role and a small shell script that records the notifications.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "client/shell/self_update.hpp"
#include "common/atomic_file.hpp"
#include "common/sha256.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "support/zip_maker.hpp"

namespace fs = std::filesystem;
using namespace movra::client;
using nlohmann::json;

namespace {

using movra::test::make_zip;
using ZipEntry = movra::test::ZipMember;

}  // namespace

TEST(UpdateCheck, OfferAndRefusalTable) {
  struct Row {
    json reply;
    UpdateOffer::Kind kind;
    // A part of the box text to look for; an empty string skips the check.
    std::string text_has;
  };
  // Versions may be numbers or text, and blanks around them are dropped. They compare as decimal
  // numbers and are shown that way, so 51 appears as 51.0 and "50.10" as 50.1. A missing
  // latest_version means no offer. With 50.0 installed, a minimum of 51 makes the update critical.
  const std::vector<Row> rows = {
      {json{{"latest_version", "50.0"}}, UpdateOffer::Kind::none, ""},
      {json{{"latest_version", 50}}, UpdateOffer::Kind::none, ""},
      {json::object(), UpdateOffer::Kind::none, ""},
      {json{{"latest_version", 51}}, UpdateOffer::Kind::optional,
       "Version 51.0 is available!\n(You are on 50.0)\n\nDo you want to update now?"},
      {json{{"latest_version", "50.25"}}, UpdateOffer::Kind::optional, "Version 50.25 is available!"},
      {json{{"latest_version", "50.10"}}, UpdateOffer::Kind::optional, "Version 50.1 is"},
      {json{{"latest_version", 52}, {"min_required_version", "51"}}, UpdateOffer::Kind::critical,
       "Your version (50.0) is no longer supported.\n\nThe app must update to continue."},
      {json{{"latest_version", " 49.5 "}}, UpdateOffer::Kind::none, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.reply.dump());
    UpdateOffer o = decide_update(r.reply, "50.0");
    EXPECT_EQ(o.kind, r.kind);
    if (!r.text_has.empty()) {
      EXPECT_NE(o.box_text.find(r.text_has), std::string::npos) << o.box_text;
    }
    if (o.kind == UpdateOffer::Kind::critical) {
      EXPECT_EQ(o.box_title, "Critical Update Required");
    }
    if (o.kind == UpdateOffer::Kind::optional) {
      EXPECT_EQ(o.box_title, "Update Available");
    }
  }
  // 50.10 reads as 50.1, below 50.2.
  EXPECT_EQ(decide_update(json{{"latest_version", "50.2"}}, "50.10").kind, UpdateOffer::Kind::optional);
  // Unlike a missing key, a key with an unusable value is an error, and so is a reply that is not
  // an object.
  for (const json& bad : {json{{"latest_version", "1.2.3"}}, json{{"latest_version", nullptr}},
                          json{{"min_required_version", json::array()}}, json::array(), json("x")}) {
    EXPECT_THROW(decide_update(bad, "50.0"), UpdateError) << bad.dump();
  }
}

TEST(UpdatePackage, WrongDigestIsRefused) {
  movra::test::TempDir d_tmp("movra-update-digest");
  fs::path d = d_tmp.path();
  make_zip(d / "update_package.zip", {{"movra", "new"}});
  EXPECT_THROW(verify_update_package(d / "update_package.zip", std::string(64, '0')), UpdateError);
  // A reply without a digest must not let the package through unchecked.
  EXPECT_THROW(verify_update_package(d / "update_package.zip", std::nullopt), UpdateError);
  std::string good = movra::common::sha256_file_hex(d / "update_package.zip");
  // The same digest in capitals still has to match, so the comparison must ignore case.
  for (auto& c : good) c = static_cast<char>(std::toupper(c));
  EXPECT_NO_THROW(verify_update_package(d / "update_package.zip", good));
}

TEST(UpdatePackage, HostileEntriesWriteNothing) {
  movra::test::TempDir d_tmp("movra-update-hostile");
  fs::path d = d_tmp.path();
  // Each archive starts with a harmless ok.txt and puts the bad entry second. If entries were
  // written as they were read, ok.txt would already be on disk when the bad one was met. The modes
  // 0120777 and 0020644 mark a symbolic link and a character device.
  const std::vector<std::vector<ZipEntry>> archives = {
      {{"ok.txt", "a"}, {"../x", "escaped"}},        {{"ok.txt", "a"}, {"/abs", "escaped"}},
      {{"ok.txt", "a"}, {"sub/../../x", "escaped"}}, {{"ok.txt", "a"}, {"C:/x", "escaped"}},
      {{"ok.txt", "a"}, {"..\\x", "escaped"}},       {{"ok.txt", "a"}, {"link", "/etc/passwd", 0120777}},
      {{"ok.txt", "a"}, {"dev", "", 0020644}},
  };
  for (size_t i = 0; i < archives.size(); ++i) {
    SCOPED_TRACE(archives[i][1].name);
    fs::path zip = d / ("p" + std::to_string(i) + ".zip");
    make_zip(zip, archives[i]);
    // Two levels below the test folder, so that an escaping entry lands where the checks look:
    // both "../x" and "sub/../../x" would end up as inner/x.
    fs::path dest = d / "inner" / "update_temp_extracted";
    fs::remove_all(d / "inner");
    EXPECT_THROW(extract_update_package(zip, dest), UpdateError);
    EXPECT_FALSE(fs::exists(dest / "ok.txt"));
    EXPECT_FALSE(fs::exists(d / "inner" / "x"));
    EXPECT_FALSE(fs::exists(d / "x"));
    EXPECT_FALSE(fs::exists("/abs"));
    EXPECT_FALSE(fs::exists(dest / "link"));
  }
  // Size cap.
  make_zip(d / "big.zip", {{"a", std::string(1000, 'a')}, {"b", std::string(1000, 'b')}});
  // The cap applies to the sum: each member has 1000 bytes and fits in 1500, but together they
  // make 2000. That "a" is absent shows the sum is judged before the first write.
  EXPECT_THROW(extract_update_package(d / "big.zip", d / "big_out", 1500), UpdateError);
  EXPECT_FALSE(fs::exists(d / "big_out" / "a"));
  // Not a ZIP at all.
  movra::common::write_file_atomic(d / "nozip.zip", "plain text", false);
  EXPECT_THROW(extract_update_package(d / "nozip.zip", d / "nz_out"), UpdateError);
}

TEST(UpdatePackage, GoodArchiveUnpacksWithModes) {
  movra::test::TempDir d_tmp("movra-update-good");
  fs::path d = d_tmp.path();
  // Covers an explicit folder entry, a program with its execute bits, a leading "./" that must
  // vanish from the path, and a dot file that must be kept.
  make_zip(d / "p.zip",
           {{"bin/", "", 040755}, {"bin/movra", "#!/bin/sh\n", 0100755}, {"./data/.hidden", "h"}, {"readme.txt", "r"}});
  extract_update_package(d / "p.zip", d / "out");
  EXPECT_EQ(movra::common::read_file(d / "out" / "bin" / "movra"), "#!/bin/sh\n");
  EXPECT_EQ(movra::common::read_file(d / "out" / "data" / ".hidden"), "h");
  struct stat st;
  ASSERT_EQ(::stat((d / "out" / "bin" / "movra").c_str(), &st), 0);
  // The updater restarts the unpacked program, which needs the execute bit from the archive.
  EXPECT_TRUE(st.st_mode & S_IXUSR);
}

TEST(UpdatePaths, BesideTheExecutable) {
  auto p = update_paths_for("/opt/movra/bin/movra");
  EXPECT_EQ(p.current_dir, "/opt/movra/bin");
  EXPECT_EQ(p.exe_name, "movra");
  EXPECT_EQ(p.zip_name, "/opt/movra/bin/update_package.zip");
  EXPECT_EQ(p.extract_folder, "/opt/movra/bin/update_temp_extracted");
}

using movra::test::wait_for;

// The updater script, for real: waits for the client's pid, replaces files, reports, restarts.
TEST(UpdaterScript, ReplacesFilesAfterClientEndsAndRestarts) {
  movra::test::TempDir d_tmp("movra-update-script");
  fs::path d = d_tmp.path();
  fs::path install = d / "my install";  // a blank in the path
  fs::create_directories(install);
  const std::string marker = (d / "restarted").string();
  const std::string notes = (d / "notes").string();
  // The old and new programs write different words to the marker, so it tells both that a restart
  // happened and which version ran.
  movra::common::write_file_atomic(install / "movra", "#!/bin/sh\necho old > '" + marker + "'\n", false);
  fs::permissions(install / "movra", fs::perms::owner_all);
  // This file is not in the package and must survive the update.
  movra::common::write_file_atomic(install / "keep.txt", "kept", false);
  auto paths = update_paths_for(install / "movra");
  // A shell that expanded the name "$(x)" would run it as a command; the file must arrive under
  // its literal name.
  make_zip(paths.zip_name, {{"movra", "#!/bin/sh\necho new > '" + marker + "'\n", 0100755}, {"lib/$(x).so", "lib"}});
  extract_update_package(paths.zip_name, paths.extract_folder);

  fs::path notifier = d / "notify.sh";
  // The loop leaves the last argument in "last", and each call appends one line. The exact
  // comparison of the notes further down therefore also shows that there was just one
  // notification.
  movra::common::write_file_atomic(notifier, "#!/bin/sh\nfor a; do last=$a; done\necho \"$last\" >> '" + notes + "'\n",
                                   false);
  fs::permissions(notifier, fs::perms::owner_all);

  // Plays the running client: it stays alive until the test ends it, well beyond the pause below.
  pid_t client = movra::platform::spawn_process({"sleep", "30"});
  fs::path script = write_updater_script();
  EXPECT_EQ(fs::status(script).permissions() & fs::perms::all, fs::perms::owner_all);
  start_updater({client, paths, script, notifier.string()});

  // Gives the script time to act too early, so that the two checks below mean something.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_FALSE(fs::exists(marker)) << "restarted before the client ended";
  EXPECT_EQ(movra::common::read_file(install / "movra").find("new"), std::string::npos);
  ::kill(client, SIGTERM);
  // A killed child keeps its pid until its parent collects it, so without this wait the client
  // would still seem to exist.
  movra::platform::wait_process(client);

  // The shell creates the marker before echo writes to it, hence the test for a size above zero.
  ASSERT_TRUE(wait_for([&] { return fs::exists(marker) && fs::file_size(marker) > 0; }, 10000));
  EXPECT_EQ(movra::common::read_file(marker), "new\n");
  EXPECT_EQ(movra::common::read_file(install / "keep.txt"), "kept");
  EXPECT_EQ(movra::common::read_file(install / "lib" / "$(x).so"), "lib");
  EXPECT_EQ(movra::common::read_file(notes), "Update Complete! Restarting...\n");
  // The script deletes itself, possibly after the restart, so this is polled. The two checks after
  // it are not, so the clean-up must be done by then.
  EXPECT_TRUE(wait_for([&] { return !fs::exists(script); }, 3000));
  EXPECT_FALSE(fs::exists(paths.zip_name));
  EXPECT_FALSE(fs::exists(paths.extract_folder));
}

TEST(UpdaterScript, FailedCopyReportsAnErrorNotCompletion) {
  movra::test::TempDir d_tmp("movra-update-scriptfail");
  fs::path d = d_tmp.path();
  fs::path install = d / "inst";
  fs::create_directories(install);
  const std::string notes = (d / "notes").string();
  auto paths = update_paths_for(install / "movra");
  // The unpack folder is missing: nothing can be copied.
  fs::path notifier = d / "notify.sh";
  movra::common::write_file_atomic(notifier, "#!/bin/sh\nfor a; do last=$a; done\necho \"$last\" >> '" + notes + "'\n",
                                   false);
  fs::permissions(notifier, fs::perms::owner_all);
  // The client has ended and been collected before the updater starts, so the script has nothing
  // to wait for and goes on to the copy.
  pid_t client = movra::platform::spawn_process({"true"});
  movra::platform::wait_process(client);
  fs::path script = write_updater_script();
  start_updater({client, paths, script, notifier.string()});
  ASSERT_TRUE(wait_for([&] { return fs::exists(notes); }, 10000));
  std::string note = movra::common::read_file(notes);
  EXPECT_EQ(note.find("Update Complete"), std::string::npos);
  EXPECT_NE(note.find("Update Failed"), std::string::npos);
}
