/*
 * JPEG widget: the board's JPEG engine as a toolkit widget.
 *
 * The widget compresses a rectangle of its source window into a compressed
 * image and decompresses the image into its destination window.  With
 * "ZEL-SHM" the compressed bytes stay in one shared-memory segment for the
 * widget's life; without it every compression brings a new image through
 * the connection.  Sections: declarations, resources and class record,
 * helpers, class methods, set-values, diagnostics.
 *
 * Choices this widget makes where the interface leaves them open:
 *
 *  - After a shared-memory put the widget synchronises once and then takes
 *    the completion event from the queue: the server sends the event
 *    before it answers the synchronisation, so a missing event means the
 *    server refused the put, and the widget carries on instead of waiting
 *    for an event that never comes.
 *  - Without a TrueColor visual the widget warns and makes its own window
 *    InputOnly: it can still compress (and save) but displays nothing in
 *    its own window, so no request with a mismatched visual or colormap is
 *    ever sent.
 *  - A qFactor change sends the new tables to the compressing GC at once,
 *    but to the decompressing GC only together with the next compression
 *    (or the next image the application hands over): the picture held was
 *    made with the old tables and every redisplay until then decodes it
 *    with them.  The block of the held picture is also the one its saved
 *    file carries.  A block is freed once neither role keeps it.
 *  - jfifOutputFile is written once for each time the name is set: at
 *    once when the widget holds a picture then (a loaded file at creation,
 *    the held image at set-values), otherwise after the first compression
 *    that gives one.  An empty image (a shared segment before its first
 *    compression) is never saved, and later compressions leave the file
 *    as it is.
 *  - The puts of a picture loaded from a file run under an error handler
 *    of the widget with a round trip, so that a file the board cannot
 *    decompress gives a warning instead of reaching the application's
 *    error handler.  Other puts are sent as they are, unsynchronised.
 */
#include <stdio.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/IntrinsicP.h>
#include <X11/StringDefs.h>
#include <X11/Xmd.h> /* the types <X11/extensions/shmproto.h> uses */
#include <X11/Xutil.h>
#include <X11/extensions/shmproto.h>

#include "JFIF.h"
#include "JPEGP.h"
#include "MakeQ.h"
#include "TrueColor.h"
#include "XZelShmComp.h"
#include "XZelVideo.h"
#include "XZelproto.h"

/* Largest width and height the board compresses. */
#define MAX_COMPRESS_SIZE 1024

/* Video tags sent to the destination window: an exposure, and the first
 * redisplay the widget starts itself after one. */
#define TAG_EXPOSED 7
#define TAG_REDRAWN 3

/****************************************************************
 *
 * Declarations
 *
 ****************************************************************/

static void Initialize(Widget request, Widget new, ArgList args,
                       Cardinal *num_args);
/* Runs once, when the widget is realised. GCs need an existing drawable, so the compressing and
   decompressing GCs are made here and stay NULL after Initialize. */
static void Realize(Widget w, XtValueMask *valueMask,
                    XSetWindowAttributes *attributes);
static void Redisplay(Widget w, XEvent *event, Region region);
static void Destroy(Widget w);
static void Resize(Widget w);
static Boolean SetValues(Widget current, Widget request, Widget new,
                         ArgList args, Cardinal *num_args);
static void JPEGAction(Widget w, XEvent *event, String *params,
                       Cardinal *num_params);

static void CreateJPEGDisplayWindow(JPEGWidget w, XtValueMask *valueMask,
                                    XSetWindowAttributes *attributes);
static int JPEGWidgetShmErrorHandler(Display *dpy, XErrorEvent *error);
static int LoadedPutErrorHandler(Display *dpy, XErrorEvent *error);
static void PrintWidgetDiagnostics(JPEGWidget w, const char *calledFromWhere);

/* Unit-wide state shared by all JPEG widgets: the "ZEL-SHM" opcode and the
 * attach-error flag for the error handler, and whether an exposure has
 * tagged a window since the last redisplay the widget started itself. */
static int savedShmMajorOpcode;
static Boolean shmAttachFailed;
static Boolean tagResetPending;

/* The put of a loaded picture under way: the first serial it may have
 * (the shared-memory put may look its extension up first), its minor
 * opcode, whether the server refused it, and the handler it runs inside
 * of. */
static unsigned long guardedPutSerial;
static int guardedPutMinor;
static Boolean guardedPutRefused;
static XErrorHandler outerErrorHandler;

/****************************************************************
 *
 * Resources, actions, translations and the class record
 *
 ****************************************************************/

#define offset(field) XtOffsetOf(JPEGRec, jpeg.field)
/* XtRImmediate stores the default in the table itself, so an unset qFactor is 100. Rectangles and
   file names are kept as bare pointers: the application must keep that memory alive while the
   widget uses it, and SetValues notices a change by comparing pointers, not contents. */
