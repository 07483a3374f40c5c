/*
 * XVideo widget (class "Video"): the older video widget that the overlay
 * program draws on.
 *
 * The board paints the widget's window itself; the widget says which
 * input, which part of the frame and whether live or frozen.  Exposure
 * reaches Redisplay through the translation table, not the expose method.
 * The module keeps state shared by every instance (defaults, colour
 * values, geometry and alignment state): the widget is meant to be the
 * only one of its process.
 *
 * Sections: module state, resources and class record, helpers, class
 * methods, convenience functions, geometry, window alignment.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <X11/IntrinsicP.h>
#include <X11/StringDefs.h>
#include <X11/Xutil.h>

#include "XVideoP.h"

/****************************************************************
 *
 * Module state
 *
 ****************************************************************/

/* Resource defaults.  The colour variables are overwritten by every
 * colour query, so later widgets start from the board's last values. */
static Position def_sourcex = 0;
static Position def_sourcey = 0;
static Dimension def_sourcew = 640;
static Dimension def_sourceh = 482;
/* The switches are ints although the widget's fields are Booleans. The resource table names them
   XtRInt, so Xt converts each value; declared there as XtRBoolean, only the first sizeof(Boolean)
   bytes of the int would be copied, which on a big-endian machine are zero. */
static int def_live = 1;
static int def_scale = 0;
static int def_squeeze = 0;
static int def_aspect = 0;
static int def_stillsave = 1;
static int def_newframe = 1;
static int def_zoom = 0;
static short def_inputformat = 2;
static short def_outputformat = 2;
static short def_windowtype = 1;
static short def_inputtype = 2;
static short def_outputtype = 2;
static short def_channel = 1;
static short def_subchannel = 0;
static short def_outputchannel = 0;
static int def_saturation = 192;
static int def_contrast = 192;
static int def_hue = 128;
static int def_brightness = 96;
static int def_factory = 0;
static int def_saveuser0 = 0;
static int def_loaduser0 = 0;
static int def_saveuser1 = 0;
static int def_loaduser1 = 0;
static int def_resizeparent = 0;
static int def_redisplay = 0;

static int hack_depth;       /* nominal window depth, from the vendor */
/* Every Initialize recomputes both from its own border, so that border plus pad is a multiple of
   16. */
static short vidx, vidy;     /* alignment pad of the first widget */

/* Geometry and alignment state. */
static int mapped;           /* the configuration widget is mapped */
/* Keeps Resize from being entered again while its own requests to the parent are changing sizes. */
static int inhere;           /* Resize is running */
/* 0 means idle, 1 means a first aligning move was requested, 2 means a correcting move was
   requested. TopConfig steps it forward and SendExpose puts it back to 0. */
static short redisplay;      /* alignment phase: 0, 1 or 2 */
static int oldx, oldy;       /* aligned position of the video's inside */
static XExposeEvent expose_event;

/* Entry n: the smallest power of two above n (entry 0 is 1). */
static const int squeeze_factor[16] = {1, 2, 4, 4, 8, 8, 8, 8,
                                       16, 16, 16, 16, 16, 16, 16, 16};

/* Picture size used when the configuration lists no usable input. */
#define FALLBACK_WIDTH 640

/* Height forced to the normal aspect ratio (640 gives 480). */
#define ASPECT_HEIGHT(width) ((3 * (width)) / 4)

/****************************************************************
 *
 * Resources, actions, translations and the class record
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
static XtGeometryResult QueryGeometry(Widget w, XtWidgetGeometry *request,
                                      XtWidgetGeometry *reply);
static void vidconfig(Widget w, XEvent *event, String *params,
                      Cardinal *num_params);
static void exposevideo(Widget w, XEvent *event, String *params,
                        Cardinal *num_params);
static void TopConfig(Widget w, XtPointer client_data, XEvent *event,
                      Boolean *continue_to_dispatch);
static void get_position(Display *dpy, Window window, int *x, int *y,
                         int *bw);
static void get_size(Display *dpy, Window window, int *w, int *h, int *bw);

#define offset(field) XtOffsetOf(VideoRec, video.field)
/* Xt fills these fields before Initialize runs, and Initialize then replaces several of them with
   what the board reports. XtRImmediate entries hold the default itself in the last column; the
   others hold the address of a variable, which is read when a widget is created. */
