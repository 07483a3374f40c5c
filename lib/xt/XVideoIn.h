/*
 * XVideoIn: a widget that shows the picture of one input of the video
 * board in its own window.  The board paints the window itself; the widget
 * tells it which input, which part of the frame, where, live or frozen,
 * scaled or 1:1, and with which colour settings.
 *
 * Resources (name, class, type, default):
 *
 *   brightness            Brightness            int        128
 *   contrast              Contrast              int        128
 *   hue                   Hue                   int        128
 *   saturation            Saturation            int        128
 *   cropped               Cropped               Boolean    False
 *   normalAspectRatio     NormalAspectRatio     Boolean    True
 *   sourceRect            SourceRect            XRectangle* NULL
 *   displayRect           DisplayRect           XRectangle* NULL
 *   live                  Live                  Boolean    True
 *   newFrame              NewFrame              Boolean    False  (trigger)
 *   saveColorSettings     SaveColorSettings     int        2      (trigger)
 *   restoreColorSettings  RestoreColorSettings  int        2      (trigger)
 *   signalStandard        SignalStandard        int        2 (NTSC)
 *   signalFormat          SignalFormat          int        2 (Composite)
 *   hardwareType          HardwareType          int        9      read-only
 *   interlaced            Interlaced            Boolean    True   read-only
 *   sync                  Sync                  Boolean    True   read-only
 *   signalWidth           SignalWidth           Dimension  640    read-only
 *   signalHeight          SignalHeight          Dimension  480    read-only
 *   blankIntervalHeight   BlankIntervalHeight   Dimension  45     read-only
 *   showBlankInterval     ShowBlankInterval     Boolean    False
 *   channel               Channel               int        1 (input 0)
 *   videoParameterString  VideoParameterString  String     "COLOR"
 *   resizeParent          ResizeParent          Boolean    False
 *   diagnostics           Diagnostics           Boolean    False
 *   hardwareParams        HardwareParams        zel_IO*    NULL   read-only
 *   instance              Instance              int        0
 *   autoSearch            AutoSearch            Boolean    True
 *
 * The rectangles behind sourceRect and displayRect belong to the
 * application, must live as long as the widget, and are rewritten in place
 * with the values in force.
 */
#ifndef XVIDEOIN_H
#define XVIDEOIN_H

#include <X11/Intrinsic.h>
#include "XZelVideo.h"

#ifdef __cplusplus
extern "C" {
#endif

#define XtNbrightness           "brightness"
#define XtNcontrast             "contrast"
#define XtNhue                  "hue"
#define XtNsaturation           "saturation"
#define XtNcropped              "cropped"
#define XtNnormalAspectRatio    "normalAspectRatio"
#define XtNsourceRect           "sourceRect"
#define XtNdisplayRect          "displayRect"
#define XtNlive                 "live"
#define XtNnewFrame             "newFrame"
#define XtNsaveColorSettings    "saveColorSettings"
#define XtNrestoreColorSettings "restoreColorSettings"
#define XtNsignalStandard       "signalStandard"
#define XtNsignalFormat         "signalFormat"
#define XtNhardwareType         "hardwareType"
#define XtNinterlaced           "interlaced"
#define XtNsync                 "sync"
#define XtNsignalWidth          "signalWidth"
#define XtNsignalHeight         "signalHeight"
#define XtNblankIntervalHeight  "blankIntervalHeight"
#define XtNshowBlankInterval    "showBlankInterval"
#define XtNchannel              "channel"
#define XtNvideoParameterString "videoParameterString"
#define XtNresizeParent         "resizeParent"
#define XtNdiagnostics          "diagnostics"
#define XtNhardwareParams       "hardwareParams"
#define XtNinstance             "instance"
#define XtNautoSearch           "autoSearch"

#define XtCBrightness           "Brightness"
#define XtCContrast             "Contrast"
#define XtCHue                  "Hue"
#define XtCSaturation           "Saturation"
#define XtCCropped              "Cropped"
#define XtCNormalAspectRatio    "NormalAspectRatio"
#define XtCSourceRect           "SourceRect"
#define XtCDisplayRect          "DisplayRect"
#define XtCLive                 "Live"
#define XtCNewFrame             "NewFrame"
#define XtCSaveColorSettings    "SaveColorSettings"
#define XtCRestoreColorSettings "RestoreColorSettings"
#define XtCSignalStandard       "SignalStandard"
#define XtCSignalFormat         "SignalFormat"
#define XtCHardwareType         "HardwareType"
#define XtCInterlaced           "Interlaced"
#define XtCSync                 "Sync"
#define XtCSignalWidth          "SignalWidth"
#define XtCSignalHeight         "SignalHeight"
#define XtCBlankIntervalHeight  "BlankIntervalHeight"
#define XtCShowBlankInterval    "ShowBlankInterval"
#define XtCChannel              "Channel"
#define XtCVideoParameterString "VideoParameterString"
#define XtCResizeParent         "ResizeParent"
#define XtCDiagnostics          "Diagnostics"
#define XtCHardwareParams       "HardwareParams"
#define XtCInstance             "Instance"
#define XtCAutoSearch           "AutoSearch"

typedef struct _XVideoInClassRec *XVideoInWidgetClass;
typedef struct _XVideoInRec *XVideoInWidget;

extern WidgetClass xVideoInWidgetClass;

/* Debugging dump of one input channel of the board's configuration. */
extern void PrintZelInputList(zel_IO_list *inputs);

#ifdef __cplusplus
}
#endif

#endif /* XVIDEOIN_H */
