#pragma once
// The user's service key: where it is kept between runs, the key entry dialog and the login. The key is
// never printed, logged or shown; outside its store it exists only in memory and in request headers.
#include <optional>
#include <stdexcept>
#include <string>

namespace movra::client {

struct KeyStoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// user_api_key: process-wide, none until a stored or entered key sets it. Any thread.
std::optional<std::string> user_api_key();
void set_user_api_key(std::optional<std::string> key);
// Set and not empty.
bool has_user_api_key();

// --- key store: the desktop Secret Service when one answers, else LICENSE_FILE (one line, mode 0600) ----
// Whether a Secret Service answers on the session bus (never starts a bus of its own).
bool secret_service_available();
// The stored key without surrounding white space; nullopt when nothing is stored. A plain key file left by
// an earlier run is moved into the Secret Service when one answers.
std::optional<std::string> read_stored_key();
// Stores `key` (an empty key too). Throws KeyStoreError.
void store_key(const std::string& key);

// --- the three operations ---------------------------------------------------------------------------------
// Takes the stored key into user_api_key when it is not empty. Asks nothing.
void load_or_ask_api_key();
// The key entry dialog (masked), then, when a key was saved, the login. Tk.
void set_license_key();
// The login: GET SERVER_URL + "/login" and the key button, CONVERT ALL and boxes it leads to. Tk.
void check_subscription();

// The start-up timer's step, 500 ms after start: the login when a key is stored, else the key entry dialog;
// then the output-folder rule and its button. Tk.
void check_key_on_start();

// What one login leads to; check_subscription applies it to the widgets.
struct LoginOutcome {
  enum class Kind { no_key, accepted, refused, offline };
  Kind kind = Kind::no_key;
  std::string button_text;
  std::string button_fill;
  std::optional<std::string> button_hover;  // nullopt: hover colour unchanged
  std::optional<bool> convert_all_enabled;  // nullopt: CONVERT ALL keeps its state
  std::optional<std::string> box_title;     // the error box shown, if any
  std::string box_message;
  bool requested = false;  // whether a request was sent
};

// Runs the request for `key` (nullopt / empty: no request) and classifies the reply. Never throws.
LoginOutcome login_outcome(const std::optional<std::string>& key);
// Classification of a received reply.
LoginOutcome login_outcome_from_reply(long status, const std::string& body);
LoginOutcome login_outcome_offline(const std::string& error_message);

}  // namespace movra::client
