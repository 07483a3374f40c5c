// The clients' core requests that end a drawable or a GC, on their way to
// the server: the board lets go of what it keeps for them.
#pragma once

#include <cstdint>
#include <vector>

#include "core/Extension.h"

namespace zelboard {

class Board;

// The core requests (major opcodes) to observe.
std::vector<uint8_t> observedLifetimeRequests();

// Tells the board what the request ends.
void observeLifetime(Board &board, const Request &request);

}  // namespace zelboard
