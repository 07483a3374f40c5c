/*
 * overlaydemo: graphics over live video.  One window holds the video
 * widget and, below it, a row of command buttons: Draw Line, Draw Box,
 * Draw Text, Special F/X (a pop-up window with the transitions and their
 * step delay), the Drawing Color menu and quit.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <X11/Intrinsic.h>
#include <X11/Shell.h>
#include <X11/StringDefs.h>
#include <X11/Xaw/AsciiText.h>
#include <X11/Xaw/Box.h>
#include <X11/Xaw/Command.h>
#include <X11/Xaw/Form.h>
#include <X11/Xaw/Label.h>
#include <X11/Xaw/MenuButton.h>
#include <X11/Xaw/SimpleMenu.h>
#include <X11/Xaw/SmeBSB.h>

#include "XVideo.h"
#include "overlay.h"

/* The drawing area's height; the panel starts one line below it. */
#define PANEL_Y (480 + 1)
/* Six digits cap the delay at 999999 microseconds, just below the one second from which MyUSleep
   splits a wait. */
#define DELAY_CHARS 6

/* File scope lets the builders and callbacks share these: BuildEffectsWindow hangs its shell on
   popupbutton, BuildColourMenu needs control, and popupCB1 measures top. */
static Widget top, form, control, line, box, text, popupbutton, popupshell;
static Widget popupca1, popupca2, panex, caption1, textw1, menubutton;
static Widget menupane, generic_widget, genvid, quit;

/* The delay field edits this buffer in place, so it never holds more
 * than DELAY_CHARS characters. */
static char delay_text[DELAY_CHARS + 1] = "50";

/* Neither switch takes an argument: each writes its fixed string to the live resource of the
   widget named "video", so the name given in main has to match. With both on the command line, the
   later one wins. */
static XrmOptionDescRec options[] = {
    {"-live", "*video.live", XrmoptionNoArg, "TRUE"},
    {"-still", "*video.live", XrmoptionNoArg, "FALSE"},
};

/* Table order is button order, and a button's client data is its index plus 1: Clear Screen passes
   1, Slider 7. The name becomes both widget name and label. */
static const struct {
    const char *name;
    XtCallbackProc effect;
} effects[] = {
    {"Clear Screen", Clear_Screen},
    {"Wipe Down", Wipe_Down},
    {"Wipe Side", Wipe_Side},
    {"Barn Doors In", Fade_In},
    {"Barn Doors Out", Fade_Out},
    {"Checkers ", Checkers},
    {"Slider ", Slider},
};

/* The order is tied to Set_Color, which receives index plus 1: RED gives 1, VIDEO IN 1 gives 4.
   Reordering the strings would select the wrong colour or input. */
static const char *const colours[] = {"RED", "GREEN", "BLUE", "VIDEO IN 1",
                                      "VIDEO IN 2"};

/* Pops the transitions window up beside the main window, without grab. */
static void popupCB1(Widget w, XtPointer client, XtPointer call)
{
    /* main registers popupshell as the client data. */
    Widget shell = (Widget) client;
    Position rx = 0, ry = 0;
    Dimension width = 0;

    (void) w;
    (void) call;
    /* The point 8 pixels right of the main window is turned into root coordinates, which a shell's
       position uses: with a 640-pixel window whose origin is at root x 100, the pop-up goes to x
       748. Width is read at each click, so a resized window is followed. */
    XtVaGetValues(top, XtNwidth, &width, NULL);
    XtTranslateCoords(top, (Position) (width + 8), 0, &rx, &ry);
    XtVaSetValues(shell, XtNx, rx, XtNy, ry, NULL);
    XtPopup(shell, XtGrabNone);
}

/* The delay field's confirmation (Return): a non-number gives 0. */
static void VerifyCallback1(Widget w, XtPointer client, XtPointer call)
{
    String string = NULL;

    (void) client;
    (void) call;
    XtVaGetValues(w, XtNstring, &string, NULL);
    /* atoi stops at the first character that is not a digit, so "12ab" gives 12 and an empty field
       0. */
    delay_value = atoi(string ? string : "");
    XtVaSetValues(textw1, XtNstring, string, NULL);
}

