/*
 * XVideoIn widget: live or frozen video from one input of the board.
 *
 * The board paints the widget's window itself; the widget only sends the
 * requests that say what to paint.  Sections: declarations, resources and
 * class record, source search, geometry helpers, class methods, set-values,
 * diagnostics printouts.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <unistd.h>

#include <X11/IntrinsicP.h>
#include <X11/StringDefs.h>
#include <X11/Xutil.h>

#include "TrueColor.h"
#include "WidgetShared.h"
#include "XVideoInP.h"

/* Size of the text that carries the input configuration word. */
#define PARAMETER_TEXT_SIZE 256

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
static XtGeometryResult QueryGeometry(Widget w, XtWidgetGeometry *proposed,
                                      XtWidgetGeometry *answer);
static void XVideoInAction(Widget w, XEvent *event, String *params,
                           Cardinal *num_params);

static void CreateVideoPixmap(XVideoInWidget w);
static void DiscardStillCopy(XVideoInWidget w);
static Boolean CheckForValidVideoParameterString(String string);
static void SendVideoParameterString(XVideoInWidget w, Drawable d);

static void FindBestVideoSourceMatch(XVideoInWidget w, zel_IO_list *inputList);
static Boolean AutoSearchVideoSources(XVideoInWidget w, zel_IO_list *inputList);
static void TakeSignal(XVideoInWidget w, unsigned int width,
                       unsigned int height, unsigned int blank);
static void SetDefaultSourceSize(XVideoInWidget w);
static void AdjustSourceWidthAndHeight(XVideoInWidget w);
static void AdjustDisplayWidthAndHeight(XVideoInWidget w);
static void AdjustCoreWidthAndHeight(XVideoInWidget w,
                                     Dimension *preferredWidth,
                                     Dimension *preferredHeight);

static void SetColorValues(XVideoInWidget currentWidget,
                           XVideoInWidget newWidget);
static void SaveOrRestoreColorSettings(XVideoInWidget current,
                                       XVideoInWidget new);
static void PreventIllegalWidgetChanges(XVideoInWidget current,
                                        XVideoInWidget new);

static void PrintWidgetDiagnostics(XVideoInWidget w, const char *calledFromWhere);

/****************************************************************
 *
 * Resources, actions, translations and the class record
 *
 ****************************************************************/

#define offset(field) XtOffsetOf(XVideoInRec, xVideoIn.field)
/* XtRImmediate means the pointer field holds the value itself. Channel 1, standard 2, format 2 and
   instance 0 are the combination the source search tries first. The signal size, 640 x 480 with 45
   blank lines, stays in force when the channel exists but no signal locks; otherwise Initialize or
   the search replaces it. */
static XtResource resources[] = {
    {XtNbrightness, XtCBrightness, XtRInt, sizeof(int),
     offset(brightness), XtRImmediate, (XtPointer) 128},
    {XtNcontrast, XtCContrast, XtRInt, sizeof(int),
     offset(contrast), XtRImmediate, (XtPointer) 128},
    {XtNhue, XtCHue, XtRInt, sizeof(int),
     offset(hue), XtRImmediate, (XtPointer) 128},
    {XtNsaturation, XtCSaturation, XtRInt, sizeof(int),
     offset(saturation), XtRImmediate, (XtPointer) 128},
    {XtNcropped, XtCCropped, XtRBoolean, sizeof(Boolean),
     offset(cropped), XtRImmediate, (XtPointer) False},
    {XtNnormalAspectRatio, XtCNormalAspectRatio, XtRBoolean, sizeof(Boolean),
     offset(normalAspectRatio), XtRImmediate, (XtPointer) True},
    {XtNsourceRect, XtCSourceRect, XtRPointer, sizeof(XRectangle *),
     offset(sourceRect), XtRImmediate, (XtPointer) NULL},
    {XtNdisplayRect, XtCDisplayRect, XtRPointer, sizeof(XRectangle *),
     offset(displayRect), XtRImmediate, (XtPointer) NULL},
    {XtNlive, XtCLive, XtRBoolean, sizeof(Boolean),
     offset(live), XtRImmediate, (XtPointer) True},
    {XtNnewFrame, XtCNewFrame, XtRBoolean, sizeof(Boolean),
     offset(newFrame), XtRImmediate, (XtPointer) False},
    {XtNsaveColorSettings, XtCSaveColorSettings, XtRInt, sizeof(int),
     offset(saveColorSettings), XtRImmediate, (XtPointer) 2},
    {XtNrestoreColorSettings, XtCRestoreColorSettings, XtRInt, sizeof(int),
     offset(restoreColorSettings), XtRImmediate, (XtPointer) 2},
    {XtNsignalStandard, XtCSignalStandard, XtRInt, sizeof(int),
     offset(signalStandard), XtRImmediate, (XtPointer) 2},
    {XtNsignalFormat, XtCSignalFormat, XtRInt, sizeof(int),
     offset(signalFormat), XtRImmediate, (XtPointer) 2},
    {XtNhardwareType, XtCHardwareType, XtRInt, sizeof(int),
     offset(hardwareType), XtRImmediate, (XtPointer) 9},
    {XtNinterlaced, XtCInterlaced, XtRBoolean, sizeof(Boolean),
     offset(interlaced), XtRImmediate, (XtPointer) True},
    {XtNsync, XtCSync, XtRBoolean, sizeof(Boolean),
     offset(sync), XtRImmediate, (XtPointer) True},
    {XtNsignalWidth, XtCSignalWidth, XtRDimension, sizeof(Dimension),
     offset(signalWidth), XtRImmediate, (XtPointer) 640},
    {XtNsignalHeight, XtCSignalHeight, XtRDimension, sizeof(Dimension),
     offset(signalHeight), XtRImmediate, (XtPointer) 480},
    {XtNblankIntervalHeight, XtCBlankIntervalHeight, XtRDimension,
     sizeof(Dimension), offset(blankIntervalHeight), XtRImmediate,
     (XtPointer) 45},
    {XtNshowBlankInterval, XtCShowBlankInterval, XtRBoolean, sizeof(Boolean),
     offset(showBlankInterval), XtRImmediate, (XtPointer) False},
    {XtNchannel, XtCChannel, XtRInt, sizeof(int),
     offset(channel), XtRImmediate, (XtPointer) 1},
    {XtNvideoParameterString, XtCVideoParameterString, XtRString,
     sizeof(String), offset(videoParameterString), XtRImmediate,
     (XtPointer) "COLOR"},
    {XtNresizeParent, XtCResizeParent, XtRBoolean, sizeof(Boolean),
     offset(resizeParent), XtRImmediate, (XtPointer) False},
    {XtNdiagnostics, XtCDiagnostics, XtRBoolean, sizeof(Boolean),
     offset(diagnostics), XtRImmediate, (XtPointer) False},
    {XtNhardwareParams, XtCHardwareParams, XtRPointer, sizeof(zel_IO *),
     offset(hardwareParams), XtRImmediate, (XtPointer) NULL},
    {XtNinstance, XtCInstance, XtRInt, sizeof(int),
     offset(instance), XtRImmediate, (XtPointer) 0},
    {XtNautoSearch, XtCAutoSearch, XtRBoolean, sizeof(Boolean),
     offset(autoSearch), XtRImmediate, (XtPointer) True},
};
#undef offset

