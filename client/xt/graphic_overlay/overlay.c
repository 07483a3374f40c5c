/*
 * overlaydemo's drawing: graphics and transitions over live video.
 *
 * A drawing colour is a real colour or one of the two video inputs.  A
 * colour tags the current context with 5 (the board keeps what it draws on
 * top of the video); a video input tags its own context with 2 (what it
 * draws shows that input's live picture) and switches the video widget to
 * that input.  Both contexts start with plane mask 0, so nothing they draw
 * reaches the screen until one is armed by the first command or a colour
 * choice.
 */
#include "overlay.h"

#include <string.h>
#include <sys/select.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include "XVideo.h"

#define TAG_GRAPHICS 5
#define TAG_VIDEO    2

static const char kText[] = "ZELMORA GRAPHICS";

Display *disp;
Window win;
GC gc0, gc1, gc;
Widget video_widget;
static XGCValues values;
static XColor this_red, this_green, this_blue, this_black;
static XColor exact_red, exact_green, exact_blue, exact_black;
static XWindowAttributes win_atts;
static int first = 1;
static int first_time = 1;
int video_channel = 0;
static int video_channel_previous = 0;
int delay_value = 50;
static unsigned short videowidth = 640, videoheight = 480;
static int x = 50, y = 50;
static int x1 = 50, y1 = 50, x2 = 350, y2 = 350;
static int x3 = 50, y3 = 100;

static const unsigned long kChangeMask = GCPlaneMask | GCForeground | GCBackground;

/* A coordinate past its bound starts again at 10. */
static int Advance(int value, int step, int bound)
{
    value += step;
    return value > bound ? 10 : value;
}

/* The wait after each step of a transition.  A negative delay waits not
 * at all (as an unsigned number it would be over an hour). */
static void StepWait(void)
{
    MyUSleep(delay_value > 0 ? (unsigned int) delay_value : 0);
}

static void ArmFirst(void)
{
    if (first)
        First_Init();
}

static void Box(int bx, int by, unsigned int w, unsigned int h)
{
    XDrawRectangle(disp, win, gc, bx, by, w, h);
    XFillRectangle(disp, win, gc, bx, by, w, h);
}

static void Column(int cx)
{
    XDrawLine(disp, win, gc, cx, 1, cx, videoheight);
}

int OverlayStart(Widget video)
{
    XFontStruct *font;

    video_widget = video;
    disp = XtDisplay(video);
    win = XtWindow(video);
    XtVaGetValues(video, XtNgc, &gc0, NULL);
    gc1 = XCreateGC(disp, win, 0, NULL);
    XGetWindowAttributes(disp, win, &win_atts);
    GetColors(disp);
    values.foreground = this_red.pixel;
    values.background = this_black.pixel;
    values.plane_mask = 0;
    XChangeGC(disp, gc0, kChangeMask, &values);
    XChangeGC(disp, gc1, kChangeMask, &values);
    font = XLoadQueryFont(disp, "12x24");
    if (font == NULL)
        return -1;
    XSetFont(disp, gc0, font->fid);
    XSetFont(disp, gc1, font->fid);
    gc = gc0;
    return 0;
}

void GetColors(Display *display)
{
    Colormap map = win_atts.colormap;

    XAllocNamedColor(display, map, "red", &this_red, &exact_red);
    XAllocNamedColor(display, map, "blue", &this_blue, &exact_blue);
    XAllocNamedColor(display, map, "green", &this_green, &exact_green);
    XAllocNamedColor(display, map, "black", &this_black, &exact_black);
}

void First_Init(void)
{
    values.plane_mask = AllPlanes;
    XChangeGC(disp, gc, kChangeMask, &values);
    XZelVideoTag(disp, win, gc, TAG_GRAPHICS);
    first = 0;
}

void MyUSleep(unsigned int microseconds)
{
    struct timeval timeout;

    timeout.tv_sec = (time_t) (microseconds / 1000000u);
    timeout.tv_usec = (suseconds_t) (microseconds % 1000000u);
    select((int) sysconf(_SC_OPEN_MAX), NULL, NULL, NULL, &timeout);
}

/****************************************************************
 *
 * Colour and input choice
 *
 ****************************************************************/

void set_channel(void)
{
    if (video_channel == video_channel_previous)
        return;
    video_channel_previous = video_channel;
    XtVaSetValues(video_widget, XtNchannel, video_channel == 0 ? 1 : 2,
                  XtNgc, gc, XtNredisplay, False, XtNnewframe, False, NULL);
}

void Set_Color(Widget w, XtPointer client, XtPointer call)
{
    long choice = (long) client;

    (void) w;
    (void) call;
    if (choice < 1 || choice > 5)
        return;
    first = 0;
    switch (choice) {
    case 1:
    case 2:
    case 3:
        gc = video_channel == 0 ? gc0 : gc1;
        values.foreground = choice == 1   ? this_red.pixel
                            : choice == 2 ? this_green.pixel
                                          : this_blue.pixel;
        values.plane_mask = AllPlanes;
        XChangeGC(disp, gc, kChangeMask, &values);
        XZelVideoTag(disp, win, gc, TAG_GRAPHICS);
        break;
    case 4:
        video_channel = 0;
        gc = gc0;
        values.plane_mask = AllPlanes;
        XChangeGC(disp, gc, kChangeMask, &values);
        XZelVideoTag(disp, win, gc, TAG_VIDEO);
        set_channel();
        break;
    case 5:
        gc = gc1;
        if (first_time) {
            /* The widget selects channel 2 once with gc1, so that the
             * board knows which input that context shows. */
            XtVaSetValues(video_widget, XtNchannel, 2, XtNgc, gc1,
                          XtNredisplay, True, NULL);
            XtVaSetValues(video_widget, XtNchannel, 1, XtNgc, gc0,
                          XtNredisplay, True, NULL);
            first_time = 0;
        }
        video_channel = 1;
        values.plane_mask = AllPlanes;
        XChangeGC(disp, gc, kChangeMask, &values);
        XZelVideoTag(disp, win, gc, TAG_VIDEO);
        set_channel();
        break;
    }
}

