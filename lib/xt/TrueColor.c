/*
 * Picks a TrueColor visual of a widget's screen by depth, keeping Xlib's list in one static
 * pointer so that the returned entry stays readable until the next call, for whichever widget,
 * frees it.
 */
#include "TrueColor.h"

/* The list of the most recent call; the result points into it. */
static XVisualInfo *visualList = NULL;

XVisualInfo *GetTrueColorVisual(Widget w)
{
    Screen *screen = XtScreen(w);
    XVisualInfo template;
    int count = 0;
    int i;

    if (visualList != NULL) {
        XFree(visualList);
        visualList = NULL;
    }

    template.screen = XScreenNumberOfScreen(screen);
    template.class = TrueColor;
    visualList = XGetVisualInfo(DisplayOfScreen(screen),
                                VisualScreenMask | VisualClassMask,
                                &template, &count);
    if (visualList == NULL || count == 0)
        return NULL;

    for (i = 0; i < count; i++)
        if (visualList[i].depth == 24)
            return &visualList[i];
    /* Depth 24 is ruled out by now, so 30 or 32 match here. */
    for (i = 0; i < count; i++)
        if (visualList[i].depth > 23)
            return &visualList[i];
    return &visualList[0];
}