static XtActionsRec actions[] = {
    {"xVideoIn", XVideoInAction},
};

/* Naming key events here makes Xt select them on the widget's window, so they are delivered to
   this widget instead of passing up to the parent's window. */
static char defaultTranslations[] = "<Key>:\t\txVideoIn()\t\n";

/* The initialisers are positional and must follow the order of CoreClassPart; one entry too many
   or too few shifts all that come after it. With compress_exposure set, Xt merges a series of
   expose events, so that Redisplay does not send its video requests again for each exposed
   rectangle. */
XVideoInClassRec xVideoInClassRec = {
  { /* core fields */
    /* superclass            */ (WidgetClass) &widgetClassRec,
    /* class_name            */ "XVideoIn",
    /* widget_size           */ sizeof(XVideoInRec),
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
    /* visible_interest      */ True,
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
    /* query_geometry        */ QueryGeometry,
    /* display_accelerator   */ XtInheritDisplayAccelerator,
    /* extension             */ NULL
  },
  { /* xVideoIn fields */
    /* empty                 */ 0
  }
};

WidgetClass xVideoInWidgetClass = (WidgetClass) &xVideoInClassRec;

/****************************************************************
 *
 * Small helpers
 *
 ****************************************************************/

static XRectangle *SourceRect(XVideoInWidget w)
{
    /* This is the rectangle in use, not a copy. Callers write through it, so when the application
       supplied one, the adjustments below change the application's own memory. */
    return w->xVideoIn.sourceRect ? w->xVideoIn.sourceRect
                                  : &w->xVideoIn.defaultSourceRect;
}

static XRectangle *DisplayRect(XVideoInWidget w)
{
    /* As with SourceRect, writing through the result changes the application's rectangle if there
       is one. Redisplay takes a copy instead for that reason. */
    return w->xVideoIn.displayRect ? w->xVideoIn.displayRect
                                   : &w->xVideoIn.defaultDisplayRect;
}

/* Lines of the whole frame: blanking interval and visible picture. */
static unsigned FrameLines(XVideoInWidget w)
{
    /* 480 visible lines and 45 blank ones give 525. This undoes the subtraction in TakeSignal. */
    return (unsigned) w->xVideoIn.signalHeight +
           (unsigned) w->xVideoIn.blankIntervalHeight;
}

/* A queried signal counts as synchronised only when it says exactly 1. */
static Boolean HasSync(const zel_signal *signal)
{
    /* NULL counts as no sync, so a query's answer can be passed in unchecked and then given to
       free, which accepts NULL as well. */
    return signal != NULL && signal->sync_ok == 1;
}

/* The whole event loop waits with this: the board needs time to lock. */
static void WaitForInputToSettle(void)
{
    struct timeval timeout;

    /* Half a second. With no descriptor sets select is just a sleep: no X events are handled
       meanwhile, and an arriving Unix signal can end it early because the call is not repeated. */
    timeout.tv_sec = 0;
    timeout.tv_usec = 500000;
    select((int) sysconf(_SC_OPEN_MAX), NULL, NULL, NULL, &timeout);
}

/****************************************************************
 *
 * Source search
 *
 ****************************************************************/

/* The signal description derived from a record's width, lines and blank. */
static void TakeSignal(XVideoInWidget w, unsigned int width,
                       unsigned int height, unsigned int blank)
{
    /* The height passed in counts the whole frame: 525 lines with 45 blank become a signalHeight
       of 480. The blank count must not exceed the height, or the unsigned subtraction wraps. Sync
       is set here because the callers have already checked it. */
    w->xVideoIn.sync = True;
    w->xVideoIn.interlaced = True;
    w->xVideoIn.signalWidth = (Dimension) width;
    w->xVideoIn.signalHeight = (Dimension) (height - blank);
    w->xVideoIn.blankIntervalHeight = (Dimension) blank;
    /* The default source rectangle has to follow the new signal size, since the later adjustments
       and the widget's preferred size are worked out from it. */
    SetDefaultSourceSize(w);
}

static void SetDefaultSourceSize(XVideoInWidget w)
{
    XVideoInPart *vi = &w->xVideoIn;

    /* Just the size is set; the origin is put at 0 by Initialize. With 480 visible and 45 blank
       lines the height is 480, or 525 when the blanking interval is shown. A rectangle supplied by
       the application is not touched. */
    vi->defaultSourceRect.width = vi->signalWidth;
    vi->defaultSourceRect.height =
        vi->showBlankInterval ? (unsigned short) FrameLines(w)
                              : vi->signalHeight;
}

/* Tries the combination asked for first, then the automatic search if autoSearch allows it. The
   result is left in vi->sync, which callers must read, and on success in the signal fields too.
   inputList must be the configuration entry of vi->channel and not NULL, because the search reads
   its lists without a check. */
