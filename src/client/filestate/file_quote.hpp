#pragma once
// The local price estimate of one row, cached in the row's record under a signature of its inputs.
#include "client/filestate/file_view_state.hpp"

namespace movra::client {

// The row's quote, or null when it cannot be quoted (no vectors, size or speed not positive, unreadable
// geometry). Asking again with equal inputs returns the very same record. Any thread.
// Also called by queue/queue_price.
QuotePtr quote_from_file_state(FileViewState& state);

}  // namespace movra::client
