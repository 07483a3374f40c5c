/* A bare composite parent for geometry tests: its geometry manager
 * answers each request from a script (Yes applies the request), and
 * counts the requests it was asked. */
#ifndef TESTPARENT_H
#define TESTPARENT_H

#include <X11/Intrinsic.h>

#ifdef __cplusplus
extern "C" {
#endif

extern WidgetClass testParentWidgetClass;

/* Answers for the next requests, in order; once used up, every further
 * request gets `fallback`.  Resets the count. */
void TestParentScript(const XtGeometryResult *answers, int count,
                      XtGeometryResult fallback);
int TestParentRequests(void);

#ifdef __cplusplus
}
#endif

#endif /* TESTPARENT_H */
