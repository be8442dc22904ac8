#pragma once
// The error plumbing the PNG and JPEG readers and writers share (internal to image_decode / image_encode):
// libpng and libjpeg report a failure by a callback that must not return, so the message is kept and the
// call jumps back to the setjmp of the step that made it.
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>
#include <png.h>

namespace movra::common::detail {

// The error pointer given to png_create_*_struct.
struct PngMessage {
  char text[256] = {};
};

inline void png_keep_error(png_structp png, png_const_charp message) {
  auto* m = static_cast<PngMessage*>(png_get_error_ptr(png));
  std::snprintf(m->text, sizeof m->text, "%s", message ? message : "libpng failed");
  png_longjmp(png, 1);
}
inline void png_no_warning(png_structp, png_const_charp) {}

// c->err of a libjpeg object points at `mgr`, the first member.
struct JpegErrors {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  bool truncated = false;  // a reader met the end of the data before the image was complete
  char text[JMSG_LENGTH_MAX] = {};
};

inline void jpeg_keep_error(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegErrors*>(c->err);
  c->err->format_message(c, e->text);
  std::longjmp(e->jump, 1);
}

}  // namespace movra::common::detail
