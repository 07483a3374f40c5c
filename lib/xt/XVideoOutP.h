/* Private records of the XVideoOut widget. */
#ifndef XVIDEOOUTP_H
#define XVIDEOOUTP_H

#include <X11/IntrinsicP.h>
#include <X11/CoreP.h>
#include "XVideoOut.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    int empty;
} XVideoOutClassPart;

typedef struct _XVideoOutClassRec {
    CoreClassPart core_class;
    XVideoOutClassPart xVideoOut_class;
} XVideoOutClassRec;

extern XVideoOutClassRec xVideoOutClassRec;

typedef struct {
    /* resources */
    Boolean normalAspectRatio;  /* source and preferred heights 3/4 of width */
    Window sourceWin;           /* the root window when 0; not sent anywhere */
    XRectangle *sourceRect;     /* application-owned; NULL: defaultSourceRect */
    XRectangle *destRect;       /* application-owned; NULL: defaultDestRect */
    int signalStandard;
    int signalFormat;
    int hardwareType;           /* read-only */
    int channel;                /* 0 off, 32 output 1 */
    int signalWidth;            /* read-only */
    int signalHeight;           /* read-only: visible lines */

    /* private state */
    Boolean diagnostics;
    zel_IO *hardwareParams;     /* owned by the library; NULL: no board */
    GC gc;                      /* the screen's default GC until realized */
    XRectangle defaultSourceRect;
    XRectangle defaultDestRect;
    int signalBlankInterval;    /* added to the destination y */
    Window outputWindow;        /* private 1x1 window, drawable of all requests */
} XVideoOutPart;

typedef struct _XVideoOutRec {
    CorePart core;
    XVideoOutPart xVideoOut;
} XVideoOutRec;

#ifdef __cplusplus
}
#endif

#endif /* XVIDEOOUTP_H */
