/*
 * XVideoOut widget: a rectangle of the screen sent to the board's video
 * output.
 *
 * The widget draws nothing; its window is input-only.  All its requests go
 * to a private 1x1 window that is never mapped.  Sections: declarations,
 * resources and class record, output matching, geometry helpers, class
 * methods, set-values, diagnostics printouts.
 */
#include <limits.h>
#include <stdio.h>

#include <X11/IntrinsicP.h>
#include <X11/StringDefs.h>

#include "WidgetShared.h"
#include "XZelproto.h"
#include "XVideoOutP.h"

/* The hardware type every output selection carries. */
#define OUTPUT_HARDWARE_TYPE 4

/* Rectangles at creation when the configuration lists no such channel. */
#define FALLBACK_WIDTH  640
/* Same numbers as the defaults of signalWidth and signalHeight, which stay in force when no output
   entry is found, so rectangles and signal size agree unless the application set other values. */
#define FALLBACK_HEIGHT 480

/* An output entry without signals: the frame the widget assumes. */
#define UNLISTED_SIGNAL_WIDTH  640
#define UNLISTED_SIGNAL_HEIGHT 482
/* Blank lines above the visible ones, split as TakeSignal does it: 482 visible and 43 blank lines
   make a frame of 525. */
#define UNLISTED_BLANK_INTERVAL 43

/****************************************************************
 *
 * Declarations
 *
 ****************************************************************/

static void Initialize(Widget request, Widget new, ArgList args,
                       Cardinal *num_args);
static void Realize(Widget w, XtValueMask *valueMask,
                    XSetWindowAttributes *attributes);
static void Redisplay(Widget w, XEvent *event, Region region);
static void Destroy(Widget w);
static void Resize(Widget w);
static Boolean SetValues(Widget current, Widget request, Widget new,
                         ArgList args, Cardinal *num_args);
static void XVideoOutAction(Widget w, XEvent *event, String *params,
                            Cardinal *num_params);

static void FindBestVideoSourceMatch(XVideoOutWidget w, zel_IO_list *outputs);
static void AdjustSourceWidthAndHeight(XVideoOutWidget w);
static void AdjustDisplayWidthAndHeight(XVideoOutWidget w);
static void AdjustCoreWidthAndHeight(XVideoOutWidget w,
                                     Dimension *preferredWidth,
                                     Dimension *preferredHeight);
static void PreventIllegalWidgetChanges(XVideoOutWidget current,
                                        XVideoOutWidget new);

static void XVideoOutWidgetDebug(void);
static void PrintWidgetDiagnostics(XVideoOutWidget w,
                                   const char *calledFromWhere);

/****************************************************************
 *
 * Resources, actions, translations and the class record
 *
 ****************************************************************/

#define offset(field) XtOffsetOf(XVideoOutRec, xVideoOut.field)
/* XtRImmediate puts the default itself in the last column. For the two rectangles only the pointer
   is stored, so the widget reads and rewrites the application's own structures. The 640 and 480 at
   the end matter when Initialize finds no output entry: nothing else sets the signal size then,
   and the widget takes its own size from it. */
static XtResource resources[] = {
    {XtNnormalAspectRatio, XtCNormalAspectRatio, XtRBoolean, sizeof(Boolean),
     offset(normalAspectRatio), XtRImmediate, (XtPointer) True},
    {XtNsourceWin, XtCSourceWin, XtRWindow, sizeof(Window),
     offset(sourceWin), XtRImmediate, (XtPointer) 0},
    {XtNsourceRect, XtCSourceRect, XtRPointer, sizeof(XRectangle *),
     offset(sourceRect), XtRImmediate, (XtPointer) NULL},
    {XtNdestRect, XtCDestRect, XtRPointer, sizeof(XRectangle *),
     offset(destRect), XtRImmediate, (XtPointer) NULL},
    {XtNsignalStandard, XtCSignalStandard, XtRInt, sizeof(int),
     offset(signalStandard), XtRImmediate, (XtPointer) 2},
    {XtNsignalFormat, XtCSignalFormat, XtRInt, sizeof(int),
     offset(signalFormat), XtRImmediate, (XtPointer) 2},
    {XtNhardwareType, XtCHardwareType, XtRInt, sizeof(int),
     offset(hardwareType), XtRImmediate, (XtPointer) 9},
    {XtNchannel, XtCChannel, XtRInt, sizeof(int),
     offset(channel), XtRImmediate, (XtPointer) 32},
    {XtNsignalWidth, XtCSignalWidth, XtRInt, sizeof(int),
     offset(signalWidth), XtRImmediate, (XtPointer) 640},
    {XtNsignalHeight, XtCSignalHeight, XtRInt, sizeof(int),
     offset(signalHeight), XtRImmediate, (XtPointer) 480},
};
#undef offset

