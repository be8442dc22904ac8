#pragma once
// The X11 CLIPBOARD selection, read and owned in-process with Xlib. Every call opens its own display
// connection (or uses the owner's thread), so it is safe from any thread, including the Tk thread.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace movra::platform {

// The selection owner did not answer in time, or no X display could be opened.
struct ClipboardLocked : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ClipboardReadOptions {
  std::chrono::milliseconds timeout{1000};
  size_t max_bytes = 512u << 20;  // refuses larger transfers
};

// Target names offered by the current owner ("TARGETS"); empty when nobody owns the clipboard.
std::vector<std::string> clipboard_targets(const ClipboardReadOptions& opts = {});

// Bytes of one target (INCR transfers included); nullopt when the owner's TARGETS do not list it.
std::optional<std::string> clipboard_read(const std::string& target, const ClipboardReadOptions& opts = {});

// UTF8_STRING, falling back to STRING, as far as TARGETS lists them; nullopt when there is no text.
std::optional<std::string> clipboard_text(const ClipboardReadOptions& opts = {});

// "text/uri-list" as local paths (file:// URIs decoded; comments and other schemes dropped).
std::optional<std::vector<std::string>> clipboard_file_list(const ClipboardReadOptions& opts = {});
std::vector<std::string> parse_uri_list(const std::string& text);

// Owns the CLIPBOARD selection and serves the given targets from a thread of its own until another client
// takes the selection or the owner is destroyed. Text given as "UTF8_STRING" is also served as STRING,
// TEXT and "text/plain;charset=utf-8".
class ClipboardOwner {
 public:
  explicit ClipboardOwner(std::map<std::string, std::string> targets);
  ~ClipboardOwner();
  ClipboardOwner(const ClipboardOwner&) = delete;
  ClipboardOwner& operator=(const ClipboardOwner&) = delete;
  bool owns() const;  // false once another client took the selection
  // For tests of the "locked" case: while paused, requests are left unanswered.
  void set_paused(bool paused);
  // For tests of owners that answer every target with one content: an unlisted target gets the first one's.
  void set_answer_any_target(bool any);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What the clipboard holds now, each listed target with its bytes (the selection's own bookkeeping targets
// left out, at most `max_bytes` in all); empty when nothing is held or nothing could be read.
std::map<std::string, std::string> clipboard_snapshot(size_t max_bytes = size_t{32} << 20);

// Puts text on the clipboard for as long as the process runs or until another client takes it over.
void clipboard_set_text(const std::string& text);
// Serves several targets at once (e.g. text plus a registered format) in the same way.
void clipboard_set_targets(std::map<std::string, std::string> targets);

}  // namespace movra::platform
