#include "client/filestate/file_view_state.hpp"

#include <unordered_map>

#include "common/json_coerce.hpp"

namespace movra::client {

namespace {

struct StateMap {
  std::mutex mutex;
  std::unordered_map<std::string, FileViewStatePtr> records;
};

StateMap& file_view_states() {
  static StateMap* map = new StateMap;  // never destroyed: workers may outlive static destruction
  return *map;
}

}  // namespace

FileViewFields default_file_view_fields(const std::string& path) {
  FileViewFields f;
  f._queue_preview_family = path;
  return f;
}

FileViewStatePtr get_file_state(const std::string& path) {
  StateMap& m = file_view_states();
  std::lock_guard<std::mutex> lock(m.mutex);
  auto it = m.records.find(path);
  if (it != m.records.end()) return it->second;
  auto rec = std::make_shared<FileViewState>(default_file_view_fields(path));
  m.records.emplace(path, rec);
  return rec;
}

bool has_file_state(const std::string& path) { return find_file_state(path) != nullptr; }

FileViewStatePtr find_file_state(const std::string& path) {
  StateMap& m = file_view_states();
  std::lock_guard<std::mutex> lock(m.mutex);
  auto it = m.records.find(path);
  return it == m.records.end() ? nullptr : it->second;
}

FileViewStatePtr store_file_state(const std::string& path, FileViewFields fields) {
  auto rec = std::make_shared<FileViewState>(std::move(fields));
  StateMap& m = file_view_states();
  std::lock_guard<std::mutex> lock(m.mutex);
  m.records[path] = rec;
  return rec;
}

bool vec_data_has_vectors(const VecDataPtr& vec_data) {
  if (!vec_data || !vec_data->is_object()) return false;
  auto it = vec_data->find("vectors");
  if (it == vec_data->end() || it->is_null()) return false;
  return common::json_truthy(*it);
}

void reset_file_view_states_for_testing() {
  StateMap& m = file_view_states();
  std::lock_guard<std::mutex> lock(m.mutex);
  m.records.clear();
}

}  // namespace movra::client
