#pragma once
// ZIP EXPORT: every queue row converted by the service, the drawings stored in one archive in the output
// folder. Start on the Tk thread (snapshot of the rows, archive path), one daemon worker for the requests.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/convert/batch_convert.hpp"

namespace movra::client {

class ClientUI;

// Writes a new archive (replacing a file of that name) with each (file, member name) stored uncompressed,
// in order. Throws std::runtime_error; a failed write leaves no archive behind.
void write_stored_zip(const std::filesystem::path& zip_path,
                      const std::vector<std::pair<std::filesystem::path, std::string>>& members);

void run_batch_and_zip(ClientUI& ui);

// ---- internal steps: only this module and its tests call these ----
// <output folder>/<safe stem of the active row><row count>.zip, or its first free " (n)" name. The active
// row is the last one selected on its own, else the last selected row, else the last row; "Movra" without
// rows. Creates the output folder; any failure throws.
std::string _batch_zip_export_path(const std::vector<std::string>& paths, std::optional<int> queue_last_single_index,
                                   const std::vector<int>& selection);
void _worker_zip_process(ClientUI* ui, std::string zip_save_path, std::vector<BatchRow> rows);

}  // namespace movra::client
