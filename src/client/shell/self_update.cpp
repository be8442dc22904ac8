#include "client/shell/self_update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/numtext.hpp"
#include "net/http_client.hpp"
#include "common/sha256.hpp"
#include "common/zip_members.hpp"
#include "platform/process.hpp"
#include "common/text.hpp"

namespace movra::client {

namespace fs = std::filesystem;
using nlohmann::json;

double parse_version_value(const json& reply, const char* key) {
  auto it = reply.find(key);
  if (it == reply.end()) return 0.0;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    double v = 0;
    if (common::parse_double(it->get<std::string>(), v)) return v;
    throw UpdateError("could not convert string to float: '" + it->get<std::string>() + "'");
  }
  throw UpdateError(std::string(key) + " must be a number, not " + it->type_name());
}

UpdateOffer decide_update(const json& reply, const std::string& current_version) {
  if (!reply.is_object()) throw UpdateError("update reply is not a JSON object");
  UpdateOffer o;
  o.latest_ver = parse_version_value(reply, "latest_version");
  o.min_ver = parse_version_value(reply, "min_required_version");
  double current_ver = 0;
  if (!common::parse_double(current_version, current_ver))
    throw UpdateError("could not convert string to float: '" + current_version + "'");
  if (auto it = reply.find("download_url"); it != reply.end() && it->is_string())
    o.download_url = it->get<std::string>();
  if (auto it = reply.find("sha256"); it != reply.end() && it->is_string()) o.sha256 = it->get<std::string>();
  if (current_ver < o.min_ver) {
    o.kind = UpdateOffer::Kind::critical;
    o.box_title = "Critical Update Required";
    o.box_text = "Your version (" + current_version + ") is no longer supported.\n\nThe app must update to continue.";
  } else if (current_ver < o.latest_ver) {
    o.kind = UpdateOffer::Kind::optional;
    o.box_title = "Update Available";
    o.box_text = "Version " + common::repr_float(o.latest_ver) + " is available!\n(You are on " + current_version +
                 ")\n\nDo you want to update now?";
  }
  return o;
}

UpdatePaths update_paths_for(const fs::path& executable) {
  fs::path exe = fs::absolute(executable);
  UpdatePaths p;
  p.current_dir = exe.parent_path();
  p.exe_name = exe.filename().string();
  p.zip_name = p.current_dir / "update_package.zip";
  p.extract_folder = p.current_dir / "update_temp_extracted";
  return p;
}

void verify_update_package(const fs::path& zip_path, const std::optional<std::string>& sha256) {
  if (!sha256 || sha256->empty())
    throw UpdateError("Update package integrity check failed: the service sent no SHA-256.");
  const std::string expected = common::lower_ascii(*sha256);
  std::string actual;
  try {
    actual = common::sha256_file_hex(zip_path);
  } catch (const std::exception& e) {
    throw UpdateError(std::string("Update package integrity check failed: ") + e.what());
  }
  if (actual != expected)
    throw UpdateError("Update package integrity check failed: SHA-256 does not match the published digest.");
}

namespace {

struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The shared check decides; the update keeps its own texts.
std::string refusal_text(const common::ZipMemberError& e) {
  switch (e.reason) {
    case common::ZipRefusal::Absolute:
      return "Update package entry has an absolute name: " + e.name;
    case common::ZipRefusal::EmptyName:
      return e.name.empty() ? "Update package entry has an absolute name: " : "Update package entry has an empty name";
    case common::ZipRefusal::Drive:
      return "Update package entry has a drive name: " + e.name;
    case common::ZipRefusal::Nul:
      return "Update package entry has a bad name";
    case common::ZipRefusal::ParentStep:
      return "Update package entry leaves its folder: " + e.name;
    case common::ZipRefusal::Link:
      return "Update package entry is a symbolic link: " + e.name;
    case common::ZipRefusal::Special:
      return "Update package entry is a device or special file: " + e.name;
    case common::ZipRefusal::TooMany:
    case common::ZipRefusal::TooLarge:
      return "Update package is larger than allowed when unpacked";
    case common::ZipRefusal::Unreadable:
      break;
  }
  return "Unreadable entry in update package";
}

struct PlannedEntry {
  zip_uint64_t index;
  fs::path relative;
  bool is_dir;
  mode_t mode;
  zip_uint64_t size;
};

}  // namespace

