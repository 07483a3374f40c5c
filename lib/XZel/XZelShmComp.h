/*
 * Compressed images through a shared-memory segment.
 *
 * The client creates a segment (XZelGetShmInfo), wraps a place in it in an
 * XZelCImage (XZelShmCreateCImage) and lets the server attach it with
 * XShmAttach of XZelShm.h.  The board then compresses into the segment or
 * decompresses from it; only the small requests travel on the connection.
 *
 * The segment is created readable and writable by its owner only (mode
 * 0600): the X server attaches it on behalf of the same user, and nobody
 * else can read the pictures or change them before the server reads them.
 */
#ifndef XZEL_SHMCOMP_H
#define XZEL_SHMCOMP_H

#include "XZelCompress.h"
#include "XZelShm.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes of the segment that XZelGetShmInfo creates. */
#define XZEL_SHM_SEGMENT_SIZE 262144

/* Creates and attaches a new private segment.  NULL (after printing the
 * system error) when that fails.  The server is not told about it. */
XShmSegmentInfo *XZelGetShmInfo(void);

/* Detaches the segment from this process, marks it for removal and frees
 * the record; NULL is accepted.  Detach the server side first. */
void XZelFreeShmInfo(XShmSegmentInfo *shminfo);

/* A record over data in the segment; it never owns data.  Free it with
 * XZelDestroyCImage (the record only) or free(). */
XZelCImage *XZelShmCreateCImage(Display *dpy, char *data,
                                XShmSegmentInfo *shminfo, int size,
                                unsigned int width, unsigned int height);

/* Compresses the source rectangle of d to image->width x image->height
 * into the segment at image->data and sets image->size.  1 on success. */
int XZelShmGetCImage(Display *dpy, Drawable d, GC gc, XZelCImage *image,
                     int src_x, int src_y, unsigned int src_w,
                     unsigned int src_h);

/* Decompresses image->size bytes at image->data into d.  With send_event
 * the server sends a "ZEL-SHM" completion event for d once it has read the
 * segment.  1 when the request was sent. */
int XZelShmPutCImage(Display *dpy, Drawable d, GC gc, XZelCImage *image,
                     int src_x, int src_y, unsigned int src_w,
                     unsigned int src_h, int dst_x, int dst_y,
                     unsigned int dst_w, unsigned int dst_h, int flag,
                     int send_event);

#ifdef __cplusplus
}
#endif

#endif /* XZEL_SHMCOMP_H */