static XtResource resources[] = {
    {XtNsourcex, XtCSourcex, XtRPosition, sizeof(Position),
     offset(source.x), XtRPosition, (XtPointer) &def_sourcex},
    {XtNsourcey, XtCSourcey, XtRPosition, sizeof(Position),
     offset(source.y), XtRPosition, (XtPointer) &def_sourcey},
    {XtNsourcew, XtCSourcew, XtRDimension, sizeof(Dimension),
     offset(source.width), XtRDimension, (XtPointer) &def_sourcew},
    {XtNsourceh, XtCSourceh, XtRDimension, sizeof(Dimension),
     offset(source.height), XtRDimension, (XtPointer) &def_sourceh},
    {XtNlive, XtCLive, XtRBoolean, sizeof(Boolean),
     offset(live), XtRInt, (XtPointer) &def_live},
    {XtNscale, XtCScale, XtRBoolean, sizeof(Boolean),
     offset(scale), XtRInt, (XtPointer) &def_scale},
    {XtNsqueeze, XtCSqueeze, XtRBoolean, sizeof(Boolean),
     offset(squeeze), XtRInt, (XtPointer) &def_squeeze},
    {XtNaspect, XtCAspect, XtRBoolean, sizeof(Boolean),
     offset(aspect), XtRInt, (XtPointer) &def_aspect},
    {XtNstillsave, XtCStillsave, XtRBoolean, sizeof(Boolean),
     offset(stillsave), XtRInt, (XtPointer) &def_stillsave},
    {XtNnewframe, XtCNewframe, XtRBoolean, sizeof(Boolean),
     offset(newframe), XtRInt, (XtPointer) &def_newframe},
    {XtNzoom, XtCZoom, XtRBoolean, sizeof(Boolean),
     offset(zoom), XtRInt, (XtPointer) &def_zoom},
    {XtNzoomWidget, XtCZoomWidget, XtRPointer, sizeof(Widget),
     offset(zoomwidget), XtRImmediate, (XtPointer) NULL},
    {XtNconfigWidget, XtCConfigWidget, XtRPointer, sizeof(Widget),
     offset(configwidget), XtRImmediate, (XtPointer) NULL},
    {XtNinputFormat, XtCInputFormat, XtRShort, sizeof(short),
     offset(inputformat), XtRShort, (XtPointer) &def_inputformat},
    {XtNoutputformat, XtCOutputFormat, XtRShort, sizeof(short),
     offset(outputformat), XtRShort, (XtPointer) &def_outputformat},
    {XtNwindowType, XtCWindowType, XtRShort, sizeof(short),
     offset(windowtype), XtRShort, (XtPointer) &def_windowtype},
    {XtNinputtype, XtCInputType, XtRShort, sizeof(short),
     offset(inputtype), XtRShort, (XtPointer) &def_inputtype},
    {XtNoutputtype, XtCOutputType, XtRShort, sizeof(short),
     offset(outputtype), XtRShort, (XtPointer) &def_outputtype},
    {XtNchannel, XtCChannel, XtRShort, sizeof(short),
     offset(channel), XtRShort, (XtPointer) &def_channel},
    {XtNsubchannel, XtCSubchannel, XtRShort, sizeof(short),
     offset(subchannel), XtRShort, (XtPointer) &def_subchannel},
    {XtNoutputchannel, XtCOutputChannel, XtRShort, sizeof(short),
     offset(outputchannel), XtRShort, (XtPointer) &def_outputchannel},
    {XtNsaturation, XtCSaturation, XtRInt, sizeof(int),
     offset(saturation), XtRInt, (XtPointer) &def_saturation},
    {XtNcontrst, XtCContrst, XtRInt, sizeof(int),
     offset(contrast), XtRInt, (XtPointer) &def_contrast},
    {XtNhue, XtCHue, XtRInt, sizeof(int),
     offset(hue), XtRInt, (XtPointer) &def_hue},
    {XtNbrightness, XtCBrightness, XtRInt, sizeof(int),
     offset(brightness), XtRInt, (XtPointer) &def_brightness},
    {XtNfactory, XtCFactory, XtRBoolean, sizeof(Boolean),
     offset(factory), XtRInt, (XtPointer) &def_factory},
    {XtNsaveuser0, XtCSaveuser0, XtRBoolean, sizeof(Boolean),
     offset(saveuser0), XtRInt, (XtPointer) &def_saveuser0},
    {XtNloaduser0, XtCLoaduser0, XtRBoolean, sizeof(Boolean),
     offset(loaduser0), XtRInt, (XtPointer) &def_loaduser0},
    {XtNsaveuser1, XtCSaveuser1, XtRBoolean, sizeof(Boolean),
     offset(saveuser1), XtRInt, (XtPointer) &def_saveuser1},
    {XtNloaduser1, XtCLoaduser1, XtRBoolean, sizeof(Boolean),
     offset(loaduser1), XtRInt, (XtPointer) &def_loaduser1},
    {XtNzel_IO, XtCZel_IO, XtRPointer, sizeof(zel_IO *),
     offset(zelio), XtRImmediate, (XtPointer) NULL},
    {XtNresizeParent, XtCResizeParent, XtRBoolean, sizeof(Boolean),
     offset(resizeparent), XtRInt, (XtPointer) &def_resizeparent},
    {XtNredisplay, XtCRedisplay, XtRBoolean, sizeof(Boolean),
     offset(redisplay), XtRInt, (XtPointer) &def_redisplay},
    {XtNwindowGravity, XtCWindowGravity, XtRInt, sizeof(int),
     offset(window_gravity), XtRImmediate, (XtPointer) NorthWestGravity},
    /* A placeholder: Initialize puts the screen's default GC here. */
    {XtNgc, XtCGc, XtRPointer, sizeof(GC),
     offset(gc), XtRImmediate, (XtPointer) NULL},
    {XtNcursor, XtCCursor, XtRPointer, sizeof(Pixmap),
     offset(cursorpixmap), XtRImmediate, (XtPointer) 0},
};
#undef offset

/* The names must match those used in defaultTranslations, since Xt binds them by string. */
static XtActionsRec videoactions[] = {
    {"configvideo", vidconfig},
    {"exposevideo", exposevideo},
};

/* Xt selects the events named here on the video window, which is how it receives Expose without an
   expose method. An application that replaces these translations instead of merging its own loses
   the redraw on exposure and the alignment check on Configure. */
static char defaultTranslations[] =
    "<Configure>:\t\t configvideo()\n      <Expose>:                  exposevideo()";

/* The expose field has to stay NULL while the translation exists: with a method there as well, one
   Expose event would run Redisplay twice, and with stillsave off each run captures another frame. */
VideoClassRec videoClassRec = {
  { /* core fields */
    /* superclass            */ (WidgetClass) &widgetClassRec,
    /* class_name            */ "Video",
    /* widget_size           */ sizeof(VideoRec),
    /* class_initialize      */ NULL,
    /* class_part_initialize */ NULL,
    /* class_inited          */ False,
    /* initialize            */ Initialize,
    /* initialize_hook       */ NULL,
    /* realize               */ Realize,
    /* actions               */ videoactions,
    /* num_actions           */ XtNumber(videoactions),
    /* resources             */ resources,
    /* num_resources         */ XtNumber(resources),
    /* xrm_class             */ NULLQUARK,
    /* compress_motion       */ True,
    /* compress_exposure     */ True,
    /* compress_enterleave   */ True,
    /* visible_interest      */ True,
    /* destroy               */ Destroy,
    /* resize                */ Resize,
    /* expose                */ NULL,
    /* set_values            */ SetValues,
    /* set_values_hook       */ NULL,
    /* set_values_almost     */ XtInheritSetValuesAlmost,
    /* get_values_hook       */ NULL,
    /* accept_focus          */ NULL,
    /* version               */ XtVersion,
    /* callback_private      */ NULL,
    /* tm_table              */ defaultTranslations,
    /* query_geometry        */ QueryGeometry,
    /* display_accelerator   */ NULL,
    /* extension             */ NULL
  },
  { /* video fields */
    /* dummy                 */ 0
  }
};

WidgetClass videoWidgetClass = (WidgetClass) &videoClassRec;

/****************************************************************
 *
 * Helpers
 *
 ****************************************************************/