static XtResource resources[] = {
    {XtNsourceWin, XtCSourceWin, XtRWindow, sizeof(Window),
     offset(sourceWin), XtRImmediate, (XtPointer) 0},
    {XtNcompressSourceRect, XtCcompressSourceRect, XtRPointer,
     sizeof(XRectangle *), offset(compressSourceRect), XtRImmediate,
     (XtPointer) NULL},
    {XtNcompressDestRect, XtCcompressDestRect, XtRPointer,
     sizeof(XRectangle *), offset(compressDestRect), XtRImmediate,
     (XtPointer) NULL},
    {XtNjpegData, XtCJPEGData, XtRPointer, sizeof(XZelCImage *),
     offset(jpegData), XtRImmediate, (XtPointer) NULL},
    {XtNdestWin, XtCDestWin, XtRWindow, sizeof(Window),
     offset(destWin), XtRImmediate, (XtPointer) 0},
    {XtNdisplaySourceRect, XtCDisplaySourceRect, XtRPointer,
     sizeof(XRectangle *), offset(displaySourceRect), XtRImmediate,
     (XtPointer) NULL},
    {XtNdisplayDestRect, XtCDisplayDestRect, XtRPointer,
     sizeof(XRectangle *), offset(displayDestRect), XtRImmediate,
     (XtPointer) NULL},
    {XtNsqueezeDest, XtCSqueezeDest, XtRBoolean, sizeof(Boolean),
     offset(squeezeDest), XtRImmediate, (XtPointer) True},
    {XtNqFactor, XtCQFactor, XtRInt, sizeof(int),
     offset(qFactor), XtRImmediate, (XtPointer) 100},
    {XtNgetNewImage, XtCGetNewImage, XtRBoolean, sizeof(Boolean),
     offset(getNewImage), XtRImmediate, (XtPointer) True},
    {XtNputNewImage, XtCPutNewImage, XtRBoolean, sizeof(Boolean),
     offset(putNewImage), XtRImmediate, (XtPointer) False},
    {XtNjfifInputFile, XtCJFIFInputFile, XtRString, sizeof(String),
     offset(jfifInputFile), XtRImmediate, (XtPointer) NULL},
    {XtNjfifOutputFile, XtCJFIFOutputFile, XtRString, sizeof(String),
     offset(jfifOutputFile), XtRImmediate, (XtPointer) NULL},
    {XtNuseSharedMemory, XtCUseSharedMemory, XtRBoolean, sizeof(Boolean),
     offset(useSharedMemory), XtRImmediate, (XtPointer) True},
    {XtNdiagnostics, XtCDiagnostics, XtRBoolean, sizeof(Boolean),
     offset(diagnostics), XtRImmediate, (XtPointer) False},
    {XtNdrawMethod, XtCDrawMethod, XtRPointer, sizeof(JPEGDrawProc),
     offset(drawMethod), XtRImmediate, (XtPointer) NULL},
};
#undef offset

/* The action name must match the one in defaultTranslations, or Xt could not resolve the key
   binding and would warn about it. */
static XtActionsRec actions[] = {
    {"jpeg", JPEGAction},
};

static char defaultTranslations[] = "<Key>:\t\tjpeg()\t\n";

/* Subclass of Core. XtExposeCompressSeries merges a series of exposures into one Redisplay call,
   so the image is decompressed once for the series instead of once for each exposed rectangle. */
