// The conversion protocol of the client against the local service (in-process, loopback, with its request
// log) and against a loopback capture server for the exact bytes and for replies the service never gives.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "client/convert/conversion_requests.hpp"
#include "client/account/machine_id.hpp"
#include "client/account/output_folder.hpp"
#include "client/window/service_http.hpp"
#include "client/convert/working_raster.hpp"
#include "client_test_env.hpp"
#include "convert_test_support.hpp"
#include "service/service_server.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace movra::client;
using namespace convert_test;
using nlohmann::json;

namespace {

movra::service::ServiceServer* g_service = nullptr;
movra::test::TempDir* g_service_dir = nullptr;

class ServiceEnv : public testing::Environment {
 public:
  void SetUp() override {
    g_service_dir = new movra::test::TempDir("movra-convert-proto");
    movra::service::ServiceConfig cfg;
    cfg.data_dir = g_service_dir->path();
    g_service = new movra::service::ServiceServer(cfg);
    g_service->start("127.0.0.1", 0);
  }
  void TearDown() override {
    g_service->stop();
    g_service_dir->remove();
  }
};
testing::Environment* const env_registration = testing::AddGlobalTestEnvironment(new ServiceEnv);

SingleFileOptions paint() {
  SingleFileOptions o;
  o.use_memory_image = true;
  return o;
}

SingleFileOptions sized(LaserProgram software, double w, double h) {
  SingleFileOptions o;
  o.target_software = software;
  o.target_w_mm = w;
  o.target_h_mm = h;
  return o;
}

class ConvertProtocol : public movra_test::ClientEnvTest {
 protected:
  void SetUp() override {
    ClientEnvTest::SetUp();
    set_machine_guid_source_for_testing([] { return std::optional<std::string>("0123456789abcdef0123456789abcdef"); });
    out = root / "out";
    fs::create_directories(out);
    set_custom_output_folder(out.string());
    with_working_rasters([](WorkingRasterState& s) {
      s.img_cache.clear();
      s.current_cv_image = cv::Mat();
    });
    use_service();
  }
  void TearDown() override {
    set_machine_guid_source_for_testing({});
    ClientEnvTest::TearDown();
  }
  void use_service() { set_service_origin(g_service->origin()); }
  // A key of its own for each test, so balances never meet.
  std::string new_key(std::optional<long long> tokens = std::nullopt, std::optional<long long> daily = std::nullopt) {
    std::string key = std::string("k-") + testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
                      std::to_string(key_counter++);
    movra::service::KeyUpdate u;
    u.tokens = tokens;
    u.daily_limit = daily;
    g_service->store().upsert_key(key, u);
    set_user_api_key(key);
    return key;
  }
  std::vector<json> convert_log() { return read_request_log(g_service->request_log_path(), "/api/convert"); }
  fs::path write_png(const std::string& name, const cv::Mat& m, std::optional<double> dpi = std::nullopt) {
    fs::path p = root / name;
    if (dpi) {
      spit(p, png_with_dpi(m, *dpi));
    } else {
      cv::imwrite(p.string(), m);
    }
    return p;
  }
  fs::path out;
  int key_counter = 0;
};

}  // namespace

TEST(ConvertTexts, SizeTextsUseTenSignificantDigits) {
  const std::vector<std::pair<double, std::string>> cases = {
      {200.0, "200"},     {210.50, "210.5"}, {1.0 / 3.0, "0.3333333333"},  {99.99999999999, "100"},
      {0.00001, "1e-05"}, {2e10, "2e+10"},   {1234567890.0, "1234567890"}, {0.0001, "0.0001"}};
  for (const auto& [v, text] : cases) EXPECT_EQ(format_size_mm(v), text) << v;
}

