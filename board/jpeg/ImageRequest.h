// The 44-byte compressed-image request, decoded in the client's byte order.
#pragma once

#include <cstdint>

#include "XZelproto.h"
#include "core/Extension.h"
#include "wire/Layout.h"

namespace zelboard::jpeg {

struct ImageRequest {
    uint32_t drawable = 0, gc = 0;
    int src_x = 0, src_y = 0, src_w = 0, src_h = 0;
    int dst_x = 0, dst_y = 0, dst_w = 0, dst_h = 0;
    uint32_t size = 0;      // planeMask: compressed bytes of a put
    uint8_t format = 0;     // put: 1 scales into the destination
    uint8_t sendEvent = 0;  // shared-memory put
    uint32_t shmseg = 0, offset = 0;

    // The caller has checked that the request has all of xZelImageReq.
    static ImageRequest read(const Request &request)
    {
        wire::Reader r(request.bytes, request.client.bigEndian);
        ImageRequest q;
        q.drawable = r[WIRE_FIELD(xZelImageReq, drawable)];
        q.gc = r[WIRE_FIELD(xZelImageReq, gc)];
        q.src_x = r[WIRE_FIELD(xZelImageReq, src_x)];
        q.src_y = r[WIRE_FIELD(xZelImageReq, src_y)];
        q.src_w = r[WIRE_FIELD(xZelImageReq, src_w)];
        q.src_h = r[WIRE_FIELD(xZelImageReq, src_h)];
        q.dst_x = r[WIRE_FIELD(xZelImageReq, dst_x)];
        q.dst_y = r[WIRE_FIELD(xZelImageReq, dst_y)];
        q.dst_w = r[WIRE_FIELD(xZelImageReq, dst_w)];
        q.dst_h = r[WIRE_FIELD(xZelImageReq, dst_h)];
        q.size = r[WIRE_FIELD(xZelImageReq, planeMask)];
        q.format = r[WIRE_FIELD(xZelImageReq, format)];
        q.sendEvent = r[WIRE_FIELD(xZelImageReq, sendEvent)];
        q.shmseg = r[WIRE_FIELD(xZelImageReq, shmseg)];
        q.offset = r[WIRE_FIELD(xZelImageReq, offset)];
        return q;
    }
};

}  // namespace zelboard::jpeg
