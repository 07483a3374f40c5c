/*
 * feedshow: one XVideoOut widget in a top-level shell, sending the
 * top-left 320x240 pixels of the screen to the board's video output,
 * scaled to the output's whole visible frame.
 */
#include <X11/Intrinsic.h>
#include <X11/StringDefs.h>

#include "XVideoOut.h"

static Widget top;
static Widget videoWidget;

static XrmOptionDescRec options[] = {
    {"-normalAspectRatio", "*videoOut.normalAspectRatio", XrmoptionSepArg, NULL},
    {"-channel",           "*videoOut.channel",           XrmoptionSepArg, NULL},
};

int main(int argc, char **argv)
{
    /* Lives as long as the main loop, which never returns: the widget
     * reads and adjusts it in place. */
    XRectangle theRect;

    theRect.x = 0;
    theRect.y = 0;
    theRect.width = 320;
    theRect.height = 240;

    top = XtInitialize("xvideoOut", "XVideoOut", options, XtNumber(options),
                       &argc, argv);
    videoWidget = XtVaCreateManagedWidget("videoOut", xVideoOutWidgetClass,
                                          top, XtNsourceRect, &theRect, NULL);
    XtRealizeWidget(top);
    XtMainLoop();
    return 0;
}