/* The board's hardware code, 0 when its configuration is unknown. */
static unsigned Hardware(VideoWidget w)
{
    /* The result 0 matches none of the hardware tests in this file, so an unknown board gets no
       TrueColor window, is sized by FitOnSteps and is not aligned by TopConfig. */
    return w->video.zelio ? w->video.zelio->hardware : 0;
}

static void Warn(Widget w, const char *message)
{
    XtAppWarning(XtWidgetToApplicationContext(w), (String) message);
}

/* The first input with at least one signal and one format, or NULL. */
static zel_IO_list *FirstInput(zel_IO *config)
{
    /* Only the head of the list is examined. A non-NULL result lets Initialize read the signal and
       the format without further tests. */
    zel_IO_list *input = config ? config->inputs : NULL;

    if (input == NULL || input->signal_list == NULL ||
        input->signal_list->signal == NULL || input->format_list == NULL)
        return NULL;
    return input;
}

/****************************************************************
 *
 * Class methods
 *
 ****************************************************************/

static void Initialize(Widget request, Widget new, ArgList args,
                       Cardinal *num_args)
{
    /* Runs before the widget has a window. It asks the board for its inputs, outputs and colour
       values, then overwrites the matching resource values, so a size or colour given by the
       application at creation does not survive. Later changes go through SetValues. */
    VideoWidget w = (VideoWidget) new;
    VideoPart *v = &w->video;
    Display *dpy = XtDisplay(new);
    int screen = DefaultScreen(dpy);
    Window root = RootWindow(dpy, screen);
    GC defaultGC = DefaultGC(dpy, screen);
    int border = new->core.border_width;
    const char *vendor = ServerVendor(dpy);
    Window temporary;
    zel_IO_list *input;
    zel_IO_list *output;

    (void) request;
    (void) args;
    (void) num_args;

    hack_depth = strncmp(vendor ? vendor : "", "X11/NeWS", 8) == 0 ? 24 : 32;
    /* Rounds the border up to a multiple of 16 and keeps the difference: a border of 1 gives 16 -
       1 = 15, a border of 0 gives 0. */
    vidx = vidy = (short) (((border + 15) & ~15) - border);

    /* The queries need a window and the widget has none until Realize, so an unmapped one on the
       root stands in. It may be destroyed only after the last request that names it. */
    temporary = XCreateSimpleWindow(dpy, root, 0, 0, 100, 100, 1, 1, 0);
    XFlush(dpy);
    v->zelio = XZelQueryConfig(dpy, temporary, defaultGC);
    XFlush(dpy);
    XZelVideoValueQuery(dpy, temporary, defaultGC, &def_saturation,
                        &def_contrast, &def_hue, &def_brightness);
    XFlush(dpy);
    XDestroyWindow(dpy, temporary);
    XFlush(dpy);

    /* The same record goes to the event handler and to vidconfig, so it must stay allocated while
       the handler is registered. Its window of 0 makes TopConfig ignore Configure events until
       Realize fills it in. With no configuration widget TopConfig is not registered, mapped stays
       0, and Resize leaves repainting to Expose events. */
    if (v->configwidget != NULL) {
        v->conf = (Config *) XtMalloc(sizeof(Config));
        v->conf->window = 0;
        v->conf->windowtype = v->windowtype;
        v->conf->zelio = v->zelio;
        XtAddEventHandler(v->configwidget, StructureNotifyMask, False,
                          TopConfig, (XtPointer) v->conf);
    } else {
        v->conf = NULL;
    }

    input = FirstInput(v->zelio);
    if (input != NULL) {
        zel_signal *signal = input->signal_list->signal;
        v->videowidth = (int) signal->w;
        v->videoheight = ASPECT_HEIGHT(v->videowidth);
        /* Skips the surplus lines at the top when the signal is taller than 4:3: a 640x482 signal
           gives a video height of 480 and a source y of 2. */
        v->source.y = (short) ((int) signal->h - v->videoheight);
    } else {
        Warn(new, v->zelio == NULL
                      ? "Video Widget: the board's configuration could not "
                        "be read; showing 640x480 of input 1."
                      : "Video Widget: the board's configuration lists no "
                        "input with a signal; showing 640x480 of input 1.");
        v->videowidth = FALLBACK_WIDTH;
        v->videoheight = ASPECT_HEIGHT(FALLBACK_WIDTH);
    }
    /* This size, with the pad on both sides, is what the parent sees until Realize sets a tighter
       one: for 640 pixels and a border of 1 it is 640 + 2 * 15 = 670 here and 642 after Realize. */
    new->core.width = (Dimension) (v->videowidth + 2 * vidx);
    new->core.height = (Dimension) (v->videoheight + 2 * vidy);
    v->source.width = (unsigned short) v->videowidth;
    v->source.height = (unsigned short) v->videoheight;

    /* Stands in until Realize creates a GC that fits the real window. */
    v->gc = defaultGC;
    v->pixmap = 0;

    /* Without a usable input the channel, type and format keep their resource values. */
    if (input != NULL) {
        v->channel = (short) input->channel;
        v->inputtype = (short) input->format_list->format;
        v->inputformat = (short) input->signal_list->signal->standard;
    }
    /* Only the first output is used, and each of its lists is tested on its own, so an output
       lacking one of them still supplies the rest while the resource value stays for the missing
       part. */
    output = v->zelio ? v->zelio->outputs : NULL;
    if (output != NULL) {
        v->outputchannel = (short) output->channel;
        if (output->format_list)
            v->outputtype = (short) output->format_list->format;
        if (output->signal_list && output->signal_list->signal)
            v->outputformat = (short) output->signal_list->signal->standard;
    }

    /* The query above wrote into the def_ variables, so this copy makes the widget agree with the
       board. XVideoControls sends all four values together, and stale ones would change the
       picture at the first adjustment. */
    v->saturation = def_saturation;
    v->contrast = def_contrast;
    v->hue = def_hue;
    v->brightness = def_brightness;
}

/* Looks for a TrueColor visual of the screen; fills the attributes for a
 * window of it and returns it, or returns NULL. */
