// A stand-in viewer for the launch tests: what it does is chosen by MOVRA_SCRIPTED_VIEWER.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

int main(int argc, char** argv) {
  const char* mode_env = std::getenv("MOVRA_SCRIPTED_VIEWER");
  const std::string mode = mode_env ? mode_env : "";
  if (mode == "exit-before-reading") return 3;
  if (argc != 3 || std::string(argv[1]) != "--vizadazu-session") return 2;
  const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::ifstream in(argv[2]);
  const nlohmann::json session = nlohmann::json::parse(in);
  const std::string status_path = session["status_path"];
  {
    std::ofstream seen(status_path + ".stdin", std::ios::binary);
    seen << input;
  }
  if (mode == "exit-1") return 1;
  if (mode == "silent") {
    // Takes the session and never reports a status.
    std::ofstream(status_path + ".pid") << getpid();
    sleep(120);
    return 0;
  }
  nlohmann::json status = {{"job_id", session["job_id"]}};
  if (mode == "accepted") status.update({{"status", "ACCEPTED"}, {"pid", std::to_string(getpid())}});
  if (mode == "accepted-no-pid") status.update({{"status", "accepted"}, {"pid", 0}});
  if (mode == "failed") status.update({{"status", "failed"}, {"message", "Bad settings."}});
  if (mode == "failed-empty") status.update({{"status", "failed"}, {"message", ""}});
  if (mode == "hidden-then-open") {
    std::ofstream(status_path) << nlohmann::json{{"status", "ui_hidden"}, {"pid", getpid()}}.dump();
    usleep(400000);
    status.update({{"status", "ui_open"}, {"pid", getpid()}});
  }
  std::ofstream(status_path + ".tmp") << status.dump();
  std::rename((status_path + ".tmp").c_str(), status_path.c_str());
  usleep(mode == "accepted" ? 1500000 : 0);
  return 0;
}
