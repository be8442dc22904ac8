#pragma once
// Text rules shared by the two job client modules: Unicode blank trimming, the text of a JSON value, the job id
// pattern and path resolution. Internal to src/jobs.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace movra::jobs::detail {

// Removes Unicode white space (blanks, tabs, line breaks, NBSP, the U+2000 spaces, ...) at both ends: the job
// protocol trims ids and keys of any white space, where common::strip_ascii keeps to ASCII blanks on purpose.
std::string strip(const std::string& text);
// "" for a missing or empty value (null, false, 0, "", [], {}), else the value's text.
std::string text_of(const nlohmann::ordered_json& value);
bool is_job_id(const std::string& text);
// "~" expanded from $HOME, made absolute, links resolved as far as the path exists.
std::filesystem::path resolve(const std::filesystem::path& path);
// True when `inner` is `outer` or lies below it (component-wise, both already resolved).
bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer);
// "<final>.<pid>.<16 hex>.part": unique per process and per download.
std::filesystem::path part_name(const std::filesystem::path& final_path);

}  // namespace movra::jobs::detail
