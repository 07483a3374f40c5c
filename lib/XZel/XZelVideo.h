/*
 * Client interface of the "ZelmoraVideo" extension: simple video requests,
 * the board's configuration, colour values, parameter strings and commands.
 *
 * Every call builds one request in the display's output buffer and does not
 * flush it; errors arrive later through the application's X error handler.
 * After each request the display's synchronisation handler runs, if it has
 * one (synchronous mode, XSetAfterFunction), on success and failure alike.
 *
 * Binding: the major opcode is looked up with XQueryExtension on the first
 * request of the process and kept for its life, for every display: the
 * first display a request names fixes it.  While the extension is absent
 * every request asks again and goes out with major opcode 0, which the
 * server refuses with BadRequest.
 *
 * Fields: every field of a request block that a function does not fill is
 * sent as zero.  Integer arguments of 16-bit fields are cut to their low
 * 16 bits (70000 is sent as 4464, -1 as 0xFFFF).  Functions returning int
 * return 0; the value carries no meaning.
 *
 * Locking: each request holds the display lock while it is built, as
 * Xlib's own requests do (this Xlib enables its thread support at start-up,
 * and its reply functions expect the lock).  The binding itself is not
 * locked: use the library from one thread.  A NULL GC is sent as None and
 * has nothing to flush.
 */
#ifndef XZEL_VIDEO_H
#define XZEL_VIDEO_H

#include <X11/Xlib.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Channel, format and standard codes as the programs name them. */
#define ZEL_CHANNEL_OFF     0
#define ZEL_CHANNEL_INPUT0  1
#define ZEL_CHANNEL_INPUT1  2
#define ZEL_CHANNEL_OUTPUT1 32

#define ZEL_FORMAT_COMPOSITE 2
#define ZEL_FORMAT_YC        3
#define ZEL_FORMAT_YUV       4
#define ZEL_FORMAT_RGB       5

#define ZEL_STANDARD_NTSC  2
#define ZEL_STANDARD_PAL   4
#define ZEL_STANDARD_SECAM 5

/* NVRAM selectors of save and recall. */
#define USER_0  0
#define USER_1  1
#define FACTORY 2

/* The board's configuration, as linked records owned by the library. */
typedef struct _zel_signal {
    unsigned int standard;
    unsigned int w;          /* frame width in pixels */
    unsigned int h;          /* frame height in lines, blank interval included */
    unsigned int b;          /* blank interval in lines */
    unsigned int r;
    unsigned int interlaced; /* instance word; 0 in configuration records */
    unsigned int sync_ok;    /* 1 when the signal is present and synchronised */
} zel_signal;

typedef struct _zel_signal_list {
    zel_signal *signal;
    struct _zel_signal_list *next_signal;
} zel_signal_list;

typedef struct _zel_format_list {
    unsigned int format;
    struct _zel_format_list *next_format;
} zel_format_list;

typedef struct _zel_type_list {
    unsigned int type;
    struct _zel_type_list *next_type;
} zel_type_list;

typedef struct _zel_IO_list {
    unsigned int channel;
    zel_signal_list *signal_list;
    zel_format_list *format_list;
    zel_type_list *type_list;
    struct _zel_IO_list *next_IO;
} zel_IO_list;

typedef struct _zel_IO {
    unsigned int hardware;
    zel_IO_list *inputs;
    zel_IO_list *outputs;
} zel_IO;

/* Simple requests. */
int  XZelVideoSet(Display *dpy, Drawable d, GC gc);
void XZelVideoLive(Display *dpy, Drawable d, GC gc,
                   int vx, int vy, int x, int y, int w, int h);
void XZelVideoStill(Display *dpy, Drawable d, GC gc,
                    int vx, int vy, int x, int y, int w, int h);
void XZelVideoScale(Display *dpy, Drawable d, GC gc, int vx, int vy, int vw,
                    int vh, int x, int y, int w, int h);
void XZelVideoStop(Display *dpy, Drawable d, GC gc);
void XZelVideoPriority(Display *dpy, Drawable d, GC gc, int pri);
int  XZelVideoFrameMode(Display *dpy, Drawable d, GC gc, int onoff);
int  XZelVideoFrameStart(Display *dpy, Drawable d, GC gc, int type);
int  XZelVideoDitherControl(Display *dpy, Drawable d, GC gc, int luma,
                            int chroma);
void XZelVideoInput(Display *dpy, Drawable d, GC gc, int channel);
int  XZelZoomOn(Display *dpy, Drawable d, GC gc, int x, int y, int w, int h);
int  XZelZoomOff(Display *dpy, Drawable d, GC gc, int x, int y);
int  XZelDebug(Display *dpy, Drawable d, GC gc, unsigned short val);
void XZelVideoSqueezeLive(Display *dpy, Drawable d, GC gc, int vx, int vy,
                          int vw, int vh, int x, int y, int w, int h);
void XZelVideoSqueezeStill(Display *dpy, Drawable d, GC gc, int vx, int vy,
                           int vw, int vh, int x, int y, int w, int h);
int  XZelVideoFlipLive(Display *dpy, Drawable d, GC gc,
                       int vx, int vy, int x, int y, int w, int h);
void XZelVideoOutput(Display *dpy, Drawable d, GC gc,
                     int vx, int vy, int x, int y, int w, int h);
