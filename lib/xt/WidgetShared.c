/*
 * Helpers the video widgets share (see WidgetShared.h).
 */
#include <stdio.h>

#include <X11/IntrinsicP.h>

#include "WidgetShared.h"

/* Looks up channels in a board configuration, prints configuration entries and does the rectangle
   and size arithmetic for the widgets. Both finders hand one of the two lists to FindChannel, so a
   missing configuration becomes an empty list and the answer NULL; the printers make no such check
   and need a real pointer. Nothing is remembered between calls: results come back as return values
   or through the caller's pointers. A size worked out by zelwPreferredSize is meant to be passed
   on to zelwRequestSize. */
static zel_IO_list *FindChannel(zel_IO_list *entry, int channel)
{
    for (; entry; entry = entry->next_IO)
        if ((int) entry->channel == channel)
            return entry;
    return NULL;
}

zel_IO_list *zelwFindInput(zel_IO *config, int channel)
{
    return FindChannel(config ? config->inputs : NULL, channel);
}

zel_IO_list *zelwFindOutput(zel_IO *config, int channel)
{
    return FindChannel(config ? config->outputs : NULL, channel);
}

void zelwPrintIOList(const char *heading, zel_IO_list *entry)
{
    zel_signal_list *s;
    zel_format_list *f;

    printf("%s: Channel is %d.\n", heading, entry->channel);
    for (s = entry->signal_list; s; s = s->next_signal)
        printf("Signal standard: %d\tWidth:%d\tHeight:%d\n",
               s->signal->standard, s->signal->w, s->signal->h);
    for (f = entry->format_list; f; f = f->next_format)
        printf("Signal format: %d\n", f->format);
    /* Flushed so that the lines appear at once even when stdout is a pipe or a file. */
    fflush(stdout);
}

static void PrintHardwareList(zel_IO_list *entries, const char *heading,
                              const char *closing)
{
    zel_IO_list *entry;

    printf("Entered PrintZelHardwareList.\n");
    for (entry = entries; entry; entry = entry->next_IO) {
        printf("Channel: %d\n", entry->channel);
        zelwPrintIOList(heading, entry);
    }
    printf("%s", closing);
    fflush(stdout);
}

void zelwPrintInputHardwareList(zel_IO *ioList)
{
    PrintHardwareList(ioList->inputs, "PrintInputList()",
                      "Exiting PrintZelHardwareList.\n\n");
}

void zelwPrintOutputHardwareList(zel_IO *ioList)
{
    PrintHardwareList(ioList->outputs, "PrintOutputList()",
                      "Exiting (output widget) PrintZelHardwareList.\n\n");
}

void zelwSetRectangle(XRectangle *r, int x, int y, int width, int height)
{
    /* The casts cut to 16 bits, so the caller keeps the values in range: a width of -1 would
       become 65535. */
    r->x = (short) x;
    r->y = (short) y;
    r->width = (unsigned short) width;
    r->height = (unsigned short) height;
}

void zelwClampRectangle(XRectangle *r, int maxWidth, int maxHeight)
{
    if (r->x < 0)
        r->x = 0;
    if (r->y < 0)
        r->y = 0;
    /* Zero stands for the full size. Origin and size are treated separately: x 100 with width 640
       and limit 640 passes unchanged. */
    if (r->width == 0 || (int) r->width > maxWidth)
        r->width = (unsigned short) maxWidth;
    if (r->height == 0 || (int) r->height > maxHeight)
        r->height = (unsigned short) maxHeight;
}

void zelwPreferredSize(Widget w, int maxWidth, int maxHeight,
                       Boolean normalAspectRatio, Dimension *width,
                       Dimension *height)
{
    int preferredWidth = w->core.width;
    int preferredHeight = w->core.height;

    if (preferredWidth > maxWidth)
        preferredWidth = maxWidth;
    if (preferredHeight > maxHeight)
        preferredHeight = maxHeight;
    /* Uses the width already cut: a core width of 800 with limit 640 gives 640, hence height 480. */
    if (normalAspectRatio)
        preferredHeight = (int) ZELW_ASPECT_HEIGHT(preferredWidth);
    *width = (Dimension) preferredWidth;
    *height = (Dimension) preferredHeight;
}

void zelwRequestSize(Widget w, Dimension width, Dimension height)
{
    Dimension compromiseWidth, compromiseHeight;

    /* A refusal leaves the size alone; the compromise is asked for once, with no further answer
       wanted. */
    if (XtMakeResizeRequest(w, width, height, &compromiseWidth,
                            &compromiseHeight) == XtGeometryAlmost)
        XtMakeResizeRequest(w, compromiseWidth, compromiseHeight, NULL, NULL);
}

Window zelwCreateRequestWindow(Display *dpy)
{
    int screen = DefaultScreen(dpy);

    return XCreateSimpleWindow(dpy, RootWindow(dpy, screen), 0, 0, 1, 1, 1,
                               BlackPixel(dpy, screen),
                               BlackPixel(dpy, screen));
}
