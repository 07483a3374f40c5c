/*
 * Private to the unit XZelVideo, whose requests are spread over several
 * files: the unit's one binding and the allocator of the records it hands
 * out.
 */
#ifndef XZEL_VIDEO_UNIT_H
#define XZEL_VIDEO_UNIT_H

#include <cstddef>

#include "XZelFraming.h"

/* The unit's extension codes, shared by all its requests; hidden, so that
 * every request reaches it without an indirection. */
extern xzel::Binding zelVideoBinding __attribute__((visibility("hidden")));

extern "C" {
/* Every allocation of the unit goes through this pointer (malloc by
 * default), so that tests can make a chosen allocation fail.  What it
 * returns must be releasable with free. */
extern void *(*_XZelMalloc)(size_t size);
}

#endif /* XZEL_VIDEO_UNIT_H */