void XZelVideoScaleOutput(Display *dpy, Drawable d, GC gc, int vx, int vy,
                          int vw, int vh, int x, int y, int w, int h);
void XZelVideoTag(Display *dpy, Drawable d, GC gc, int type);
/* The input selection always sends hardware type 4, whatever `type` is; the
 * output selection sends the caller's type. */
void XZelVideoInputSelect(Display *dpy, Drawable d, GC gc, int channel,
                          int standard, int format, int type);
void XZelVideoOutputSelect(Display *dpy, Drawable d, GC gc, int channel,
                           int standard, int format, int type);
void XZelVideoDirection(Display *dpy, Drawable d, GC gc, int xdir, int ydir);
int  XZelPan(Display *dpy, Drawable d, GC gc, int x, int y);
/* The header names the destination dd, the block the source sd. */
void XZelScaleCopyArea(Display *dpy, Drawable sd, Drawable dd, GC gc,
                       int sx, int sy, int sw, int sh,
                       int dx, int dy, int dw, int dh);
/* The 32-bit address travels as its low half in vw, its high half in vh. */
int  XZelImageLoad(Display *dpy, Drawable d, GC gc, int address,
                   int x, int y, int w, int h);

/*
 * Configuration and signal queries.
 *
 * XZelQueryConfig merges the reply into the library's one zel_IO record and
 * returns it; a second query appends every channel's formats, types and
 * signals once more.  The records belong to the library and are never
 * freed.  Configuration signals carry interlaced 0.  It returns NULL, with
 * the records left as they were, when:
 *  - an error came instead of the reply;
 *  - the counts do not announce exactly the bytes that the reply's length
 *    does (compared in 64 bits, so no count can wrap): the length's bytes
 *    are read and discarded, which keeps the connection in step;
 *  - memory runs out: all nodes of a reply are allocated before any is
 *    linked, so the reply is discarded whole.
 *
 * XZelQueryVideo returns a new record, freed by the caller with free(),
 * with the reply's interlaced word.  A reply shorter than one signal
 * record is discarded and gives NULL; words beyond the record are skipped.
 * NULL also for an error or when memory runs out.
 *
 * XZelFindMatchingSignal needs a configuration record, not NULL.  Channel 0
 * always matches; channel 32 is looked up among the outputs, every other
 * channel among the inputs.
 */
zel_IO     *XZelQueryConfig(Display *dpy, Drawable d, GC gc);
zel_signal *XZelQueryVideo(Display *dpy, Drawable d, GC gc);
int XZelFindMatchingSignal(zel_IO *zelIO, int channel, int standard,
                           int format, int instance);

/*
 * Colour values.  XZelVideoValueQuery leaves the four integers unchanged
 * when an error comes instead of the reply; reply words beyond the 32
 * bytes are discarded.  The request of _XZelVideoValueSet and its three
 * setters carries 0 in user0 and user1, whatever flags it is given.
 */
void XZelVideoValueLoad(Display *dpy, Drawable d, GC gc,
                        int sat, int cont, int hue, int brit);
void XZelVideoValueQuery(Display *dpy, Drawable d, GC gc,
                         int *sat, int *cont, int *hue, int *brit);
void XZelVideoValueSave(Display *dpy, Drawable d, GC gc, int nvselect);
void XZelVideoValueRecall(Display *dpy, Drawable d, GC gc, int nvselect);
int  XZelVideoValueFactory(Display *dpy, Drawable d, GC gc);
int  _XZelVideoValueSet(Display *dpy, Drawable d, GC gc, int user0, int user1,
                        int sat, int cont, int lgain, int cgain, int hue,
                        int bri);
int  XZelVideoValueSetUser0(Display *dpy, Drawable d, GC gc, int sat,
                            int cont, int lgain, int cgain, int hue, int bri);
int  XZelVideoValueSetUser1(Display *dpy, Drawable d, GC gc, int sat,
                            int cont, int lgain, int cgain, int hue, int bri);
int  XZelVideoValueSet(Display *dpy, Drawable d, GC gc, int sat, int cont,
                       int lgain, int cgain, int hue, int bri);

/*
 * Parameter strings and commands.
 *
 * The string travels with its NUL; a command with its count word and the
 * count's words after it.  A command whose count is negative sends the
 * count word alone (length 4), for the server to refuse.  Data that does
 * not fit into one request (beyond XMaxRequestSize, or beyond the 65535
 * words of the 16-bit length) is not sent at all: nothing goes out, not
 * even the GC's changes, and the synchronisation handler does not run.
 *
 * XZelGetVideoParameterString returns a buffer allocated with malloc(),
 * freed by the caller: the reply's length * 4 bytes as the server sent
 * them, followed by a NUL of the library's own, so that the result is a C
 * string even when the server sent none.  A reply of length 0 gives the
 * empty string.  NULL for an error, or when memory runs out (the reply's
 * data is then discarded and the connection stays in step).
 */
void  XZelSetVideoParameterString(Display *dpy, Drawable d, GC gc,
                                  const char *buf);
char *XZelGetVideoParameterString(Display *dpy, Drawable d, GC gc);
int   XZelCommand(Display *dpy, Drawable d, GC gc, const short *buf);

#ifdef __cplusplus
}
#endif

#endif /* XZEL_VIDEO_H */
