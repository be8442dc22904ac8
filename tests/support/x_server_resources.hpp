#pragma once
// What the X server holds for the client that owns a window: its pixmaps, windows and pixmap bytes, as the
// server's X-Resource extension counts them. Opens its own connection; the counted client is found by the
// resource id base of `window` (a Tk window's `winfo id`).
// (libXRes answers its queries with a true Status on success, not with Success.)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>

#include <optional>
#include <string>

namespace movra::test {

struct XServerResources {
  long pixmaps = 0;
  long windows = 0;
  unsigned long pixmap_bytes = 0;
};

// None without the extension or when no client of the server owns `window`.
inline std::optional<XServerResources> x_server_resources_of(unsigned long window) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return std::nullopt;
  std::optional<XServerResources> out;
  int event_base = 0, error_base = 0;
  int clients_count = 0;
  XResClient* clients = nullptr;
  if (XResQueryExtension(d, &event_base, &error_base) && XResQueryClients(d, &clients_count, &clients)) {
    for (int i = 0; i < clients_count && !out; ++i) {
      if ((window & ~clients[i].resource_mask) != clients[i].resource_base) continue;
      XServerResources r;
      int types_count = 0;
      XResType* types = nullptr;
      if (!XResQueryClientResources(d, clients[i].resource_base, &types_count, &types)) break;
      for (int t = 0; t < types_count; ++t) {
        char* name = XGetAtomName(d, types[t].resource_type);
        const std::string kind = name ? name : "";
        if (name) XFree(name);
        if (kind == "PIXMAP") r.pixmaps = types[t].count;
        if (kind == "WINDOW") r.windows = types[t].count;
      }
      if (types) XFree(types);
      unsigned long bytes = 0;
      if (XResQueryClientPixmapBytes(d, clients[i].resource_base, &bytes)) r.pixmap_bytes = bytes;
      out = r;
    }
  }
  if (clients) XFree(clients);
  XCloseDisplay(d);
  return out;
}

}  // namespace movra::test