static void FindBestVideoSourceMatch(XVideoInWidget w, zel_IO_list *inputList)
{
    XVideoInPart *vi = &w->xVideoIn;
    Display *dpy = XtDisplay(w);

    /* The NULL test comes first so that the lookup is not called without a configuration. A
       combination the configuration does not list is not sent to the board at all. */
    if (vi->hardwareParams != NULL &&
        XZelFindMatchingSignal(vi->hardwareParams, vi->channel,
                               vi->signalStandard, vi->signalFormat,
                               vi->instance)) {
        zel_signal *signal;

        XZelVideoInputSelect(dpy, vi->videoWindow, vi->gc, vi->channel,
                             vi->signalStandard, vi->signalFormat,
                             vi->instance);
        /* Without the flush the select request could stay in Xlib's output buffer during the wait,
           and the board would start to settle only when the query pushed it out. */
        XFlush(dpy);
        WaitForInputToSettle();
        signal = XZelQueryVideo(dpy, vi->videoWindow, vi->gc);
        if (HasSync(signal)) {
            /* Here the size comes from what the board reports now, unlike the automatic search,
               which uses the configuration's record. It must be read before the record is freed. */
            TakeSignal(w, signal->w, signal->h, signal->b);
            PrintWidgetDiagnostics(w, "FindBestVideoSourceMatch, Succeeding");
            free(signal);
            return;
        }
        free(signal);
    }

    if (vi->autoSearch && AutoSearchVideoSources(w, inputList))
        return;

    /* Nothing locked. Channel, standard, format and signal size keep their values and only sync
       tells of the failure; Redisplay then draws no live picture. */
    vi->sync = False;
    SetDefaultSourceSize(w);
}

/* Tries every listed signal (outside) with every listed format (inside). */
static Boolean AutoSearchVideoSources(XVideoInWidget w, zel_IO_list *inputList)
{
    XVideoInPart *vi = &w->xVideoIn;
    Display *dpy = XtDisplay(w);
    zel_signal_list *s;
    zel_format_list *f;

    /* The first pair with sync wins, so the order of the two lists decides between several
       possible ones. Two signals and four formats mean at most eight select and query rounds. An
       empty list gives False without a request. */
    for (s = inputList->signal_list; s; s = s->next_signal) {
        zel_signal *g = s->signal;

        for (f = inputList->format_list; f; f = f->next_format) {
            zel_signal *seen;

            XZelVideoInputSelect(dpy, vi->videoWindow, vi->gc, vi->channel,
                                 (int) g->standard, (int) f->format,
                                 (int) g->interlaced);
            seen = XZelQueryVideo(dpy, vi->videoWindow, vi->gc);
            if (HasSync(seen)) {
                /* The signal's interlaced field doubles as the instance, in the request above and
                   in the record here, so that Realize later selects the very combination that
                   locked. */
                vi->instance = (int) g->interlaced;
                vi->signalStandard = (int) g->standard;
                vi->signalFormat = (int) f->format;
                /* The size is taken from the configuration entry; the queried record served to
                   check sync and can be freed. */
                TakeSignal(w, g->w, g->h, g->b);
                PrintWidgetDiagnostics(w, "AutoSearchVideoSources");
                free(seen);
                return True;
            }
            free(seen);
        }
    }
    /* The board is left on the last pair tried. ChangeInput therefore selects the former input
       again after a failure, and Realize sends its own selection. */
    return False;
}

/****************************************************************
 *
 * Geometry helpers
 *
 ****************************************************************/

/*
 * Keeps the source rectangle inside the frame and derives the frame line
 * that the requests start from.  Without the blanking interval the source
 * y counts visible lines, so the board is asked from line y + blank; with
 * it, y counts frame lines from the top.  An origin outside the frame
 * (negative, or at or beyond its right or bottom edge) goes back to 0, so
 * that the width and height left are never negative or wrapped; the height
 * is then cut to the lines left below the starting line.
 */
static void AdjustSourceWidthAndHeight(XVideoInWidget w)
{
    XVideoInPart *vi = &w->xVideoIn;
    XRectangle *s = SourceRect(w);
    unsigned frame = FrameLines(w);
    unsigned firstLine = vi->showBlankInterval ? 0 : vi->blankIntervalHeight;
    unsigned linesLeft;

    /* Once x is inside the signal, the subtraction below leaves at least one column, as long as
       the signal has a width at all. */
    if (s->x < 0 || s->x >= (int) vi->signalWidth)
        s->x = 0;
    /* For a 640-wide signal, x 100 and width 600 reach 700, so the width is cut to 540. */
    if ((int) s->x + (int) s->width > (int) vi->signalWidth)
        s->width = (unsigned short) (vi->signalWidth - s->x);

    if (s->y < 0 || firstLine + (unsigned) s->y >= frame)
        s->y = 0;
    /* Kept in the record because Redisplay sends this line to the board as the source y, while
       s->y goes on counting in the application's terms. Whoever changes the source or the signal
       must run this function again before the next redisplay. */
    vi->startingY = (unsigned short) (firstLine + (unsigned) s->y);
    linesLeft = frame > vi->startingY ? frame - vi->startingY : 0;
    if (s->height > linesLeft)
        s->height = (unsigned short) linesLeft;

    /* Replaces the height just found by three quarters of the cut width: 540 gives 405. */
    if (vi->normalAspectRatio)
        s->height = ZELW_ASPECT_HEIGHT(s->width);
}

static void AdjustDisplayWidthAndHeight(XVideoInWidget w)
{
    XRectangle *s = SourceRect(w);
    XRectangle *d = DisplayRect(w);

    /* The display rectangle can shrink to the source size but is not enlarged: 800 x 600 over a
       640 x 480 source becomes 640 x 480. Its limits come from the source rectangle, so
       AdjustSourceWidthAndHeight has to run first. */
    if (d->width > s->width)
        d->width = s->width;
    if (d->height > s->height)
        d->height = s->height;
    if (w->xVideoIn.normalAspectRatio)
        d->height = ZELW_ASPECT_HEIGHT(d->width);
}

