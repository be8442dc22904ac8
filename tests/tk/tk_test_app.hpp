// One Tk application per test process, made on the main thread on first use.
#pragma once

#include "tk/app.hpp"
#include "tk/theme.hpp"

namespace movra::tk::testing {

inline App& app() {
    static App* a = [] {
        auto* made = new App();  // lives to the end of the process, like the client's root
        made->call({"wm", "geometry", ".", "900x700+0+0"});
        apply_dark_theme(*made);
        made->update();
        return made;
    }();
    return *a;
}

}  // namespace movra::tk::testing
