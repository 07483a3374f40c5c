/*
 * wincapture: compresses a rectangle at the top-left corner of any window
 * with the board, shows the picture and saves it as a JFIF file.
 */
#include <stdio.h>
#include <stdlib.h>

#include <X11/Intrinsic.h>
#include <X11/StringDefs.h>

#include "JPEG.h"
#include "LocaleWarmup.h"

static XrmOptionDescRec options[] = {
    {"-sourceWin", "*jpeg.sourceWin", XrmoptionSepArg, NULL},
};

/* The compressed region; the widget keeps a pointer to it. */
static XRectangle captureRect;

/* The atoms the shell sets on its window when it is realised, asked one at
 * a time by the toolkit; interned here together, they come from Xlib's
 * cache then: one round trip instead of two. */
static void InternShellAtoms(Widget top)
{
    static char *names[] = {"WM_LOCALE_NAME", "WM_CLIENT_LEADER"};
    Atom atoms[XtNumber(names)];

    XInternAtoms(XtDisplay(top), names, (int) XtNumber(names), False, atoms);
}

int main(int argc, char **argv)
{
    Widget top;
    Window window = 0;
    int width = 640, height = 480;

    StartLocaleWarmup();
    top = XtInitialize("wincapture", "Snapview", options, XtNumber(options),
                       &argc, argv);
    FinishLocaleWarmup();

    if (argc < 5) {
        printf("Usage: %s windowID width height outputFileName.\n", argv[0]);
        fflush(stdout);
        XtDestroyWidget(top);
        exit(-1);
    }

    printf("Argument was specified: ::%s::.\n", argv[1]);
    fflush(stdout);
    window = (Window) strtol(argv[1], NULL, 10);
    width = (int) strtol(argv[2], NULL, 10);
    height = (int) strtol(argv[3], NULL, 10);

    captureRect.x = 0;
    captureRect.y = 0;
    captureRect.width = (unsigned short) width;
    captureRect.height = (unsigned short) height;

    XtVaCreateManagedWidget("jpeg", jpegWidgetClass, top,
                            XtNsourceWin, window,
                            XtNcompressSourceRect, &captureRect,
                            XtNcompressDestRect, &captureRect,
                            XtNjfifOutputFile, argv[4],
                            NULL);
    InternShellAtoms(top);
    XtRealizeWidget(top);
    XtMainLoop();
    return 0;
}