TEST(ConvertTexts, TokenLimitMessages) {
  const std::string head =
      "You have exhausted your daily limit and you have no emergency tokens for this conversion.\n\n";
  const std::string tail =
      "\n\nPlease recharge your account via our Telegram Bot or wait for the daily limit to reset tomorrow.";
  auto full = [&](const std::string& balance, const std::string& cost) {
    return head + "Your Token Balance: " + balance + "\nMinimum Tokens Needed: " + cost + tail;
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"required_tokens": 12, "balance": 3})", full("3", "12")},
      {R"({"required_tokens": 0, "cost": 5, "emergency_balance": 2})", full("2", "5")},
      {R"({"required_tokens": 5, "emergency_balance": 0, "balance": 0})", full("0", "5")},
      {R"({"cost": 3.0, "balance": 2.50})", full("2.5", "3.0")},
      {R"({"cost": "five", "balance": "none"})", full("none", "five")},
      {R"({"detail": "Key expired"})", "Key expired"},
      {R"({"detail": "Only cost", "cost": 4})", "Only cost"},
      {R"({"cost": null, "balance": 1, "detail": "Null cost"})", "Null cost"},
      {R"({})", "Access Denied"},
      {"<html>Forbidden</html>", "Unknown Limit Error"},
      {"[1, 2]", "Unknown Limit Error"},
      {"", "Unknown Limit Error"},
  };
  for (const auto& [body, message] : cases) EXPECT_EQ(token_limit_message(body), message) << body;
  EXPECT_FALSE(try_token_limit_message("not json").has_value());
  EXPECT_EQ(strip_stop_critical("STOP_CRITICAL:a STOP_CRITICAL:b"), "a b");
  EXPECT_TRUE(is_stop_critical("STOP_CRITICAL:x"));
  EXPECT_FALSE(is_stop_critical("x STOP_CRITICAL:"));
}

// The single-file conversion as the laser hand-off calls it, byte for byte.
TEST_F(ConvertProtocol, ConvertFormFieldsOrderFilePartAndHeaders) {
  CaptureServer cap;
  cap.reply_with(200, "0\nSECTION\n0\nEOF\n", "application/dxf");
  set_service_origin(cap.origin());
  set_user_api_key("secret-key");
  fs::path file = write_png("logo.final.png", ink_image(40, 30, 20, 10));
  ConversionResult r =
      process_single_file(file.string(), "logo.final.dxf", 37, sized(LaserProgram::lightburn, 210.50, 200.0));
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, "Success");
  auto reqs = cap.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const Captured& c = reqs[0];
  EXPECT_EQ(c.path, "/api/convert");
  EXPECT_EQ(c.part_names(),
            (std::vector<std::string>{"reduction", "target_software", "target_w_mm", "target_h_mm", "file"}));
  EXPECT_EQ(c.part("reduction")->data, "37");
  EXPECT_EQ(c.part("target_software")->data, "lightburn");
  EXPECT_EQ(c.part("target_w_mm")->data, "210.5");
  EXPECT_EQ(c.part("target_h_mm")->data, "200");
  for (const char* field : {"reduction", "target_software", "target_w_mm", "target_h_mm"}) {
    EXPECT_FALSE(c.part(field)->filename.has_value()) << field;
    EXPECT_FALSE(c.part(field)->content_type.has_value()) << field;
  }
  const Part* f = c.part("file");
  EXPECT_EQ(f->filename.value_or(""), "logo.final.png");
  EXPECT_FALSE(f->content_type.has_value());  // the file itself goes with no declared type
  EXPECT_EQ(f->data, slurp(file));
  EXPECT_EQ(c.header("x-api-key").value_or(""), "secret-key");
  EXPECT_EQ(c.header("x-hwid").value_or(""), get_machine_id());
  EXPECT_EQ(slurp(out / "logo.final.dxf"), "0\nSECTION\n0\nEOF\n");

  // Without sizes neither field is sent; without a key there is no x-api-key, x-hwid stays.
  cap.clear();
  set_user_api_key(std::nullopt);
  r = process_single_file(file.string(), "again.dxf", 0);
  EXPECT_TRUE(r.ok) << r.message;
  reqs = cap.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].part_names(), (std::vector<std::string>{"reduction", "target_software", "file"}));
  EXPECT_EQ(reqs[0].part("target_software")->data, "rdworks");
  EXPECT_FALSE(reqs[0].header("x-api-key").has_value());
  EXPECT_EQ(reqs[0].header("x-hwid").value_or(""), get_machine_id());
}