static Visual *TrueColorVisual(Widget widget, XtValueMask *valueMask,
                               XSetWindowAttributes *attributes)
{
    Display *dpy = XtDisplay(widget);
    Screen *screen = XtScreen(widget);
    XVisualInfo template;
    XVisualInfo *found;
    Visual *visual;
    int count = 0;

    template.screen = XScreenNumberOfScreen(screen);
    template.class = TrueColor;
    template.depth = hack_depth;  /* not matched */
    /* Matches by screen and class only and takes the first entry, whatever its depth. */
    found = XGetVisualInfo(dpy, VisualScreenMask | VisualClassMask, &template,
                           &count);
    if (found == NULL || count == 0) {
        if (found)
            XFree(found);
        return NULL;
    }
    visual = found[0].visual;
    /* A window whose visual or depth differs from its parent's needs its own colormap and border
       pixel; inheriting either makes the server refuse the window with BadMatch. */
    attributes->colormap = XCreateColormap(dpy, RootWindowOfScreen(screen),
                                           visual, AllocNone);
    attributes->background_pixel = BlackPixelOfScreen(screen);
    attributes->border_pixel = WhitePixelOfScreen(screen);
    *valueMask |= CWColormap | CWBackPixel | CWBorderPixel;
    printf("Setting the depth of the window to %d bits, overriding hack_depth.\n",
           found[0].depth);
    fflush(stdout);
    /* Must be set before XtCreateWindow, which takes the window's depth from this field. Realize
       also creates the still pixmap with it, and XCopyArea between window and pixmap needs equal
       depths. */
    widget->core.depth = (Cardinal) found[0].depth;
    /* Frees the list only; the Visual it pointed to belongs to the display connection and stays
       valid. */
    XFree(found);
    return visual;
}

static void Realize(Widget widget, XtValueMask *valueMask,
                    XSetWindowAttributes *attributes)
{
    VideoWidget w = (VideoWidget) widget;
    VideoPart *v = &w->video;
    Display *dpy = XtDisplay(widget);
    Screen *screen = XtScreen(widget);
    int bw2 = 2 * widget->core.border_width;
    Visual *visual = NULL;
    XGCValues values;
    Window window;

    /* XtCreateWindow takes the window's size from these fields. Adding the border width on both
       sides leaves exactly the video size once Redisplay has inset its drawing by the same amount. */
    widget->core.width = (Dimension) (v->videowidth + bw2);
    widget->core.height = (Dimension) (v->videoheight + bw2);

    /* Only this hardware type asks for a TrueColor window. When none is found the window is still
       created, with the parent's visual. */
    if (Hardware(w) == 9) {
        visual = TrueColorVisual(widget, valueMask, attributes);
        if (visual == NULL)
            fprintf(stderr, "Unable to get TrueColor bit window\n");
    }
    XtCreateWindow(widget, InputOutput, visual ? visual : CopyFromParent,
                   *valueMask, attributes);
    window = XtWindow(widget);
    /* From here on TopConfig acts on Configure events, as it now has a video window to locate. */
    if (v->conf)
        v->conf->window = window;

    values.plane_mask = AllPlanes;
    values.foreground = BlackPixelOfScreen(screen);
    values.background = widget->core.background_pixel;
    /* The default GC from Initialize fits drawables of the root's depth only, and this window may
       have another depth. */
    v->gc = XCreateGC(dpy, window, GCPlaneMask | GCForeground | GCBackground,
                      &values);
    widget->core.width = (Dimension) (v->videowidth + bw2);
    widget->core.height = (Dimension) (v->videoheight + bw2);

    /* The only place where the still pixmap is created, so turning stillsave on after realization
       does not provide one. Type 4 goes without, which is why the other methods test the pixmap as
       well as stillsave. */
    if (v->stillsave && Hardware(w) != 4) {
        v->pixmap = XCreatePixmap(dpy, window, v->source.width,
                                  v->source.height, widget->core.depth);
        XZelVideoTag(dpy, v->pixmap, v->gc, 2);
    } else {
        v->pixmap = 0;
    }
    XZelVideoTag(dpy, window, v->gc, 2);
    /* Comes last because it selects the input on both the window and the pixmap, using the new GC.
       With a pixmap present it also sets newframe, so the first frozen display captures a picture. */
    XVideoChannel(widget);
}

static void Redisplay(Widget widget, XEvent *event, Region region)
{
    /* Paints the whole picture on each call, whatever part was exposed. Live video is a single
       request to the board. A still is either captured straight into the window or kept in the
       pixmap and copied out, so that later exposures show the same frame again. It is reached from
       exposevideo, SetValues and Resize. */
    VideoWidget w = (VideoWidget) widget;
    VideoPart *v = &w->video;
    Display *dpy = XtDisplay(widget);
    Window window = XtWindow(widget);
    int bw = widget->core.border_width;
    unsigned hardware = Hardware(w);
    int x = bw, y = bw;
    int width = (int) widget->core.width - 2 * bw;
    int height = (int) widget->core.height - 2 * bw;
    /* Type 4 may draw beyond the video size only while zoomed, other hardware only while scaling. */
    Boolean cut = hardware == 4 ? !v->zoom : !v->scale;

    (void) event;
    (void) region;

    if (!XtIsRealized(widget))
        return;
    /* An 800x600 area with 640x480 video is painted at 640x480 from the top left corner; the rest
       is left as it is. A smaller window keeps its own size. */
    if (cut) {
        if (width > v->videowidth)
            width = v->videowidth;
        if (height > v->videoheight)
            height = v->videoheight;
    }

    if (v->live) {
        /* The squeeze request carries the source size as well, since source and destination may
           differ; the plain one passes only the source origin and takes the destination size. */
        if (v->squeeze)
            XZelVideoSqueezeLive(dpy, window, v->gc, v->source.x, v->source.y,
                                 v->source.width, v->source.height, x, y,
                                 width, height);
        else
            XZelVideoLive(dpy, window, v->gc, v->source.x, v->source.y, x, y,
                          width, height);
    } else {
        /* Without stillsave each redisplay captures another frame, so an exposure changes the
           frozen picture. Type 9 with stillsave captures into the window too, but only for a new
           frame, and the copy below saves it. */
        if (!v->stillsave || (hardware == 9 && v->newframe)) {
            if (v->squeeze)
                XZelVideoSqueezeStill(dpy, window, v->gc, v->source.x,
                                      v->source.y, v->source.width,
                                      v->source.height, x, y, width, height);
            else
                XZelVideoStill(dpy, window, v->gc, v->source.x, v->source.y,
                               x, y, width, height);
        }
        if (v->stillsave) {
            XZelVideoStop(dpy, window, v->gc);
            if (v->pixmap && v->newframe && hardware == 9) {
                /* The still is in the window: keep a copy of it. */
                XCopyArea(dpy, window, v->pixmap, v->gc, x, y,
                          (unsigned) width, (unsigned) height, 0, 0);
            } else if (v->pixmap) {
                /* Captures only on request; otherwise the pixmap still holds the earlier frame and
                   is just copied out. The capture fills the source size at 0,0, whatever the
                   window's size. */
                if (v->newframe)
                    XZelVideoStill(dpy, v->pixmap, v->gc, v->source.x,
                                   v->source.y, 0, 0, v->source.width,
                                   v->source.height);
                XFlush(dpy);
                /* Type 9 takes the unscaled copy even when scale or squeeze is set. */
                if ((v->scale || v->squeeze) && hardware != 9)
                    XZelScaleCopyArea(dpy, v->pixmap, window, v->gc, 0, 0,
                                      v->source.width, v->source.height, x, y,
                                      width, height);
                else
                    XCopyArea(dpy, v->pixmap, window, v->gc, 0, 0,
                              v->source.width, v->source.height, x, y);
            }
        }
    }
    XFlush(dpy);
    /* Cleared after live redisplays too. An application that switches live off should therefore
       set newframe in the same call; with a pixmap in use, the redisplay would otherwise show the
       still stored earlier. */
    v->newframe = False;
}

