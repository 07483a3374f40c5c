/*
 * Helpers the video widgets share: configuration lookups and printouts,
 * rectangle and size chores, the private request window, the read-only
 * resource check.
 *
 * Private to the widget library: neither installed nor exported.  The
 * functions are hidden and their names start with "zelw" so that they
 * stay apart from the public interface.
 */
#ifndef WIDGETSHARED_H
#define WIDGETSHARED_H

#include <X11/Intrinsic.h>

#include "XZelVideo.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A height forced to the normal aspect ratio: 640 gives 480. */
#define ZELW_ASPECT_HEIGHT(width) ((3 * (unsigned) (width)) / 4)

#pragma GCC visibility push(hidden)

/* The first input (output) entry of a configuration whose channel is
 * the one asked for; NULL when there is none or no configuration. */
zel_IO_list *zelwFindInput(zel_IO *config, int channel);
zel_IO_list *zelwFindOutput(zel_IO *config, int channel);

/* Prints one configuration entry: "<heading>: Channel is %d.", its
 * signals, then its formats. */
void zelwPrintIOList(const char *heading, zel_IO_list *entry);

/* Debugging aids, called by nothing in the widgets: every input (output)
 * entry of a configuration, each after its channel line, between an
 * opening and a closing line. */
void zelwPrintInputHardwareList(zel_IO *ioList);
void zelwPrintOutputHardwareList(zel_IO *ioList);

void zelwSetRectangle(XRectangle *r, int x, int y, int width, int height);

/* Clamps an application rectangle, at creation: a negative origin goes
 * to 0, a zero or too large width or height to the limit. */
void zelwClampRectangle(XRectangle *r, int maxWidth, int maxHeight);

/* The size a widget prefers: its core size cut to the limits, the height
 * then forced to the normal aspect ratio when asked. */
void zelwPreferredSize(Widget w, int maxWidth, int maxHeight,
                       Boolean normalAspectRatio, Dimension *width,
                       Dimension *height);

/* Asks the parent for a size, and for its compromise when it offers one. */
void zelwRequestSize(Widget w, Dimension width, Dimension height);

/* The never-mapped 1x1 window of the default screen that a widget sends
 * its requests on until (or instead of) having a window of its own. */
Window zelwCreateRequestWindow(Display *dpy);

#pragma GCC visibility pop

/* Undoes a set-values change of a read-only field, with the warning
 * "<widgetName> Widget: "<field>" is a read-only resource.". */
#define ZELW_KEEP_READ_ONLY(widgetName, cur, changed, field)                \
    do {                                                                   \
        if ((changed)->field != (cur)->field) {                            \
            XtWarning(widgetName " Widget: \"" #field                      \
                      "\" is a read-only resource.");                      \
            (changed)->field = (cur)->field;                               \
        }                                                                  \
    } while (0)

#ifdef __cplusplus
}
#endif

#endif /* WIDGETSHARED_H */