TEST_F(ConvertProtocol, ResultPairsForEveryReply) {
  CaptureServer cap;
  set_service_origin(cap.origin());
  set_user_api_key("k");
  fs::path file = write_png("a.png", ink_image(20, 20, 10, 10));
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string message;
  };
  const std::vector<Case> cases = {
      {200, "  0\r\nSECTION\r\n  2\r\nHEADER\r\n", true, "Success"},
      {200, "\n0\nSECTION\n", true, "Success"},
      {500, "{}", false, "Server Error 500"},
      {401, R"({"detail": "no"})", false, "Server Error 401"},
      {404, "", false, "Server Error 404"},
      {403, R"({"detail": "Daily limit"})", false, "STOP_CRITICAL:Daily limit"},
      {403, "{}", false, "STOP_CRITICAL:Access Denied"},
      {403, "<html>no</html>", false, "STOP_CRITICAL:Unknown Limit Error"},
      {429, R"({"required_tokens": 12, "balance": 3})", false,
       "STOP_CRITICAL:You have exhausted your daily limit and you have no emergency tokens for this conversion.\n\n"
       "Your Token Balance: 3\nMinimum Tokens Needed: 12\n\nPlease recharge your account via our Telegram Bot or "
       "wait for the daily limit to reset tomorrow."},
      // An empty drawing is no success: nothing is written.
      {200, "", false, EMPTY_REPLY_MESSAGE},
      // A proxy's page, or text that only starts like a drawing, is no drawing either.
      {200, "<html><body>Gateway</body></html>", false, NOT_DXF_REPLY_MESSAGE},
      {200, "0\nSECTIONS\n", false, NOT_DXF_REPLY_MESSAGE},
      {200, "10\nSECTION\n", false, NOT_DXF_REPLY_MESSAGE},
      {200, "0\n", false, NOT_DXF_REPLY_MESSAGE},
  };
  for (const auto& c : cases) {
    fs::remove(out / "a.dxf");
    cap.reply_with(c.status, c.body);
    ConversionResult r = process_single_file(file.string(), "a.dxf", 0);
    EXPECT_EQ(r.ok, c.ok) << c.status << " " << c.body;
    EXPECT_EQ(r.message, c.message) << c.status << " " << c.body;
    EXPECT_EQ(fs::exists(out / "a.dxf"), c.ok) << c.status << " " << c.body;
  }

  // Missing file: no request at all. Unreachable service: the error's text.
  cap.clear();
  ConversionResult missing = process_single_file((root / "gone.png").string(), "gone.dxf", 0);
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.message, "File not found");
  EXPECT_TRUE(cap.requests().empty());
  set_service_origin("http://127.0.0.1:1");
  ConversionResult offline = process_single_file(file.string(), "a.dxf", 0);
  EXPECT_FALSE(offline.ok);
  EXPECT_FALSE(offline.message.empty());
  EXPECT_FALSE(is_stop_critical(offline.message));
}

TEST_F(ConvertProtocol, EditedRasterGoesAsUploadPngInTrueColours) {
  CaptureServer cap;
  cap.reply_with(200, "0\nSECTION\n0\nEOF\n");
  set_service_origin(cap.origin());
  set_user_api_key("k");
  fs::path file = write_png("photo.jpg.png", ink_image(10, 10, 4, 4));
  cv::Mat edited(6, 8, CV_8UC3, cv::Scalar(255, 0, 0));  // pure red in RGB order
  with_working_rasters([&](WorkingRasterState& s) { s.img_cache[file.string()] = edited; });
  get_file_state(file.string())->update([](FileViewFields& f) { f.raster_dirty = true; });
  ConversionResult r = process_single_file(file.string(), "photo.dxf", 5, paint());
  ASSERT_TRUE(r.ok) << r.message;
  auto reqs = cap.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const Part* f = reqs[0].part("file");
  EXPECT_EQ(f->filename.value_or(""), "upload.png");
  EXPECT_EQ(f->content_type.value_or(""), "image/png");
  cv::Mat back = cv::imdecode(std::vector<uchar>(f->data.begin(), f->data.end()), cv::IMREAD_COLOR);
  ASSERT_EQ(back.size(), cv::Size(8, 6));
  EXPECT_EQ(back.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 255));  // BGR red: the true colour

  // A painted row whose file is gone still converts from its raster.
  fs::remove(file);
  cap.clear();
  r = process_single_file(file.string(), "photo.dxf", 5, paint());
  EXPECT_TRUE(r.ok) << r.message;
  ASSERT_EQ(cap.requests().size(), 1u);
  // Without use_memory_image the missing file is "File not found".
  EXPECT_EQ(process_single_file(file.string(), "photo.dxf", 5).message, "File not found");
}