/* Adapts the action signature to VerifyCallback1. The widget passed in is the one that received
   the key, here the delay field. */
static void ConfirmDelay(Widget w, XEvent *event, String *params,
                         Cardinal *num_params)
{
    (void) event;
    (void) params;
    (void) num_params;
    VerifyCallback1(w, NULL, NULL);
}

static void Quit(Widget w, XtPointer closure, XtPointer call)
{
    (void) w;
    (void) closure;
    (void) call;
    fprintf(stderr, "bye \n");
    /* The X server frees the windows and contexts when the connection closes with the process, so
       no widget is destroyed first. */
    exit(0);
}

/* Creates a managed command button with one callback. No label is set, since the Command widget
   falls back on its own name. */
static Widget Button(const char *name, Widget parent, XtCallbackProc proc,
                     XtPointer client)
{
    Widget b = XtVaCreateManagedWidget(name, commandWidgetClass, parent, NULL);

    XtAddCallback(b, XtNcallback, proc, client);
    return b;
}

/* Needs popupbutton as the shell's parent and sets popupshell, which main then hands to popupCB1.
   The children are managed here, yet nothing shows until the shell is popped up. */
static void BuildEffectsWindow(void)
{
    Widget pane;
    size_t i;

    popupshell = XtVaCreatePopupShell("SPECIAL F/X", transientShellWidgetClass,
                                      popupbutton, NULL);
    pane = XtVaCreateManagedWidget("pane", formWidgetClass, popupshell, NULL);
    popupca1 = XtVaCreateManagedWidget("upperControlArea", boxWidgetClass, pane,
                                       XtNorientation, XtorientVertical, NULL);
    panex = XtVaCreateManagedWidget("exclusives", boxWidgetClass, popupca1,
                                    XtNorientation, XtorientVertical,
                                    XtNborderWidth, 0, NULL);
    for (i = 0; i < XtNumber(effects); i++) {
        generic_widget = Button(effects[i].name, panex, effects[i].effect,
                                (XtPointer) (long) (i + 1));
        XtVaSetValues(generic_widget, XtNjustify, XtJustifyLeft, NULL);
    }
    popupca2 = XtVaCreateManagedWidget("lowerControlArea", boxWidgetClass, pane,
                                       XtNfromVert, popupca1, NULL);
    caption1 = XtVaCreateManagedWidget("caption1", boxWidgetClass, popupca2,
                                       XtNorientation, XtorientHorizontal,
                                       XtNborderWidth, 0, NULL);
    XtVaCreateManagedWidget("label", labelWidgetClass, caption1, XtNlabel,
                            "Delay (us):", XtNborderWidth, 0, NULL);
    /* The field edits delay_text itself, and XtNlength limits it to six characters, which leaves
       the seventh byte for the terminating null. Typing changes only this buffer; delay_value
       follows when Return runs confirm-delay. */
    textw1 = XtVaCreateManagedWidget(
        "text1", asciiTextWidgetClass, caption1, XtNeditType, XawtextEdit,
        XtNuseStringInPlace, True, XtNstring, delay_text, XtNlength,
        DELAY_CHARS, XtNwidth, 80, NULL);
    /* Overriding replaces just the Return binding, which would otherwise insert a newline, and
       keeps the field's other editing keys. */
    XtOverrideTranslations(textw1, XtParseTranslationTable(
                                       "<Key>Return: confirm-delay()"));
}

