#pragma once
// The one size rule of every intake that cuts a row: where W x H are the whole image's size at some scale, the
// drawing keeps the image's scale, so it is cut at its share of W x H; otherwise it is cut at W x H. The
// hand-off, Zudi Doda, Simple Nest, Multiply and the quote read it. Pure; any thread.
#include <optional>
#include <utility>

#include "client/filestate/file_view_state.hpp"

namespace movra::client {

// True when a raster row's `w` x `h` are its whole image's size (the image's aspect, margins included), so the
// drawing is sized by the image's scale rather than stretched to them.
bool size_describes_whole_image(const FileViewFields& state, double w, double h);

// The drawing's share of its whole image in each axis (the traced preview's "ink_share"), when the row holds
// a usable one.
std::optional<std::pair<double, double>> ink_share_of(const FileViewFields& state);

// The size the row's drawing is cut at when asked for `w` x `h`: where those are the whole image's size, the
// drawing's share of them (the traced preview's "ink_share"), else `w` x `h` themselves.
std::pair<double, double> cut_size_of(const FileViewFields& state, double w, double h);

}  // namespace movra::client
