// Titles as the window manager reads them, under openbox on a screen of the program's own
// (MOVRA_TEST_SCREEN, WIDTHxHEIGHT): _NET_WM_NAME is the title's UTF-8 and WM_NAME its Latin-1 characters,
// for titles beyond the Basic Multilingual Plane, set before and after the window maps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "tk/app.hpp"
// Xlib's macros last: they clash with names in the headers above.
#include "../platform/private_desktop.hpp"

namespace {

std::unique_ptr<movra::test::PrivateDesktop> desktop;

class OwnDesktop : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string s = std::getenv("MOVRA_TEST_SCREEN") ? std::getenv("MOVRA_TEST_SCREEN") : "1920x1080";
    const auto x = s.find('x');
    desktop = std::make_unique<movra::test::PrivateDesktop>(/*with_wm=*/true, std::stoi(s.substr(0, x)),
                                                            std::stoi(s.substr(x + 1)));
  }
  void TearDown() override { desktop.reset(); }
};
const auto* const own_desktop = ::testing::AddGlobalTestEnvironment(new OwnDesktop);

// A property of the window a window manager sees for a toplevel (the X parent of its own window), as bytes.
std::optional<std::string> wm_property(movra::tk::App& app, const std::string& path, const char* name) {
  const Window inner = std::stoul(app.call({"winfo", "id", path}), nullptr, 0);
  Display* d = XOpenDisplay(desktop->display().c_str());
  if (!d) return std::nullopt;
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned n = 0;
  XQueryTree(d, inner, &root, &parent, &kids, &n);
  if (kids) XFree(kids);
  Atom type = None;
  int fmt = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<std::string> out;
  if (XGetWindowProperty(d, parent, XInternAtom(d, name, False), 0, 4096, False, AnyPropertyType, &type, &fmt, &items,
                         &after, &data) == Success &&
      data && fmt == 8)
    out = std::string(reinterpret_cast<const char*>(data), items);
  if (data) XFree(data);
  XCloseDisplay(d);
  return out;
}

// Strict UTF-8: no surrogate halves, no overlong forms.
bool valid_utf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    unsigned cp = 0;
    if (c < 0x80) {
      n = 1;
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      n = 2;
      cp = c & 0x1Fu;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3;
      cp = c & 0x0Fu;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4;
      cp = c & 0x07u;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      const unsigned char t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (t & 0x3Fu);
    }
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    i += n;
  }
  return true;
}

bool pump_until(movra::tk::App& app, const std::function<bool()>& cond, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    app.process_events_for(20);
  }
  return cond();
}

TEST(Titles, TheWindowManagerReadsTheTitleAsItIs) {
  movra::tk::App app;
  struct Case {
    const char* title;
    const char* latin1;
  };
  const Case cases[] = {
      {"\xF0\x9F\xA7\xA0 Movra \xC2\xB7 nest", "Movra \xB7 nest"},                // brain emoji first
      {"Job \xE2\x80\x94 \xF0\x9F\x9A\x80 ready \xF0\x9F\x98\x80", "Job ready"},  // em dash and two emoji
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    for (const bool before_map : {true, false}) {
      const std::string path = ".t" + std::to_string(k++);
      app.call({"toplevel", path});
      if (before_map) app.call({"wm", "title", path, c.title});
      ASSERT_TRUE(pump_until(
          app,
          [&] {
            return app.call({"winfo", "ismapped", path}) == "1";
          },
          60000));
      if (!before_map) app.call({"wm", "title", path, c.title});
      app.update();
      EXPECT_EQ(app.call({"wm", "title", path}), c.title);
      const auto net_name = wm_property(app, path, "_NET_WM_NAME");
      ASSERT_TRUE(net_name.has_value());
      EXPECT_TRUE(valid_utf8(*net_name));
      EXPECT_EQ(*net_name, c.title);
      EXPECT_EQ(wm_property(app, path, "WM_NAME"), std::optional<std::string>(c.latin1));
      // The window manager took it: the name openbox shows is the title.
      EXPECT_TRUE(pump_until(
          app, [&] { return wm_property(app, path, "_NET_WM_VISIBLE_NAME") == std::optional<std::string>(c.title); },
          60000));
      app.call({"destroy", path});
    }
  }
  // A title within the plane keeps Tk's own writing.
  app.call({"toplevel", ".plain"});
  app.call({"wm", "title", ".plain", "Movra \xE2\x80\x94 plain"});
  ASSERT_TRUE(pump_until(
      app,
      [&] {
        return app.call({"winfo", "ismapped", ".plain"}) == "1";
      },
      60000));
  EXPECT_EQ(wm_property(app, ".plain", "_NET_WM_NAME"), std::optional<std::string>("Movra \xE2\x80\x94 plain"));
}

}  // namespace
