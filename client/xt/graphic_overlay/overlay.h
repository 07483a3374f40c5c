/*
 * Drawing over live video: the drawing state of overlaydemo, its colour
 * and input choice, the drawing commands and the timed transitions.  All
 * drawing goes to the window of the program's video widget.
 */
#ifndef OVERLAY_H
#define OVERLAY_H

#include <X11/Intrinsic.h>

#ifdef __cplusplus
extern "C" {
#endif

extern Display *disp;
extern Window win;
extern GC gc;              /* the current drawing context */
extern GC gc0, gc1;        /* contexts of video input 1 and 2 */
extern Widget video_widget;
extern int delay_value;    /* step delay of the transitions, microseconds */
extern int video_channel;  /* 0: video input 1 is current, 1: input 2 */

/* Start-up once the video widget is realized: the two contexts, the
 * colours and the font "12x24" on both.  Returns 0, or -1 when the font
 * cannot be loaded. */
int OverlayStart(Widget video);

void GetColors(Display *display);
void First_Init(void);
/* Waits; a wait of a second or more is split into seconds. */
void MyUSleep(unsigned int microseconds);

/* Panel callbacks (widget, client data, call data). */
void Draw_Line(Widget w, XtPointer client, XtPointer call);
void Draw_Box(Widget w, XtPointer client, XtPointer call);
void Draw_Text(Widget w, XtPointer client, XtPointer call);
void Clear_Screen(Widget w, XtPointer client, XtPointer call);
void Wipe_Down(Widget w, XtPointer client, XtPointer call);
void Wipe_Side(Widget w, XtPointer client, XtPointer call);
void Fade_In(Widget w, XtPointer client, XtPointer call);
void Fade_Out(Widget w, XtPointer client, XtPointer call);
void Checkers(Widget w, XtPointer client, XtPointer call);
void Slider(Widget w, XtPointer client, XtPointer call);
/* client: 1 red, 2 green, 3 blue, 4 video input 1, 5 video input 2. */
void Set_Color(Widget w, XtPointer client, XtPointer call);

/* Switches the video widget to the current input when it changed. */
void set_channel(void);

#ifdef __cplusplus
}
#endif

#endif /* OVERLAY_H */