/* The string must match the action name in defaultTranslations, or Xt cannot bind the translation. */
static XtActionsRec actions[] = {
    {"xVideoOut", XVideoOutAction},
};

static char defaultTranslations[] = "<Key>:\t\txVideoOut()\t\n";

/* A direct subclass of Core. Xt does not chain the realize and resize methods to the superclass,
   so Realize has to create the window itself. Redisplay fills the expose slot but is in practice
   called directly by Realize, Resize and SetValues. */
XVideoOutClassRec xVideoOutClassRec = {
  { /* core fields */
    /* superclass            */ (WidgetClass) &widgetClassRec,
    /* class_name            */ "XVideoOut",
    /* widget_size           */ sizeof(XVideoOutRec),
    /* class_initialize      */ NULL,
    /* class_part_initialize */ NULL,
    /* class_inited          */ False,
    /* initialize            */ Initialize,
    /* initialize_hook       */ NULL,
    /* realize               */ Realize,
    /* actions               */ actions,
    /* num_actions           */ XtNumber(actions),
    /* resources             */ resources,
    /* num_resources         */ XtNumber(resources),
    /* xrm_class             */ NULLQUARK,
    /* compress_motion       */ True,
    /* compress_exposure     */ True,
    /* compress_enterleave   */ True,
    /* visible_interest      */ False,
    /* destroy               */ Destroy,
    /* resize                */ Resize,
    /* expose                */ Redisplay,
    /* set_values            */ SetValues,
    /* set_values_hook       */ NULL,
    /* set_values_almost     */ XtInheritSetValuesAlmost,
    /* get_values_hook       */ NULL,
    /* accept_focus          */ NULL,
    /* version               */ XtVersion,
    /* callback_private      */ NULL,
    /* tm_table              */ defaultTranslations,
    /* query_geometry        */ XtInheritQueryGeometry,
    /* display_accelerator   */ XtInheritDisplayAccelerator,
    /* extension             */ NULL
  },
  { /* xVideoOut fields */
    /* empty                 */ 0
  }
};

WidgetClass xVideoOutWidgetClass = (WidgetClass) &xVideoOutClassRec;

/****************************************************************
 *
 * Small helpers
 *
 ****************************************************************/

static XRectangle *SourceRect(XVideoOutWidget w)
{
    /* Chosen at each call, so a pointer replaced through set-values takes effect at once. Callers
       write through the result, which changes the application's rectangle when there is one. */
    return w->xVideoOut.sourceRect ? w->xVideoOut.sourceRect
                                   : &w->xVideoOut.defaultSourceRect;
}

/* The counterpart for the output frame, with the same consequence: a write through the result
   reaches the application's rectangle if destRect is set. */
static XRectangle *DestRect(XVideoOutWidget w)
{
    return w->xVideoOut.destRect ? w->xVideoOut.destRect
                                 : &w->xVideoOut.defaultDestRect;
}

/* What is left of a signal dimension from an origin on: never below 0,
 * so that a rectangle starting at or beyond the signal's edge ends up
 * empty instead of with a wrapped size. */
