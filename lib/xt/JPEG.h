/*
 * JPEG: a widget that puts the board's JPEG engine at an application's
 * disposal.  It compresses a rectangle of a source window into a
 * compressed image and decompresses the image into a destination window
 * (its own window unless destWin names another).  The image can also be
 * loaded from a JFIF file and saved to one.  When the server offers
 * "ZEL-SHM" the compressed bytes stay in a shared-memory segment.
 *
 * Resources (name, class, type, default):
 *
 *   sourceWin           SourceWin           Window       0
 *   compressSourceRect  compressSourceRect  XRectangle*  NULL
 *   compressDestRect    compressDestRect    XRectangle*  NULL
 *   jpegData            JPEGData            XZelCImage*  NULL
 *   destWin             DestWin             Window       0
 *   displaySourceRect   DisplaySourceRect   XRectangle*  NULL
 *   displayDestRect     DisplayDestRect     XRectangle*  NULL
 *   squeezeDest         SqueezeDest         Boolean      True
 *   qFactor             QFactor             int          100
 *   getNewImage         GetNewImage         Boolean      True
 *   putNewImage         PutNewImage         Boolean      False
 *   jfifInputFile       JFIFInputFile       String       NULL
 *   jfifOutputFile      JFIFOutputFile      String       NULL
 *   useSharedMemory     UseSharedMemory     Boolean      True  (fixed at creation)
 *   diagnostics         Diagnostics         Boolean      False
 *   drawMethod          DrawMethod          JPEGDrawProc NULL
 *
 * The rectangles belong to the application, must live as long as the
 * widget, and are rewritten in place (clamped to 1024 x 1024 at each
 * compression, resized with the widget when they are the defaults).
 */
#ifndef JPEG_WIDGET_H
#define JPEG_WIDGET_H

#include <X11/Intrinsic.h>
#include "XZelCompress.h"

#ifdef __cplusplus
extern "C" {
#endif

#define XtNsourceWin            "sourceWin"
#define XtNcompressSourceRect   "compressSourceRect"
#define XtNcompressDestRect     "compressDestRect"
#define XtNjpegData             "jpegData"
#define XtNdestWin              "destWin"
#define XtNdisplaySourceRect    "displaySourceRect"
#define XtNdisplayDestRect      "displayDestRect"
#define XtNsqueezeDest          "squeezeDest"
#define XtNqFactor              "qFactor"
#define XtNgetNewImage          "getNewImage"
#define XtNputNewImage          "putNewImage"
#define XtNjfifInputFile        "jfifInputFile"
#define XtNjfifOutputFile       "jfifOutputFile"
#define XtNuseSharedMemory      "useSharedMemory"
#ifndef XtNdiagnostics
#define XtNdiagnostics          "diagnostics"
#endif
#define XtNdrawMethod           "drawMethod"

#define XtCSourceWin            "SourceWin"
#define XtCcompressSourceRect   "compressSourceRect"
#define XtCcompressDestRect     "compressDestRect"
#define XtCJPEGData             "JPEGData"
#define XtCDestWin              "DestWin"
#define XtCDisplaySourceRect    "DisplaySourceRect"
#define XtCDisplayDestRect      "DisplayDestRect"
#define XtCSqueezeDest          "SqueezeDest"
#define XtCQFactor              "QFactor"
#define XtCGetNewImage          "GetNewImage"
#define XtCPutNewImage          "PutNewImage"
#define XtCJFIFInputFile        "JFIFInputFile"
#define XtCJFIFOutputFile       "JFIFOutputFile"
#define XtCUseSharedMemory      "UseSharedMemory"
#ifndef XtCDiagnostics
#define XtCDiagnostics          "Diagnostics"
#endif
#define XtCDrawMethod           "DrawMethod"

/* Called at the end of every redisplay to draw over the picture; event
 * and region are NULL for redisplays the widget starts itself. */
typedef void (*JPEGDrawProc)(Widget w, XEvent *event, Region region);

typedef struct _JPEGClassRec *JPEGWidgetClass;
typedef struct _JPEGRec *JPEGWidget;

extern WidgetClass jpegWidgetClass;

#ifdef __cplusplus
}
#endif

#endif /* JPEG_WIDGET_H */
