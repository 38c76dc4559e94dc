#pragma once
// Points where a test may run code of its own inside the engine, to force an interleaving that timing
// alone would seldom show. Unset (null) outside tests: each costs one load where it sits.
#include <atomic>

#include "ziv/server/conn/conn.h"

namespace ziv::server::http1::seams {

// Called by a closing connection after it reported its close (or its taking over) and before it leaves
// its server's set of connections.
inline std::atomic<void (*)(ziv::server::conn::ServerConn*)> closeReported{nullptr};

// Called by a connection that gathers a request body when it goes back to waiting for more of it, with
// the body's bytes gathered so far (all that had come is taken): what comes after the call is another
// arrival.
inline std::atomic<void (*)(ziv::server::conn::ServerConn*, size_t)> bodyWaits{nullptr};

// Called by a connection whose answer's rest waits for room at its client, once it counts as quiet (a
// newcomer that finds the descriptor budget spent may ask for its descriptors from then on).
inline std::atomic<void (*)(ziv::server::conn::ServerConn*)> answerWaits{nullptr};

}  // namespace ziv::server::http1::seams
