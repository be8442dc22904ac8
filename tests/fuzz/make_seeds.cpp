// Writes small seed inputs for each fuzz target into DIR/<target>/ (the tests make their seeds).
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// Creates the target's folder when it is needed, so callers can write in any order. Binary mode
// keeps the bytes as given, which matters for images and for the CRLF pairs in the request seeds.
// The stream is a temporary, so the file is closed when the statement ends.
void put(const fs::path& dir, const std::string& name, const std::string& bytes) {
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary) << bytes;
}

// The extension, with its dot, picks the OpenCV encoder. The bytes go into a std::string because
// put() takes one; it may hold zero bytes, so its length counts and not a terminator.
std::string encode(const cv::Mat& m, const std::string& ext) {
  std::vector<uchar> buf;
  cv::imencode(ext, m, buf);
  return std::string(buf.begin(), buf.end());
}

// libzip writes this archive to a path, so it is built as a scratch file and read back. main()
// deletes that file at the end.
std::string small_zip(const fs::path& scratch) {
  const fs::path path = scratch / "seed.zip";
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  static const char text[] = "{\"job\": 1}";
  // The length leaves out the terminating NUL, so the entry holds the 10 characters of the JSON
  // text. The final 0 tells libzip not to free the buffer, and static storage keeps it valid until
  // zip_close reads it.
  zip_source_t* src = zip_source_buffer(z, text, sizeof text - 1, 0);
  zip_file_add(z, "job/input.json", src, ZIP_FL_OVERWRITE);
  // The archive reaches the disk here, so the file can be read back only after this call.
  zip_close(z);
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const fs::path root = argv[1];
  // cv::Mat takes rows first: this is 32 pixels wide and 24 high.
  cv::Mat img(24, 32, CV_8UC1, cv::Scalar(255));
  img(cv::Rect(4, 4, 20, 12)).setTo(0);
  const std::string png = encode(img, ".png"), jpeg = encode(img, ".jpg"), bmp = encode(img, ".bmp");
  for (const char* t : {"fuzz_raster_header", "fuzz_image_decode"}) {
    put(root / t, "a.png", png);
    put(root / t, "a.jpg", jpeg);
    put(root / t, "a.bmp", bmp);
  }
  // Every BMP form the reader takes (palettes, bit fields, RLE8 / RLE4, the core header), and the other
  // decoder fixtures for the whole decode.
  for (const auto& e : fs::directory_iterator(fs::path(MOVRA_FIXTURES) / "images")) {
    const std::string ext = e.path().extension().string();
    // The comparison is case-sensitive, so a fixture ending in ".PNG" is passed over.
    if (ext != ".bmp" && ext != ".png" && ext != ".jpg") continue;
    std::ifstream in(e.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (ext == ".bmp") put(root / "fuzz_bmp_reader", e.path().filename().string(), bytes);
    if (ext == ".png") put(root / "fuzz_png_grey_rows", e.path().filename().string(), bytes);
    put(root / "fuzz_image_decode", e.path().filename().string(), bytes);
  }
  // Grey PNGs big enough for a full deflate window, which the fast reader asks for: 8 and 16 bits, 1 bit.
  cv::Mat page(100, 200, CV_8UC1, cv::Scalar(230));
  page(cv::Rect(40, 20, 120, 60)).setTo(20);
  // Painting the middle light again leaves a dark frame, 20 pixels thick at the sides and 15 at
  // the top and bottom.
  page(cv::Rect(60, 35, 80, 30)).setTo(230);
  cv::Mat page16, wide(160, 1024, CV_8UC1, cv::Scalar(255));
  // 257 is 65535 / 255, so the 8-bit range fills the 16-bit one: 230 becomes 59110 and 20 becomes
  // 5140.
  page.convertTo(page16, CV_16U, 257.0);
  wide(cv::Rect(100, 40, 600, 80)).setTo(0);
  std::vector<uchar> bilevel;
  cv::imencode(".png", wide, bilevel, {cv::IMWRITE_PNG_BILEVEL, 1});
  put(root / "fuzz_png_grey_rows", "grey8.png", encode(page, ".png"));
  put(root / "fuzz_png_grey_rows", "grey16.png", encode(page16, ".png"));
  put(root / "fuzz_png_grey_rows", "bilevel.png", std::string(bilevel.begin(), bilevel.end()));
  // Filtered rows for it to deflate: 'R', width - 1, height - 1, depth index (8 bits), then each row.
  std::string rows = "R";
  // 199 and 119 stand for 200 by 120 pixels. The casts are needed because 199 does not fit a
  // signed char.
  rows += {static_cast<char>(199), static_cast<char>(119), 3};
  for (int y = 0; y < 120; ++y) {
    // Each row opens with its PNG filter type, and y % 5 goes through all five, 0 to 4. With 200
    // sample bytes after it, a row takes 201 bytes.
    rows.push_back(static_cast<char>(y % 5));
    for (int x = 0; x < 200; ++x) rows.push_back(static_cast<char>((x * 7 + y * 3) % 11));
  }
  put(root / "fuzz_png_grey_rows", "rows.bin", rows);
  const std::string svg =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="50mm" height="40mm" viewBox="0 0 50 40">)"
      R"(<path d="M0 0H50V40H0Z M10 10 C 20 0 30 20 40 10 L 40 30 Z"/><circle cx="25" cy="20" r="5"/>)"
      R"(<rect x="2" y="2" width="6" height="4" rx="1"/><polygon points="1,1 3,1 2,3"/></svg>)";
  put(root / "fuzz_svg_reader", "a.svg", svg);
  put(root / "fuzz_lightburn_shapes", "shapes.xml",
      R"(<LightBurnClipboard><Shape Type="Rect" W="20" H="10" Cr="1"><XForm>1 0 0 1 5 5</XForm></Shape>)"
      R"(<Shape Type="Ellipse" Rx="4" Ry="3"><XForm>1 0 0 1 30 5</XForm></Shape></LightBurnClipboard>)");
  put(root / "fuzz_lightburn_shapes", "meta.json", R"({"width_mm": 20.5, "height_mm": 10, "shapes": 2})");
  put(root / "fuzz_json_files", "state.json", R"({"queue": [{"path": "/tmp/a.png", "w": 10.5}], "v": "51.0"})");
  put(root / "fuzz_json_files", "reply.json",
      R"({"detail": "limit", "required_tokens": 3, "emergency_balance": 0, "latest_version": "51.0"})");
  // zip_open does not create folders; the put() calls above have already made root.
  put(root / "fuzz_zip_extract", "a.zip", small_zip(root));
  const std::string form =
      "--B\r\nContent-Disposition: form-data; name=\"reduction\"\r\n\r\n10\r\n--B\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n"
      "Content-Type: image/png\r\n\r\nPNGDATA\r\n--B--\r\n";
  // Content-Length is computed from the form, so the body can be edited without breaking the
  // request.
  put(root / "fuzz_service_request", "post.txt",
      "POST /api/convert HTTP/1.1\r\nHost: x\r\nx-api-key: k\r\nContent-Type: multipart/form-data; boundary=B\r\n"
      "Content-Length: " +
          std::to_string(form.size()) + "\r\n\r\n" + form);
  put(root / "fuzz_service_request", "get.txt", "GET /api/login HTTP/1.1\r\nHost: x\r\nx-api-key: k\r\n\r\n");
  fs::remove(root / "seed.zip");
  return 0;
}
