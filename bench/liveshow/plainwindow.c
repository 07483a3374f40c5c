/*
 * The reference of the start-up benchmark: a plain Xt program that opens
 * one window of liveshow's size (640x480) and does nothing else.
 */
#include <X11/Intrinsic.h>
#include <X11/StringDefs.h>

int main(int argc, char **argv)
{
    Widget top = XtInitialize("plainwindow", "PlainWindow", NULL, 0, &argc,
                              argv);

    XtVaCreateManagedWidget("plain", widgetClass, top, XtNwidth, 640,
                            XtNheight, 480, NULL);
    XtRealizeWidget(top);
    XtMainLoop();
    return 0;
}
