/*
 * snapview: live video from the board in one top-level window and, in a
 * second one, a JPEG widget that compresses the video window (or the
 * window named on the command line) and shows the decompressed picture.
 */
#include <stdio.h>
#include <stdlib.h>

#include <X11/Intrinsic.h>
#include <X11/Shell.h>
#include <X11/StringDefs.h>

#include "JPEG.h"
#include "XVideoIn.h"

static XrmOptionDescRec options[] = {
    {"-channel",   "*videoIn.channel", XrmoptionSepArg, NULL},
    {"-sourceWin", "*jpeg.sourceWin",  XrmoptionSepArg, NULL},
};

int main(int argc, char **argv)
{
    Widget top, videoWidget, jpegShell;
    Window theWindow = 0;

    top = XtInitialize("snapview", "Snapview", options, XtNumber(options),
                       &argc, argv);

    if (argc > 1) {
        printf("Argument was specified: ::%s::.\n", argv[1]);
        theWindow = (Window) strtol(argv[1], NULL, 10);
    }
    printf("theWindow is %d.\n", (int) theWindow);
    fflush(stdout);

    videoWidget = XtVaCreateManagedWidget("videoIn", xVideoInWidgetClass, top,
                                          XtNlive, (XtArgVal) True, NULL);
    XtRealizeWidget(top);

    /* A shell managed under a realized parent would be realized at once,
     * before it has a child to take its size from: create it as a popup
     * child of the top-level shell and map it once it is realized. */
    jpegShell = XtVaCreatePopupShell("jpegShell", applicationShellWidgetClass,
                                     top, NULL);
    XtVaCreateManagedWidget("jpeg", jpegWidgetClass, jpegShell,
                            XtNsourceWin,
                            theWindow ? theWindow : XtWindow(videoWidget),
                            NULL);
    XtRealizeWidget(jpegShell);
    XtPopup(jpegShell, XtGrabNone);
    XtMainLoop();
    return 0;
}
