#pragma once
// Per-user folders and the few files the system reads to identify this machine.
#include <filesystem>
#include <optional>
#include <string>

namespace movra::platform {

// $XDG_DATA_HOME (else ~/.local/share) and $XDG_CONFIG_HOME (else ~/.config).
std::filesystem::path local_appdata();
std::filesystem::path roaming_appdata();

// <local>/Movra/ClientState, created with mode 0700 (parents too). Throws std::runtime_error.
std::filesystem::path state_folder();

// Every folder the client keeps "relative to the working directory" lives here instead, so the client and
// the viewer always agree whatever folder they were started from. Created on demand.
std::filesystem::path working_folder(const std::string& name);

// Contents of /etc/machine-id, else /var/lib/dbus/machine-id, trimmed; nullopt when neither reads.
std::optional<std::string> machine_guid();

// XDG_DOWNLOAD_DIR from ~/.config/user-dirs.dirs ("$HOME" expanded), else ~/Downloads. Not created here.
std::filesystem::path downloads_folder();

// /proc/self/exe and its folder.
std::filesystem::path executable_path();
std::filesystem::path executable_dir();

std::filesystem::path home_dir();

// "~" and a leading "~/" as home_dir(); every other text ("~user" too) unchanged.
std::filesystem::path expand_home(const std::string& path);

}  // namespace movra::platform
