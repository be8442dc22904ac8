#include "platform/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace movra::platform {

namespace fs = std::filesystem;

fs::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

fs::path expand_home(const std::string& path) {
  if (path == "~" || path.rfind("~/", 0) == 0) return home_dir() / path.substr(path.size() > 1 ? 2 : 1);
  return path;
}

namespace {

fs::path env_dir(const char* var, const char* fallback_below_home) {
  const char* v = std::getenv(var);
  // The XDG rules ignore relative values.
  if (v && *v == '/') return v;
  return home_dir() / fallback_below_home;
}

void make_private_dirs(const fs::path& p) {
  std::error_code ec;
  if (fs::is_directory(p, ec)) return;
  if (p.has_parent_path() && p.parent_path() != p) make_private_dirs(p.parent_path());
  if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) throw std::runtime_error("Cannot create folder " + p.string());
}

// Lines of machine-id and user-dirs.dirs, which are shell syntax: only line ends, spaces and tabs are blanks there.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  size_t a = s.find_first_not_of(" \t");
  return a == std::string::npos ? std::string() : s.substr(a);
}

}  // namespace

fs::path local_appdata() { return env_dir("XDG_DATA_HOME", ".local/share"); }
fs::path roaming_appdata() { return env_dir("XDG_CONFIG_HOME", ".config"); }

fs::path state_folder() {
  fs::path p = local_appdata() / "Movra" / "ClientState";
  make_private_dirs(p);
  return p;
}

fs::path working_folder(const std::string& name) {
  fs::path p = state_folder() / name;
  make_private_dirs(p);
  return p;
}

std::optional<std::string> machine_guid() {
  for (const char* f : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(f);
    std::string line;
    if (in && std::getline(in, line)) {
      line = trim(line);
      if (!line.empty()) return line;
    }
  }
  return std::nullopt;
}

fs::path downloads_folder() {
  std::ifstream in(roaming_appdata() / "user-dirs.dirs");
  std::string line;
  while (in && std::getline(in, line)) {
    line = trim(line);
    const std::string key = "XDG_DOWNLOAD_DIR=";
    if (line.rfind(key, 0) != 0) continue;
    std::string v = line.substr(key.size());
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (v.rfind("$HOME", 0) == 0) v = home_dir().string() + v.substr(5);
    if (!v.empty() && v[0] == '/') return fs::path(v);
  }
  return home_dir() / "Downloads";
}

fs::path executable_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

fs::path executable_dir() { return executable_path().parent_path(); }

}  // namespace movra::platform