/* The "exposevideo" action. */
static void exposevideo(Widget w, XEvent *event, String *params,
                        Cardinal *num_params)
{
    (void) params;
    (void) num_params;
    /* Neither the event's area nor its count is looked at, so each Expose event leads to a full
       redraw. */
    Redisplay(w, event, NULL);
}

/* Releases nothing: the pixmap, GC, alignment record and handler stay. */
static void Destroy(Widget w)
{
    (void) w;
}

static Boolean SetValues(Widget current, Widget request, Widget new,
                         ArgList args, Cardinal *num_args)
{
    /* Compares the old copy with the live widget, sends the board whatever changed, and redraws at
       most once at the end. The order matters: colour and input settings reach the board before
       saves, recalls and the redraw. */
    VideoPart *cur = &((VideoWidget) current)->video;
    VideoPart *v = &((VideoWidget) new)->video;
    Boolean redraw = False;

    (void) request;
    (void) args;
    (void) num_args;

    /* With no window there is nothing to send to. The values stay stored, and a one-shot flag set
       this early runs at the first SetValues after realization. */
    if (!XtIsRealized(new))
        return False;

    /* Tests the value and not a change, because newframe is a request that stays set until
       Redisplay has served it. */
    if (v->newframe)
        redraw = True;
    if (v->live != cur->live)
        redraw = True;
    if (v->scale != cur->scale) {
        /* The stored still is replaced by a fresh capture when scaling is switched. */
        v->newframe = True;
        redraw = True;
    }
    if (v->squeeze != cur->squeeze)
        redraw = True;

    if (v->zoom != cur->zoom)
        XVideoZoom(new);

    if (v->saturation != cur->saturation ||
        v->brightness != cur->brightness || v->hue != cur->hue ||
        v->contrast != cur->contrast)
        XVideoControls(new);

    if (v->channel != cur->channel || v->subchannel != cur->subchannel ||
        v->inputtype != cur->inputtype || v->windowtype != cur->windowtype ||
        v->inputformat != cur->inputformat) {
        /* May set newframe, but the test for it has already run. Changing the input alone
           therefore does not redraw here; setting redisplay in the same call shows the new input
           at once. */
        XVideoChannel(new);
        if (v->redisplay)
            redraw = True;
    }

    if (v->outputchannel != cur->outputchannel ||
        v->outputtype != cur->outputtype ||
        v->outputformat != cur->outputformat)
        XVideoOutputChannel(new);

    if (v->source.x != cur->source.x || v->source.y != cur->source.y ||
        v->source.width != cur->source.width ||
        v->source.height != cur->source.height) {
        /* The video size follows the source rectangle, so the limits used by Redisplay and Resize
           change with it. The window itself is not resized here. */
        v->videowidth = v->source.width;
        v->videoheight = v->source.height;
        redraw = True;
    }

    /* One-shot commands: cleared before they run. */
    if (v->factory) {
        v->factory = False;
        /* Runs after the colour comparison above, so the values it reads back into the widget are
           not sent to the board a second time. */
        XVideoFactory(new);
    }
    /* Saves come after the controls were loaded and before user recalls. A call that sets
       saturation and saveuser0 together stores the new saturation, and one that sets saveuser0 and
       loaduser1 stores the old values before replacing them. */
    if (v->saveuser0) {
        v->saveuser0 = False;
        XVideoSaveuser(new, USER_0);
    }
    if (v->saveuser1) {
        v->saveuser1 = False;
        XVideoSaveuser(new, USER_1);
    }
    if (v->loaduser0) {
        v->loaduser0 = False;
        XVideoLoaduser(new, USER_0);
    }
    if (v->loaduser1) {
        v->loaduser1 = False;
        XVideoLoaduser(new, USER_1);
    }
    if (v->redisplay) {
        v->redisplay = False;
        redraw = True;
    }

    if (redraw) {
        Redisplay(new, NULL, NULL);
        XFlush(XtDisplay(new));
    }
    /* False tells Xt not to clear the window and generate an Expose, as the redraw has been done
       above. */
    return False;
}

/****************************************************************
 *
 * Convenience functions
 *
 ****************************************************************/

int XVideoControls(Widget widget)
{
    /* Sends all four values whichever one changed. Like the other functions of this section it
       needs a realized widget: SetValues checks that, direct callers must do so themselves. The
       result is 0 in every case and reports no failure. */
    VideoPart *v = &((VideoWidget) widget)->video;
    Display *dpy = XtDisplay(widget);

    XZelVideoValueLoad(dpy, XtWindow(widget), v->gc, v->saturation,
                       v->contrast, v->hue, v->brightness);
    XFlush(dpy);
    return 0;
}