static void BuildColourMenu(void)
{
    size_t i;

    /* The button looks its menu up by name when pressed, so XtNmenuName must equal the name of the
       shell created next. */
    menubutton = XtVaCreateManagedWidget("Drawing Color", menuButtonWidgetClass,
                                         control, XtNmenuName, "menupane",
                                         NULL);
    menupane = XtVaCreatePopupShell("menupane", simpleMenuWidgetClass,
                                    menubutton, NULL);
    for (i = 0; i < XtNumber(colours); i++) {
        Widget entry = XtVaCreateManagedWidget(colours[i], smeBSBObjectClass,
                                               menupane, NULL);

        XtAddCallback(entry, XtNcallback, Set_Color, (XtPointer) (long) (i + 1));
        if (i < 3)
            generic_widget = entry;
        else
            genvid = entry;
    }
}

/* The order matters: the display is opened with the options before any widget reads resources, the
   tree is built before it is realized, and drawing is set up only once the video window exists. */
int main(int argc, char **argv)
{
    static XtActionsRec actions[] = {{"confirm-delay", ConfirmDelay}};
    XtAppContext app;
    Display *dpy;
    zel_IO *config = NULL;

    XtToolkitInitialize();
    app = XtCreateApplicationContext();
    XtAppAddActions(app, actions, XtNumber(actions));
    /* Recognised options go into the resource database and are removed from argv. */
    dpy = XtOpenDisplay(app, NULL, "xvideo", "XVideo", options,
                        XtNumber(options), &argc, argv);
    if (dpy == NULL) {
        fprintf(stderr, "overlaydemo: cannot open the display\n");
        exit(-1);
    }
    top = XtVaAppCreateShell("xvideo", "XVideo", applicationShellWidgetClass,
                             dpy, NULL);

    form = XtVaCreateManagedWidget("form", formWidgetClass, top, XtNborderWidth,
                                   0, XtNdefaultDistance, 0, NULL);
    /* The panel has no neighbour to follow, so PANEL_Y counts from the top of the form and places
       it at 481, under a 480-line picture. The chains keep it there when the form is resized. */
    control = XtVaCreateManagedWidget(
        "control", boxWidgetClass, form, XtNorientation, XtorientHorizontal,
        XtNhorizDistance, 0, XtNvertDistance, PANEL_Y, XtNtop, XawChainTop,
        XtNbottom, XawChainTop, XtNleft, XawChainLeft, XtNright, XawChainLeft,
        NULL);
    line = Button("Draw Line", control, Draw_Line, NULL);
    box = Button("Draw Box", control, Draw_Box, NULL);
    text = Button("Draw Text", control, Draw_Text, NULL);
    /* Created without a callback, because the shell it opens is its own child and does not exist
       yet. */
    popupbutton = XtVaCreateManagedWidget("Special F/X", commandWidgetClass,
                                          control, NULL);
    BuildEffectsWindow();
    XtAddCallback(popupbutton, XtNcallback, popupCB1, (XtPointer) popupshell);
    BuildColourMenu();
    quit = Button("quit", control, Quit, NULL);

    video_widget = XtVaCreateManagedWidget(
        "video", videoWidgetClass, form, XtNborderWidth, 0, XtNresizeParent,
        True, XtNconfigWidget, top, XtNchannel, 1, XtNhorizDistance, 0,
        XtNvertDistance, 0, XtNtop, XawChainTop, XtNbottom, XawChainTop,
        XtNleft, XawChainLeft, XtNright, XawChainLeft, NULL);
    /* config starts as NULL, so an absent configuration and one without inputs take the same exit,
       before any window is shown. */
    XtVaGetValues(video_widget, XtNzel_IO, &config, NULL);
    if (config == NULL || config->inputs == NULL) {
        fprintf(stderr, "overlaydemo: the video board lists no input; "
                        "is the ZelmoraVideo extension there?\n");
        exit(-1);
    }

    /* OverlayStart needs the video widget's window, which exists only after realizing. */
    XtRealizeWidget(top);
    if (OverlayStart(video_widget) != 0) {
        fprintf(stderr, "Basic: Cannot open font\n");
        exit(-1);
    }
    XtAppMainLoop(app);
    return 0;
}