void extract_update_package(const fs::path& zip_path, const fs::path& dest, std::uint64_t max_total) {
  std::string not_zip;
  const common::ZipReader za = common::open_zip_reader(zip_path, not_zip);
  if (!za) throw UpdateError(not_zip);
  std::vector<common::ZipMember> members;
  try {
    members = common::check_zip_members(za.get(), common::ZipLimits{UINT64_MAX, max_total});
  } catch (const common::ZipMemberError& e) {
    throw UpdateError(refusal_text(e));
  }
  std::vector<PlannedEntry> plan;
  for (const common::ZipMember& m : members) {
    if (m.relative.empty()) continue;
    mode_t mode = m.is_dir ? 0755 : 0644;
    if ((m.unix_mode & 0777) != 0) mode = (m.unix_mode & 0755) | (m.is_dir ? 0700 : 0600);
    plan.push_back({m.index, m.relative, m.is_dir, mode, m.size});
  }

  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) throw UpdateError("Cannot create " + dest.string() + ": " + ec.message());
  std::uint64_t written_total = 0;
  std::vector<char> buf(64 * 1024);
  for (const auto& e : plan) {
    const fs::path target = dest / e.relative;
    if (e.is_dir) {
      fs::create_directories(target, ec);
      if (ec) throw UpdateError("Cannot create " + target.string() + ": " + ec.message());
      continue;
    }
    fs::create_directories(target.parent_path(), ec);
    if (ec) throw UpdateError("Cannot create " + target.parent_path().string() + ": " + ec.message());
    std::unique_ptr<zip_file_t, ZipFileCloser> zf(zip_fopen_index(za.get(), e.index, 0));
    if (!zf) throw UpdateError("Cannot read update package entry " + e.relative.string());
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, e.mode);
    if (fd < 0) throw UpdateError("Cannot write " + target.string() + ": " + std::strerror(errno));
    std::uint64_t written = 0;
    for (;;) {
      zip_int64_t got = zip_fread(zf.get(), buf.data(), buf.size());
      if (got < 0) {
        ::close(fd);
        throw UpdateError("Corrupt update package entry " + e.relative.string());
      }
      if (got == 0) break;
      written += static_cast<std::uint64_t>(got);
      written_total += static_cast<std::uint64_t>(got);
      // Sizes in the headers are not trusted: the bytes themselves are counted too.
      if (written > e.size || written_total > max_total) {
        ::close(fd);
        throw UpdateError("Update package entry is larger than its header says: " + e.relative.string());
      }
      const char* p = buf.data();
      zip_int64_t left = got;
      while (left > 0) {
        ssize_t w = ::write(fd, p, static_cast<size_t>(left));
        if (w < 0) {
          if (errno == EINTR) continue;
          int saved = errno;
          ::close(fd);
          throw UpdateError("Cannot write " + target.string() + ": " + std::strerror(saved));
        }
        p += w;
        left -= w;
      }
    }
    ::fchmod(fd, e.mode);
    if (::close(fd) != 0) throw UpdateError("Cannot write " + target.string());
  }
}

const std::string& updater_script_text() {
  static const std::string text = R"SH(#!/bin/sh
# Movra updater: installs an unpacked update once the client has ended, then starts it again.
# Every path comes in as an argument and is only ever used quoted.
pid=$1
extract_folder=$2
current_dir=$3
zip_name=$4
exe=$5
notifier=$6

notify() {
  if [ -n "$notifier" ]; then
    "$notifier" -center -title "Movra Updater" -buttons OK:0 "$1" >/dev/null 2>&1
  else
    printf '%s\n' "$1" >&2
  fi
}

# 1. Wait for the client process (by its id) to end; force it after 30 seconds.
waited=0
while kill -0 "$pid" 2>/dev/null; do
  if [ "$waited" -ge 300 ]; then
    kill -9 "$pid" 2>/dev/null
    sleep 1
    break
  fi
  sleep 0.1
  waited=$((waited + 1))
done

# 2. Copy every unpacked file over the client's folder. Each file goes through a sibling and a rename,
#    so a program still running from the old file keeps it.
ok=1
if cd "$extract_folder" 2>/dev/null; then
  find . -type d -exec sh -c 'for d; do mkdir -p "$0/$d" || exit 1; done' "$current_dir" {} + || ok=0
  if [ "$ok" -eq 1 ]; then
    find . ! -type d -exec sh -c 'for f; do t="$0/$f.movra-update-new"; cp -p "$f" "$t" && mv -f "$t" "$0/$f" || { rm -f "$t"; exit 1; }; done' "$current_dir" {} + || ok=0
  fi
  cd / || true
else
  ok=0
fi

# 3. Clean up and report.
rm -f "$zip_name"
if [ "$ok" -eq 1 ]; then
  rm -rf "$extract_folder"
  notify "Update Complete! Restarting..."
else
  notify "Update Failed: the new files could not be copied into $current_dir. The previous version will start again."
fi

# 4. Start the client again, detached from this script.
if command -v setsid >/dev/null 2>&1; then
  setsid "$exe" </dev/null >/dev/null 2>&1 &
else
  nohup "$exe" </dev/null >/dev/null 2>&1 &
fi

# 5. The script removes itself.
rm -f "$0"
[ "$ok" -eq 1 ]
)SH";
  return text;
}

