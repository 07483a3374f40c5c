/* Private records of the XVideoIn widget. */
#ifndef XVIDEOINP_H
#define XVIDEOINP_H

#include <X11/IntrinsicP.h>
#include <X11/CoreP.h>
#include "XVideoIn.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    int empty;
} XVideoInClassPart;

typedef struct _XVideoInClassRec {
    CoreClassPart core_class;
    XVideoInClassPart xVideoIn_class;
} XVideoInClassRec;

extern XVideoInClassRec xVideoInClassRec;

typedef struct {
    /* resources */
    int brightness;
    int contrast;
    int hue;
    int saturation;
    Boolean cropped;            /* True: 1:1 copy; False: scaled */
    Boolean normalAspectRatio;  /* heights forced to 3/4 of the width */
    XRectangle *sourceRect;     /* application-owned; NULL: defaultSourceRect */
    XRectangle *displayRect;    /* application-owned; NULL: whole window */
    Boolean live;
    Boolean newFrame;           /* trigger: freeze a new frame */
    int saveColorSettings;      /* trigger: NVRAM selector, -1 once used */
    int restoreColorSettings;   /* trigger: NVRAM selector, -1 once used */
    int signalStandard;
    int signalFormat;
    int hardwareType;           /* read-only */
    Boolean interlaced;         /* read-only */
    Boolean sync;               /* read-only */
    Dimension signalWidth;      /* read-only */
    Dimension signalHeight;     /* read-only: visible lines */
    Dimension blankIntervalHeight; /* read-only */
    Boolean showBlankInterval;
    int channel;                /* 0 off, 1 input 0, 2 input 1 */
    String videoParameterString;
    Boolean resizeParent;
    int instance;
    Boolean diagnostics;
    zel_IO *hardwareParams;     /* read-only; owned by the library */

    /* private state */
    GC gc;
    unsigned short startingY;   /* frame line sent as the source y */
    XImage *stillImagePixmap;   /* client-side copy of the frozen frame */
    Boolean pixmapExists;
    XRectangle defaultSourceRect;
    XRectangle defaultDisplayRect;
    Window videoWindow;         /* private 1x1 window, then the widget's own */
    Boolean autoSearch;         /* resource */
} XVideoInPart;

typedef struct _XVideoInRec {
    CorePart core;
    XVideoInPart xVideoIn;
} XVideoInRec;

#ifdef __cplusplus
}
#endif

#endif /* XVIDEOINP_H */