int XVideoZoom(Widget widget)
{
    VideoPart *v = &((VideoWidget) widget)->video;
    Display *dpy = XtDisplay(widget);
    /* The request goes to the zoom widget's window when one is set, which must then be realized,
       but the size passed is still that of the video widget. */
    Window z = XtWindow(v->zoomwidget ? v->zoomwidget : widget);

    if (v->zoom)
        XZelZoomOn(dpy, z, v->gc, 0, 0, widget->core.width,
                   widget->core.height);
    else
        XZelZoomOff(dpy, z, v->gc, 0, 0);
    XFlush(dpy);
    return 0;
}

int XVideoChannel(Widget widget)
{
    VideoPart *v = &((VideoWidget) widget)->video;
    Display *dpy = XtDisplay(widget);

    if (v->conf)
        v->conf->windowtype = v->windowtype;
    XZelVideoInputSelect(dpy, XtWindow(widget), v->gc, v->channel,
                         v->inputformat, v->inputtype, v->windowtype);
    /* The pixmap is a drawable of its own and gets the same selection as the window. Its stored
       still came from the earlier input, so the next frozen redisplay has to capture again. */
    if (v->pixmap && v->stillsave) {
        XZelVideoInputSelect(dpy, v->pixmap, v->gc, v->channel,
                             v->inputformat, v->inputtype, v->windowtype);
        v->newframe = True;
    }
    XFlush(dpy);
    return 0;
}

int XVideoOutputChannel(Widget widget)
{
    VideoPart *v = &((VideoWidget) widget)->video;
    Display *dpy = XtDisplay(widget);

    /* Realize does not call this, so output settings reach the board only when SetValues sees one
       change or the application calls it directly. The last argument is a constant here, where the
       input request passes the window type. */
    XZelVideoOutputSelect(dpy, XtWindow(widget), v->gc, v->outputchannel,
                          v->outputformat, v->outputtype, 4);
    XFlush(dpy);
    return 0;
}

/* Reads the board's colour values into the module's variables and the
 * widget. */
static void TakeColourValues(Widget widget)
{
    VideoPart *v = &((VideoWidget) widget)->video;
    Display *dpy = XtDisplay(widget);

    /* Keeps the widget in step after a recall. If its fields kept the old numbers, a later change
       of hue alone would make XVideoControls send the old saturation, contrast and brightness too,
       undoing the recall. */
    XZelVideoValueQuery(dpy, XtWindow(widget), v->gc, &def_saturation,
                        &def_contrast, &def_hue, &def_brightness);
    XFlush(dpy);
    v->saturation = def_saturation;
    v->contrast = def_contrast;
    v->hue = def_hue;
    v->brightness = def_brightness;
}

int XVideoFactory(Widget widget)
{
    /* The recall is issued before the query on the same connection, so the values read back are
       the recalled ones. */
    XZelVideoValueRecall(XtDisplay(widget), XtWindow(widget),
                         ((VideoWidget) widget)->video.gc, FACTORY);
    TakeColourValues(widget);
    return 0;
}

int XVideoSaveuser(Widget widget, int user)
{
    Display *dpy = XtDisplay(widget);

    /* Stores what the board holds now. Widget fields changed without XVideoControls are not part
       of it. */
    XZelVideoValueSave(dpy, XtWindow(widget), ((VideoWidget) widget)->video.gc,
                       user);
    XFlush(dpy);
    return 0;
}

int XVideoLoaduser(Widget widget, int user)
{
    Display *dpy = XtDisplay(widget);

    XZelVideoValueRecall(dpy, XtWindow(widget),
                         ((VideoWidget) widget)->video.gc, user);
    XFlush(dpy);
    TakeColourValues(widget);
    return 0;
}

/****************************************************************
 *
 * Geometry
 *
 ****************************************************************/

/* A window's x is kept on a multiple of 16. */
static XtGeometryResult QueryGeometry(Widget w, XtWidgetGeometry *request,
                                      XtWidgetGeometry *reply)
{
    (void) w;
    /* Only x is checked, and only when the request contains it. An x of 32 is accepted, while 33
       is answered with (33 + 15) & ~15 = 48 as a compromise. */
    if ((request->request_mode & CWX) && (request->x & 15) != 0) {
        reply->request_mode = CWX;
        reply->x = (Position) ((request->x + 15) & ~15);
        return XtGeometryAlmost;
    }
    return XtGeometryYes;
}

/* Hardware type 4: the board reduces 640x480 by powers of two only. */
static void SqueezeSteps(int B, int *oldw, int *oldh)
{
    /* The added 1 makes an exact fit choose its own step. For an area of 320, dw is 321, f is 640
       / 321 = 1 and entry 1 gives a reduction of 2, so the width stays 320. Without it f would be
       2 and the width would drop to 160. */
    int dw = *oldw - B + 1;
    int dh = *oldh - B + 1;
    /* An area no larger than the borders takes the largest reduction. */
    int f = dw > 0 ? 640 / dw : 15;
    int g = dh > 0 ? 480 / dh : 15;
    int F;

    /* The table ends at entry 15, so the strongest reduction is 16, which gives 40x30 however
       small the window is. */
    if (f > 15)
        f = 15;
    if (g > 15)
        g = 15;
    /* The larger index wins, so the picture fits the tighter of the two directions. */
    F = squeeze_factor[f > g ? f : g];
    *oldw = 640 / F + B;
    *oldh = (480 + F - 1) / F + B;
}

/* Hardware types 8 and 9: any size, 4:3 when asked, at most the video. */
static void FitFreely(VideoPart *v, int B, int MW, int MH, int cw, int ch,
                      int *oldw, int *oldh)
{
    /* TW and TH are the space inside the borders, MW and MH the largest size with borders. With
       aspect on, B = 2 and 640x480 video, a window of 802x602 first keeps its size, then has its
       width cut to 642. The next round derives the height from TW = 640 as 480 + 2 = 482 and
       stops. */
    int TW = cw - B, TH = ch - B;
    int round;

    *oldw = cw;
    *oldh = ch;
    /* Each round either stops or lowers TW or TH to the video size; three
     * rounds are always enough. */
    for (round = 0; round < 4; round++) {
        /* Evaluated again in each round, because cutting one side to the video size changes what
           the other side must be. */
        if (v->aspect) {
            if (ASPECT_HEIGHT(TW) <= TH)
                *oldh = ASPECT_HEIGHT(TW) + B;
            else
                *oldw = TH * 4 / 3 + B;
        }
        if (*oldw > MW) {
            *oldw = MW;
            TW = MW - B;
        } else if (*oldh > MH) {
            *oldh = MH;
            TH = MH - B;
        } else {
            break;
        }
    }
}

