#include "ShmSegments.h"

#include <sys/stat.h>

#include "handlers/Errors.h"
#include "wire/Layout.h"

namespace zelboard::jpeg {

bool clientMayAttach(const ipc_perm &perm, const ClientInfo &client, bool readOnly)
{
    bool known = client.uid != static_cast<uid_t>(-1);
    if (known && client.uid == 0)
        return true;
    mode_t want;
    if (known && (perm.uid == client.uid || perm.cuid == client.uid))
        want = readOnly ? S_IRUSR : S_IRUSR | S_IWUSR;
    else if (known && (perm.gid == client.gid || perm.cgid == client.gid))
        want = readOnly ? S_IRGRP : S_IRGRP | S_IWGRP;
    else
        want = readOnly ? S_IROTH : S_IROTH | S_IWOTH;
    return (perm.mode & want) == want;
}

std::span<uint8_t> ShmSegments::Segment::range(uint64_t offset, uint64_t count) const
{
    if (offset > size || count > size - offset)
        return {};
    return {addr + offset, size_t(count)};
}

ShmSegments::~ShmSegments()
{
    for (auto &[key, segment] : segments_)
        shmdt(segment.addr);
}

std::optional<Action> ShmSegments::observe(const Request &request)
{
    wire::Reader r(request.bytes, request.client.bigEndian);
    if (request.minor == kShmAttach && r.has(WIRE_FIELD(xShmAttachReq, readOnly))) {
        const ClientInfo &client = request.client;
        const uint32_t shmseg = r[WIRE_FIELD(xShmAttachReq, shmseg)];
        const uint32_t shmid = r[WIRE_FIELD(xShmAttachReq, shmid)];
        const uint8_t readOnly = r[WIRE_FIELD(xShmAttachReq, readOnly)];
        // A new identifier outside the client's range and a read-only flag
        // that is neither true nor false are refused by the server before
        // it looks at the segment, with their own errors.
        bool idIsClients = client.resourceMask == 0 ||
                           (shmseg & ~client.resourceMask) == client.resourceBase;
        if (readOnly > 1 || !idIsClients)
            return std::nullopt;
        // A segment that does not exist (or that not even the board may
        // look at) is refused as one the client may not use: the server
        // answers both with BadAccess.
        shmid_ds ds;
        if (shmctl(int(shmid), IPC_STAT, &ds) != 0 ||
            !clientMayAttach(ds.shm_perm, client, readOnly != 0))
            return errorAction(request, kBadAccess, 0, false);
        attach(client, shmseg, int(shmid), readOnly != 0);
    } else if (request.minor == kShmDetach && r.has(WIRE_FIELD(xShmDetachReq, shmseg))) {
        detach(request.client.id, r[WIRE_FIELD(xShmDetachReq, shmseg)]);
    }
    return std::nullopt;
}

bool ShmSegments::attach(const ClientInfo &client, uint32_t shmseg, int shmid, bool readOnly)
{
    auto key = std::make_pair(client.id, shmseg);
    // The server refuses a second attach under a used identifier; the first
    // segment stays.
    if (segments_.count(key))
        return false;
    shmid_ds ds;
    if (shmctl(shmid, IPC_STAT, &ds) != 0 || !clientMayAttach(ds.shm_perm, client, readOnly))
        return false;
    void *addr = shmat(shmid, nullptr, readOnly ? SHM_RDONLY : 0);
    if (addr == reinterpret_cast<void *>(-1))
        return false;
    segments_[key] = Segment{static_cast<uint8_t *>(addr), size_t(ds.shm_segsz), readOnly};
    return true;
}

void ShmSegments::detach(uint32_t clientId, uint32_t shmseg)
{
    auto it = segments_.find({clientId, shmseg});
    if (it == segments_.end())
        return;
    shmdt(it->second.addr);
    segments_.erase(it);
}

const ShmSegments::Segment *ShmSegments::find(uint32_t clientId, uint32_t shmseg) const
{
    auto it = segments_.find({clientId, shmseg});
    return it == segments_.end() ? nullptr : &it->second;
}

void ShmSegments::clientGone(uint32_t clientId)
{
    for (auto it = segments_.begin(); it != segments_.end();) {
        if (it->first.first == clientId) {
            shmdt(it->second.addr);
            it = segments_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace zelboard::jpeg
