/*
 * Keeps the service key in memory, stores it between runs and turns the server's login answer into
 * what the window shows. Storage prefers the desktop's Secret Service and falls back to an
 * owner-only file, which is moved into the service once that answers. The in-memory key sits
 * behind one mutex, and the login check reads a copy of it. Login results are first built as plain
 * LoginOutcome values, and check_subscription then applies them through the UI hooks. A stored key
 * must be loaded before check_key_on_start, which otherwise asks the user.
 */
#include "client/account/service_key.hpp"
#include "client/account/text_case.hpp"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "client/account/client_paths.hpp"
#include "client/window/client_ui_hooks.hpp"
#include "client/account/machine_id.hpp"
#include "client/account/output_folder.hpp"
#include "client/window/service_http.hpp"
#include "client/window/client_palette.hpp"
#include "common/atomic_file.hpp"
#include "common/text.hpp"

namespace movra::client {

namespace fs = std::filesystem;

namespace {

std::mutex g_key_mutex;
// Call with g_key_mutex held. The object is deliberately never destroyed, so a thread still
// running while the process exits finds it intact.
std::optional<std::string>& key_slot() {
  static auto* k = new std::optional<std::string>;
  return *k;
}

// Stored entries are found by this schema's name and the "account" attribute; changing either
// hides keys that were saved earlier. The null entry ends the attribute list.
const SecretSchema* key_schema() {
  static const SecretSchema schema = {
      "org.movra.ServiceKey",
      SECRET_SCHEMA_NONE,
      {{"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &schema;
}
constexpr const char* KEY_ACCOUNT = "service-key";
constexpr const char* KEY_LABEL = "Movra service key";

struct SecretLookup {
  // Tells "the service replied and holds no key" (true, no value) from "no service, an error or a
  // timeout" (false). read_stored_key moves a key file only in the first kind of case, where the
  // service did reply.
  bool answered = false;
  std::optional<std::string> value;
};

// A Secret Service call that does not answer within a few seconds counts as no Secret Service, so a stuck
// session bus never holds up start-up or the key dialog. The call itself finishes on its own thread.
template <class R>
std::optional<R> within_deadline(std::function<R()> call) {
  // Shared with the thread, which may outlive this function after a timeout. A future taken from a
  // promise does not block in its destructor, unlike one from std::async, so returning early
  // really returns. For the same reason a call must capture its data by value.
  auto promise = std::make_shared<std::promise<R>>();
  std::future<R> result = promise->get_future();
  try {
    std::thread([promise, call = std::move(call)] {
      try {
        promise->set_value(call());
      } catch (...) {
        // An exception leaving a detached thread would end the process, so it is handed to the
        // future and becomes nullopt below.
        promise->set_exception(std::current_exception());
      }
    }).detach();
  } catch (const std::exception&) {
    // No thread could be started, which counts the same as no answer.
    return std::nullopt;
  }
  // After three seconds the caller goes on, and a result that arrives later is dropped.
  if (result.wait_for(std::chrono::seconds(3)) != std::future_status::ready) return std::nullopt;
  try {
    return result.get();
  } catch (...) {
    return std::nullopt;
  }
}

SecretLookup secret_lookup() {
  if (!secret_service_available()) return SecretLookup{};
  std::optional<SecretLookup> r = within_deadline<SecretLookup>([] {
    SecretLookup out;
    GError* error = nullptr;
    gchar* pw = secret_password_lookup_sync(key_schema(), nullptr, &error, "account", KEY_ACCOUNT, nullptr);
    if (error) {
      g_error_free(error);
      return out;
    }
    // Set only once the error case is ruled out: a null password without an error means there is
    // no entry, which is still an answer.
    out.answered = true;
    if (pw) {
      out.value = std::string(pw);
      // libsecret's own release function is required for this text; the copy in out.value is
      // independent of it.
      secret_password_free(pw);
    }
    return out;
  });
  return r.value_or(SecretLookup{});
}

// False covers no bus, an error and a timeout alike, and store_key answers each by writing the
// file.
bool secret_store(const std::string& key) {
  if (!secret_service_available()) return false;
  std::optional<bool> ok = within_deadline<bool>([key] {
    GError* error = nullptr;
    gboolean stored = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, KEY_LABEL, key.c_str(),
                                                 nullptr, &error, "account", KEY_ACCOUNT, nullptr);
    if (error) {
      g_error_free(error);
      return false;
    }
    return stored != FALSE;
  });
  return ok.value_or(false);
}

// Owner-only, all or nothing: a unique 0600 temp sibling, synced, renamed over the target.
void write_private_file(const fs::path& target, const std::string& bytes) {
  common::AtomicWriteOptions o;
  o.mode = 0600;
  try {
    common::write_file_atomic(target, bytes, o);
  } catch (const common::FileError& e) {
    // Callers handle only KeyStoreError, so the file layer's own exception type is converted here.
    throw KeyStoreError(std::string("Cannot write the key file: ") + e.what());
  }
}

// Every temp copy of the key file that a crash may have left beside it, older releases' names included.
void remove_key_file_temps(const fs::path& file) {
  std::error_code ec;
  common::remove_temp_siblings(file);
  const std::string old_prefix = file.filename().string() + ".tmp.";
  for (fs::directory_iterator it(file.parent_path(), ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path().filename().string().rfind(old_prefix, 0) == 0) fs::remove(it->path(), ec);
}

// A missing file is no error here, so this can run after every successful store, whether or not a
// key file ever existed.
void remove_key_file_copies(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
  remove_key_file_temps(file);
}

}  // namespace

std::optional<std::string> user_api_key() {
  // The lock covers the copying, so the caller gets its own text and a later set_user_api_key
  // cannot change it.
  std::lock_guard<std::mutex> lock(g_key_mutex);
  return key_slot();
}

void set_user_api_key(std::optional<std::string> key) {
  std::lock_guard<std::mutex> lock(g_key_mutex);
  key_slot() = std::move(key);
}

// An empty stored text counts as no key, the same rule login_outcome applies.
bool has_user_api_key() {
  std::lock_guard<std::mutex> lock(g_key_mutex);
  return key_slot() && !key_slot()->empty();
}

bool secret_service_available() {
  // libsecret would otherwise try to autolaunch a bus; only talk to one that is already there.
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (addr && *addr) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  struct stat st {};
  // Without an address in the environment, the bus counts as present only if "bus" in the runtime
  // directory exists and is a socket; an ordinary file of that name does not count.
  return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::optional<std::string> read_stored_key() {
  const fs::path file = client_paths().LICENSE_FILE;
  std::optional<std::string> from_file = common::try_read_file(file, 64 * 1024);
  SecretLookup secret = secret_lookup();
  // The file wins over the Secret Service because store_key writes one only when the service did
  // not take the key, so an entry held there may be older.
  if (from_file) {
    std::string key = common::strip_ascii(*from_file);
    // Moves the key into the service. Testing answered first spares a second wait on a service
    // that has just failed to reply, and the file goes only after the store succeeded; otherwise
    // the key is used from the file as before.
    if (secret.answered && secret_store(key)) remove_key_file_copies(file);
    return key;
  }
  if (secret.value) return common::strip_ascii(*secret.value);
  return std::nullopt;
}

void store_key(const std::string& key) {
  const fs::path file = client_paths().LICENSE_FILE;
  if (secret_store(key)) {
    remove_key_file_copies(file);  // no second copy in clear
    return;
  }
  // Reached when the Secret Service did not confirm the store. A failed write throws
  // KeyStoreError, leaving the caller to decide what follows.
  write_private_file(file, key);
  // A replaced key leaves no earlier copy behind either.
  remove_key_file_temps(file);
}

// Shows no dialog: without a stored key the memory stays as it was, and check_key_on_start does
// the asking.
void load_or_ask_api_key() {
  std::optional<std::string> key = read_stored_key();
  if (key && !key->empty()) set_user_api_key(*key);
}

void set_license_key() {
  ClientUiHooks& ui = client_ui_hooks();
  if (!ui.ask_secret) return;
  std::optional<std::string> answer = ui.ask_secret("Service Key", "Enter your Movra service key:");
  // A cancelled or empty dialog leaves the current key and its stored copy untouched.
  if (!answer || answer->empty()) return;
  std::string key = common::strip_ascii(*answer);
  // Set before storing, so the key is usable in this run even when it cannot be kept.
  set_user_api_key(key);
  try {
    store_key(key);
  } catch (const KeyStoreError&) {
    // The key stays in memory for this run; as before, no box and no login follow a failed write.
    return;
  }
  if (ui.showinfo) ui.showinfo("Service Key", "Key Saved! Restarting Login...");
  check_subscription();
}

// Also used for replies that arrive but cannot be understood, so "offline" here means no usable
// login answer.
LoginOutcome login_outcome_offline(const std::string& error_message) {
  LoginOutcome o;
  o.kind = LoginOutcome::Kind::offline;
  o.button_text = "⚠️ OFFLINE";
  o.button_fill = COLOR_KEY_CHECKING;
  o.convert_all_enabled = false;
  o.box_title = "Connection Error";
  o.box_message = "Details: " + error_message;
  o.requested = true;
  return o;
}

LoginOutcome login_outcome_from_reply(long status, const std::string& body) {
  using json = nlohmann::json;
  LoginOutcome o;
  o.requested = true;
  if (status == 200) {
    // With exceptions turned off, bad JSON gives a discarded value, which is tested on the next
    // line.
    json data = json::parse(body, nullptr, false);
    if (data.is_discarded() || !data.is_object()) return login_outcome_offline("The login reply is not a JSON object");
    // Stands when the reply names no tier, so the button reads "✅ BASIC". A tier that is present
    // but not text makes the whole reply unusable instead.
    std::string tier = "basic";
    if (auto it = data.find("tier"); it != data.end()) {
      if (!it->is_string()) return login_outcome_offline("The login reply's tier is not text");
      tier = it->get<std::string>();
    }
    o.kind = LoginOutcome::Kind::accepted;
    o.button_text = "✅ " + utf8_upper(tier);
    o.button_fill = COLOR_SUCCESS;
    o.button_hover = COLOR_SUCCESS_HOVER;
    o.convert_all_enabled = true;
    return o;
  }
  // Every status other than 200 lands here, server errors included.
  o.kind = LoginOutcome::Kind::refused;
  o.button_text = "⛔ DENIED";
  o.button_fill = COLOR_KEY_REFUSED;
  o.button_hover = COLOR_KEY_REFUSED_HOVER;
  // A 403 with {"detail": "Key expired"} shows "Key expired". A detail that is not text is shown
  // as its JSON, an object without one gives "Error", and a body that is no object gives "Access
  // Denied".
  json data = json::parse(body, nullptr, false);
  if (!data.is_discarded() && data.is_object()) {
    auto it = data.find("detail");
    if (it == data.end())
      o.box_message = "Error";
    else
      o.box_message = it->is_string() ? it->get<std::string>() : it->dump();
  } else {
    o.box_message = "Access Denied";
  }
  o.box_title = "Access Denied";
  o.convert_all_enabled = true;
  return o;
}

LoginOutcome login_outcome(const std::optional<std::string>& key) {
  // Without a key no request is made and no box text is set, so the window only shows the prompt
  // on its button.
  if (!key || key->empty()) {
    LoginOutcome o;
    o.kind = LoginOutcome::Kind::no_key;
    o.button_text = "🔑 ENTER KEY";
    o.button_fill = COLOR_NEUTRAL;
    return o;
  }
  try {
    std::string url = SERVER_URL() + "/login";
    HttpHeaders headers = {{"x-api-key", *key}, {"x-hwid", get_machine_id()}};
    // Must stay before the request: it refuses by throwing, and that keeps the key from going out.
    // The refusal then shows as an offline result.
    ensure_key_may_be_sent(url);
    ServiceReply reply = service_transport()->get(url, headers, 5.0, 5.0);
    return login_outcome_from_reply(reply.status, reply.body);
  } catch (const std::exception& e) {
    return login_outcome_offline(e.what());
  }
}

void check_subscription() {
  // The login request runs on the calling thread, so this returns only after the reply or failure
  // and after the box hook has returned.
  LoginOutcome o = login_outcome(user_api_key());
  ClientUiHooks& ui = client_ui_hooks();
  if (ui.configure_key_button) ui.configure_key_button(o.button_text, o.button_fill, o.button_hover);
  auto apply_convert_all = [&] {
    // An unset value means "leave the button alone", which differs from false.
    if (o.convert_all_enabled && ui.set_convert_all_enabled) ui.set_convert_all_enabled(*o.convert_all_enabled);
  };
  auto show_box = [&] {
    // Outcomes without a title, such as an accepted key, show no box.
    if (o.box_title && ui.showerror) ui.showerror(*o.box_title, o.box_message);
  };
  // A refusal enables CONVERT ALL once its box is closed; the offline result disables it before the box.
  if (o.kind == LoginOutcome::Kind::refused) {
    show_box();
    apply_convert_all();
  } else {
    apply_convert_all();
    show_box();
  }
}

void check_key_on_start() {
  // Looks only at the key in memory. When there is none, set_license_key asks for one and runs the
  // login check itself once the key is stored.
  if (has_user_api_key())
    check_subscription();
  else
    set_license_key();
  // Called for its effect: it may switch an unusable choice to Downloads, so the button is
  // refreshed after it. It throws if Downloads is needed and cannot be created.
  get_output_folder();
  refresh_output_folder_button();
}

}  // namespace movra::client