static unsigned short Room(int limit, int origin)
{
    /* Computed in long, so the difference cannot wrap before it is checked. A limit of 640 and an
       origin of 600 leave 40; an origin of -10 leaves 650, which still ends at the edge. */
    long left = (long) limit - origin;

    /* A limit of 640 and an origin of 700 give -60, which would turn into 65476 as an unsigned
       short. */
    if (left < 0)
        return 0;
    if (left > USHRT_MAX)
        return USHRT_MAX;
    return (unsigned short) left;
}

/* The widget talks to the board only when it has its configuration; a
 * missing extension would otherwise answer every request with an error. */
static Boolean HasBoard(XVideoOutWidget w)
{
    return w->xVideoOut.hardwareParams != NULL;
}

static zel_IO *QueryBoard(Display *dpy, Window window, GC gc)
{
    int opcode, event, error;

    /* Only the presence of the extension counts; the three codes are not used further. A NULL from
       here leaves hardwareParams NULL, which is what HasBoard tests. */
    if (!XQueryExtension(dpy, ZELVIDEO_NAME, &opcode, &event, &error))
        return NULL;
    return XZelQueryConfig(dpy, window, gc);
}

/****************************************************************
 *
 * Output matching
 *
 ****************************************************************/

/* The signal's geometry as the widget keeps it: width, visible lines and
 * blank interval.  A record whose blank interval exceeds its lines has no
 * visible lines rather than a wrapped count. */
static void TakeSignal(XVideoOutWidget w, XRectangle *dest,
                       const zel_signal *signal)
{
    XVideoOutPart *vo = &w->xVideoOut;
    /* With h 525 and b 45 there are 480 visible lines; with h 40 and b 45 there are 0. The
       comparison comes first because an unsigned subtraction would wrap. */
    unsigned visible = signal->h > signal->b ? signal->h - signal->b : 0;

    /* Only the size is set. The position in dest stays, so an application's destRect keeps its x
       and y but loses its own width and height. */
    dest->width = (unsigned short) signal->w;
    dest->height = (unsigned short) visible;
    vo->signalWidth = (int) signal->w;
    vo->signalHeight = (int) visible;
    vo->signalBlankInterval = (int) signal->b;
}

/* Settles the widget on what the chosen output offers: first the signal geometry, then the format.
   It changes fields of the widget but sends nothing, so callers must run it before they select the
   output or use the signal size. */
static void FindBestVideoSourceMatch(XVideoOutWidget w, zel_IO_list *outputs)
{
    XVideoOutPart *vo = &w->xVideoOut;
    XRectangle *dest = DestRect(w);
    zel_signal_list *s;
    zel_format_list *f;

    /* Leaves s at the first signal with the wanted standard, or NULL when the list ends without
       one. An empty list also gives NULL, which is why the next test looks at the list itself. */
    for (s = outputs->signal_list; s; s = s->next_signal)
        if ((int) s->signal->standard == vo->signalStandard)
            break;

    if (s != NULL) {
        TakeSignal(w, dest, s->signal);
    } else if (outputs->signal_list == NULL) {
        dest->width = UNLISTED_SIGNAL_WIDTH;
        dest->height = UNLISTED_SIGNAL_HEIGHT;
        /* Channel 0 means off: Redisplay returns early on it, so no picture is scaled to an output
           that lists no signals. */
        vo->channel = 0;
        vo->signalBlankInterval = UNLISTED_BLANK_INTERVAL;
    } else {
        /* Signals are listed, but none has the wanted standard: the first entry supplies the
           geometry, so the order of the list matters here. */
        TakeSignal(w, dest, outputs->signal_list->signal);
        printf("(Output):FindBestVideoSourceMatch(): not found: "
               "blankIntervalHeight is %d.\n",
               outputs->signal_list->signal->b);
        fflush(stdout);
    }

    /* A listed format is kept as it is. Otherwise the first listed one replaces it, and composite
       serves when the list is empty. */
    for (f = outputs->format_list; f; f = f->next_format)
        if ((int) f->format == vo->signalFormat)
            return;
    vo->signalFormat = outputs->format_list ? (int) outputs->format_list->format
                                            : ZEL_FORMAT_COMPOSITE;
}

