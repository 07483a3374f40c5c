// The shared-memory segments of the board's clients.
//
// The board learns each segment from the client's "ZEL-SHM" attach and
// detach requests (MIT-SHM requests upstream) as they pass through, and
// attaches it into its own address space only when the client may use it
// the way it asked: the check the X server makes, the client's socket
// credentials against the segment's owner, group and mode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <sys/shm.h>
#include <utility>

#include <X11/Xmd.h>
#include <X11/extensions/shmproto.h>  // after Xmd.h, which it needs

#include "core/Extension.h"

namespace zelboard::jpeg {

// MIT-SHM minor opcodes the board watches.
inline constexpr uint8_t kShmAttach = X_ShmAttach;
inline constexpr uint8_t kShmDetach = X_ShmDetach;

// Whether a client with these credentials may attach a segment with
// these permissions, read-only or read-write.  A root client may attach
// anything; a client whose credentials are unknown (TCP) gets only what
// the segment grants to others.
bool clientMayAttach(const ipc_perm &perm, const ClientInfo &client, bool readOnly);

class ShmSegments {
public:
    struct Segment {
        uint8_t *addr = nullptr;
        size_t size = 0;
        bool readOnly = false;  // the client attached it read-only

        // The bytes [offset, offset + count), or an empty span when they are
        // not all inside the segment.
        std::span<uint8_t> range(uint64_t offset, uint64_t count) const;
    };

    ShmSegments() = default;
    ShmSegments(const ShmSegments &) = delete;
    ShmSegments &operator=(const ShmSegments &) = delete;
    ~ShmSegments();

    // An attach or detach request of a client on its way upstream.  The
    // board's connection to the server carries the board's credentials,
    // not the client's, so an attach the client itself may not make is
    // refused here, with the error the server gives a direct client.
    std::optional<Action> observe(const Request &request);
    // The client's segment `shmseg`, or null when the board has none.
    const Segment *find(uint32_t clientId, uint32_t shmseg) const;
    void clientGone(uint32_t clientId);

    // Attaches shmid for the client after the access check; false when
    // the check or the attachment fails, or shmseg is already known.
    bool attach(const ClientInfo &client, uint32_t shmseg, int shmid, bool readOnly);
    void detach(uint32_t clientId, uint32_t shmseg);

private:
    std::map<std::pair<uint32_t, uint32_t>, Segment> segments_;
};

}  // namespace zelboard::jpeg