/* Other hardware: widths on 16-pixel steps (unless the window type is 8),
 * 4:3 when asked, at most the video unless scaling. */
static void FitOnSteps(VideoPart *v, int B, int MW, int MH, int cw, int ch,
                       int *oldw, int *oldh)
{
    /* As a mask, 15 rounds widths down to a multiple of 16 and 0 leaves them alone: an inner width
       of 507 becomes 496. */
    int G = v->windowtype == 8 ? 0 : 15;
    int TW = (cw - B) & ~G;
    int TH = ch - B;

    *oldw = TW + B;
    *oldh = ch;
    if (v->aspect) {
        if (ASPECT_HEIGHT(TW) <= TH) {
            *oldh = ASPECT_HEIGHT(TW) + B;
        } else {
            *oldw = ((TH * 4 / 3) & ~G) + B;
            /* The width was rounded, so the height has to be derived again from it. With a border
               total of 2 and an inner height of 310, the width is 413, rounded to 400, and the
               height becomes 300 instead of 310. */
            TW = *oldw - B;
            TH = *oldh - B;
            /* The width now fits the height: this always takes the height. */
            if (ASPECT_HEIGHT(TW) <= TH)
                *oldh = ASPECT_HEIGHT(TW) + B;
        }
    }
    /* Without scaling each side is cut on its own to the video size; with scaling the window may
       grow past it. */
    if (!v->scale) {
        if (*oldw > MW)
            *oldw = MW;
        if (*oldh > MH)
            *oldh = MH;
    }
}

/* Where a window shrunk by (dx, dy) sits inside its old area. */
static void GravityOffset(int gravity, int dx, int dy, int *x, int *y)
{
    /* The offsets become the widget's position in its parent. A window 158 narrower and 118 lower
       than its area sits at 79,59 for CenterGravity; the default case, which includes
       NorthWestGravity, keeps it at 0,0. */
    switch (gravity) {
    case NorthGravity:     *x = dx / 2; *y = 0;      break;
    case NorthEastGravity: *x = dx;     *y = 0;      break;
    case WestGravity:      *x = 0;      *y = dy / 2; break;
    case CenterGravity:    *x = dx / 2; *y = dy / 2; break;
    case EastGravity:      *x = dx;     *y = dy / 2; break;
    case SouthWestGravity: *x = 0;      *y = dy;     break;
    case SouthGravity:     *x = dx / 2; *y = dy;     break;
    case SouthEastGravity: *x = dx;     *y = dy;     break;
    default:               *x = 0;      *y = 0;      break;
    }
}

static Boolean Granted(XtGeometryResult result)
{
    /* XtGeometryAlmost counts as a refusal, so the compromise size the parent offers is not taken
       up. */
    return result == XtGeometryYes || result == XtGeometryDone;
}

/* Turns the size the widget was given into one the board can show, then asks the parent for it. If
   refused, it may resize the parent and ask again, and failing that it either accepts the given
   size or shrinks its window inside the area. The oldw and oldh fields hold the size settled last. */
static void Resize(Widget widget)
{
    VideoWidget w = (VideoWidget) widget;
    VideoPart *v = &w->video;
    int cw = widget->core.width, ch = widget->core.height;
    int B, MW, MH;
    unsigned hardware = Hardware(w);
    Dimension rw, rh;
    Boolean moveHome = True;

    /* The geometry requests below can make Xt call this method again, and inhere turns such calls
       away. A size equal to the settled one needs no work. */
    if (inhere || (cw == v->oldw && ch == v->oldh))
        return;
    /* Nothing between here and the reset may return early, or later resizes would all be ignored. */
    inhere = 1;
    B = 2 * widget->core.border_width;
    MW = v->videowidth + B;
    MH = v->videoheight + B;

    if (hardware == 4) {
        v->oldw = cw;
        v->oldh = ch;
        /* Only this combination uses the reduction steps. Zoomed, the window keeps the size it was
           given; otherwise each side is cut to the video size. */
        if (v->squeeze && v->aspect && !v->zoom) {
            SqueezeSteps(B, &v->oldw, &v->oldh);
        } else if (!v->zoom) {
            if (v->oldw > MW)
                v->oldw = MW;
            if (v->oldh > MH)
                v->oldh = MH;
        }
    } else if (hardware == 9 || hardware == 8) {
        FitFreely(v, B, MW, MH, cw, ch, &v->oldw, &v->oldh);
    } else {
        FitOnSteps(v, B, MW, MH, cw, ch, &v->oldw, &v->oldh);
    }

    if (!Granted(XtMakeResizeRequest(widget, (Dimension) v->oldw,
                                     (Dimension) v->oldh, &rw, &rh))) {
        Boolean granted = False;

        if (v->resizeparent && XtParent(widget) != NULL) {
            Widget parent = XtParent(widget);
            int pw, ph, pbw = parent->core.border_width;

            /* Only the border width is used from this query, so that XtResizeWidget leaves the
               parent's border as it is on the server. */
            if (XtIsRealized(parent))
                get_size(XtDisplay(widget), XtWindow(parent), &pw, &ph, &pbw);
            /* Resizes the parent directly, without asking its own parent, and then repeats the
               request, which may now be granted. */
            XtResizeWidget(parent, (Dimension) v->oldw, (Dimension) v->oldh,
                           (Dimension) pbw);
            granted = Granted(XtMakeResizeRequest(widget, (Dimension) v->oldw,
                                                  (Dimension) v->oldh, &rw,
                                                  &rh));
        }
        if (!granted) {
            if (cw <= v->oldw && ch <= v->oldh) {
                /* Not larger than wanted: keep what the parent gave. */
                v->oldw = cw;
                v->oldh = ch;
            } else {
                int gx, gy;

                /* Changes the window itself without the parent's consent, so Xt's record of the
                   size is brought into line by the assignments to core below. */
                if (XtIsRealized(widget))
                    XResizeWindow(XtDisplay(widget), XtWindow(widget),
                                  (unsigned) v->oldw, (unsigned) v->oldh);
                GravityOffset(v->window_gravity, cw - v->oldw, ch - v->oldh,
                              &gx, &gy);
                if (gx != widget->core.x || gy != widget->core.y)
                    XtMoveWidget(widget, (Position) gx, (Position) gy);
            }
            /* Keeps the gravity position just set from being moved back to 0,0. */
            moveHome = False;
        }
    }
    if (moveHome && (widget->core.x != 0 || widget->core.y != 0))
        XtMoveWidget(widget, 0, 0);

    /* Has to precede Redisplay, which computes the area to paint from these fields. */
    widget->core.width = (Dimension) v->oldw;
    widget->core.height = (Dimension) v->oldh;
    inhere = 0;
    if (mapped)
        Redisplay(widget, NULL, NULL);
}

