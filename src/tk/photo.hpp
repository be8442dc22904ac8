// Tk photo images filled straight from cv::Mat pixels (Tk_PhotoPutBlock). Tk thread only.
#pragma once

#include "tk/app.hpp"

#include <opencv2/core.hpp>

#include <string>

namespace movra::tk {

class Photo {
 public:
  Photo() = default;
  // A new empty photo image with a generated name.
  static Photo create(App& app, int width = 0, int height = 0);
  // A new photo showing mat (8-bit gray, BGR or BGRA).
  static Photo from_mat(App& app, const cv::Mat& mat);

  const std::string& name() const { return name_; }
  bool valid() const { return app_ != nullptr; }
  // Replace the pixels (and the size) with mat. Throws TkError for other depths or channel counts.
  void put(const cv::Mat& mat) const;
  // Replace the pixels under mat placed at (x, y), the size kept; only that part is shown anew.
  void put_at(const cv::Mat& mat, int x, int y) const;
  void resize(int width, int height) const;  // blank image of that size
  void blank() const;
  int width() const;
  int height() const;
  // Read the pixels back as BGRA (tests, checks).
  cv::Mat to_mat() const;
  void destroy() const;  // image delete
  bool exists() const;

 private:
  App* app_ = nullptr;
  std::string name_;
};

}  // namespace movra::tk
