// Runs the work of a decoded request to its end, for engines whose pixel
// access answers at once (pictures in memory).
#pragma once

#include <optional>
#include <vector>

#include "core/Task.h"
#include "handlers/Dispatcher.h"

namespace zeltest {

// The packets the work answers with; nothing when it did not finish.
inline std::optional<std::vector<zelboard::Packet>> runDecoded(const zelboard::Decoded &d)
{
    using zelboard::Packet;
    if (!d.asyncWork)
        return d.work ? d.work() : std::vector<Packet>{};
    std::optional<std::vector<Packet>> out;
    zelboard::launch<std::vector<Packet>>(d.asyncWork(),
                                          [&out](std::vector<Packet> p) { out = std::move(p); });
    return out;
}

}  // namespace zeltest
