// The clients' core GC and drawing requests, on their way to the server,
// decoded for the compositor: it learns what each GC holds and what is
// drawn through it, and gets a way to draw the same again elsewhere.
#pragma once

#include <cstdint>
#include <vector>

#include "core/Extension.h"

namespace zelboard {

class Compositor;

// The core requests (major opcodes) to observe.
std::vector<uint8_t> observedDrawingRequests();

// Tells the compositor what the request does; a hold when the request
// must wait (Compositor::drawn).
ExtensionHandler::Hold observeDrawing(Compositor &compositor, const Request &request);

}  // namespace zelboard