TEST_F(ConvertProtocol, OutputFolderFallbackAndAbsoluteTargets) {
  CaptureServer cap;
  cap.reply_with(200, "0\nSECTION\n0\nENDSEC\n0\nEOF\n");
  set_service_origin(cap.origin());
  set_user_api_key("k");
  fs::path file = write_png("logo.png", ink_image(10, 10, 4, 4));
  // An older file of the same name is replaced.
  spit(out / "logo.dxf", "old");
  EXPECT_TRUE(process_single_file(file.string(), "logo.dxf", 0).ok);
  EXPECT_EQ(slurp(out / "logo.dxf"), "0\nSECTION\n0\nENDSEC\n0\nEOF\n");

  // An absolute target is written there; the output folder stays as chosen.
  fs::path tmp = root / "temp_lightburn";
  fs::create_directories(tmp);
  EXPECT_TRUE(process_single_file(file.string(), (tmp / "x.dxf").string(), 0).ok);
  EXPECT_EQ(slurp(tmp / "x.dxf"), "0\nSECTION\n0\nENDSEC\n0\nEOF\n");
  EXPECT_EQ(custom_output_folder().value_or(""), out.string());

  // An absolute target that cannot be written fails and leaves the output folder alone.
  ConversionResult bad = process_single_file(file.string(), (root / "no_such_dir" / "x.dxf").string(), 0);
  EXPECT_FALSE(bad.ok);
  EXPECT_FALSE(bad.message.empty());
  EXPECT_EQ(custom_output_folder().value_or(""), out.string());

  // A plain name whose write fails in a folder that passes the test lands in Downloads, which becomes the
  // output folder from then on.
  fs::create_directories(out / "blocked.dxf");  // a folder where the file should go
  ConversionResult moved = process_single_file(file.string(), "blocked.dxf", 0);
  EXPECT_TRUE(moved.ok) << moved.message;
  EXPECT_EQ(slurp(downloads() / "blocked.dxf"), "0\nSECTION\n0\nENDSEC\n0\nEOF\n");
  EXPECT_EQ(custom_output_folder().value_or(""), fs::absolute(downloads()).lexically_normal().string());
}

