#include "platform/x11_error_trap.hpp"

#include <map>
#include <mutex>

namespace movra::platform::x11 {

namespace {

std::mutex g_mutex;
std::map<Display*, int> g_errors;
XErrorHandler g_previous = nullptr;
std::once_flag g_once;

int handler(Display* d, XErrorEvent* e) {
  {
    std::lock_guard<std::mutex> lk(g_mutex);
    auto it = g_errors.find(d);
    if (it != g_errors.end()) {
      ++it->second;
      return 0;
    }
  }
  return g_previous ? g_previous(d, e) : 0;
}

}  // namespace

void register_display(Display* dpy) {
  std::call_once(g_once, [] { g_previous = XSetErrorHandler(handler); });
  std::lock_guard<std::mutex> lk(g_mutex);
  g_errors[dpy] = 0;
}

void unregister_display(Display* dpy) {
  std::lock_guard<std::mutex> lk(g_mutex);
  g_errors.erase(dpy);
}

int take_errors(Display* dpy) {
  std::lock_guard<std::mutex> lk(g_mutex);
  auto it = g_errors.find(dpy);
  if (it == g_errors.end()) return 0;
  int n = it->second;
  it->second = 0;
  return n;
}

}  // namespace movra::platform::x11