fs::path write_updater_script() {
  const char* t = std::getenv("TMPDIR");
  fs::path dir = (t && *t == '/') ? fs::path(t) : fs::path("/tmp");
  std::string templ = (dir / "Movra_updater.XXXXXX.sh").string();
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');
  int fd = ::mkstemps(name.data(), 3);
  if (fd < 0) throw UpdateError("Cannot write the updater script in " + dir.string() + ": " + std::strerror(errno));
  const std::string& text = updater_script_text();
  size_t off = 0;
  while (off < text.size()) {
    ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      ::unlink(name.data());
      throw UpdateError("Cannot write the updater script");
    }
    off += static_cast<size_t>(w);
  }
  ::fchmod(fd, 0700);
  if (::close(fd) != 0) {
    ::unlink(name.data());
    throw UpdateError("Cannot write the updater script");
  }
  return fs::path(name.data());
}

pid_t start_updater(const UpdaterLaunch& l) {
  platform::SpawnOptions opts;
  opts.detached = true;
  opts.quiet = true;
  try {
    return platform::spawn_process(
        {"/bin/sh", l.script.string(), std::to_string(l.client_pid), l.paths.extract_folder.string(),
         l.paths.current_dir.string(), l.paths.zip_name.string(), (l.paths.current_dir / l.paths.exe_name).string(),
         l.notifier},
        opts);
  } catch (const std::exception& e) {
    throw UpdateError(std::string("Cannot start the updater: ") + e.what());
  }
}

std::optional<UpdateOffer> fetch_update_offer(const std::string& server_url, const std::string& current_version) {
  net::HttpSession session;
  net::RequestOptions o;
  o.timeouts = net::Timeouts::seconds(UPDATE_CHECK_TIMEOUT_S);
  o.max_body_bytes = 1 << 20;
  const net::Response r = session.get(server_url + "/check_update", o);
  if (r.status != 200) return std::nullopt;
  return decide_update(r.json(), current_version);
}

void download_and_unpack_update(const std::string& download_url, const std::string& sha256, const UpdatePaths& paths,
                                const UpdateProgress& progress) {
  const std::string expected = common::lower_ascii(sha256);
  if (expected.empty()) throw UpdateError("Update package integrity check failed: the service sent no SHA-256.");
  net::check_transport(download_url);
  net::HttpSession session;
  net::DownloadOptions o;
  o.request.timeouts.connect = std::chrono::seconds(15);
  o.request.timeouts.read = std::chrono::seconds(30);
  o.request.max_body_bytes = UPDATE_MAX_PACKAGE_BYTES;
  if (progress) {
    o.progress = [progress](std::uint64_t done, std::optional<std::uint64_t> total) {
      progress(done, total);
      return true;
    };
  }
  o.verify = [expected](const net::DownloadResult& r) {
    if (r.sha256 != expected)
      throw UpdateError("Update package integrity check failed: SHA-256 does not match the published digest.");
  };
  std::error_code ec;
  fs::remove(paths.zip_name, ec);
  const net::DownloadResult r = session.download(download_url, paths.zip_name, o);
  if (!r.saved)
    throw UpdateError("The update package could not be downloaded (HTTP " + std::to_string(r.response.status) + ").");
  verify_update_package(paths.zip_name, expected);
  fs::remove_all(paths.extract_folder, ec);
  if (ec) throw UpdateError("Cannot remove " + paths.extract_folder.string() + ": " + ec.message());
  extract_update_package(paths.zip_name, paths.extract_folder);
}

std::string default_update_notifier() {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    fs::path cand = fs::path(p.substr(start, end - start)) / "xmessage";
    if (!cand.parent_path().empty() && ::access(cand.c_str(), X_OK) == 0) return cand.string();
    start = end + 1;
  }
  return "";
}

}  // namespace movra::client
