/*
 * liveshow: one XVideoIn widget in a top-level window, showing live video
 * from the board.  The widget's main resources are offered as options.
 */
#include <X11/Intrinsic.h>
#include <X11/StringDefs.h>

#include "XVideoIn.h"

static Widget top;
static Widget videoWidget;

/* Each option takes the next argument as a string resource of the widget named "videoIn":
   "-channel 2" sets *videoIn.channel to "2". The name must match the one used in main. */
static XrmOptionDescRec options[] = {
    {"-brightness",        "*videoIn.brightness",        XrmoptionSepArg, NULL},
    {"-contrast",          "*videoIn.contrast",          XrmoptionSepArg, NULL},
    {"-hue",               "*videoIn.hue",               XrmoptionSepArg, NULL},
    {"-saturation",        "*videoIn.saturation",        XrmoptionSepArg, NULL},
    {"-cropped",           "*videoIn.cropped",           XrmoptionSepArg, NULL},
    {"-normalAspectRatio", "*videoIn.normalAspectRatio", XrmoptionSepArg, NULL},
    {"-live",              "*videoIn.live",              XrmoptionSepArg, NULL},
    {"-showBlankInterval", "*videoIn.showBlankInterval", XrmoptionSepArg, NULL},
    {"-channel",           "*videoIn.channel",           XrmoptionSepArg, NULL},
};

int main(int argc, char **argv)
{
    /* Parses the options into the resource database, so it has to come before the video widget is
       created. */
    top = XtInitialize("xVideoIn", "XVideoIn", options, XtNumber(options),
                       &argc, argv);
    /* No resource is set here because an explicit argument would override the value from the
       command line. */
    videoWidget = XtVaCreateManagedWidget("videoIn", xVideoInWidgetClass, top,
                                          NULL);
    XtRealizeWidget(top);
    XtMainLoop();
    return 0;
}
