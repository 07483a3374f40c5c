/* A composite that answers its children's geometry requests from a
 * script; see TestParent.h. */
#include <X11/IntrinsicP.h>
#include <X11/CompositeP.h>

#include "TestParent.h"

/* Provides a composite widget class that lays nothing out and answers its children's geometry
   requests from an array kept in file-level statics. A test loads the array with TestParentScript,
   which also rewinds the position and the count. GeometryManager then takes one answer per
   request, and TestParentRequests reports how many came in. The statics are shared by each widget
   of the class, so a script has to be loaded anew before each scenario. */
#define MAX_ANSWERS 16

static XtGeometryResult script[MAX_ANSWERS];
static int scripted, used, requests;
static XtGeometryResult fallbackAnswer = XtGeometryYes;

void TestParentScript(const XtGeometryResult *answers, int count,
                      XtGeometryResult fallback)
{
    int i;

    /* Answers beyond MAX_ANSWERS are dropped: with a count of 20, sixteen are kept and the
       seventeenth request already gets the fallback. */
    scripted = count < MAX_ANSWERS ? count : MAX_ANSWERS;
    for (i = 0; i < scripted; i++)
        script[i] = answers[i];
    used = 0;
    requests = 0;
    fallbackAnswer = fallback;
}

int TestParentRequests(void)
{
    return requests;
}

static XtGeometryResult GeometryManager(Widget child, XtWidgetGeometry *request,
                                        XtWidgetGeometry *reply)
{
    XtGeometryResult answer = used < scripted ? script[used++] : fallbackAnswer;

    (void) reply;
    requests++;
    /* A refusal leaves the child's fields untouched, but it has used up its script entry and been
       counted. */
    if (answer != XtGeometryYes)
        return answer;
    /* request_mode tells which fields of the request hold a value. On XtGeometryYes Xt expects the
       parent to have stored the new size in the child already. */
    if (request->request_mode & CWWidth)
        child->core.width = request->width;
    if (request->request_mode & CWHeight)
        child->core.height = request->height;
    return XtGeometryYes;
}

/* Xt calls this when the set of managed children changes; being empty, it leaves their sizes and
   positions as they are. */
static void ChangeManaged(Widget w)
{
    (void) w;
}

static CompositeClassRec testParentClassRec = {
  { /* core */
    /* superclass            */ (WidgetClass) &compositeClassRec,
    /* class_name            */ "TestParent",
    /* widget_size           */ sizeof(CompositeRec),
    /* class_initialize      */ NULL,
    /* class_part_initialize */ NULL,
    /* class_inited          */ False,
    /* initialize            */ NULL,
    /* initialize_hook       */ NULL,
    /* realize               */ XtInheritRealize,
    /* actions               */ NULL,
    /* num_actions           */ 0,
    /* resources             */ NULL,
    /* num_resources         */ 0,
    /* xrm_class             */ NULLQUARK,
    /* compress_motion       */ True,
    /* compress_exposure     */ True,
    /* compress_enterleave   */ True,
    /* visible_interest      */ False,
    /* destroy               */ NULL,
    /* resize                */ NULL,
    /* expose                */ NULL,
    /* set_values            */ NULL,
    /* set_values_hook       */ NULL,
    /* set_values_almost     */ XtInheritSetValuesAlmost,
    /* get_values_hook       */ NULL,
    /* accept_focus          */ NULL,
    /* version               */ XtVersion,
    /* callback_private      */ NULL,
    /* tm_table              */ NULL,
    /* query_geometry        */ NULL,
    /* display_accelerator   */ NULL,
    /* extension             */ NULL
  },
  { /* composite */
    /* geometry_manager      */ GeometryManager,
    /* change_managed        */ ChangeManaged,
    /* insert_child          */ XtInheritInsertChild,
    /* delete_child          */ XtInheritDeleteChild,
    /* extension             */ NULL
  }
};

WidgetClass testParentWidgetClass = (WidgetClass) &testParentClassRec;
