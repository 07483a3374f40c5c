/*
 * Client interface of the "ZelmoraVideo" extension: simple video requests,
 * the board's configuration, colour values, parameter strings and commands.
 *
 * Every call builds one request in the display's output buffer and does not
 * flush it; errors arrive later through the application's X error handler.
 * The major opcode is looked up on the first request of the process and
 * kept for its life.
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
void XZelVideoInputSelect(Display *dpy, Drawable d, GC gc, int channel,
                          int standard, int format, int type);
void XZelVideoOutputSelect(Display *dpy, Drawable d, GC gc, int channel,
                           int standard, int format, int type);
void XZelVideoDirection(Display *dpy, Drawable d, GC gc, int xdir, int ydir);
int  XZelPan(Display *dpy, Drawable d, GC gc, int x, int y);
void XZelScaleCopyArea(Display *dpy, Drawable sd, Drawable dd, GC gc,
                       int sx, int sy, int sw, int sh,
                       int dx, int dy, int dw, int dh);
int  XZelImageLoad(Display *dpy, Drawable d, GC gc, int address,
                   int x, int y, int w, int h);

/* Configuration and signal queries. */
zel_IO     *XZelQueryConfig(Display *dpy, Drawable d, GC gc);
zel_signal *XZelQueryVideo(Display *dpy, Drawable d, GC gc);
int XZelFindMatchingSignal(zel_IO *zelIO, int channel, int standard,
                           int format, int instance);

/* Colour values. */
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

/* Parameter strings and commands. */
void  XZelSetVideoParameterString(Display *dpy, Drawable d, GC gc,
                                  const char *buf);
char *XZelGetVideoParameterString(Display *dpy, Drawable d, GC gc);
int   XZelCommand(Display *dpy, Drawable d, GC gc, const short *buf);

#ifdef __cplusplus
}
#endif

#endif /* XZEL_VIDEO_H */
