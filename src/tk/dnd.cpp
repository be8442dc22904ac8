#include "tk/dnd.hpp"

namespace movra::tk {

bool load_tkdnd(App& app) {
  try {
    app.call({"package", "require", "tkdnd"});
    return true;
  } catch (const TkError&) {
    return false;
  }
}

std::vector<std::string> split_list(App& app, const std::string& list_text) {
  Obj o(new_string_obj(list_text));
  int n = 0;
  Tcl_Obj** elems = nullptr;
  if (Tcl_ListObjGetElements(app.interp(), o.get(), &n, &elems) != TCL_OK) {
    std::string msg = obj_string(Tcl_GetObjResult(app.interp()));
    Tcl_ResetResult(app.interp());
    throw TkError(msg);
  }
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(obj_string(elems[i]));
  return out;
}

void register_file_drop(App& app, const std::string& path, DropFn fn) {
  if (!load_tkdnd(app)) throw TkError("tkdnd is not available");
  app.call({"tkdnd::drop_target", "register", path, "DND_Files"});
  App* a = &app;
  // tkdnd substitutes %D as one list word; the items reach C++ split, never evaluated.
  std::string cmd = app.create_command(
      CommandFn([a, f = std::move(fn)](const std::vector<std::string>& args) -> std::string {
        std::vector<std::string> files = args.empty() ? std::vector<std::string>{} : split_list(*a, args[0]);
        return f(files);
      }),
      path);
  app.call({"bind", path, "<<Drop>>", cmd + " %D"});
}

}  // namespace movra::tk