/****************************************************************
 *
 * Window alignment
 *
 ****************************************************************/

/* Position of the inside of a window on the screen. */
static void get_position(Display *dpy, Window window, int *x, int *y, int *bw)
{
    XWindowAttributes attributes;
    Window w = window;

    XGetWindowAttributes(dpy, window, &attributes);
    *bw = attributes.border_width;
    *x = attributes.x + attributes.border_width;
    *y = attributes.y + attributes.border_width;
    /* X reports a window's position relative to its parent, and window managers usually put frames
       around top-level windows. The loop adds the offset and border of each ancestor up to the
       root to get screen coordinates; bw stays that of the window itself. */
    for (;;) {
        Window root = 0, parent = 0, *children = NULL;
        unsigned int count = 0;

        if (!XQueryTree(dpy, w, &root, &parent, &children, &count))
            break;
        /* XQueryTree allocates the list of children on each round, though only the parent is
           wanted. */
        if (children)
            XFree(children);
        if (parent == 0)
            break;
        XGetWindowAttributes(dpy, parent, &attributes);
        *x += attributes.x + attributes.border_width;
        *y += attributes.y + attributes.border_width;
        if (parent == root)
            break;
        w = parent;
    }
}

static void get_size(Display *dpy, Window window, int *w, int *h, int *bw)
{
    XWindowAttributes attributes;

    XGetWindowAttributes(dpy, window, &attributes);
    *w = attributes.width;
    *h = attributes.height;
    *bw = attributes.border_width;
}

/* Tells the video window to redraw after a move. */
static void SendExpose(Display *dpy, Config *conf)
{
    /* The event goes to the video window, returns through the event queue and reaches Redisplay by
       the exposevideo translation. The 10x10 area has no influence, because Redisplay ignores the
       event. */
    memset(&expose_event, 0, sizeof expose_event);
    expose_event.type = Expose;
    expose_event.display = dpy;
    expose_event.window = conf->window;
    expose_event.x = 0;
    expose_event.y = 0;
    expose_event.width = 10;
    expose_event.height = 10;
    expose_event.count = 0;
    XSendEvent(dpy, conf->window, False, ExposureMask,
               (XEvent *) &expose_event);
    /* Ends the alignment cycle, so that the next real move is examined from the start. */
    redisplay = 0;
}

/*
 * Structure events of the configuration widget.  Boards of hardware types
 * 2 and 3 show video only at screen x on a multiple of 16: the top-level
 * window is moved so that the video's inside lands there, and once more
 * when the window manager put it elsewhere.  Other boards only get the
 * video redrawn after a move.
 */
static void TopConfig(Widget cw, XtPointer client_data, XEvent *event,
                      Boolean *continue_to_dispatch)
{
    /* Runs as event handler and also from vidconfig, which passes NULL for continue_to_dispatch,
       so that pointer must not be written through. */
    Config *conf = (Config *) client_data;
    Display *dpy = XtDisplay(cw);
    unsigned hardware = conf->zelio ? conf->zelio->hardware : 0;
    Boolean aligns = hardware == 2 || hardware == 3;
    int CX, CY, cbw, NX, NY, BW, OX, OY;

    (void) continue_to_dispatch;

    /* Recorded before other event types are dropped, since Resize relies on it to know whether to
       repaint. */
    if (event->type == UnmapNotify)
        mapped = 0;
    else if (event->type == MapNotify)
        mapped = 1;
    if (event->type != ConfigureNotify)
        return;
    if (!XtIsRealized(cw) || conf->window == 0)
        return;

    get_position(dpy, XtWindow(cw), &CX, &CY, &cbw);
    get_position(dpy, conf->window, &NX, &NY, &BW);
    /* Offset of the video inside the configuration widget. Moving that widget to a target minus
       this offset puts the video on the target. */
    OX = NX - CX;
    OY = NY - CY;

    if (redisplay == 0) {
        /* Ignores events that left the video at the same place on the screen, such as a plain
           change of size. */
        if (NX == oldx && NY == oldy)
            return;
        if (aligns) {
            /* Set before the move, because the ConfigureNotify it causes must be handled as the
               answer to it. */
            redisplay = 1;
            /* Redisplay paints one border width in from the window's edge, so NX + BW is the value
               that must be a multiple of 16. With NX = 105 and BW = 1, 106 is rounded down to 96
               and the target is 95. */
            oldx = ((NX + BW) & ~15) - BW;
            oldy = NY;
            XtMoveWidget(cw, (Position) (oldx - OX), (Position) (oldy - OY));
            return;
        }
        oldx = NX;
        oldy = NY;
    } else if (redisplay == 1 && aligns && (NX != oldx || NY != oldy)) {
        /* Allows a single correction. The next ConfigureNotify is accepted wherever the window
           then lies, which keeps the widget from moving back and forth endlessly against the
           window manager. */
        redisplay = 2;
        /* Aims off by the amount of the miss: if the target was 95 and the window landed at 99, it
           now asks for 95 - 4 = 91 so that the same shift ends at 95. */
        XtMoveWidget(cw, (Position) (oldx + (oldx - NX) - OX),
                     (Position) (oldy + (oldy - NY) - OY));
        return;
    }
    SendExpose(dpy, conf);
}

/* The "configvideo" action. */
static void vidconfig(Widget w, XEvent *event, String *params,
                      Cardinal *num_params)
{
    VideoPart *v = &((VideoWidget) w)->video;

    (void) params;
    (void) num_params;
    /* Handles moves of the video window itself, for example within its parent, by running the same
       check on the configuration widget. Until that widget has been seen mapped, these events are
       ignored. */
    if (mapped && v->conf != NULL)
        TopConfig(v->configwidget, (XtPointer) v->conf, event, NULL);
}
