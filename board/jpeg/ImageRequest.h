// The 44-byte compressed-image request, decoded in the client's byte order.
#pragma once

#include <cstdint>

#include "XZelproto.h"
#include "core/Extension.h"
#include "wire/Bytes.h"

namespace zelboard::jpeg {

struct ImageRequest {
    uint32_t drawable = 0, gc = 0;
    int src_x = 0, src_y = 0, src_w = 0, src_h = 0;
    int dst_x = 0, dst_y = 0, dst_w = 0, dst_h = 0;
    uint32_t size = 0;      // planeMask: compressed bytes of a put
    uint8_t format = 0;     // put: 1 scales into the destination
    uint8_t sendEvent = 0;  // shared-memory put
    uint32_t shmseg = 0, offset = 0;

    // The caller has checked that the request has its 44 bytes.
    static ImageRequest read(const Request &request)
    {
        wire::Reader r(request.bytes, request.client.bigEndian);
        ImageRequest q;
        q.drawable = r.u32(4);
        q.gc = r.u32(8);
        q.src_x = r.i16(12);
        q.src_y = r.i16(14);
        q.src_w = r.u16(16);
        q.src_h = r.u16(18);
        q.dst_x = r.i16(20);
        q.dst_y = r.i16(22);
        q.dst_w = r.u16(24);
        q.dst_h = r.u16(26);
        q.size = r.u32(28);
        q.format = r.u8(32);
        q.sendEvent = r.u8(35);
        q.shmseg = r.u32(36);
        q.offset = r.u32(40);
        return q;
    }
};

}  // namespace zelboard::jpeg