static void AdjustCoreWidthAndHeight(XVideoInWidget w,
                                     Dimension *preferredWidth,
                                     Dimension *preferredHeight)
{
    /* Only computes; the core size is left for the caller to compare and request. A 400 x 480
       widget over a 640 x 480 source prefers 400 x 300 with the normal aspect ratio and 400 x 480
       without it. */
    XRectangle *s = SourceRect(w);

    zelwPreferredSize((Widget) w, s->width, s->height,
                      w->xVideoIn.normalAspectRatio, preferredWidth,
                      preferredHeight);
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
    XVideoInWidget w = (XVideoInWidget) new;
    XVideoInPart *vi = &w->xVideoIn;
    Display *dpy = XtDisplay(new);
    int screen = DefaultScreen(dpy);
    XVisualInfo *visual;
    XRectangle *s;
    /* Starting values, so that the variables are defined whatever the query below does with them. */
    int sat = 128, cont = 128, hue = 128, brit = 128;

    (void) request;
    (void) args;
    (void) num_args;

    /* Destroy and Realize must see a consistent record even when the
     * visual is missing and nothing else below happens. */
    vi->videoWindow = None;
    vi->gc = NULL;
    vi->stillImagePixmap = NULL;
    vi->pixmapExists = False;

    visual = GetTrueColorVisual(new);
    /* Returning here leaves gc NULL, which is what Destroy tests to know that there is nothing to
       stop or release. */
    if (visual == NULL)
        return;
    /* XtCreateWindow creates the window with core.depth, so the depth must belong to the visual
       that Realize passes; X refuses a visual that does not fit the depth. The value is copied
       because the next lookup frees the list that visual points into. */
    new->core.depth = (Cardinal) visual->depth;

    /* The board's requests need a drawable, and the widget has no window before Realize. Until
       then this small window carries the queries and selections; Realize destroys it. */
    vi->videoWindow = zelwCreateRequestWindow(dpy);
    /* The default GC belongs to Xlib and must not be freed. Realize replaces it with one of the
       widget's own, which is why Destroy frees the GC only for a realized widget. */
    vi->gc = DefaultGC(dpy, screen);
    vi->startingY = 0;

    /* Has to come before the channel lookup and the source search, which both read it. It also
       overwrites any pointer the application gave for this resource. */
    vi->hardwareParams = XZelQueryConfig(dpy, vi->videoWindow, vi->gc);
    {
        zel_IO_list *entry = zelwFindInput(vi->hardwareParams, vi->channel);

        if (entry != NULL) {
            FindBestVideoSourceMatch(w, entry);
        } else {
            /* The configuration does not list the channel. Channel 0 is the value ChangeInput
               treats as off, and sync False keeps live video from being drawn, but the size fields
               still need usable values: 482 visible and 43 blank lines make a frame of 525. */
            vi->channel = 0;
            vi->sync = False;
            vi->interlaced = True;
            vi->signalWidth = 640;
            vi->signalHeight = 482;
            vi->blankIntervalHeight = 43;
            vi->signalFormat = 2;
        }
    }

    vi->defaultSourceRect.x = 0;
    vi->defaultSourceRect.y = 0;
    /* The branch without a configuration entry sets the signal fields directly, so the default
       source size must be worked out here for its sake. */
    SetDefaultSourceSize(w);
    /* Lets an application pass a zero width or height to mean the full signal. The clamp does not
       relate origin to size; AdjustSourceWidthAndHeight does that further down. */
    if (vi->sourceRect != NULL)
        zelwClampRectangle(vi->sourceRect, vi->signalWidth,
                           vi->defaultSourceRect.height);
    s = SourceRect(w);

    zelwSetRectangle(&vi->defaultDisplayRect, 0, 0, s->width, s->height);
    if (vi->displayRect != NULL)
        zelwClampRectangle(vi->displayRect, s->width, s->height);

    PrintWidgetDiagnostics(w, "Initialize, before setting core width & depth.");
    /* Must come before the core size is taken, because it can still cut the source rectangle. It
       also sets startingY for the first redisplay. */
    AdjustSourceWidthAndHeight(w);
    /* The widget starts at the size of its source, 640 x 480 with the default signal, in place of
       any width and height given at creation. */
    new->core.width = s->width;
    new->core.height = s->height;

    /* The board's present settings serve below as replacements for values outside 0 to 255. */
    XZelVideoValueQuery(dpy, vi->videoWindow, vi->gc, &sat, &cont, &hue,
                        &brit);

    /* Checked here because Realize sends the word to the board without looking at it again. The
       replacement is a string literal, so the pointer kept in the record stays valid. */
    if (!CheckForValidVideoParameterString(vi->videoParameterString)) {
        XtWarning("XVideoIn Widget: videoParameterString was not an "
                  "acceptable value.");
        vi->videoParameterString = "COLOR";
    }

    /* Zero and 255 are both accepted; a value of 300 is replaced by the one read from the board.
       Nothing is loaded yet: Realize sends all four settings together. */
    if (vi->brightness < 0 || vi->brightness > 255) {
        XtWarning("XVideoIn Widget: brightness must be between       \t"
                  "      0 and 255.  Using currently-stored NVRAM value.");
        vi->brightness = brit;
    }
    if (vi->contrast < 0 || vi->contrast > 255) {
        XtWarning("XVideoIn Widget: contrast must be between       \t"
                  "      0 and 255.  Using currently-stored NVRAM value.");
        vi->contrast = cont;
    }
    if (vi->hue < 0 || vi->hue > 255) {
        XtWarning("XVideoIn Widget: hue must be between       \t"
                  "      0 and 255.  Using currently-stored NVRAM value.");
        vi->hue = hue;
    }
    if (vi->saturation < 0 || vi->saturation > 255) {
        XtWarning("XVideoIn Widget: saturation must be between       \t"
                  "      0 and 255.  Using currently-stored NVRAM value.");
        vi->saturation = sat;
    }
}

