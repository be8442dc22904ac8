// Caps that hold before the work they bound, against the real service over loopback: an upload past the
// nesting point cap is refused as it is read, without holding other keys' job changes.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <thread>

#include <zlib.h>

#include "job_fixture.hpp"
#include "png_maker.hpp"
#include "raw_connection.hpp"
#include "service/image_input.hpp"

namespace movra::service::testing {
namespace {

// A package input: the sheet, then `parts` star-shaped parts of `points` vertices each (no vertex on a line
// through its neighbours, so cleaning keeps them all), right of the sheet.
std::string star_parts_svg(double sheet_w, double sheet_h, int parts, int points) {
  std::string out =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4000mm\" height=\"4000mm\" viewBox=\"0 0 "
      "4000 4000\"><path id=\"vizadazu-sheet\" data-vizadazu-role=\"sheet\" d=\"M 0,0 L " +
      common::repr_float(sheet_w) + ",0 L " + common::repr_float(sheet_w) + "," + common::repr_float(sheet_h) +
      " L 0," + common::repr_float(sheet_h) + " Z\"/>";
  out.reserve(static_cast<size_t>(parts) * points * 24);
  for (int i = 0; i < parts; ++i) {
    const double cx = sheet_w + 30 + (i % 60) * 50, cy = 30 + (i / 60) * 50;
    out += "<g id=\"copy-" + std::to_string(i) + "\"><path d=\"M";
    for (int k = 0; k < points; ++k) {
      const double a = 2 * M_PI * k / points;
      char buf[64];
      const double r = k % 2 ? 17 : 20;
      std::snprintf(buf, sizeof buf, " %.4f,%.4f", cx + r * std::cos(a), cy + r * std::sin(a));
      out += buf;
      if (k == 0) out += " L";
    }
    out += " Z\"/></g>";
  }
  return out + "</svg>";
}

// A PNG of `side` x `side` pixels, 16-bit RGBA, every pixel zero: a few hundred KB that decode to hundreds of MB.
// Deflated row by row, so the test itself never holds the raster.
std::string transparent_16_bit_png(int side) {
  std::string ihdr;
  put_be32(ihdr, static_cast<uint32_t>(side));
  put_be32(ihdr, static_cast<uint32_t>(side));
  ihdr += {16, 6, 0, 0, 0};
  std::string png("\x89PNG\r\n\x1a\n", 8);
  png += png_chunk("IHDR", ihdr);
  const std::string row(1 + static_cast<size_t>(side) * 8, '\0');
  z_stream z{};
  deflateInit(&z, 9);
  std::string zdata;
  std::string out(1 << 16, '\0');
  for (int y = 0; y <= side; ++y) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(row.data()));
    z.avail_in = y < side ? static_cast<uInt>(row.size()) : 0;
    const int flush = y < side ? Z_NO_FLUSH : Z_FINISH;
    do {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, flush);
      zdata.append(out.data(), out.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  png += png_chunk("IDAT", zdata);
  return png + png_chunk("IEND", "");
}

TEST(ServiceCaps, ASixteenBitTransparentBombIsRefusedBeforeItIsDecoded) {
  RunningService svc;
  const std::string bomb = transparent_16_bit_png(8000);
  ASSERT_LT(bomb.size(), 1u << 20);
  reset_peak();
  const long before = peak_kb();
  auto res = svc.client()->Post("/api/convert", key_headers(), convert_form(bomb, "bomb.png", {}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413) << res->body;
  EXPECT_NE(res->body.find("too large to decode"), std::string::npos) << res->body;
  // Nothing near the 512 MB raster was allocated; and nothing was charged.
  EXPECT_LT(peak_kb() - before, 128 * 1024);
  EXPECT_EQ(svc.store().find_key(KEY)->tokens, 100);
}

// A progressive CMYK JPEG declaring `side` x `side` pixels: a first DC scan of a few bytes, so the file is
// tiny, while libjpeg keeps every block's coefficients (2 bytes each, four components) for the later scans.
std::string progressive_cmyk_jpeg(int side) {
  std::string j("\xFF\xD8", 2);
  auto segment = [&](unsigned char marker, const std::string& body) {
    j += '\xFF';
    j += static_cast<char>(marker);
    j += static_cast<char>((body.size() + 2) >> 8);
    j += static_cast<char>((body.size() + 2) & 0xFF);
    j += body;
  };
  segment(0xDB, std::string(1, '\0') + std::string(64, '\1'));  // one quantisation table of ones
  std::string frame = {8,
                       static_cast<char>(side >> 8),
                       static_cast<char>(side & 0xFF),
                       static_cast<char>(side >> 8),
                       static_cast<char>(side & 0xFF),
                       4};
  for (char id = 1; id <= 4; ++id) frame += {id, 0x11, 0};
  segment(0xC2, frame);
  std::string dc_table(1, '\0');  // class 0, table 0: one code of one bit, for a difference of 0
  dc_table += '\1';
  dc_table += std::string(15, '\0');
  dc_table += '\0';
  segment(0xC4, dc_table);
  std::string scan = {4, 1, 0, 2, 0, 3, 0, 4, 0, 0, 0, 0};
  segment(0xDA, scan);
  j += std::string(16, '\0');
  return j + "\xFF\xD9";
}

TEST(ServiceCaps, AProgressiveCmykJpegIsCountedByWhatItsDecoderHolds) {
  RunningService svc;
  const std::string bomb = progressive_cmyk_jpeg(8000);
  ASSERT_LT(bomb.size(), 200u);
  ImageLimits limits;
  for (const std::string route : {"/api/convert", "/api/preview"}) {
    SCOPED_TRACE(route);
    reset_peak();
    const long before = peak_kb();
    auto res = svc.client()->Post(route, key_headers(), convert_form(bomb, "bomb.jpg", {}));
    ASSERT_TRUE(res);
    // Refused from its header (512 MB of coefficients), or decoded within what one decode may hold.
    EXPECT_TRUE(res->status == 413 || res->status == 422) << res->status << " " << res->body;
    EXPECT_LT(static_cast<uint64_t>(peak_kb() - before) * 1024, limits.max_decode_bytes);
  }
  EXPECT_EQ(svc.store().find_key(KEY)->tokens, 100);
}

TEST(ServiceCaps, DecodesRunningTogetherStayWithinTheInFlightCap) {
  ServiceConfig config;
  config.max_decode_in_flight_bytes = 256u << 20;
  RunningService svc(config);
  // Each holds about 145 MB while libjpeg decodes it (128 MB of coefficients): one at a time fits the cap.
  const std::string jpeg = progressive_cmyk_jpeg(4000);
  reset_peak();
  const long before = peak_kb();
  std::vector<int> statuses(5, 0);
  std::vector<std::string> retry_after(5);
  std::vector<std::thread> clients;
  for (size_t i = 0; i < statuses.size(); ++i)
    clients.emplace_back([&, i] {
      auto res = svc.client()->Post("/api/convert", key_headers(), convert_form(jpeg, "cmyk.jpg", {}));
      if (!res) return;
      statuses[i] = res->status;
      retry_after[i] = res->get_header_value("Retry-After");
    });
  for (auto& t : clients) t.join();
  const long grew_kb = peak_kb() - before;
  for (size_t i = 0; i < statuses.size(); ++i) {
    // Decoded (a flat image: nothing to trace), or told to come back.
    EXPECT_TRUE(statuses[i] == 422 || (statuses[i] == 503 && !retry_after[i].empty())) << statuses[i];
  }
  EXPECT_LT(static_cast<uint64_t>(grew_kb) * 1024, config.max_decode_in_flight_bytes + (32u << 20));
  EXPECT_EQ(MemoryHold::in_flight(), 0u);
}

TEST(ServiceCaps, AFormOfTenThousandPartsIsRefusedNamingThePartLimit) {
  RunningService svc;
  httplib::MultipartFormDataItems items;
  for (int i = 0; i < 10'000; ++i) items.push_back({"field" + std::to_string(i), "x", "", ""});
  items.push_back({"file", encode(rectangle_with_hole(), ".png"), "a.png", "image/png"});
  auto res = svc.client()->Post("/api/convert", key_headers(), items);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_NE(res->body.find("more than 232 parts"), std::string::npos) << res->body;
  EXPECT_EQ(svc.store().find_key(KEY)->tokens, 100);
}

TEST(ServiceCaps, AnUploadPastThePointCapIsRefusedAsItIsReadWhileAnotherKeyCreatesJobs) {
  JobService s;
  const std::string other = "other-key-5678";
  KeyUpdate u;
  u.tokens = 10;
  s.svc.store().upsert_key(other, u);
  // 3 parts of 150,000 points: 450,000 outline points, past the 400,000 a nesting job takes.
  const std::string big = star_parts_svg(2000, 1000, 3, 150'000);
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    auto r = s.post_json("/api/vizadazu/jobs", s.creation_body("request-big-" + std::to_string(i), 2000, 1000, 3));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 201) << r->body;
    ids.push_back(JobService::json_of(r)["job"]["job_id"]);
  }
  const ordered_json before = s.record(ids[0])["status"];
  std::vector<std::optional<httplib::Result>> uploads(2);
  std::vector<std::thread> senders;
  for (int i = 0; i < 2; ++i) senders.emplace_back([&, i] { uploads[i] = s.upload(ids[i], big); });
  // Another key's creations and cancels are answered meanwhile, not after the uploads' reading.
  auto created =
      s.post_json("/api/vizadazu/jobs", s.creation_body("request-other-key", 300, 200, 1), key_headers(other));
  for (auto& t : senders) t.join();
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 201) << created->body;
  for (const auto& result : uploads) {
    const httplib::Result& up = *result;
    ASSERT_TRUE(up);  // answered within the client's minute
    EXPECT_EQ(up->status, 422) << up->body;
    EXPECT_NE(up->body.find("more than 400000 outline points"), std::string::npos) << up->body;
  }
  // The refusal stored nothing: the job still waits for its inputs.
  EXPECT_EQ(s.record(ids[0])["status"], before);
  auto cancel = s.post_json("/api/vizadazu/jobs/" + ids[0] + "/cancel", ordered_json::object());
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->status, 200) << cancel->body;
}

}  // namespace
}  // namespace movra::service::testing
