/*
 * Finds the TrueColor visual that the video and image widgets create their
 * windows on: 24 bits deep where the widget's screen offers one.
 */
#ifndef TRUECOLOR_H
#define TRUECOLOR_H

#include <X11/Intrinsic.h>
#include <X11/Xutil.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Returns a TrueColor visual of the widget's screen (depth 24 first, then
 * deeper, then whatever comes first), or NULL when there is none.  The
 * result points into a list that the next call frees: read what you need
 * from it at once and keep no pointer.
 */
extern XVisualInfo *GetTrueColorVisual(Widget w);

#ifdef __cplusplus
}
#endif

#endif /* TRUECOLOR_H */