JPEGClassRec jpegClassRec = {
  { /* core fields */
    /* superclass            */ (WidgetClass) &widgetClassRec,
    /* class_name            */ "JPEG",
    /* widget_size           */ sizeof(JPEGRec),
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
    /* compress_exposure     */ XtExposeCompressSeries,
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
  { /* jpeg fields */
    /* empty                 */ 0
  }
};

/* The handle applications pass to the Xt creation calls to make a widget of this class. */
WidgetClass jpegWidgetClass = (WidgetClass) &jpegClassRec;

/****************************************************************
 *
 * Helpers
 *
 ****************************************************************/

static void SetRectangle(XRectangle *r, unsigned short width,
                         unsigned short height)
{
    r->x = 0;
    r->y = 0;
    r->width = width;
    r->height = height;
}

/* Width and height are cut independently and the origin is left alone: 1280x800 becomes 1024x800,
   which changes the proportions. The result is written into the rectangle itself, so a rectangle
   supplied by the application is changed too. */
static void ClampToCompressLimit(XRectangle *r)
{
    if (r->width > MAX_COMPRESS_SIZE)
        r->width = MAX_COMPRESS_SIZE;
    if (r->height > MAX_COMPRESS_SIZE)
        r->height = MAX_COMPRESS_SIZE;
}

/* The default display rectangles follow the size of the image held. */
static void FitDefaultDisplayRects(JPEGWidget w, Boolean destinationToo)
{
    /* Only the built-in default rectangles are written. A rectangle the application supplied is a
       different object behind displaySourceRect or displayDestRect, so it keeps its values. */
    JPEGPart *jp = &w->jpeg;

    if (jp->jpegData == NULL)
        return;
    jp->defaultDisplaySourceRect.width = (unsigned short) jp->jpegData->width;
    jp->defaultDisplaySourceRect.height = (unsigned short) jp->jpegData->height;
    /* With destinationToo False the destination keeps its size: a 320x240 file loaded at creation
       gets a 320x240 source while the default destination stays 640x480. */
    if (destinationToo) {
        jp->defaultDisplayDestRect.width = (unsigned short) jp->jpegData->width;
        jp->defaultDisplayDestRect.height =
            (unsigned short) jp->jpegData->height;
    }
}

/* A size of zero is how CompressSource marks a failed shared-memory compression, so a non-NULL
   pointer alone does not mean there is something to save. */
static Boolean HoldsImageData(JPEGWidget w)
{
    return w->jpeg.jpegData != NULL && w->jpeg.jpegData->size > 0;
}

/* The file carries the tables the held picture was compressed with. */
static void SaveOutputFile(JPEGWidget w)
{
    w->jpeg.saveAfterCompress = False;
    jpeg_save_jfif(XtDisplay((Widget) w), w->jpeg.jpegData,
                   w->jpeg.jfifOutputFile, w->jpeg.heldTable);
}

/* jfifOutputFile was given: saved now when a picture is held and no
 * compression is about to replace it, otherwise after the next
 * compression that gives one. */
static void SaveOnceToOutputFile(JPEGWidget w, Boolean compressionComing)
{
    if (HoldsImageData(w) && !compressionComing)
        SaveOutputFile(w);
    else
        w->jpeg.saveAfterCompress = True;
}

/* The current block becomes the block of the held picture; the one it
 * replaces is freed. */
static void AdoptCurrentTables(JPEGPart *jp)
{
    if (jp->heldTable != jp->qTable) {
        free(jp->heldTable);
        jp->heldTable = jp->qTable;
    }
}

/* The held picture is now made with the current tables (a compression, or
 * an image the application handed over): the decompressing GC gets them
 * if it does not hold them yet. */
static void SendTablesWithPicture(JPEGWidget w)
{
    JPEGPart *jp = &w->jpeg;

    if (jp->heldTable == jp->qTable)
        return;
    if (jp->destWin && jp->decompressGC)
        XZelPutTable(XtDisplay((Widget) w), jp->destWin, jp->decompressGC,
                     jp->qTable, jp->qTableSize, 1);
    AdoptCurrentTables(jp);
}

/* Errors of the requests sent since ownSerial are the widget's: the
 * attribute query of a source window that may not exist (which has its own
 * warning) and the attach of the segment (which falls back to the
 * connection).  Errors of earlier requests, which may still come in while
 * the widget waits for its reply, go on to the handler installed before. */
static unsigned long ownSerial;
static XErrorHandler handlerBefore;

static int OwnRequestsErrorHandler(Display *dpy, XErrorEvent *error)
{
    if (error->serial >= ownSerial)
        return JPEGWidgetShmErrorHandler(dpy, error);
    return handlerBefore ? handlerBefore(dpy, error) : 0;
}

/* Installs the handler above for the requests that follow. */
static void BeginOwnRequests(Display *dpy)
{
    ownSerial = NextRequest(dpy);
    handlerBefore = XSetErrorHandler(OwnRequestsErrorHandler);
}

static void EndOwnRequests(void)
{
    XSetErrorHandler(handlerBefore);
}

/* The reply, or the error in its place, ends the one round trip. */
static Status QuerySourceAttributes(Display *dpy, Window window,
                                    XWindowAttributes *attributes)
{
    Status ok;

    BeginOwnRequests(dpy);
    ok = XGetWindowAttributes(dpy, window, attributes);
    EndOwnRequests();
    return ok;
}

/* Creates and attaches the segment; False (everything undone) when the
 * segment cannot be made or the server refuses to attach it. */
static Boolean AttachSharedImage(JPEGWidget w)
{
    JPEGPart *jp = &w->jpeg;
    Display *dpy = XtDisplay((Widget) w);
    XShmSegmentInfo *shmInfo;
    Status attached;

    shmInfo = XZelGetShmInfo();
    if (shmInfo == NULL)
        return False;
    jp->jpegData = XZelShmCreateCImage(dpy, shmInfo->shmaddr, shmInfo, 0,
                                       jp->compressSourceRect->width,
                                       jp->compressSourceRect->height);
    if (jp->jpegData == NULL) {
        XZelFreeShmInfo(shmInfo);
        return False;
    }

    /* One round trip: an error of the attach comes before the answer to
     * the synchronisation.  The application's own handler comes back
     * afterwards, not Xlib's default one, which would end the program at
     * the next error. */
    BeginOwnRequests(dpy);
    attached = XShmAttach(dpy, shmInfo);
    XSync(dpy, False);
    EndOwnRequests();

    if (attached == 0 || shmAttachFailed) {
        XZelFreeShmInfo(shmInfo);
        XZelDestroyCImage(jp->jpegData);
        jp->jpegData = NULL;
        return False;
    }
    /* The server has attached the segment: marked for removal now, it goes
     * with the last attachment even when this program is killed. */
    shmctl(shmInfo->shmid, IPC_RMID, NULL);
    return True;
}

/*
 * Waits for the completion event of a shared-memory put into window.  The
 * server sends the event before it answers the synchronisation, so after
 * one round trip the event is either in the queue or was never coming
 * (the server refused the put).
 */
static void TakeCompletionEvent(JPEGWidget w, Window window)
{
    Display *dpy = XtDisplay((Widget) w);
    /* Extension event numbers are assigned by the server at run time, so the completion type is
       the extension's base plus ShmCompletion. */
    int completion = XShmGetEventBase(dpy) + ShmCompletion;
    XEvent event;

    /* The round trip also matters for the segment: the next compression writes into the same
       memory, so the put has to be finished with before the widget goes on. */
    XSync(dpy, False);
    /* This check does not block. It removes the event from the queue, so the application's event
       loop does not receive completion events it never asked for. */
    if (!XCheckTypedWindowEvent(dpy, window, completion, &event) &&
        w->jpeg.diagnostics) {
        printf("JPEG Widget: Redisplay(): no completion event for %d.\n",
               (int) window);
        fflush(stdout);
    }
}

/* Compresses the source rectangle into the image held. */
static void CompressSource(JPEGWidget w)
{
    JPEGPart *jp = &w->jpeg;
    Display *dpy = XtDisplay((Widget) w);
    XRectangle *src = jp->compressSourceRect;
    XRectangle *dst = jp->compressDestRect;

    ClampToCompressLimit(dst);
    ClampToCompressLimit(src);

    if (jp->useSharedMemory) {
        jp->jpegData->width = dst->width;
        jp->jpegData->height = dst->height;
        if (jp->diagnostics)
            printf("JPEG Widget: Redisplay(): shmCompress: %d, %d, %d, %d, "
                   "%d, %d, %d, %d.\n",
                   (int) (long) dpy, (int) jp->sourceWin,
                   (int) (long) jp->compressGC, (int) (long) jp->jpegData,
                   src->x, src->y, src->width, src->height);
        if (!XZelShmGetCImage(dpy, jp->sourceWin, jp->compressGC,
                              jp->jpegData, src->x, src->y, src->width,
                              src->height))
            jp->jpegData->size = 0;
    } else {
        XZelDestroyCImage(jp->jpegData);
        if (jp->diagnostics)
            printf("JPEG Widget: Redisplay(): Non-shared Compress: %d, %d, "
                   "%d, %d, %d, %d, %d, %d, %d.\n",
                   (int) (long) dpy, (int) jp->sourceWin,
                   (int) (long) jp->compressGC, src->x, src->y, src->width,
                   src->height, dst->width, dst->height);
        jp->jpegData = XZelGetCImage(dpy, jp->sourceWin, jp->compressGC,
                                     src->x, src->y, src->width, src->height,
                                     dst->width, dst->height);
    }
    if (jp->diagnostics)
        fflush(stdout);

    jp->imageFromFile = False;
    SendTablesWithPicture(w);
    FitDefaultDisplayRects(w, True);
    if (jp->saveAfterCompress && jp->jfifOutputFile != NULL &&
        HoldsImageData(w))
        SaveOutputFile(w);
}

/* A put of a loaded picture begins: errors of its request come to the
 * widget, any other error goes on to the handler installed before. */
static void BeginGuardedPut(Display *dpy, int minor)
{
    guardedPutRefused = False;
    guardedPutSerial = NextRequest(dpy);
    guardedPutMinor = minor;
    outerErrorHandler = XSetErrorHandler(LoadedPutErrorHandler);
}

/* Ends it once the server has answered; a refused put is a warning. */
static void EndGuardedPut(JPEGWidget w, Boolean synced)
{
    const char *file = w->jpeg.jfifInputFile;
    char message[1024];

    if (!synced)
        XSync(XtDisplay((Widget) w), False);
    XSetErrorHandler(outerErrorHandler);
    if (!guardedPutRefused)
        return;
    snprintf(message, sizeof message,
             "JPEG Widget: the board could not decompress the JFIF file "
             "\"%.900s\".", file ? file : "(unnamed)");
    XtWarning(message);
}

/* Decompresses the image held into the destination window. */
static void DecompressImage(JPEGWidget w, int squeeze)
{
    JPEGPart *jp = &w->jpeg;
    Display *dpy = XtDisplay((Widget) w);
    XRectangle *s = jp->displaySourceRect;
    XRectangle *d = jp->displayDestRect;
    Boolean guarded = jp->imageFromFile;
    Boolean synced = False;

    if (guarded)
        BeginGuardedPut(dpy, jp->useSharedMemory ? X_ZelShmPutCImage
                                                 : X_ZelPutCImage);
    if (jp->useSharedMemory) {
        if (jp->diagnostics) {
            printf("JPEG Widget: Redisplay(): ShmPutCImage: %d %d %d %d %d "
                   "%d %d %d %d %d %d %d %d %d.\n",
                   (int) (long) dpy, (int) jp->destWin,
                   (int) (long) jp->decompressGC, (int) (long) jp->jpegData,
                   s->x, s->y, s->width, s->height, d->x, d->y, d->width,
                   d->height, squeeze, 1);
            fflush(stdout);
        }
        if (XZelShmPutCImage(dpy, jp->destWin, jp->decompressGC,
                             jp->jpegData, s->x, s->y, s->width, s->height,
                             d->x, d->y, d->width, d->height, squeeze, 1)) {
            TakeCompletionEvent(w, jp->destWin);
            synced = True;
        }
    } else {
        if (jp->diagnostics) {
            printf("JPEG Widget: Redisplay(): non-shared decompress: %d %d %d "
                   "%d %d %d %d %d %d %d %d %d %d.\n",
                   (int) (long) dpy, (int) jp->destWin,
                   (int) (long) jp->decompressGC, (int) (long) jp->jpegData,
                   s->x, s->y, s->width, s->height, d->x, d->y, d->width,
                   d->height, squeeze);
            fflush(stdout);
        }
        XZelPutCImage(dpy, jp->destWin, jp->decompressGC, jp->jpegData, s->x,
                      s->y, s->width, s->height, d->x, d->y, d->width,
                      d->height, squeeze);
    }
    if (guarded)
        EndGuardedPut(w, synced);
}

/* A new compressing GC on the source window, with the current tables. */
static void CreateCompressGC(JPEGWidget w, Boolean announce)
{
    /* sourceWin must not be 0, because it is the drawable the GC is made for. The caller must
       already have freed a previous GC, as its id is overwritten here. announce is True just for
       the call from SetValues, which the messages name. */
    JPEGPart *jp = &w->jpeg;
    Display *dpy = XtDisplay((Widget) w);

    jp->compressGC = XCreateGC(dpy, jp->sourceWin, 0, NULL);
    if (announce && jp->diagnostics)
        printf("JPEG Widget: SetValues(): About to XZelPutTable the "
               "compressGC %d.\n", (int) (long) jp->compressGC);
    /* The last argument is 0 wherever tables go to the compressing GC and 1 wherever they go to
       the decompressing one; Realize and ChangeQFactor follow the same rule. */
    XZelPutTable(dpy, jp->sourceWin, jp->compressGC, jp->qTable,
                 jp->qTableSize, 0);
    if (announce && jp->diagnostics) {
        printf("JPEG Widget: SetValues(): Successfully PutTable'd the "
               "compressGC %d.\n", (int) (long) jp->compressGC);
        fflush(stdout);
    }
}

/****************************************************************
 *
 * Class methods
 *
 ****************************************************************/

static void Initialize(Widget request, Widget new, ArgList args,
                       Cardinal *num_args)
{
    JPEGWidget w = (JPEGWidget) new;
    JPEGPart *jp = &w->jpeg;
    Display *dpy = XtDisplay(new);
    Window source;
    int firstEvent, firstError;
    int major, minor;
    Bool sharedPixmaps;
    Bool versionKnown = False;

    (void) request;
    (void) args;
    (void) num_args;

    source = jp->sourceWin ? jp->sourceWin : RootWindow(dpy, DefaultScreen(dpy));

    SetRectangle(&jp->defaultCompressSourceRect, 640, 480);
    SetRectangle(&jp->defaultCompressDestRect, 640, 480);
    SetRectangle(&jp->defaultDisplaySourceRect, 640, 480);
    SetRectangle(&jp->defaultDisplayDestRect, 640, 480);
    if (jp->compressSourceRect == NULL)
        jp->compressSourceRect = &jp->defaultCompressSourceRect;
    if (jp->compressDestRect == NULL)
        jp->compressDestRect = &jp->defaultCompressDestRect;
    if (jp->displaySourceRect == NULL)
        jp->displaySourceRect = &jp->defaultDisplaySourceRect;
    if (jp->displayDestRect == NULL)
        jp->displayDestRect = &jp->defaultDisplayDestRect;

    jp->visualClass = 0;
    if (jp->destWin == 0) {
        XWindowAttributes attributes;

        if (QuerySourceAttributes(dpy, source, &attributes)) {
            new->core.depth = (Cardinal) attributes.depth;
            new->core.colormap = attributes.colormap;
            jp->visualClass =
                attributes.visual ? attributes.visual->class : TrueColor;
        } else {
            XtWarning("JPEG Widget: Could not get information about the "
                      "source window.\n");
            new->core.depth = 24;
            new->core.colormap = 0;
            jp->visualClass = TrueColor;
        }
    }

    jp->compressGC = NULL;
    jp->decompressGC = NULL;
    jp->qTable = NULL;
    jp->qTableSize = MakeQTables((unsigned int) jp->qFactor, &jp->qTable);
    jp->heldTable = jp->qTable;
    jp->saveAfterCompress = False;
    jp->imageFromFile = False;

    new->core.width = jp->displayDestRect->width;
    new->core.height = jp->displayDestRect->height;

    jp->shmExtensionExists = XQueryExtension(dpy, "ZEL-SHM",
                                             &jp->shmMajorOpcode, &firstEvent,
                                             &firstError);
    if (jp->shmExtensionExists) {
        savedShmMajorOpcode = jp->shmMajorOpcode;
        shmAttachFailed = False;
        versionKnown = XShmQueryVersion(dpy, &major, &minor, &sharedPixmaps);
    } else {
        jp->useSharedMemory = False;
    }

    if (versionKnown == 1 && jp->useSharedMemory)
        jp->useSharedMemory = AttachSharedImage(w);
    else
        jp->useSharedMemory = False;

    PrintWidgetDiagnostics(w, "Initialize");

    jp->dataToDisplay = False;

    if (jp->jfifInputFile != NULL) {
        XZelCImage *loaded = jpeg_load_jfif(new, jp->jfifInputFile);

        if (loaded != NULL) {
            jp->jpegData = loaded;
            jp->imageFromFile = True;
            jp->getNewImage = False;
            jp->dataToDisplay = True;
            FitDefaultDisplayRects(w, False);
        } else {
            jp->jfifInputFile = NULL;
        }
    }

    if (jp->jfifOutputFile != NULL)
        SaveOnceToOutputFile(w, False);
}

static void Realize(Widget widget, XtValueMask *valueMask,
                    XSetWindowAttributes *attributes)
{
    JPEGWidget w = (JPEGWidget) widget;
    JPEGPart *jp = &w->jpeg;
    Display *dpy = XtDisplay(widget);

    CreateJPEGDisplayWindow(w, valueMask, attributes);

    if (jp->sourceWin)
        CreateCompressGC(w, False);

    /* Nothing has been compressed yet: both GCs start with the current
     * tables. */
    AdoptCurrentTables(jp);

    /* Without a TrueColor visual there is no window to decompress into. */
    if (jp->destWin) {
        jp->decompressGC = XCreateGC(dpy, jp->destWin, 0, NULL);
        XZelPutTable(dpy, jp->destWin, jp->decompressGC, jp->heldTable,
                     jp->qTableSize, 1);
    }
}

static void CreateJPEGDisplayWindow(JPEGWidget w, XtValueMask *valueMask,
                                    XSetWindowAttributes *attributes)
{
    JPEGPart *jp = &w->jpeg;
    Widget widget = (Widget) w;
    Display *dpy = XtDisplay(widget);
    Screen *screen = XtScreen(widget);
    XVisualInfo *found;
    Visual *visual = NULL;
    int depth = 0;
    Window parentWindow;

    /* The rectangle may have been changed since Initialize, so the size is taken from it again
       just before the window is made. */
    widget->core.width = jp->displayDestRect->width;
    widget->core.height = jp->displayDestRect->height;
    found = GetTrueColorVisual(widget);
    if (found != NULL) {
        visual = found->visual;
        depth = found->depth;
    }

    /* Taken only when the application gave no destination. If it did, the picture goes to that
       window and the widget's own one becomes InputOnly further down. */
    if (jp->destWin == 0 && visual != NULL) {
        parentWindow = XtParent(widget) && XtWindow(XtParent(widget))
                           ? XtWindow(XtParent(widget))
                           : RootWindowOfScreen(screen);
        /* The visual can differ from the parent's, and X refuses a window whose colormap belongs
           to another visual, so the colormap cannot simply be inherited. */
        widget->core.colormap =
            XCreateColormap(dpy, parentWindow, visual, AllocNone);
        attributes->colormap = widget->core.colormap;
        /* When both are given, the background pixel overrides the background pixmap, so areas
           without a picture show black. */
        attributes->background_pixmap = None;
        attributes->background_pixel = BlackPixelOfScreen(screen);
        attributes->bit_gravity = CenterGravity;
        attributes->win_gravity = NorthWestGravity;
        attributes->backing_store = NotUseful;
        attributes->backing_pixel = BlackPixelOfScreen(screen);
        attributes->save_under = False;
        *valueMask |= CWBackPixmap | CWBackPixel | CWBitGravity |
                      CWWinGravity | CWBackingStore | CWBackingPixel |
                      CWSaveUnder | CWColormap;
        widget->core.depth = (Cardinal) depth;
        XtCreateWindow(widget, InputOutput, visual, *valueMask, attributes);
        /* Storing the own window as destWin lets Realize, Redisplay and SetValues treat it just
           like a window supplied by the application. */
        jp->destWin = XtWindow(widget);
        return;
    }

    if (jp->destWin == 0)
        XtWarning("JPEG Widget: Could not find a TrueColor visual; the "
                  "widget's own window cannot show JPEG images.");
    /* X accepts an InputOnly window only with border width and depth 0 and without attributes such
       as a background, which is why the value mask is emptied as well. SetValues later recognises
       the window by its depth of 0. */
    widget->core.border_width = 0;
    widget->core.depth = 0;
    *valueMask = 0;
    XtCreateWindow(widget, InputOnly, visual ? visual : CopyFromParent,
                   *valueMask, attributes);
}

static void Redisplay(Widget widget, XEvent *event, Region region)
{
    /* Reached from Xt with an exposure event and from SetValues with a NULL event and region. It
       compresses first if a new image is wanted, then shows the image held. */
    JPEGWidget w = (JPEGWidget) widget;
    JPEGPart *jp = &w->jpeg;
    Display *dpy = XtDisplay(widget);
    int squeeze;

    /* SetValues can call this before realisation, when neither the window nor the GCs exist. */
    if (!XtIsRealized(widget))
        return;

    if (jp->getNewImage) {
        if (jp->diagnostics) {
            printf("JPEG Widget: Redisplay(): getNewImage is True, sourceWin "
                   "is %d.\n", (int) jp->sourceWin);
            fflush(stdout);
        }
        /* Cleared before the work is done, so one request gives one compression; later exposures
           just decompress the image already held. With no source window the request is dropped. */
        jp->getNewImage = False;
        if (jp->sourceWin == 0)
            return;
        jp->dataToDisplay = True;
        CompressSource(w);
    }

    squeeze = jp->squeezeDest ? 1 : 0;

    /* Placed after the compression on purpose: a widget with no destination window still
       compresses and saves, and merely skips the display. */
    if (jp->destWin == 0 || !jp->dataToDisplay || jp->jpegData == NULL)
        return;

    /* An exposure sends tag 7, the next redisplay from SetValues sends tag 3, and further ones
       send no tag until another exposure. For example, expose, set, set, expose gives 7, 3, none,
       7. */
    if (event != NULL) {
        XZelVideoTag(dpy, jp->destWin, jp->decompressGC, TAG_EXPOSED);
        tagResetPending = True;
    } else if (tagResetPending) {
        tagResetPending = False;
        XZelVideoTag(dpy, jp->destWin, jp->decompressGC, TAG_REDRAWN);
    }

    DecompressImage(w, squeeze);

    /* Called after the decompression, so its drawing lands on top of the picture. The procedure
       must accept a NULL event and region, which it gets when SetValues started the redisplay. */
    if (jp->drawMethod != NULL)
        jp->drawMethod(widget, event, region);
}

static void Resize(Widget widget)
{
    JPEGPart *jp = &((JPEGWidget) widget)->jpeg;

    /* A destination rectangle supplied by the application is fixed, so a resize changes neither it
       nor the default compression rectangles. */
    if (jp->displayDestRect != &jp->defaultDisplayDestRect)
        return;
    SetRectangle(&jp->defaultDisplayDestRect, widget->core.width,
                 widget->core.height);
    /* The next compression by default captures an area as large as the widget. Nothing is
       compressed here, so until then the image held keeps its old size. */
    jp->defaultCompressSourceRect.width = widget->core.width;
    jp->defaultCompressSourceRect.height = widget->core.height;
    jp->defaultCompressDestRect.width = widget->core.width;
    jp->defaultCompressDestRect.height = widget->core.height;
}

static void Destroy(Widget widget)
{
    JPEGPart *jp = &((JPEGWidget) widget)->jpeg;
    Display *dpy = XtDisplay(widget);

    if (jp->compressGC)
        XFreeGC(dpy, jp->compressGC);
    if (jp->decompressGC)
        XFreeGC(dpy, jp->decompressGC);
    if (jp->jpegData != NULL) {
        if (jp->useSharedMemory) {
            XShmSegmentInfo *shmInfo = (XShmSegmentInfo *) jp->jpegData->info;

            XShmDetach(dpy, shmInfo);
            XSync(dpy, False);
            XZelFreeShmInfo(shmInfo);
        }
        XZelDestroyCImage(jp->jpegData);
        jp->jpegData = NULL;
    }
    AdoptCurrentTables(jp);
    free(jp->qTable);
    jp->qTable = NULL;
    jp->heldTable = NULL;
}

static void JPEGAction(Widget w, XEvent *event, String *params,
                       Cardinal *num_params)
{
    (void) w;
    (void) event;
    (void) params;
    (void) num_params;
}

static int JPEGWidgetShmErrorHandler(Display *dpy, XErrorEvent *error)
{
    (void) dpy;
    if (error->request_code == savedShmMajorOpcode &&
        error->minor_code == X_ShmAttach) {
        shmAttachFailed = True;
        return 0;
    }
    return 1;
}

/* Between the start of the guarded put and its round trip only that put
 * is an extension request with its minor opcode. */
static int LoadedPutErrorHandler(Display *dpy, XErrorEvent *error)
{
    if (error->serial >= guardedPutSerial && error->request_code >= 128 &&
        error->minor_code == guardedPutMinor) {
        guardedPutRefused = True;
        return 0;
    }
    return outerErrorHandler ? outerErrorHandler(dpy, error) : 0;
}

/****************************************************************
 *
 * Set-values
 *
 ****************************************************************/

/* A NULL rectangle is refused and the old one kept; True when the
 * rectangle pointer changed to another rectangle. */
static Boolean TakeRectangle(XRectangle *old, XRectangle **new,
                             const char *warning)
{
    /* Pointers are compared, not contents: altering the fields of the rectangle already in use is
       not noticed here and causes no redisplay. */
    if (*new == old)
        return False;
    if (*new == NULL) {
        XtWarning(warning);
        *new = old;
        return False;
    }
    return True;
}

static void ChangeQFactor(JPEGWidget current, JPEGWidget w)
{
    JPEGPart *jp = &w->jpeg;
    Display *dpy = XtDisplay((Widget) w);
    unsigned char *table = NULL;
    int size;

    if (jp->qFactor < 25 || jp->qFactor > 1000) {
        XtWarning("JPEG Widget: qFactor must be between 25 and 1000.\n"
                  "\tRestoring original values.");
        jp->qFactor = current->jpeg.qFactor;
        return;
    }
    if (jp->diagnostics) {
        printf("JPEG Widget: SetValues(): qFactor changed to %d.\n",
               jp->qFactor);
        fflush(stdout);
    }
    size = MakeQTables((unsigned int) jp->qFactor, &table);
    if (table == NULL) {
        jp->qFactor = current->jpeg.qFactor;
        return;
    }
    /* The decompressing GC keeps the held picture's block until the next
     * compression (SendTablesWithPicture). */
    if (jp->qTable != jp->heldTable)
        free(jp->qTable);
    jp->qTable = table;
    jp->qTableSize = size;
    if (jp->sourceWin && jp->compressGC)
        XZelPutTable(dpy, jp->sourceWin, jp->compressGC, jp->qTable,
                     jp->qTableSize, 0);
}

static Boolean SetValues(Widget currentWidget, Widget request,
                         Widget newWidget, ArgList args, Cardinal *num_args)
{
    JPEGWidget current = (JPEGWidget) currentWidget;
    JPEGWidget w = (JPEGWidget) newWidget;
    JPEGPart *old = &current->jpeg;
    JPEGPart *jp = &w->jpeg;
    Display *dpy = XtDisplay(newWidget);
    Boolean redisplay = False;
    Boolean createNewGC = False;
    Boolean handedOver = False;

    (void) request;
    (void) args;
    (void) num_args;

    if (jp->destWin != old->destWin) {
        if (jp->destWin == XtWindow(newWidget) && newWidget->core.depth == 0) {
            XtWarning("JPEG Widget: the display window \"destWin\" was       "
                      "created as an InputOnly window and cannot be used for "
                      "displaying\n      JPEG images.");
            jp->destWin = old->destWin;
        } else {
            createNewGC = True;
            redisplay = True;
        }
    }

    if (jp->useSharedMemory != old->useSharedMemory) {
        XtWarning("JPEG Widget: useSharedMemory is a read-only resource. "
                  "Restoring original value.");
        jp->useSharedMemory = old->useSharedMemory;
    }

    if (jp->sourceWin != old->sourceWin) {
        if (jp->diagnostics)
            printf("JPEG Widget: SetValues(): sourceWin changed to %d.\n",
                   (int) jp->sourceWin);
        createNewGC = True;
        jp->getNewImage = True;
    }

    if (createNewGC) {
        if (jp->diagnostics)
            printf("JPEG Widget: SetValues(): createNewGC's is True.\n");
        if (jp->compressGC)
            XFreeGC(dpy, jp->compressGC);
        jp->compressGC = NULL;
        if (jp->sourceWin)
            CreateCompressGC(w, True);
    }
    if (jp->diagnostics)
        fflush(stdout);

    redisplay |= TakeRectangle(old->compressSourceRect,
                               &jp->compressSourceRect,
                               "JPEG Widget: compressSourceRect must point to "
                               "an XRectangle.\n\t\tUsing currently-stored "
                               "value.");
    redisplay |= TakeRectangle(old->compressDestRect, &jp->compressDestRect,
                               "JPEG Widget: compressDestRect must point to "
                               "an XRectangle.\n\t\tUsing currently-stored "
                               "value.");
    redisplay |= TakeRectangle(old->displaySourceRect,
                               &jp->displaySourceRect,
                               "JPEG Widget: displaySourceRect must point to "
                               "an XRectangle.\n\t\tUsing currently-stored "
                               "value.");
    redisplay |= TakeRectangle(old->displayDestRect, &jp->displayDestRect,
                               "JPEG Widget: displayDestRect must point to "
                               "an XRectangle.\n\t\tUsing currently-stored "
                               "value.");

    if (jp->jpegData != old->jpegData) {
        if (jp->jpegData == NULL) {
            XtWarning("JPEG Widget: Tried to point to a NULL JPEG image.\n"
                      "\tUsing currently-stored image data.");
            jp->jpegData = old->jpegData;
        } else {
            if (jp->useSharedMemory) {
                XtWarning("JPEG Widget: This widget is using shared memory; "
                          "it is illegal\n\t\tto point to another jpegData "
                          "structure.");
                jp->jpegData = old->jpegData;
            } else {
                handedOver = True;
                jp->imageFromFile = False;
            }
            redisplay = True;
            FitDefaultDisplayRects(w, True);
        }
    }

    if (jp->jfifInputFile != old->jfifInputFile) {
        if (jp->jfifInputFile == NULL) {
            XtWarning("JPEG Widget: JFIF file name was NULL.  Reverting to "
                      "previous value.");
            jp->jfifInputFile = old->jfifInputFile;
        } else {
            XZelCImage *loaded = jpeg_load_jfif(newWidget, jp->jfifInputFile);

            if (loaded == NULL) {
                XtWarning("JPEG Widget: jfifInputFile was not a valid JFIF "
                          "file.");
                jp->jfifInputFile = NULL;
            } else {
                if (!jp->useSharedMemory && jp->jpegData != loaded)
                    XZelDestroyCImage(jp->jpegData);
                jp->jpegData = loaded;
                jp->imageFromFile = True;
                redisplay = True;
                jp->putNewImage = True;
                jp->getNewImage = False;
                FitDefaultDisplayRects(w, False);
            }
        }
    }

    if (jp->jfifOutputFile != old->jfifOutputFile) {
        if (jp->jfifOutputFile == NULL) {
            if (jp->jpegData != NULL) {
                XtWarning("JPEG Widget: JFIF file name was NULL.  No save "
                          "will be done.");
                jp->jfifOutputFile = old->jfifOutputFile;
            }
        } else {
            /* A compression in this same call gives the picture to save. */
            SaveOnceToOutputFile(w, jp->getNewImage && XtIsRealized(newWidget));
        }
    }

    if (jp->squeezeDest != old->squeezeDest)
        redisplay = True;

    if (jp->qFactor != old->qFactor)
        ChangeQFactor(current, w);
    if (handedOver)
        SendTablesWithPicture(w);

    /* Before realisation there is nothing to compress into or show: the
     * request stays pending for the first exposure instead of being lost. */
    if (jp->getNewImage && XtIsRealized(newWidget)) {
        Redisplay(newWidget, NULL, NULL);
        jp->getNewImage = False;
    }

    if (jp->putNewImage && !old->putNewImage) {
        jp->putNewImage = False;
        FitDefaultDisplayRects(w, True);
        jp->dataToDisplay = True;
        Redisplay(newWidget, NULL, NULL);
    }

    return redisplay;
}

/****************************************************************
 *
 * Diagnostics
 *
 ****************************************************************/

static void PrintWidgetDiagnostics(JPEGWidget w, const char *calledFromWhere)
{
    /* Initialize calls this after the attach attempt, so the message reports the mode really in
       use and not the one the application asked for. */
    if (!w->jpeg.diagnostics)
        return;
    printf("JPEG Widget: Called from function %s.\n", calledFromWhere);
    if (w->jpeg.useSharedMemory)
        printf("+++++Using Shared Memory.\n");
    else
        printf("=====*Not* using shared memory.\n");
    /* Flushed so that the lines appear at once even when standard output is a file or a pipe. */
    fflush(stdout);
}