static void Realize(Widget widget, XtValueMask *valueMask,
                    XSetWindowAttributes *attributes)
{
    XVideoInWidget w = (XVideoInWidget) widget;
    XVideoInPart *vi = &w->xVideoIn;
    Display *dpy = XtDisplay(widget);
    Screen *screen = XtScreen(widget);
    XVisualInfo *visual;
    Visual *chosen;
    Window parentWindow;
    Window window;

    /* The request window from Initialize has done its work; videoWindow is pointed at the widget's
       own window below, before any further board request. */
    if (vi->videoWindow != None)
        XDestroyWindow(dpy, vi->videoWindow);

    /* Looked up again because the earlier result may not be kept. The chosen visual pointer is
       read out at once. */
    visual = GetTrueColorVisual(widget);
    if (visual == NULL) {
        XtWarning("XVideoIn Widget: Could not find the TrueColor \t\t"
                  "visual being sought.");
        /* Without the visual there is no window to create, so the whole program ends here, not
           just the widget. */
        exit(-1);
    }
    chosen = visual->visual;

    /* The colormap request needs some window of the right screen; the root window serves when the
       parent has none. */
    parentWindow = XtParent(widget) && XtWindow(XtParent(widget))
                       ? XtWindow(XtParent(widget))
                       : RootWindowOfScreen(screen);
    /* A window whose visual differs from its parent's cannot inherit the parent's colormap: X
       answers with BadMatch. AllocNone is enough, since a TrueColor map has fixed entries. */
    attributes->colormap = XCreateColormap(dpy, parentWindow, chosen, AllocNone);
    attributes->background_pixmap = None;
    /* When both background attributes are given, X lets the pixel override the pixmap. The window
       thus gets a black background, which XClearWindow in Redisplay paints around the picture. */
    attributes->background_pixel = BlackPixelOfScreen(screen);
    attributes->bit_gravity = ForgetGravity;
    attributes->win_gravity = NorthWestGravity;
    attributes->backing_store = NotUseful;
    attributes->backing_pixel = BlackPixelOfScreen(screen);
    attributes->save_under = False;
    *valueMask |= CWBackPixmap | CWBackPixel | CWBitGravity | CWWinGravity |
                  CWBackingStore | CWBackingPixel | CWSaveUnder | CWColormap;

    XtCreateWindow(widget, InputOutput, chosen, *valueMask, attributes);
    window = XtWindow(widget);
    vi->videoWindow = window;
    /* A GC can only be used with drawables of its own depth and screen, and this window's depth
       can differ from the default. From here on the widget owns its GC, and Destroy must free it. */
    vi->gc = XCreateGC(dpy, window, 0, NULL);

    XZelVideoTag(dpy, window, vi->gc, 2);
    /* What Initialize selected was sent for the request window that is now gone, so the input, the
       colours and the configuration word are all sent again for the real window. */
    XZelVideoInputSelect(dpy, window, vi->gc, vi->channel, vi->signalStandard,
                         vi->signalFormat, vi->instance);
    XZelVideoValueLoad(dpy, window, vi->gc, vi->saturation, vi->contrast,
                       vi->hue, vi->brightness);
    SendVideoParameterString(w, window);
    PrintWidgetDiagnostics(w, "Realize");
}

static void Redisplay(Widget widget, XEvent *event, Region region)
{
    XVideoInWidget w = (XVideoInWidget) widget;
    XVideoInPart *vi = &w->xVideoIn;
    Display *dpy = XtDisplay(widget);
    Window window = XtWindow(widget);
    XRectangle d;
    XRectangle *s;
    int vx, vy;

    (void) event;
    (void) region;

    /* SetValues calls this directly for a new frame, possibly before the widget is realized and
       has a window to draw in. */
    if (!XtIsRealized(widget))
        return;
    /* Live video needs a locked signal. A frozen picture is still drawn without one, since it may
       come from the stored copy. */
    if (vi->live && !vi->sync)
        return;

    if (vi->displayRect != NULL) {
        /* A copy, so that the cuts below affect this drawing and not the application's rectangle. */
        d = *vi->displayRect;
    } else {
        d.x = 0;
        d.y = 0;
        d.width = widget->core.width;
        d.height = widget->core.height;
    }
    s = SourceRect(w);
    /* The picture is not drawn larger than its source: a 640 x 480 source in an 800 x 600 window
       covers 640 x 480. */
    if (d.width > s->width)
        d.width = s->width;
    if (d.height > s->height)
        d.height = s->height;

    /* Clears what an earlier, larger picture may have left outside the new one. It has to precede
       the video requests, or it would wipe the picture. */
    XClearWindow(dpy, window);

    vx = s->x;
    vy = vi->startingY;
    /* The cropped requests carry one size, used for source and display alike; the others carry the
       source size and the display size separately, so that the two may differ. */
    if (vi->live) {
        if (vi->cropped)
            XZelVideoLive(dpy, window, vi->gc, vx, vy, d.x, d.y, d.width,
                          d.height);
        else
            XZelVideoSqueezeLive(dpy, window, vi->gc, vx, vy, s->width,
                                 s->height, d.x, d.y, d.width, d.height);
    } else if (vi->pixmapExists) {
        /* Exposures of a frozen picture are served from the stored copy. Asking the board again
           would show a different moment. */
        XPutImage(dpy, window, vi->gc, vi->stillImagePixmap, 0, 0, 0, 0,
                  d.width, d.height);
    } else {
        if (vi->cropped)
            XZelVideoStill(dpy, window, vi->gc, vx, vy, d.x, d.y, d.width,
                           d.height);
        else
            XZelVideoSqueezeStill(dpy, window, vi->gc, vx, vy, s->width,
                                  s->height, d.x, d.y, d.width, d.height);
        /* The server handles a client's requests in order, so the copy is read after the still
           request just sent. It makes the next redisplay take the branch above. */
        CreateVideoPixmap(w);
    }
}

/*
 * Copies the frozen frame back from the window.  The capture is kept
 * inside the window: reading outside it is a BadMatch that would end the
 * program through the default error handler.
 */
static void CreateVideoPixmap(XVideoInWidget w)
{
    XVideoInPart *vi = &w->xVideoIn;
    unsigned width, height;

    if (vi->displayRect != NULL) {
        width = vi->displayRect->width;
        height = vi->displayRect->height;
    } else {
        width = w->core.width;
        height = w->core.height;
    }
    /* A display rectangle 800 wide in a 640-wide window is captured at 640. */
    if (width > w->core.width)
        width = w->core.width;
    if (height > w->core.height)
        height = w->core.height;

    /* The old copy must be released before its pointer is overwritten, or its memory would be
       lost. */
    DiscardStillCopy(w);
    /* X rejects an image request of zero width or height. The copy stays absent, so a later
       redisplay tries again. */
    if (width == 0 || height == 0)
        return;
    vi->stillImagePixmap = XGetImage(XtDisplay(w), XtWindow(w), 0, 0, width,
                                     height, AllPlanes, ZPixmap);
    /* A failed capture leaves the flag False, and the next redisplay asks the board for a still
       instead of drawing from a NULL image. */
    vi->pixmapExists = vi->stillImagePixmap != NULL;
}

