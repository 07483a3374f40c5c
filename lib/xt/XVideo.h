/*
 * XVideo: the older video widget, of class "Video".  It shows live or
 * frozen video from the board in its own window, selects the board's input
 * and output channels and their signals, carries the colour settings and
 * the board's stored colour slots, and keeps its window on 16-pixel screen
 * boundaries when the application's top-level window moves (on the boards
 * that need it).
 *
 * Most defaults come from variables of the widget's module: the colour
 * variables are overwritten by every colour query, so a later widget
 * starts from the values last read from the board.  At creation the
 * channels, formats, standards and picture size are taken from the first
 * input and the first output of the board's configuration.
 *
 * Resources (name, class, type, default):
 *
 *   sourcex        Sourcex        Position   0
 *   sourcey        Sourcey        Position   0      (from the board)
 *   sourcew        Sourcew        Dimension  640    (from the board)
 *   sourceh        Sourceh        Dimension  482    (from the board)
 *   live           Live           Boolean    True
 *   scale          Scale          Boolean    False
 *   squeeze        Squeeze        Boolean    False
 *   aspect         Aspect         Boolean    False
 *   stillsave      Stillsave      Boolean    True
 *   newframe       Newframe       Boolean    True
 *   zoom           Zoom           Boolean    False
 *   zoomWidget     ZoomWidget     Widget     NULL   (NULL: this widget)
 *   configWidget   ConfigWidget   Widget     NULL   (NULL: no alignment)
 *   inputFormat    InputFormat    short      2      (standard; from the board)
 *   outputformat   OutputFormat   short      2      (standard)
 *   windowType     WindowType     short      1
 *   inputtype      InputType      short      2      (format; from the board)
 *   outputtype     OutputType     short      2      (format)
 *   channel        Channel        short      1      (from the board)
 *   subchannel     Subchannel     short      0
 *   outputchannel  OutputChannel  short      0
 *   saturation     Saturation     int        192    (from the board)
 *   contrst        Contrst        int        192    (from the board)
 *   hue            Hue            int        128    (from the board)
 *   brightness     Brightness     int        96     (from the board)
 *   factory        Factory        Boolean    False  (one-shot)
 *   saveuser0      Saveuser0      Boolean    False  (one-shot)
 *   loaduser0      Loaduser0      Boolean    False  (one-shot)
 *   saveuser1      Saveuser1      Boolean    False  (one-shot)
 *   loaduser1      Loaduser1      Boolean    False  (one-shot)
 *   zel_IO         Zel_IO         zel_IO*    NULL   (from the board)
 *   resizeParent   ResizeParent   Boolean    False
 *   redisplay      Redisplay      Boolean    False  (one-shot)
 *   windowGravity  WindowGravity  int        NorthWestGravity
 *   gc             Gc             GC         the screen's default GC,
 *                                            the widget's own once realized
 *   cursor         Cursor         Pixmap     0      (not used)
 *
 * When the board's configuration cannot be read, or lists no input with a
 * signal and a format, the widget warns, keeps "zel_IO" NULL (or the
 * record without inputs) and shows a 640x480 picture of input 1.
 */
#ifndef XVIDEO_H
#define XVIDEO_H

#include <X11/Intrinsic.h>
#include "XZelVideo.h"

#ifdef __cplusplus
extern "C" {
#endif

#define XtNsourcex       "sourcex"
#define XtNsourcey       "sourcey"
#define XtNsourcew       "sourcew"
#define XtNsourceh       "sourceh"
#define XtNlive          "live"
#define XtNscale         "scale"
#define XtNsqueeze       "squeeze"
#define XtNaspect        "aspect"
#define XtNstillsave     "stillsave"
#define XtNnewframe      "newframe"
#define XtNzoom          "zoom"
#define XtNzoomWidget    "zoomWidget"
#define XtNconfigWidget  "configWidget"
#define XtNinputFormat   "inputFormat"
#define XtNoutputformat  "outputformat"
#define XtNwindowType    "windowType"
#define XtNinputtype     "inputtype"
#define XtNoutputtype    "outputtype"
#define XtNchannel       "channel"
#define XtNsubchannel    "subchannel"
#define XtNoutputchannel "outputchannel"
#define XtNsaturation    "saturation"
#define XtNcontrst       "contrst"
#define XtNhue           "hue"
#define XtNbrightness    "brightness"
#define XtNfactory       "factory"
#define XtNsaveuser0     "saveuser0"
#define XtNloaduser0     "loaduser0"
#define XtNsaveuser1     "saveuser1"
#define XtNloaduser1     "loaduser1"
#define XtNzel_IO        "zel_IO"
#define XtNresizeParent  "resizeParent"
#define XtNredisplay     "redisplay"
#define XtNwindowGravity "windowGravity"
#define XtNgc            "gc"
#ifndef XtNcursor
#define XtNcursor        "cursor"
#endif

#define XtCSourcex       "Sourcex"
#define XtCSourcey       "Sourcey"
#define XtCSourcew       "Sourcew"
#define XtCSourceh       "Sourceh"
#define XtCLive          "Live"
#define XtCScale         "Scale"
#define XtCSqueeze       "Squeeze"
#define XtCAspect        "Aspect"
#define XtCStillsave     "Stillsave"
#define XtCNewframe      "Newframe"
#define XtCZoom          "Zoom"
#define XtCZoomWidget    "ZoomWidget"
#define XtCConfigWidget  "ConfigWidget"
#define XtCInputFormat   "InputFormat"
#define XtCOutputFormat  "OutputFormat"
#define XtCWindowType    "WindowType"
#define XtCInputType     "InputType"
#define XtCOutputType    "OutputType"
#define XtCChannel       "Channel"
#define XtCSubchannel    "Subchannel"
#define XtCOutputChannel "OutputChannel"
#define XtCSaturation    "Saturation"
#define XtCContrst       "Contrst"
#define XtCHue           "Hue"
#define XtCBrightness    "Brightness"
#define XtCFactory       "Factory"
#define XtCSaveuser0     "Saveuser0"
#define XtCLoaduser0     "Loaduser0"
#define XtCSaveuser1     "Saveuser1"
#define XtCLoaduser1     "Loaduser1"
#define XtCZel_IO        "Zel_IO"
#define XtCResizeParent  "ResizeParent"
#define XtCRedisplay     "Redisplay"
#define XtCWindowGravity "WindowGravity"
#define XtCGc            "Gc"
#ifndef XtCCursor
#define XtCCursor        "Cursor"
#endif

typedef struct _VideoClassRec *VideoWidgetClass;
typedef struct _VideoRec *VideoWidget;

extern WidgetClass videoWidgetClass;

/* Convenience functions: each sends its requests and flushes.  They are
 * declared int and return 0. */
int XVideoControls(Widget w);       /* load the four colour settings */
int XVideoZoom(Widget w);           /* zoom on or off as "zoom" says */
int XVideoChannel(Widget w);        /* select the input */
int XVideoOutputChannel(Widget w);  /* select the output */
int XVideoFactory(Widget w);        /* recall the factory colour settings */
int XVideoSaveuser(Widget w, int user);  /* save to slot 0 or 1 */
int XVideoLoaduser(Widget w, int user);  /* recall slot 0 or 1 */

#ifdef __cplusplus
}
#endif

#endif /* XVIDEO_H */