// Against the real service: the DXF, its extents and what the request log says was sent.
TEST_F(ConvertProtocol, RealServiceConvertsAndLogsTheForm) {
  const std::string key = new_key();
  fs::path file = write_png("plate.png", ink_image(300, 200, 200, 100), 254.0);  // 0.1 mm per pixel
  const size_t before = convert_log().size();
  ConversionResult r = process_single_file(file.string(), "plate.dxf", 0);
  ASSERT_TRUE(r.ok) << r.message;
  Extents e = dxf_extents(slurp(out / "plate.dxf"));
  EXPECT_NEAR(e.width(), 20.0, 0.05);
  EXPECT_NEAR(e.height(), 10.0, 0.05);

  ConversionResult with_size =
      process_single_file(file.string(), "plate_sized.dxf", 12, sized(LaserProgram::lightburn, 210.5, 99.25));
  ASSERT_TRUE(with_size.ok) << with_size.message;
  Extents es = dxf_extents(slurp(out / "plate_sized.dxf"));
  EXPECT_NEAR(es.width(), 210.5, 1e-6);
  EXPECT_NEAR(es.height(), 99.25, 1e-6);

  auto log = convert_log();
  ASSERT_EQ(log.size(), before + 2);
  const json& plain = log[before];
  EXPECT_EQ(plain["status"], 200);
  ASSERT_EQ(plain["form"].size(), 3u);
  EXPECT_EQ(plain["form"][0]["name"], "reduction");
  EXPECT_EQ(plain["form"][0]["size"], 1);  // "0"
  EXPECT_EQ(plain["form"][1]["name"], "target_software");
  EXPECT_EQ(plain["form"][1]["size"], 7);  // "rdworks"
  EXPECT_EQ(plain["form"][2]["name"], "file");
  EXPECT_EQ(plain["form"][2]["filename"], "plate.png");
  EXPECT_FALSE(plain["form"][2].contains("content_type"));
  EXPECT_EQ(plain["form"][2]["size"], fs::file_size(file));
  EXPECT_EQ(log_header(plain, "x-api-key").value_or(""), "<redacted>");
  EXPECT_EQ(log_header(plain, "x-hwid").value_or(""), get_machine_id());
  const json& sz = log[before + 1];
  std::vector<std::string> names;
  for (const auto& p : sz["form"]) names.push_back(p["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"reduction", "target_software", "target_w_mm", "target_h_mm", "file"}));
  EXPECT_EQ(sz["form"][0]["size"], 2);  // "12"
  EXPECT_EQ(sz["form"][2]["size"], 5);  // "210.5"
  EXPECT_EQ(sz["form"][3]["size"], 5);  // "99.25"
  for (const json* entry : {&plain, &sz}) {
    for (const std::string& h : log_header_names(*entry)) {
      EXPECT_TRUE(h == "x-api-key" || h == "x-hwid" || h == "host" || h == "accept" || h == "content-length" ||
                  h == "content-type")
          << h;
    }
  }

  // "File not found": the log gains no line.
  EXPECT_EQ(process_single_file((root / "nothing.png").string(), "n.dxf", 0).message, "File not found");
  EXPECT_EQ(convert_log().size(), before + 2);
}

TEST_F(ConvertProtocol, RealServiceTokenRefusalGivesTheTokenTable) {
  new_key(/*tokens=*/3, /*daily=*/0);
  // 4100 x 4100 pixels: five started 4-megapixel blocks.
  fs::path big = write_png("big.png", ink_image(4100, 4100, 100, 100, 1));
  ConversionResult r = process_single_file(big.string(), "big.dxf", 0);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(
      r.message,
      "STOP_CRITICAL:You have exhausted your daily limit and you have no emergency tokens for this conversion.\n\n"
      "Your Token Balance: 3\nMinimum Tokens Needed: 5\n\nPlease recharge your account via our Telegram Bot or "
      "wait for the daily limit to reset tomorrow.");
  EXPECT_FALSE(fs::exists(out / "big.dxf"));
  auto log = convert_log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back()["status"], 429);
}

TEST_F(ConvertProtocol, PreviewRequestAndReplies) {
  // No shown raster: nothing is sent.
  CaptureServer cap;
  set_service_origin(cap.origin());
  set_user_api_key("k");
  EXPECT_EQ(get_server_preview_vectors(10), nullptr);
  EXPECT_TRUE(cap.requests().empty());

  cv::Mat red(20, 30, CV_8UC3, cv::Scalar(255, 0, 0));  // RGB red
  with_working_rasters([&](WorkingRasterState& s) { s.current_cv_image = red; });
  cap.reply_with(200, R"({"vectors": [[[0, 0], [1, 0], [1, 1], [0, 0]]], "aspect_ratio": 1.5})");
  VecDataPtr v = get_server_preview_vectors(12);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ((*v)["vectors"].size(), 1u);
  auto reqs = cap.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/preview");
  EXPECT_EQ(reqs[0].part_names(), (std::vector<std::string>{"reduction", "file"}));
  EXPECT_EQ(reqs[0].part("reduction")->data, "12");
  const Part* f = reqs[0].part("file");
  EXPECT_EQ(f->filename.value_or(""), "preview.jpg");
  EXPECT_EQ(f->content_type.value_or(""), "image/jpeg");
  EXPECT_EQ(reqs[0].header("x-api-key").value_or(""), "k");
  EXPECT_EQ(reqs[0].header("x-hwid").value_or(""), get_machine_id());
  // The RGB raster goes to the encoder unreordered: a red raster arrives as a blue JPEG.
  cv::Mat jpeg = cv::imdecode(std::vector<uchar>(f->data.begin(), f->data.end()), cv::IMREAD_COLOR);
  cv::Vec3b px = jpeg.at<cv::Vec3b>(10, 15);  // BGR
  EXPECT_GT(px[0], 200);
  EXPECT_LT(px[2], 60);

  for (auto [status, body] :
       std::vector<std::pair<int, std::string>>{{500, "{}"}, {403, R"({"detail":"x"})"}, {200, "not json"}}) {
    cap.reply_with(status, body);
    EXPECT_EQ(get_server_preview_vectors(0), nullptr) << status << body;
  }
  with_working_rasters([&](WorkingRasterState& s) { s.current_cv_image = cv::Mat(); });
}

TEST_F(ConvertProtocol, RealServicePreviewAndItsLog) {
  new_key();
  cv::Mat rgb;
  cv::cvtColor(ink_image(300, 100, 200, 50), rgb, cv::COLOR_BGR2RGB);
  with_working_rasters([&](WorkingRasterState& s) { s.current_cv_image = rgb; });
  VecDataPtr v = get_server_preview_vectors(40);
  ASSERT_NE(v, nullptr);
  EXPECT_FALSE((*v)["vectors"].empty());
  EXPECT_NEAR((*v)["aspect_ratio"].get<double>(), 4.0, 0.1);
  auto log = read_request_log(g_service->request_log_path(), "/api/preview");
  ASSERT_FALSE(log.empty());
  const json& last = log.back();
  ASSERT_EQ(last["form"].size(), 2u);
  EXPECT_EQ(last["form"][0]["name"], "reduction");
  EXPECT_EQ(last["form"][0]["size"], 2);
  EXPECT_EQ(last["form"][1]["name"], "file");
  EXPECT_EQ(last["form"][1]["filename"], "preview.jpg");
  EXPECT_EQ(last["form"][1]["content_type"], "image/jpeg");
  EXPECT_EQ(log_header(last, "x-hwid").value_or(""), get_machine_id());
  with_working_rasters([&](WorkingRasterState& s) { s.current_cv_image = cv::Mat(); });
}

// A busy service's 503 is waited out as its Retry-After says, a bounded number of times, and said.
TEST_F(ConvertProtocol, BusyRepliesAreRetriedAfterRetryAfterAndTold) {
  CaptureServer cap;
  set_service_origin(cap.origin());
  set_user_api_key("k");
  fs::path file = write_png("a.png", ink_image(20, 20, 10, 10));
  cv::Mat shown(20, 30, CV_8UC3, cv::Scalar(0, 0, 0));
  with_working_rasters([&](WorkingRasterState& s) { s.current_cv_image = shown; });
  struct Case {
    const char* what;
    int busy_replies;
    int expected_requests;
    bool ok;
  };
  for (const Case& c :
       {Case{"convert, busy twice", 2, 3, true}, Case{"convert, busy always", 99, 1 + CONVERT_BUSY_RETRIES, false},
        Case{"preview, busy once", 1, 2, true}, Case{"preview, busy always", 99, 1 + PREVIEW_BUSY_RETRIES, false}}) {
    const bool preview = std::string(c.what).rfind("preview", 0) == 0;
    std::atomic<int> seen{0};
    cap.clear();
    cap.reply([&](const Captured&, httplib::Response& res) {
      if (++seen <= c.busy_replies) {
        res.status = 503;
        res.set_header("Retry-After", "1");
        res.set_content(R"({"detail": "busy"})", "application/json");
      } else if (preview) {
        res.set_content(R"({"vectors": [[[0, 0], [1, 0], [1, 1], [0, 0]]], "aspect_ratio": 1.5})", "application/json");
      } else {
        res.set_content("0\nSECTION\n", "application/dxf");
      }
    });
    std::vector<std::string> told;
    const BusyNotice notice = [&told](const std::string& text) { told.push_back(text); };
    const auto start = std::chrono::steady_clock::now();
    bool ok = false;
    std::string message;
    if (preview) {
      ok = get_server_preview_vectors(shown, 0, notice) != nullptr;
    } else {
      SingleFileOptions o;
      o.on_busy = notice;
      ConversionResult r = process_single_file(file.string(), "a.dxf", 0, o);
      ok = r.ok;
      message = r.message;
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(ok, c.ok) << c.what << " " << message;
    EXPECT_EQ(static_cast<int>(cap.requests().size()), c.expected_requests) << c.what;
    const int waits = c.expected_requests - 1;
    ASSERT_EQ(static_cast<int>(told.size()), waits) << c.what;
    const int attempts = preview ? PREVIEW_BUSY_RETRIES : CONVERT_BUSY_RETRIES;
    EXPECT_EQ(told.front(), "Service busy: trying again in 1 s (1 of " + std::to_string(attempts) + ")") << c.what;
    EXPECT_GE(took, waits * (waits + 1) / 2.0) << c.what;  // 1 s, then 2 s, ...: longer each time it stays busy
    if (waits > 1) {
      EXPECT_EQ(told[1], "Service busy: trying again in 2 s (2 of " + std::to_string(attempts) + ")") << c.what;
    }
    if (!preview && !c.ok) {
      EXPECT_EQ(message, "Server Error 503");
    }
  }
  with_working_rasters([&](WorkingRasterState& s) { s.current_cv_image = cv::Mat(); });
}

// More uploads at once than the service holds bodies for: the busy ones come back and all get their drawing.
// The service's body budget is cut down with the uploads (64 x 2 MB over 32 MB, as 64 x 20 MB over the
// default 1 GiB), so the suite runs it in the memory it has.
TEST_F(ConvertProtocol, SixtyFourParallelUploadsOverTheBodyBudgetAllConvert) {
  movra::test::TempDir dir("movra-convert-busy");
  movra::service::ServiceConfig cfg;
  cfg.data_dir = dir.path();
  cfg.max_upload_bytes = 8u << 20;
  cfg.max_bodies_in_flight = 32u << 20;
  movra::service::ServiceServer busy_service(cfg);
  busy_service.start("127.0.0.1", 0);
  set_service_origin(busy_service.origin());
  movra::service::KeyUpdate u;
  u.tokens = 100000;
  busy_service.store().upsert_key("k-busy", u);
  set_user_api_key("k-busy");
  // A photo of about 2 MB: a plate under a grain that JPEG cannot squeeze.
  cv::Mat colour = ink_image(1200, 900, 700, 500);
  cv::Mat grain(colour.size(), colour.type());
  cv::randu(grain, 0, 40);
  colour = colour * 0.8 + grain;
  const fs::path photo = root / "photo.jpg";
  ASSERT_TRUE(cv::imwrite(photo.string(), colour, {cv::IMWRITE_JPEG_QUALITY, 100}));
  ASSERT_GT(fs::file_size(photo), 1u << 20);
  constexpr int N = 64;
  std::vector<ConversionResult> results(N);
  std::atomic<int> busy_waits{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < N; ++i)
    workers.emplace_back([&, i] {
      SingleFileOptions o;
      o.on_busy = [&busy_waits](const std::string&) { ++busy_waits; };
      results[static_cast<size_t>(i)] =
          process_single_file(photo.string(), "photo_" + std::to_string(i) + ".dxf", 0, o);
    });
  for (auto& w : workers) w.join();
  for (int i = 0; i < N; ++i) {
    EXPECT_TRUE(results[static_cast<size_t>(i)].ok) << i << ": " << results[static_cast<size_t>(i)].message;
    EXPECT_TRUE(fs::exists(out / ("photo_" + std::to_string(i) + ".dxf"))) << i;
  }
  // The service did turn some away: the retries are what carried them.
  int refused = 0;
  for (const auto& entry : read_request_log(busy_service.request_log_path(), "/api/convert"))
    refused += entry["status"] == 503;
  EXPECT_GT(refused, 0);
  EXPECT_EQ(busy_waits.load(), refused);
  busy_service.stop();
}