static void DiscardStillCopy(XVideoInWidget w)
{
    /* pixmapExists is True exactly while stillImagePixmap holds an image the widget owns; the two
       are changed together. XDestroyImage frees the pixel data along with the structure. Calling
       this twice does no harm, and the next frozen redisplay then fetches a new frame. */
    if (w->xVideoIn.pixmapExists)
        XDestroyImage(w->xVideoIn.stillImagePixmap);
    w->xVideoIn.stillImagePixmap = NULL;
    w->xVideoIn.pixmapExists = False;
}

static void Destroy(Widget widget)
{
    XVideoInWidget w = (XVideoInWidget) widget;
    XVideoInPart *vi = &w->xVideoIn;
    Display *dpy = XtDisplay(widget);

    /* Without a visual Initialize stopped before it had a GC or window. */
    if (vi->gc == NULL)
        return;
    /* The stop request uses the window and the GC, so it goes out before the GC is freed. Xt
       destroys the widget's window itself, after this method. */
    XZelVideoStop(dpy, vi->videoWindow, vi->gc);
    /* Before Realize the GC is the screen's shared default one, which is not the widget's to free. */
    if (XtIsRealized(widget))
        XFreeGC(dpy, vi->gc);
    DiscardStillCopy(w);
}

static void Resize(Widget widget)
{
    XVideoInWidget w = (XVideoInWidget) widget;
    XVideoInPart *vi = &w->xVideoIn;
    Dimension width, height;

    /* The default display area follows the window. An application rectangle keeps its size here,
       apart from the cut to the source size below. */
    if (vi->displayRect == NULL) {
        vi->defaultDisplayRect.width = widget->core.width;
        vi->defaultDisplayRect.height = widget->core.height;
    }
    /* The order matters: the source is settled first, the display is cut to it, and the preferred
       size is limited by it. */
    AdjustSourceWidthAndHeight(w);
    AdjustDisplayWidthAndHeight(w);
    AdjustCoreWidthAndHeight(w, &width, &height);
    /* Ends the exchange once the window has its preferred size; otherwise each resize would lead
       to another request. A window of 800 x 600 over a 640 x 480 source does go on and asks for
       640 x 480. */
    if (width == widget->core.width && height == widget->core.height)
        return;

    zelwRequestSize(widget, width, height);

    if (vi->resizeParent && XtParent(widget) != NULL) {
        Widget parent = XtParent(widget);
        /* XtResizeWidget sets the border width along with the size, so the present one must be
           handed back. The server's value is preferred for a realized parent, and the core field
           remains if the query fails. */
        Dimension border = parent->core.border_width;

        if (XtIsRealized(parent)) {
            XWindowAttributes attrs;

            if (XGetWindowAttributes(XtDisplay(parent), XtWindow(parent),
                                     &attrs))
                border = (Dimension) attrs.border_width;
        }
        /* Sets the parent's size directly, without a geometry request on the parent's behalf. */
        XtResizeWidget(parent, width, height, border);
    }
}

static XtGeometryResult QueryGeometry(Widget widget,
                                      XtWidgetGeometry *proposed,
                                      XtWidgetGeometry *answer)
{
    XVideoInWidget w = (XVideoInWidget) widget;
    XRectangle *s = SourceRect(w);

    /* Both dimensions are answered whatever the parent proposed, since the preferred height
       depends on the width when the aspect ratio is kept. */
    answer->request_mode = CWWidth | CWHeight;
    answer->width = s->width;
    answer->height = w->xVideoIn.normalAspectRatio
                         ? ZELW_ASPECT_HEIGHT(s->width)
                         : s->height;

    /* Yes needs both dimensions proposed and equal to the preferred ones, 640 x 480 for the
       default signal. No tells the parent that the widget already has its preferred size; in all
       other cases Almost points it to the answer. */
    if ((proposed->request_mode & (CWWidth | CWHeight)) ==
            (CWWidth | CWHeight) &&
        proposed->width == answer->width && proposed->height == answer->height)
        return XtGeometryYes;
    if (answer->width == widget->core.width &&
        answer->height == widget->core.height)
        return XtGeometryNo;
    return XtGeometryAlmost;
}

/* Does nothing: the translation table needs an action to bind the keys to, and the casts merely
   mark the parameters as unused. */
static void XVideoInAction(Widget w, XEvent *event, String *params,
                           Cardinal *num_params)
{
    (void) w;
    (void) event;
    (void) params;
    (void) num_params;
}

static Boolean CheckForValidVideoParameterString(String string)
{
    /* Compared exactly, including case, so "color" is refused where "COLOR" is accepted. A word
       added here is sent to the board as it stands. */
    static const char *const accepted[] = {
        "INVERTED", "NONINVERTED", "BW", "COLOR", "GENLOCK", "FREERUN",
    };
    size_t i;

    /* Must come before the loop, because strcmp may not be given NULL. */
    if (string == NULL)
        return False;
    for (i = 0; i < XtNumber(accepted); i++)
        if (strcmp(string, accepted[i]) == 0)
            return True;
    return False;
}

/* The accepted words are short, so the text always fits; snprintf keeps a
 * longer word from ever writing past the buffer. */
static void SendVideoParameterString(XVideoInWidget w, Drawable d)
{
    char text[PARAMETER_TEXT_SIZE];

    /* For "COLOR" the text is "input_config COLOR " with a space at the end. Callers check the
       word first. */
    snprintf(text, sizeof text, "input_config %s ",
             w->xVideoIn.videoParameterString);
    XZelSetVideoParameterString(XtDisplay(w), d, w->xVideoIn.gc, text);
}

/****************************************************************
 *
 * Set-values
 *
 ****************************************************************/

static Boolean InputChanged(XVideoInPart *cur, XVideoInPart *req)
{
    /* These four fields together name an input; a change in one of them is enough to select and
       check again. */
    return cur->channel != req->channel ||
           cur->signalStandard != req->signalStandard ||
           cur->instance != req->instance ||
           cur->signalFormat != req->signalFormat;
}

/* Returns True when the new input has sync; otherwise the previous input
 * is selected again and its sync state read back. */
