#pragma once
// Gives freed memory back to the system shortly after large requests and replies: glibc keeps the pages of
// freed blocks in its arenas, so a burst of big uploads would leave the service large while it idles.
namespace movra::service::http {

// Asks for one malloc_trim soon, on a thread of its own; calls within a short while make one trim, so the
// threads that answer never wait for it. Safe from any thread.
void release_memory_soon();

}  // namespace movra::service::http
