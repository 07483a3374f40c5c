/* Private records of the XVideo widget (class "Video"). */
#ifndef XVIDEOP_H
#define XVIDEOP_H

#include <X11/IntrinsicP.h>
#include <X11/CoreP.h>
#include "XVideo.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    int dummy;
} VideoClassPart;

typedef struct _VideoClassRec {
    CoreClassPart core_class;
    VideoClassPart video_class;
} VideoClassRec;

extern VideoClassRec videoClassRec;

/* Source rectangle in the video frame. */
typedef struct {
    short x, y;
    unsigned short width, height;
} sourcerect;

/* Window alignment record, handed to the configuration widget's
 * structure-event handler. */
typedef struct {
    Window window;      /* the video widget's window, once realized */
    int windowtype;     /* refreshed by each input selection */
    zel_IO *zelio;
} Config;

typedef struct {
    Boolean live;        /* live video, else a frozen frame */
    Boolean scale;       /* picture follows the window beyond the video size */
    Boolean squeeze;     /* source rectangle scaled into the window */
    Boolean zoom;        /* hardware zoom on */
    Boolean aspect;      /* keep 4:3 when resized */
    Boolean stillsave;   /* keep the frozen frame in a pixmap */
    Boolean newframe;    /* capture a new frame at the next redisplay */
    Boolean factory;     /* one-shot commands */
    Boolean saveuser0;
    Boolean loaduser0;
    Boolean saveuser1;
    Boolean loaduser1;
    Boolean redisplay;
    Boolean resizeparent; /* resize the parent when refused */
    short channel;
    short subchannel;
    short outputchannel;
    short windowtype;    /* type of the input selection */
    short inputtype;     /* format of the input selection */
    short inputformat;   /* standard of the input selection */
    short outputtype;    /* output format */
    short outputformat;  /* output standard */
    short flip, back_white;   /* reserved */
    int saturation, hue, contrast, brightness;
    int cgain, lgain;         /* reserved */
    int oldw, oldh;           /* last outer size settled on */
    int videowidth, videoheight;
    int window_gravity;
    sourcerect source;
    Widget zoomwidget;        /* NULL: this widget */
    Widget configwidget;      /* NULL: no alignment */
    Config *conf;
    zel_IO *zelio;
    Pixmap pixmap;            /* frozen-frame copy, or 0 */
    GC gc;
    Pixmap cursorpixmap;      /* not used */
} VideoPart;

typedef struct _VideoRec {
    CorePart core;
    VideoPart video;
} VideoRec;

#ifdef __cplusplus
}
#endif

#endif /* XVIDEOP_H */