static Boolean ChangeInput(XVideoInWidget current, XVideoInWidget new)
{
    XVideoInPart *cur = &current->xVideoIn;
    XVideoInPart *vi = &new->xVideoIn;
    Display *dpy = XtDisplay(new);
    zel_IO_list *entry;
    zel_signal *signal;

    /* Channel 0 switches the video off and is not looked up. False tells SetValues that this
       change needs no repaint. */
    if (vi->channel == 0) {
        XZelVideoStop(dpy, vi->videoWindow, vi->gc);
        vi->sync = False;
        return False;
    }

    /* A channel missing from the configuration is treated like one without sync: the code below
       goes back to the previous input. */
    entry = zelwFindInput(vi->hardwareParams, vi->channel);
    if (entry != NULL) {
        /* May leave a standard, format and instance other than those asked for, when the automatic
           search finds the signal. */
        FindBestVideoSourceMatch(new, entry);
        if (vi->sync)
            return True;
    }

    /* The four fields go back together, so that the record again names the input being selected.
       Otherwise the application would read back a channel that is not in use. */
    vi->channel = cur->channel;
    vi->signalStandard = cur->signalStandard;
    vi->signalFormat = cur->signalFormat;
    vi->instance = cur->instance;
    XZelVideoInputSelect(dpy, vi->videoWindow, vi->gc, vi->channel,
                         vi->signalStandard, vi->signalFormat, vi->instance);
    /* The failed search left sync False, although the former input may well have a signal; asking
       again lets live video continue. */
    signal = XZelQueryVideo(dpy, vi->videoWindow, vi->gc);
    vi->sync = HasSync(signal);
    free(signal);
    return False;
}

static Boolean SetValues(Widget currentWidget, Widget request,
                         Widget newWidget, ArgList args, Cardinal *num_args)
{
    XVideoInWidget current = (XVideoInWidget) currentWidget;
    XVideoInWidget new = (XVideoInWidget) newWidget;
    XVideoInPart *cur = &current->xVideoIn;
    XVideoInPart *vi = &new->xVideoIn;
    Boolean repaint = False;

    (void) request;
    (void) args;
    (void) num_args;

    /* Must run first. Changing the input below rewrites sync and the signal size in the new
       record, and a later check would take those for changes by the application and undo them. */
    PreventIllegalWidgetChanges(current, new);

    if (InputChanged(cur, vi) && ChangeInput(current, new))
        repaint = True;

    /* Compares pointers, not contents. An application that edits its rectangle in place does not
       cause a repaint this way. */
    if (cur->sourceRect != vi->sourceRect)
        repaint = True;
    if (cur->displayRect != vi->displayRect)
        repaint = True;

    /* Runs after the input change, since a new signal can move the frame limits and the starting
       line. */
    AdjustSourceWidthAndHeight(new);
    /* A width of 400 gives 300. Xt notices the changed core size after this method and asks the
       parent for it. */
    if (vi->normalAspectRatio)
        newWidget->core.height = ZELW_ASPECT_HEIGHT(newWidget->core.width);

    /* Colours are loaded before the save below, so that values set in the same call are already on
       the board when it stores its settings. */
    SetColorValues(current, new);
    SaveOrRestoreColorSettings(current, new);

    /* This too compares pointers: the same text at another address counts as a change and is sent
       again. */
    if (cur->videoParameterString != vi->videoParameterString) {
        if (!CheckForValidVideoParameterString(vi->videoParameterString)) {
            XtWarning("XVideoIn Widget: videoParameterString was not an "
                      "acceptable value.");
            vi->videoParameterString = cur->videoParameterString;
        } else {
            SendVideoParameterString(new, vi->videoWindow);
            repaint = True;
        }
    }

    if (cur->cropped != vi->cropped)
        repaint = True;

    if (cur->live != vi->live) {
        /* Freezing drops any older copy, so that the repaint asks the board for the current frame
           instead of showing a picture from an earlier freeze. */
        if (!vi->live)
            DiscardStillCopy(new);
        repaint = True;
    }

    if (cur->newFrame != vi->newFrame && vi->newFrame) {
        /* Put back to False so that the next request for a new frame shows up as a change again. */
        vi->newFrame = False;
        if (vi->live) {
            XtWarning("XVideoIn Widget: newFrame cannot be set unless live "
                      "is set to False.");
        } else {
            /* The old copy has to go first, or Redisplay would simply draw it again. The call is
               direct, so a new frame alone needs no exposure; if another change asks for a repaint
               as well, that one uses the copy taken here. */
            DiscardStillCopy(new);
            Redisplay(newWidget, NULL, NULL);
        }
    }

    if (cur->resizeParent != vi->resizeParent && vi->resizeParent)
        repaint = True;

    /* True makes Xt clear the window and generate an exposure, which leads to Redisplay. */
    return repaint;
}

/* Holds one colour setting to its range; True when it changed. */
static Boolean CheckColorValue(int *newValue, int currentValue,
                               const char *warning)
{
    /* Tested first, so that an unchanged setting neither warns nor causes a load. */
    if (*newValue == currentValue)
        return False;
    if (*newValue < 0 || *newValue > 255) {
        XtWarning(warning);
        *newValue = currentValue;
        /* A rejected value counts as no change: with 128 in force, a request for 300 restores 128
           and sends nothing. */
        return False;
    }
    return True;
}

static void SetColorValues(XVideoInWidget currentWidget,
                           XVideoInWidget newWidget)
{
    XVideoInPart *cur = &currentWidget->xVideoIn;
    XVideoInPart *vi = &newWidget->xVideoIn;
    Boolean changed = False;

    /* Using |= makes all four checks run. A short-circuiting || would skip the later ones after
       the first change and leave their values unchecked. */
    changed |= CheckColorValue(&vi->brightness, cur->brightness,
        "XVideoIn Widget: brightness must be between 0 and 255.  \t\t"
        "Using currently-stored value.");
    changed |= CheckColorValue(&vi->contrast, cur->contrast,
        "XVideoIn Widget: contrast must be between 0 and 255.  \t\t"
        "Using currently-stored value.");
    changed |= CheckColorValue(&vi->saturation, cur->saturation,
        "XVideoIn Widget: saturation must be between 0 and 255.  \t\t"
        "Using currently-stored value.");
    changed |= CheckColorValue(&vi->hue, cur->hue,
        "XVideoIn Widget: hue must be between 0 and 255.  \t\t"
        "Using currently-stored value.");

    /* The request carries all four settings, so one load covers any number of changes. */
    if (changed)
        XZelVideoValueLoad(XtDisplay(newWidget), vi->videoWindow, vi->gc,
                           vi->saturation, vi->contrast, vi->hue,
                           vi->brightness);
}

