/*
 * Compressed images and the board's compression requests.
 *
 * XZelGetCImage asks the board to compress a region of a drawable and reads
 * the compressed bytes back through the X connection; XZelPutCImage sends
 * compressed bytes for the board to decompress into a drawable;
 * XZelPutTable loads the quantisation tables (a MakeQTables block) for a
 * GC.  Requests are buffered and not flushed, except the get, which waits
 * for its reply.  The shared-memory forms are in XZelShmComp.h.
 */
#ifndef XZEL_COMPRESS_H
#define XZEL_COMPRESS_H

#include <X11/Xlib.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One compressed image.  For an image in client memory the record owns
 * data (XZelDestroyCImage frees both); the buffer may be longer than size.
 * info is the XShmSegmentInfo of the segment holding data, or NULL; such a
 * record never owns data. */
typedef struct _XZelCImage {
    int width;
    int height;
    int size;      /* meaningful bytes at data */
    char *data;
    void *info;
} XZelCImage;

/* A new record of width x height taking over data, or with a zeroed
 * buffer of size bytes when data is NULL.  NULL when out of memory. */
XZelCImage *XZelCreateCImage(Display *dpy, char *data, int size,
                             unsigned int width, unsigned int height);

/* Frees the record and its data; for a record over a shared-memory segment
 * (info not NULL) only the record, the segment stays as it is.  NULL is
 * accepted.  Always 1. */
int XZelDestroyCImage(XZelCImage *ximage);

/* Compresses (src_x, src_y, src_w, src_h) of d, scaled to dst_w x dst_h.
 * NULL when the server reports an error or memory runs out. */
XZelCImage *XZelGetCImage(Display *dpy, Drawable d, GC gc, int src_x,
                          int src_y, unsigned int src_w, unsigned int src_h,
                          unsigned int dst_w, unsigned int dst_h);

/* Decompresses image into d: its source rectangle goes to the destination
 * rectangle, scaled when flag is 1.  An empty image sends nothing; one too
 * large for a single request prints a message and sends nothing. */
void XZelPutCImage(Display *dpy, Drawable d, GC gc, XZelCImage *image,
                   int src_x, int src_y, unsigned int src_w,
                   unsigned int src_h, int dst_x, int dst_y,
                   unsigned int dst_w, unsigned int dst_h, int flag);

/* Loads a table block for gc.  dir 0 marks the compressing GC (wire value
 * 1), any other dir the decompressing one (wire value 0). */
void XZelPutTable(Display *dpy, Drawable d, GC gc, unsigned char *data,
                  int size, int dir);

#ifdef __cplusplus
}
#endif

#endif /* XZEL_COMPRESS_H */