/****************************************************************
 *
 * Geometry helpers
 *
 ****************************************************************/

static void AdjustSourceWidthAndHeight(XVideoOutWidget w)
{
    XVideoOutPart *vo = &w->xVideoOut;
    XRectangle *s = SourceRect(w);

    /* The rectangle is cut at the signal's right edge and keeps its origin: x 600 and width 100
       reach 700, so with a signal width of 640 the width becomes 40. The sum is taken in int,
       where two 16-bit values cannot overflow. */
    if ((int) s->x + (int) s->width > vo->signalWidth)
        s->width = Room(vo->signalWidth, s->x);
    if ((int) s->y + (int) s->height > vo->signalHeight)
        s->height = Room(vo->signalHeight, s->y);
    /* Comes after the clamping because the height is derived from the final width. Whatever height
       was there is replaced: 400 by 200 becomes 400 by 300. */
    if (vo->normalAspectRatio)
        s->height = (unsigned short) ZELW_ASPECT_HEIGHT(s->width);
}

/* Resets the default rectangle to the whole visible frame. An application's destRect is not
   touched here. The blank interval is left out, since Redisplay adds it when it sends the
   rectangle. */
static void AdjustDisplayWidthAndHeight(XVideoOutWidget w)
{
    XVideoOutPart *vo = &w->xVideoOut;

    zelwSetRectangle(&vo->defaultDestRect, 0, 0, vo->signalWidth,
                     vo->signalHeight);
}

/* Hands back the preferred size through the two pointers; Resize compares it with the current size
   and decides whether to ask for a change. */
static void AdjustCoreWidthAndHeight(XVideoOutWidget w,
                                     Dimension *preferredWidth,
                                     Dimension *preferredHeight)
{
    XVideoOutPart *vo = &w->xVideoOut;

    zelwPreferredSize((Widget) w, vo->signalWidth, vo->signalHeight,
                      vo->normalAspectRatio, preferredWidth, preferredHeight);
    PrintWidgetDiagnostics(w, "AdjustCoreWidthAndHeight.");
}

/****************************************************************
 *
 * Class methods
 *
 ****************************************************************/

static void Initialize(Widget request, Widget new, ArgList args,
                       Cardinal *num_args)
{
    XVideoOutWidget w = (XVideoOutWidget) new;
    XVideoOutPart *vo = &w->xVideoOut;
    Display *dpy;
    zel_IO_list *entry;

    (void) request;
    (void) args;
    (void) num_args;

    XVideoOutWidgetDebug();
    dpy = XtDisplay(new);

    vo->diagnostics = False;
    vo->signalBlankInterval = 0;
    /* Must exist before QueryBoard, which uses it as its drawable. The query also needs a GC, and
       the widget's own is not created until Realize, so the screen's default GC stands in. */
    vo->outputWindow = zelwCreateRequestWindow(dpy);
    vo->gc = XDefaultGC(dpy, DefaultScreen(dpy));

    vo->hardwareParams = QueryBoard(dpy, vo->outputWindow, vo->gc);
    if (!HasBoard(w)) {
        XtWarning("XVideoOut Widget: no configuration from the video board; "
                  "the output stays off.");
        /* Channel 0 also stands for the missing board from here on. ChangeOutput restores the old
           channel when there is no board, so Redisplay can rely on the channel test alone. */
        vo->channel = 0;
    }

    entry = zelwFindOutput(vo->hardwareParams, vo->channel);
    /* Has to precede the rectangles below, which are built from the signalWidth and signalHeight
       it sets. */
    if (entry != NULL)
        FindBestVideoSourceMatch(w, entry);

    if (entry == NULL) {
        vo->signalFormat = ZEL_FORMAT_COMPOSITE;
        zelwSetRectangle(&vo->defaultSourceRect, 0, 0, FALLBACK_WIDTH,
                         FALLBACK_HEIGHT);
        zelwSetRectangle(&vo->defaultDestRect, 0, 0, FALLBACK_WIDTH,
                         FALLBACK_HEIGHT);
    } else {
        /* An application's rectangle is fitted to the signal in place; only without one is the
           default set to the full signal size. */
        if (vo->sourceRect != NULL) {
            zelwClampRectangle(vo->sourceRect, vo->signalWidth,
                               vo->signalHeight);
        } else {
            zelwSetRectangle(&vo->defaultSourceRect, 0, 0, vo->signalWidth,
                             vo->signalHeight);
        }
        zelwSetRectangle(&vo->defaultDestRect, 0, 0, vo->signalWidth,
                         vo->signalHeight);
    }
    /* The widget starts at the signal's size, replacing a width or height given at creation. */
    new->core.width = (Dimension) vo->signalWidth;
    new->core.height = (Dimension) vo->signalHeight;

    if (vo->normalAspectRatio) {
        XRectangle *s = SourceRect(w);

        s->height = (unsigned short) ZELW_ASPECT_HEIGHT(s->width);
    }
}

