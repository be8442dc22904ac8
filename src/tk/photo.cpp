/*
 * Moves 8-bit pixels between cv::Mat and a Tk photo image that lives in the interpreter under a
 * generated name. A handle holds just the app pointer and that name, so copies share one image,
 * and it stays until destroy() deletes it. Each pixel call looks the name up again through find(),
 * which turns a deleted image into a TkError. Writes pass check_pixels first, then block_of
 * describes the Mat's memory to Tk without reordering any bytes.
 */
#include "tk/photo.hpp"

#include <tk.h>

#include <opencv2/imgproc.hpp>

namespace movra::tk {

namespace {

Tk_PhotoHandle find(App& app, const std::string& name) {
  Tk_PhotoHandle h = Tk_FindPhoto(app.interp(), name.c_str());
  if (!h) throw TkError("no photo image named " + name);
  return h;
}

}  // namespace

Photo Photo::create(App& app, int width, int height) {
  Photo p;
  p.app_ = &app;
  p.name_ = app.unique_name("photo");
  Args a{"image", "create", "photo", p.name_};
  if (width > 0) {
    a.emplace_back("-width");
    a.emplace_back(width);
  }
  if (height > 0) {
    a.emplace_back("-height");
    a.emplace_back(height);
  }
  app.call(a);
  return p;
}

Photo Photo::from_mat(App& app, const cv::Mat& mat) {
  Photo p = create(app);
  p.put(mat);
  return p;
}

namespace {

void check_pixels(const cv::Mat& mat) {
  if (mat.depth() != CV_8U) throw TkError("photo pixels must be 8-bit");
  const int ch = mat.channels();
  if (ch != 1 && ch != 3 && ch != 4) throw TkError("photo pixels must be gray, BGR or BGRA");
}

Tk_PhotoImageBlock block_of(const cv::Mat& src) {
  const int ch = src.channels();
  Tk_PhotoImageBlock block{};
  // The block points into src's own pixels, so src has to outlive the Tk_PhotoPutBlock call; the
  // cast is needed because Tk's field is not const.
  block.pixelPtr = const_cast<unsigned char*>(src.ptr<unsigned char>());
  block.width = src.cols;
  block.height = src.rows;
  // Bytes from one row to the next: a view 100 pixels wide into a BGR image 640 pixels wide has
  // 1920 here, not 300.
  block.pitch = static_cast<int>(src.step[0]);
  block.pixelSize = ch;
  if (ch == 1) {
    block.offset[0] = block.offset[1] = block.offset[2] = 0;
    block.offset[3] = 1;  // beyond pixelSize: no alpha
  } else {
    block.offset[0] = 2;  // R
    block.offset[1] = 1;  // G
    block.offset[2] = 0;  // B
    block.offset[3] = ch == 4 ? 3 : 4;
  }
  return block;
}

}  // namespace

void Photo::put(const cv::Mat& mat) const {
  check_pixels(mat);
  cv::Mat src = mat.isContinuous() ? mat : mat.clone();
  Tk_PhotoHandle h = find(*app_, name_);
  Tk_PhotoImageBlock block = block_of(src);
  // Sized before the copy, so that the block put at (0, 0) covers the whole image.
  if (Tk_PhotoSetSize(app_->interp(), h, src.cols, src.rows) != TCL_OK)
    throw TkError(obj_string(Tcl_GetObjResult(app_->interp())));
  if (src.cols == 0 || src.rows == 0) return;
  if (Tk_PhotoPutBlock(app_->interp(), h, &block, 0, 0, src.cols, src.rows, TK_PHOTO_COMPOSITE_SET) != TCL_OK)
    throw TkError(obj_string(Tcl_GetObjResult(app_->interp())));
}

void Photo::put_at(const cv::Mat& mat, int x, int y) const {
  check_pixels(mat);
  if (mat.cols == 0 || mat.rows == 0) return;
  Tk_PhotoHandle h = find(*app_, name_);
  Tk_PhotoImageBlock block = block_of(mat);  // rows may be apart: the pitch says by how much
  if (Tk_PhotoPutBlock(app_->interp(), h, &block, x, y, mat.cols, mat.rows, TK_PHOTO_COMPOSITE_SET) != TCL_OK)
    throw TkError(obj_string(Tcl_GetObjResult(app_->interp())));
}

void Photo::resize(int width, int height) const {
  Tk_PhotoHandle h = find(*app_, name_);
  // Blanked first, since a size change alone keeps the old pixels that still fit.
  Tk_PhotoBlank(h);
  if (Tk_PhotoSetSize(app_->interp(), h, width, height) != TCL_OK)
    throw TkError(obj_string(Tcl_GetObjResult(app_->interp())));
}

void Photo::blank() const { Tk_PhotoBlank(find(*app_, name_)); }

int Photo::width() const {
  int w = 0, h = 0;
  Tk_PhotoGetSize(find(*app_, name_), &w, &h);
  return w;
}

int Photo::height() const {
  int w = 0, h = 0;
  Tk_PhotoGetSize(find(*app_, name_), &w, &h);
  return h;
}

cv::Mat Photo::to_mat() const {
  Tk_PhotoHandle h = find(*app_, name_);
  Tk_PhotoImageBlock b{};
  Tk_PhotoGetImage(h, &b);
  cv::Mat out(b.height, b.width, CV_8UC4);
  for (int y = 0; y < b.height; ++y) {
    const unsigned char* row = b.pixelPtr + static_cast<std::ptrdiff_t>(y) * b.pitch;
    auto* dst = out.ptr<unsigned char>(y);
    for (int x = 0; x < b.width; ++x) {
      const unsigned char* px = row + static_cast<std::ptrdiff_t>(x) * b.pixelSize;
      // Tk gives each channel's byte by offset, red first, while the Mat wants B, G, R, A. A pixel
      // without alpha gets 255, opaque.
      dst[4 * x + 0] = px[b.offset[2]];
      dst[4 * x + 1] = px[b.offset[1]];
      dst[4 * x + 2] = px[b.offset[0]];
      dst[4 * x + 3] = b.offset[3] < b.pixelSize ? px[b.offset[3]] : 255;
    }
  }
  return out;
}

void Photo::destroy() const { app_->call({"image", "delete", name_}); }

bool Photo::exists() const {
  auto names = app_->call_list({"image", "names"});
  for (const auto& n : names)
    if (n == name_) return true;
  return false;
}

}  // namespace movra::tk
