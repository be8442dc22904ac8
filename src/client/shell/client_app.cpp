/*
 * Chooses the process role from the arguments, runs the matching hook and turns the outcome into
 * an exit status. A session path is expanded and resolved before the viewer hook sees it.
 * Exceptions leaving either hook are reported on standard error and give status 1.
 */
#include "client/shell/client_app.hpp"

#include <pwd.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <typeinfo>

#include <cxxabi.h>

#include "platform/paths.hpp"

namespace movra::client {

namespace fs = std::filesystem;

std::string expand_user(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  size_t slash = path.find('/');
  // For "~ann/x" the slash is at 4, so the user is "ann" and the rest "/x"; a bare "~" leaves the
  // user empty.
  std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string rest = slash == std::string::npos ? std::string() : path.substr(slash);
  std::string home;
  if (user.empty()) {
    home = platform::home_dir().string();
  } else {
    const passwd* pw = getpwnam(user.c_str());
    if (!pw || !pw->pw_dir) return path;  // unknown user: left as it is
    home = pw->pw_dir;
  }
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home + rest;
}

std::optional<fs::path> _viewer_session_from_argv(const std::vector<std::string>& argv) {
  size_t index = 0;
  while (index < argv.size() && argv[index] != VIZADAZU_SESSION_FLAG) ++index;
  if (index == argv.size()) return std::nullopt;
  if (index + 1 >= argv.size()) throw SessionFlagError();
  fs::path p = expand_user(argv[index + 1]);
  // An empty argument stands for the current directory.
  if (p.empty()) p = ".";
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = fs::current_path() / p;
  fs::path resolved = fs::weakly_canonical(abs, ec);
  // If links cannot be resolved, the path is only tidied as text, dropping "." and ".." parts.
  return ec ? abs.lexically_normal() : resolved;
}

int run_session_unavailable(const fs::path& session_path) {
  throw std::runtime_error("The nest viewer is not available in this build; session file not opened: " +
                           session_path.string());
}

namespace {

// Gives a name even for thrown values that are not std::exception; meaningful only while an
// exception is being handled.
std::string type_name_of_current_exception() {
  const std::type_info* t = abi::__cxa_current_exception_type();
  if (!t) return "unknown";
  int status = 0;
  char* demangled = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled) ? demangled : t->name();
  // __cxa_demangle allocates its result with malloc, so it is released with free, which accepts
  // null.
  std::free(demangled);
  return name;
}

void report_escaped_error(const char* where) {
  std::string type = type_name_of_current_exception();
  std::string what;
  try {
    // Rethrows the exception the caller is handling to reach its message, so this may be called
    // only from a catch block; elsewhere a bare throw ends the process.
    throw;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "(no message)";
  }
  std::cerr << "Error in " << where << "\n" << type << ": " << what << std::endl;
}

}  // namespace

int main(int argc, char** argv, const EntryHooks& hooks) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::optional<fs::path> session;
  try {
    session = _viewer_session_from_argv(args);
  } catch (const SessionFlagError& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  if (session) {
    try {
      // Without a viewer hook the fallback throws, so the refusal goes through the same report and
      // status 1.
      return hooks.run_session ? hooks.run_session(*session) : run_session_unavailable(*session);
    } catch (...) {
      report_escaped_error("run_session");
      return 1;
    }
  }
  try {
    if (hooks.run_main_client) hooks.run_main_client();
  } catch (...) {
    report_escaped_error("client start-up");
    return 1;
  }
  return 0;
}

}  // namespace movra::client