static void Realize(Widget widget, XtValueMask *valueMask,
                    XSetWindowAttributes *attributes)
{
    XVideoOutWidget w = (XVideoOutWidget) widget;
    XVideoOutPart *vo = &w->xVideoOut;
    Display *dpy = XtDisplay(widget);
    XGCValues values;

    /* The X server refuses an input-only window with a nonzero border width or depth, and
       XtCreateWindow takes both from the core fields. */
    widget->core.border_width = 0;
    widget->core.depth = 0;
    /* The mask is assigned, not extended: background and border attributes prepared by Xt are not
       valid for an input-only window and would make its creation fail with BadMatch. */
    attributes->win_gravity = NorthWestGravity;
    *valueMask = CWWinGravity;
    XtCreateWindow(widget, InputOnly, DefaultVisualOfScreen(XtScreen(widget)),
                   *valueMask, attributes);
    XFlush(dpy);

    if (vo->sourceWin == 0)
        vo->sourceWin = RootWindowOfScreen(XtScreen(widget));

    /* From here on gc is the widget's own, which is the condition Destroy checks before freeing
       it. It is created on outputWindow because a GC must match the root and depth of the drawable
       it is used with. */
    values.function = GXxor;
    vo->gc = XCreateGC(dpy, vo->outputWindow, GCFunction, &values);

    /* The output is selected before the Redisplay below sends the first scaling request for it. */
    if (HasBoard(w))
        XZelVideoOutputSelect(dpy, vo->outputWindow, vo->gc, vo->channel,
                              vo->signalStandard, vo->signalFormat,
                              OUTPUT_HARDWARE_TYPE);
    /* An input-only window gets no exposures, and nothing resizes a widget
     * that already has its preferred size: without this the output would
     * wait for the first resize or set-values to start. */
    Redisplay(widget, NULL, NULL);
    PrintWidgetDiagnostics(w, "Just before leaving Realize()");
}

/* Sends the current source and destination rectangles to the board. Both event and region are
   ignored, so the other methods can pass NULL for them. */
static void Redisplay(Widget widget, XEvent *event, Region region)
{
    XVideoOutWidget w = (XVideoOutWidget) widget;
    XVideoOutPart *vo = &w->xVideoOut;
    Display *dpy = XtDisplay(widget);
    XRectangle source;
    XRectangle *dest;

    (void) event;
    (void) region;

    /* Resize and SetValues can run before the widget has a window, and XTranslateCoordinates below
       needs one. */
    if (!XtIsRealized(widget) || vo->channel == 0)
        return;

    if (vo->sourceRect != NULL) {
        source = *vo->sourceRect;
    } else {
        int x = 0, y = 0;
        Window child;

        /* The origin is asked for at every call, because the widget's window moves on the screen
           with its ancestors while its own core position stays the same. */
        XTranslateCoordinates(dpy, XtWindow(widget),
                              RootWindowOfScreen(XtScreen(widget)), 0, 0,
                              &x, &y, &child);
        zelwSetRectangle(&source, x, y, widget->core.width,
                         widget->core.height);
    }
    dest = DestRect(w);
    /* The destination y counts visible lines, while the request counts from the top of the frame
       including the blank lines: y 0 with a blank interval of 45 is sent as 45. */
    XZelVideoScaleOutput(dpy, vo->outputWindow, vo->gc, source.x, source.y,
                         source.width, source.height, dest->x,
                         dest->y + vo->signalBlankInterval, dest->width,
                         dest->height);
}