static void SaveOrRestoreColorSettings(XVideoInWidget current,
                                       XVideoInWidget new)
{
    XVideoInPart *cur = &current->xVideoIn;
    XVideoInPart *vi = &new->xVideoIn;
    Display *dpy = XtDisplay(new);

    if (cur->saveColorSettings != vi->saveColorSettings) {
        if (vi->saveColorSettings == USER_0 || vi->saveColorSettings == USER_1) {
            XZelVideoValueSave(dpy, vi->videoWindow, vi->gc,
                               vi->saveColorSettings);
            /* Set to -1 so that asking for the same slot again differs from the stored value and
               is carried out. Without this a second save to one slot would go unnoticed. */
            vi->saveColorSettings = -1;
            return;
        }
        XtWarning("XVideoIn Widget: Invalid NVRAM was specified for saving "
                  "color settings.   Use USER_0 or USER_1.\n");
        /* The former value returns, so the rejected one does not stay in the record and is not
           compared against next time. */
        vi->saveColorSettings = cur->saveColorSettings;
    }

    if (cur->restoreColorSettings != vi->restoreColorSettings) {
        if (vi->restoreColorSettings == USER_0 ||
            vi->restoreColorSettings == USER_1 ||
            vi->restoreColorSettings == FACTORY) {
            XZelVideoValueRecall(dpy, vi->videoWindow, vi->gc,
                                 vi->restoreColorSettings);
            /* Reset as for saving, so that the same recall can be repeated. */
            vi->restoreColorSettings = -1;
            /* The recall changes the board's colours behind the record. Reading them back keeps
               the resources true and gives the next SetColorValues the right values to compare
               with. */
            XZelVideoValueQuery(dpy, vi->videoWindow, vi->gc, &vi->saturation,
                                &vi->contrast, &vi->hue, &vi->brightness);
            return;
        }
        XtWarning("XVideoIn Widget: Invalid NVRAM was specified for restoring "
                  "color settings.  Use USER_0, USER_1, or FACTORY.\n");
        vi->restoreColorSettings = cur->restoreColorSettings;
    }
}

static void PreventIllegalWidgetChanges(XVideoInWidget current,
                                        XVideoInWidget new)
{
    XVideoInPart *cur = &current->xVideoIn;
    XVideoInPart *vi = &new->xVideoIn;

    /* The macro takes the field name both for the comparison and for the text of the warning.
       These fields describe what the board reported, and the source search and geometry code rely
       on them, so an application's change is undone before either runs. */
    ZELW_KEEP_READ_ONLY("XVideoIn", cur, vi, hardwareType);
    ZELW_KEEP_READ_ONLY("XVideoIn", cur, vi, interlaced);
    ZELW_KEEP_READ_ONLY("XVideoIn", cur, vi, sync);
    ZELW_KEEP_READ_ONLY("XVideoIn", cur, vi, signalHeight);
    ZELW_KEEP_READ_ONLY("XVideoIn", cur, vi, signalWidth);
    ZELW_KEEP_READ_ONLY("XVideoIn", cur, vi, blankIntervalHeight);
    ZELW_KEEP_READ_ONLY("XVideoIn", cur, vi, hardwareParams);
}

/****************************************************************
 *
 * Diagnostics printouts
 *
 ****************************************************************/

static void PrintWidgetDiagnostics(XVideoInWidget w, const char *calledFromWhere)
{
    XVideoInPart *vi = &w->xVideoIn;
    XRectangle *s;

    if (!vi->diagnostics)
        return;

    printf("XVideoIn Widget: In function %s, values are these:\n",
           calledFromWhere);

    printf("Channel:\t\t");
    /* The printed number is one less than the channel: channel 1 appears as input 0, and 0 means
       off. */
    switch (vi->channel) {
    case 0: printf("Off.\n"); break;
    case 1: printf("Input 0.\n"); break;
    case 2: printf("Input 1.\n"); break;
    default: printf("%d (error).\n", vi->channel); break;
    }

    printf("Format:\t\t\t");
    switch (vi->signalFormat) {
    case 2: printf("Composite %d.\n", vi->instance); break;
    case 3: printf("YC %d.\n", vi->instance); break;
    case 4: printf("YUV %d.\n", vi->instance); break;
    case 5: printf("RGB %d.\n", vi->instance); break;
    default: printf("%d (error).\n", vi->signalFormat); break;
    }

    printf("Standard:\t\t");
    switch (vi->signalStandard) {
    case 2: printf("NTSC.\n"); break;
    case 4: printf("PAL.\n"); break;
    case 5: printf("SECAM.\n"); break;
    default: printf("%d (error).\n", vi->signalStandard); break;
    }

    /* Tells which rectangle is in use, the same choice SourceRect makes, and prints its values as
       they are at this moment, which may be before the adjustments. */
    if (vi->sourceRect != NULL) {
        printf("Using programmer-supplied source rectangle.\n");
        s = vi->sourceRect;
    } else {
        printf("Using default source rectangle.\n");
        s = &vi->defaultSourceRect;
    }
    printf("sourceX:\t\t%d\nsourceY:\t\t%d\nsourceWidth:\t\t%d\n"
           "sourceHeight:\t\t%d\n",
           s->x, s->y, s->width, s->height);
    printf("blankIntervalHeight:\t%d\nsignalWidth:\t\t%d\nsignalHeight:\t\t%d\n",
           vi->blankIntervalHeight, vi->signalWidth, vi->signalHeight);
    printf("widgetWidth:\t\t%d\nwidgetHeight:\t\t%d.\n", w->core.width,
           w->core.height);
    printf(vi->cropped ? "cropped:\t\tTrue.\n" : "cropped:\t\tFalse.\n");
    fflush(stdout);
}

void PrintZelInputList(zel_IO_list *inputs)
{
    /* Prints the one entry given and does not follow next_IO. The pointer must not be NULL. */
    zelwPrintIOList("PrintInputList()", inputs);
}