/****************************************************************
 *
 * Drawing commands
 *
 ****************************************************************/

void Draw_Line(Widget w, XtPointer client, XtPointer call)
{
    (void) w;
    (void) client;
    (void) call;
    ArmFirst();
    XDrawLine(disp, win, gc, x1, y1, x2, y2);
    x1 = Advance(x1, 10, videowidth);
    x2 = Advance(x2, 10, videowidth);
    y1 = Advance(y1, 20, videoheight);
    y2 = Advance(y2, 20, videoheight);
}

void Draw_Box(Widget w, XtPointer client, XtPointer call)
{
    (void) w;
    (void) client;
    (void) call;
    ArmFirst();
    Box(x, y, 64, 64);
    x = Advance(x, 10, videowidth);
    y = Advance(y, 20, videoheight);
}

void Draw_Text(Widget w, XtPointer client, XtPointer call)
{
    (void) w;
    (void) client;
    (void) call;
    ArmFirst();
    XDrawString(disp, win, gc, x3, y3, kText, (int) strlen(kText));
    x3 = Advance(x3, 40, videowidth);
    y3 = Advance(y3, 50, videoheight);
    XFlush(disp);
}

void Clear_Screen(Widget w, XtPointer client, XtPointer call)
{
    (void) w;
    (void) client;
    (void) call;
    ArmFirst();
    XFillRectangle(disp, win, gc, 0, 0, videowidth, videoheight);
}

/****************************************************************
 *
 * Transitions: one line or box per step, flushed, then the wait
 *
 ****************************************************************/

void Wipe_Down(Widget w, XtPointer client, XtPointer call)
{
    int i;

    (void) w;
    (void) client;
    (void) call;
    ArmFirst();
    for (i = 0; i <= videoheight; i++) {
        XDrawLine(disp, win, gc, 1, i, videowidth, i);
        XFlush(disp);
        StepWait();
    }
}

void Wipe_Side(Widget w, XtPointer client, XtPointer call)
{
    int i;

    (void) w;
    (void) client;
    (void) call;
    ArmFirst();
    for (i = 0; i <= videowidth; i++) {
        Column(i);
        XFlush(disp);
        StepWait();
    }
}

/* "Barn Doors In": two doors close from the edges to the middle. */
void Fade_In(Widget w, XtPointer client, XtPointer call)
{
    int i = 0, j = videowidth;

    (void) w;
    (void) client;
    (void) call;
    ArmFirst();
    while (i <= videowidth / 2) {
        Column(i);
        Column(j);
        XFlush(disp);
        j--;
        i++;
        StepWait();
    }
}

/* "Barn Doors Out": the doors open from the middle. */
void Fade_Out(Widget w, XtPointer client, XtPointer call)
{
    int s = videowidth / 2;
    int i;

    (void) w;
    (void) client;
    (void) call;
    ArmFirst();
    for (i = 0; i <= s; i++) {
        Column(s + i);
        Column(s - i);
        XFlush(disp);
        StepWait();
    }
}

/* Starts of cells of the given size below the bound; returns how many. */
static int Starts(int *table, int size, int cell, int bound)
{
    int n = 0, at;

    for (at = 0; at < bound && n < size && cell > 0; at += cell)
        table[n++] = at;
    return n;
}

void Checkers(Widget w, XtPointer client, XtPointer call)
{
    int columns[20], rows[20];
    unsigned int W = videowidth / 8, H = videoheight / 8;
    int pass, i, j;

    (void) w;
    (void) client;
    (void) call;
    ArmFirst();
    if (Starts(columns, 20, (int) W, videowidth) < 8 ||
        Starts(rows, 20, (int) H, videoheight) < 8)
        return;
    /* Pass 0 leaves a checkerboard, pass 1 fills the other cells. */
    for (pass = 0; pass < 2; pass++) {
        for (i = 0; i < 8; i += 2) {
            for (j = 0; j < 8; j += 2) {
                int a = pass == 0 ? j : j + 1;
                int b = pass == 0 ? j + 1 : j;

                Box(columns[a], rows[i], W, H);
                Box(columns[b], rows[i + 1], W, H);
                XFlush(disp);
            }
            StepWait();
        }
    }
}

/* Six bands: even bands fill from the left, odd bands from the right.  The
 * column counter is the box position x, so the next box is drawn at
 * videowidth + 1 before it wraps. */
void Slider(Widget w, XtPointer client, XtPointer call)
{
    int starts[10];
    int I = videoheight / 6;
    int n = 0, at, b;

    (void) w;
    (void) client;
    (void) call;
    ArmFirst();
    for (at = 0; at <= videoheight && n < 10 && I > 0; at += I)
        starts[n++] = at;
    if (n < 6)
        return;
    for (x = 0; x <= videowidth; x++) {
        for (b = 0; b < 6; b += 2) {
            XDrawLine(disp, win, gc, x, starts[b], x, starts[b] + I);
            XDrawLine(disp, win, gc, videowidth - x, starts[b + 1],
                      videowidth - x, starts[b + 1] + I);
            XFlush(disp);
        }
        StepWait();
    }
}
