/*
 * XVideoOut: a widget that sends a rectangle of the screen to an output
 * channel of the video board.  It draws nothing: its window is input-only,
 * so the user sees whatever lies beneath it.  By default the area sent is
 * the area the widget covers; sourceRect pins it instead.  destRect places
 * it in the output frame (by default the whole visible frame).
 *
 * Resources (name, class, type, default):
 *
 *   normalAspectRatio  NormalAspectRatio  Boolean      True
 *   sourceWin          SourceWin          Window       0 (the root window)
 *   sourceRect         SourceRect         XRectangle*  NULL (the widget's area)
 *   destRect           DestRect           XRectangle*  NULL (the visible frame)
 *   signalStandard     SignalStandard     int          2 (NTSC)
 *   signalFormat       SignalFormat       int          2 (Composite)
 *   hardwareType       HardwareType       int          9      read-only
 *   channel            Channel            int          32 (output 1)
 *   signalWidth        SignalWidth        int          640    read-only
 *   signalHeight       SignalHeight       int          480    read-only
 *
 * The rectangles behind sourceRect (root-window coordinates) and destRect
 * (output-frame coordinates, visible lines) belong to the application,
 * must live as long as the widget, and are rewritten in place.
 */
#ifndef XVIDEOOUT_H
#define XVIDEOOUT_H

#include <X11/Intrinsic.h>
#include "XZelVideo.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Names shared with XVideoIn.h are defined the same way there. */
#ifndef XtNnormalAspectRatio
#define XtNnormalAspectRatio    "normalAspectRatio"
#endif
#define XtNsourceWin            "sourceWin"
#ifndef XtNsourceRect
#define XtNsourceRect           "sourceRect"
#endif
#define XtNdestRect             "destRect"
#ifndef XtNsignalStandard
#define XtNsignalStandard       "signalStandard"
#define XtNsignalFormat         "signalFormat"
#define XtNhardwareType         "hardwareType"
#define XtNchannel              "channel"
#define XtNsignalWidth          "signalWidth"
#define XtNsignalHeight         "signalHeight"
#endif

#ifndef XtCNormalAspectRatio
#define XtCNormalAspectRatio    "NormalAspectRatio"
#endif
#define XtCSourceWin            "SourceWin"
#ifndef XtCSourceRect
#define XtCSourceRect           "SourceRect"
#endif
#define XtCDestRect             "DestRect"
#ifndef XtCSignalStandard
#define XtCSignalStandard       "SignalStandard"
#define XtCSignalFormat         "SignalFormat"
#define XtCHardwareType         "HardwareType"
#define XtCChannel              "Channel"
#define XtCSignalWidth          "SignalWidth"
#define XtCSignalHeight         "SignalHeight"
#endif

typedef struct _XVideoOutClassRec *XVideoOutWidgetClass;
typedef struct _XVideoOutRec *XVideoOutWidget;

extern WidgetClass xVideoOutWidgetClass;

/* Debugging dump of one output channel of the board's configuration. */
extern void PrintZelOutputList(zel_IO_list *outputs);

#ifdef __cplusplus
}
#endif

#endif /* XVIDEOOUT_H */
