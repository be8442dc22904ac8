#pragma once
// The machine identifier sent as x-hwid: SHA-256 of the machine GUID and a fixed salt. Derived on every
// call, never stored. Any thread.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace movra::client {

struct MachineIdError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The identifier salt (57 lower-case hex characters, kept base64 in the program). Not a secret.
// Throws MachineIdError("HWID_SALT is missing") when it decodes to nothing.
const std::string& API_KEY_SALT();

// /etc/machine-id, else /var/lib/dbus/machine-id. Throws MachineIdError("Cannot read MachineGuid").
std::string get_machine_guid();

// 64 lower-case hex characters.
std::string get_machine_id();

// Tests only: replaces where the GUID comes from (nullopt = unreadable); an empty function restores it.
void set_machine_guid_source_for_testing(std::function<std::optional<std::string>()> source);

}  // namespace movra::client