static void Resize(Widget widget)
{
    XVideoOutWidget w = (XVideoOutWidget) widget;
    XVideoOutPart *vo = &w->xVideoOut;
    Dimension width, height;

    /* Without an application rectangle the default takes the new widget size first, so that the
       clamping below works on current numbers. */
    if (vo->sourceRect == NULL) {
        vo->defaultSourceRect.width = widget->core.width;
        vo->defaultSourceRect.height = widget->core.height;
    }
    AdjustSourceWidthAndHeight(w);
    AdjustDisplayWidthAndHeight(w);
    AdjustCoreWidthAndHeight(w, &width, &height);

    /* Asks for another size only when the preferred one differs, so a widget already at its
       preferred size makes no request. */
    if (width != widget->core.width || height != widget->core.height)
        zelwRequestSize(widget, width, height);
    Redisplay(widget, NULL, NULL);
}

/* Without a board there was never an output to stop.  The GC is freed only
 * when it is the widget's own: before realisation it is the screen's
 * default GC, which belongs to Xlib. */
static void Destroy(Widget widget)
{
    XVideoOutWidget w = (XVideoOutWidget) widget;
    XVideoOutPart *vo = &w->xVideoOut;
    Display *dpy = XtDisplay(widget);

    /* The picture is stopped first, then channel 0 is selected to switch the output off. */
    if (HasBoard(w)) {
        XZelVideoStop(dpy, vo->outputWindow, vo->gc);
        XFlush(dpy);
        XZelVideoOutputSelect(dpy, vo->outputWindow, vo->gc, 0,
                              vo->signalStandard, vo->signalFormat,
                              OUTPUT_HARDWARE_TYPE);
    }
    if (vo->gc != XDefaultGC(dpy, DefaultScreen(dpy)))
        XFreeGC(dpy, vo->gc);
    /* Comes last, because the window is the drawable of the requests above. It is not the widget's
       own window, so Xt would not destroy it. */
    XDestroyWindow(dpy, vo->outputWindow);
}

static void XVideoOutAction(Widget w, XEvent *event, String *params,
                            Cardinal *num_params)
{
    (void) w;
    (void) event;
    (void) params;
    (void) num_params;
}

/****************************************************************
 *
 * Set-values
 *
 ****************************************************************/

static Boolean OutputChanged(XVideoOutPart *cur, XVideoOutPart *vo)
{
    /* Only these three fields require a new selection. A changed rectangle is picked up by the
       Redisplay that SetValues performs anyway. */
    return cur->channel != vo->channel ||
           cur->signalStandard != vo->signalStandard ||
           cur->signalFormat != vo->signalFormat;
}

/* Restores all three together, so that the fields keep describing one consistent selection after a
   refused change. */
static void KeepOutput(XVideoOutPart *cur, XVideoOutPart *vo)
{
    vo->channel = cur->channel;
    vo->signalStandard = cur->signalStandard;
    vo->signalFormat = cur->signalFormat;
}

/* Applies a new channel, standard or format. Without a board, or with a channel the configuration
   does not list, the change is undone without a warning and the previous output goes on. */
