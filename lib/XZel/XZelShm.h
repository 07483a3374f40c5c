/*
 * Client of the "ZEL-SHM" shared-memory extension.
 *
 * "ZEL-SHM" speaks the MIT-SHM protocol under another name, so these are
 * the ten MIT-SHM client operations with the same arguments, results and
 * behaviour, bound to "ZEL-SHM".  The segment record and the completion
 * event are the MIT-SHM types of <X11/extensions/XShm.h>.
 *
 * Names: the functions are linked as ZelShm... so that a program can link
 * this library and libXext (which has XShm... for MIT-SHM) together.  This
 * header then maps the MIT-SHM names onto them, so that every XShm... call
 * in a file that includes it reaches the "ZEL-SHM" binding.  A file that
 * needs libXext's MIT-SHM functions instead defines XZELSHM_KEEP_MIT_NAMES
 * before including this header and calls the ZelShm... names for "ZEL-SHM".
 */
#ifndef XZEL_SHM_H
#define XZEL_SHM_H

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#ifdef __cplusplus
extern "C" {
#endif

/* True when the server offers "ZEL-SHM"; never reports it missing. */
Bool ZelShmQueryExtension(Display *dpy);
/* The completion event's number, or -1 without the extension. */
int ZelShmGetEventBase(Display *dpy);
Bool ZelShmQueryVersion(Display *dpy, int *majorVersion, int *minorVersion,
                        Bool *sharedPixmaps);
int ZelShmPixmapFormat(Display *dpy);
/* Gives shminfo a new shmseg and asks the server to attach shmid. */
Bool ZelShmAttach(Display *dpy, XShmSegmentInfo *shminfo);
Bool ZelShmDetach(Display *dpy, XShmSegmentInfo *shminfo);
/* An XImage over data in the segment; destroying it frees only the
 * XImage record, never the data or the segment. */
XImage *ZelShmCreateImage(Display *dpy, Visual *visual, unsigned int depth,
                          int format, char *data, XShmSegmentInfo *shminfo,
                          unsigned int width, unsigned int height);
Bool ZelShmPutImage(Display *dpy, Drawable d, GC gc, XImage *image,
                    int src_x, int src_y, int dst_x, int dst_y,
                    unsigned int src_width, unsigned int src_height,
                    Bool send_event);
Bool ZelShmGetImage(Display *dpy, Drawable d, XImage *image, int x, int y,
                    unsigned long plane_mask);
Pixmap ZelShmCreatePixmap(Display *dpy, Drawable d, char *data,
                          XShmSegmentInfo *shminfo, unsigned int width,
                          unsigned int height, unsigned int depth);

#ifdef __cplusplus
}
#endif

#ifndef XZELSHM_KEEP_MIT_NAMES
#define XShmQueryExtension ZelShmQueryExtension
#define XShmGetEventBase   ZelShmGetEventBase
#define XShmQueryVersion   ZelShmQueryVersion
#define XShmPixmapFormat   ZelShmPixmapFormat
#define XShmAttach         ZelShmAttach
#define XShmDetach         ZelShmDetach
#define XShmCreateImage    ZelShmCreateImage
#define XShmPutImage       ZelShmPutImage
#define XShmGetImage       ZelShmGetImage
#define XShmCreatePixmap   ZelShmCreatePixmap
#endif

#endif /* XZEL_SHM_H */
