#include "platform/fake_window_system.hpp"

#include <algorithm>

namespace movra::platform {

void FakeClock::sleep(double seconds) {
  if (seconds < 0) seconds = 0;
  double target = now_ + seconds;
  slept_ += seconds;
  while (!steps_.empty() && steps_.begin()->first <= target) {
    auto it = steps_.begin();
    now_ = std::max(now_, it->first);
    auto step = std::move(it->second);
    steps_.erase(it);
    step();
  }
  now_ = target;
}

void FakeClock::at(double when, std::function<void()> step) { steps_.emplace(when, std::move(step)); }

WindowId FakeWindowSystem::add(FakeWindow w) {
  WindowId id = next_id_++;
  windows[id] = std::move(w);
  order_.push_back(id);
  return id;
}

void FakeWindowSystem::close(WindowId w) {
  auto it = windows.find(w);
  if (it == windows.end()) return;
  it->second.exists = false;
  it->second.visible = false;
  if (active == w) active = 0;
}

const FakeWindow* FakeWindowSystem::find(WindowId w) const {
  auto it = windows.find(w);
  if (it == windows.end() || !it->second.exists) return nullptr;
  return &it->second;
}

std::vector<WindowId> FakeWindowSystem::top_level_windows() {
  ++enumerations;
  std::vector<WindowId> out;
  for (WindowId w : order_) {
    if (find(w)) out.push_back(w);
  }
  return out;
}

bool FakeWindowSystem::is_window(WindowId w) { return find(w) != nullptr; }
bool FakeWindowSystem::is_visible(WindowId w) {
  auto* f = find(w);
  return f && f->visible;
}
WindowKind FakeWindowSystem::kind(WindowId w) {
  auto* f = find(w);
  return f ? f->kind : WindowKind::Other;
}
std::string FakeWindowSystem::title(WindowId w) {
  auto* f = find(w);
  return f ? f->title : "";
}
WindowRect FakeWindowSystem::rect(WindowId w) {
  auto* f = find(w);
  return f ? f->rect : WindowRect{};
}
pid_t FakeWindowSystem::window_pid(WindowId w) {
  auto* f = find(w);
  return f ? f->pid : 0;
}
std::string FakeWindowSystem::process_image(pid_t pid) {
  auto it = images.find(pid);
  return it == images.end() ? "" : it->second;
}
std::string FakeWindowSystem::process_name(pid_t pid) {
  auto it = names.find(pid);
  return it == names.end() ? "" : it->second;
}
std::vector<WindowId> FakeWindowSystem::descendants(WindowId w) {
  std::vector<WindowId> out;
  if (auto* f = find(w)) {
    for (WindowId c : f->children) {
      out.push_back(c);
      auto more = descendants(c);
      out.insert(out.end(), more.begin(), more.end());
    }
  }
  return out;
}
bool FakeWindowSystem::probe(WindowId w) {
  auto* f = find(w);
  return !f || f->answers;
}
void FakeWindowSystem::activate(WindowId w) {
  activations.push_back(w);
  if (!find(w)) return;
  if (!on_activate || on_activate(w)) active = w;
}
WindowId FakeWindowSystem::active_window() { return find(active) ? active : 0; }
void FakeWindowSystem::send_keys(const std::string& keys) {
  parse_key_text(keys);  // the same refusals as the real back end
  WindowId target = active_window();
  sent.push_back({keys, target, fake_clock.now()});
  if (on_keys) on_keys(keys, target);
}

}  // namespace movra::platform