static void ChangeOutput(XVideoOutWidget current, XVideoOutWidget new)
{
    XVideoOutPart *cur = &current->xVideoOut;
    XVideoOutPart *vo = &new->xVideoOut;
    Display *dpy = XtDisplay(new);
    zel_IO_list *entry;

    if (!HasBoard(new)) {
        KeepOutput(cur, vo);
        return;
    }
    /* Switching off needs no entry from the configuration, so this comes before the lookup, which
       would otherwise decide whether channel 0 is accepted. */
    if (vo->channel == 0) {
        XZelVideoStop(dpy, vo->outputWindow, vo->gc);
        return;
    }
    entry = zelwFindOutput(vo->hardwareParams, vo->channel);
    if (entry == NULL) {
        KeepOutput(cur, vo);
        return;
    }
    /* May replace the format and even the channel, so it must run before the selection request
       that sends them. */
    FindBestVideoSourceMatch(new, entry);
    PrintWidgetDiagnostics(new, "SetValues");
    XZelVideoOutputSelect(dpy, vo->outputWindow, vo->gc, vo->channel,
                          vo->signalStandard, vo->signalFormat,
                          OUTPUT_HARDWARE_TYPE);
}

static Boolean SetValues(Widget currentWidget, Widget request,
                         Widget newWidget, ArgList args, Cardinal *num_args)
{
    XVideoOutWidget current = (XVideoOutWidget) currentWidget;
    XVideoOutWidget new = (XVideoOutWidget) newWidget;
    XVideoOutPart *cur = &current->xVideoOut;
    XVideoOutPart *vo = &new->xVideoOut;

    (void) request;
    (void) args;
    (void) num_args;

    PrintWidgetDiagnostics(new, "Entering SetValues()");
    /* Must come before ChangeOutput: a new signal rewrites these same fields, and a later check
       would take that for a change by the application. */
    PreventIllegalWidgetChanges(current, new);

    ZELW_KEEP_READ_ONLY("XVideoOut", cur, vo, hardwareType);
    /* Realize replaces 0 by the root window, so a later 0 is refused and the stored window stays.
       Before that, 0 against 0 is no change and passes without a warning. */
    if (vo->sourceWin != cur->sourceWin && vo->sourceWin == 0) {
        XtWarning("XVideoOut Widget: invalid Window specified.  Using "
                  "currently-stored value.");
        vo->sourceWin = cur->sourceWin;
    }

    if (OutputChanged(cur, vo))
        ChangeOutput(current, new);

    Redisplay(newWidget, NULL, NULL);

    if (vo->normalAspectRatio) {
        XRectangle *s = SourceRect(new);

        /* Xt compares the core geometry with the old one after this method returns and negotiates
           the new height with the parent. A width of 320 gives a height of 240. */
        newWidget->core.height =
            (Dimension) ZELW_ASPECT_HEIGHT(newWidget->core.width);
        s->height = (unsigned short) ZELW_ASPECT_HEIGHT(s->width);
        /* Sent again because the heights have changed since the call above. */
        Redisplay(newWidget, NULL, NULL);
    }
    /* True would make Xt clear the window to force an exposure, which is an error on an input-only
       window; the new state has already been sent. */
    return False;
}

static void PreventIllegalWidgetChanges(XVideoOutWidget current,
                                        XVideoOutWidget new)
{
    XVideoOutPart *cur = &current->xVideoOut;
    XVideoOutPart *vo = &new->xVideoOut;

    ZELW_KEEP_READ_ONLY("XVideoOut", cur, vo, signalHeight);
    ZELW_KEEP_READ_ONLY("XVideoOut", cur, vo, signalWidth);
    ZELW_KEEP_READ_ONLY("XVideoOut", cur, vo, signalBlankInterval);
}

/****************************************************************
 *
 * Diagnostics printouts
 *
 ****************************************************************/

/* Hooks kept for debugging sessions; they do nothing in this build. */
static void XVideoOutWidgetDebug(void)
{
}

static void PrintWidgetDiagnostics(XVideoOutWidget w,
                                   const char *calledFromWhere)
{
    (void) w;
    (void) calledFromWhere;
}

void PrintZelOutputList(zel_IO_list *outputs)
{
    zelwPrintIOList("PrintOutputList()", outputs);
}
