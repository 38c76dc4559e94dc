#pragma once
// Points where a test may run code of its own inside the session, to force what the machine alone
// would seldom show. Unset (null) outside tests: each costs one load where it sits.
#include <atomic>

namespace ziv::server::http2::seams {

// Called by the holder right before it reads a file into a DATA frame (a read that may wait for the
// disk).
inline std::atomic<void (*)()> fileRead{nullptr};

// Called by a stream's handler that found its file open for other streams, between taking a reference
// to it and joining its readers (under the lock of the open files).
inline std::atomic<void (*)()> fileJoin{nullptr};

}  // namespace ziv::server::http2::seams
