/*
 * stillshow: shows a JFIF file, decompressed by the board, in a JPEG
 * widget.
 */
#include <stdio.h>
#include <stdlib.h>

#include <X11/Intrinsic.h>
#include <X11/StringDefs.h>

#include "JPEG.h"

int main(int argc, char **argv)
{
    Widget top;

    top = XtInitialize("stillshow", "Snapview", NULL, 0, &argc, argv);

    if (argc < 2) {
        printf("Usage: %s <fileName>.\n", argv[0]);
        fflush(stdout);
        exit(-1);
    }

    XtVaCreateManagedWidget("jpeg", jpegWidgetClass, top,
                            XtNjfifInputFile, argv[1], NULL);
    XtRealizeWidget(top);
    XtMainLoop();
    return 0;
}
