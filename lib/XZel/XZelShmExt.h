// Private to the "ZEL-SHM" units: the per-display extension record and its
// hooks.  Each unit keeps its own extension-info list; the hooks are
// instantiated per list so that closing a display removes it from the
// right one.
#pragma once

#include <X11/Xlibint.h>
#include <X11/extensions/Xext.h>
extern "C" {  // the utility library's header has no C++ guards
#include <X11/extensions/extutil.h>
}

namespace xzelshm {

// The MIT-SHM completion event converters, for the display entry `info`.
Bool wireToEvent(XExtDisplayInfo *info, Display *dpy, XEvent *re, xEvent *event);
Status eventToWire(XExtDisplayInfo *info, Display *dpy, XEvent *re, xEvent *event);
// The text of BadShmSeg, looked up under "ZEL-SHM.0".
char *errorString(Display *dpy, int code, XExtCodes *codes, char *buf, int n);

// The entry of dpy in `list`, added on first use; null without a list.
XExtDisplayInfo *findDisplay(XExtensionInfo *list, Display *dpy,
                             XExtensionHooks *hooks);

// True when the entry has codes; otherwise reports the extension missing.
bool present(Display *dpy, XExtDisplayInfo *info);

// Hooks bound to the list that List() returns.
template <XExtensionInfo *(*List)()>
struct Record {
    static XExtDisplayInfo *find(Display *dpy)
    {
        return findDisplay(List(), dpy, &hooks);
    }

    static int closeDisplay(Display *dpy, XExtCodes *)
    {
        return XextRemoveDisplay(List(), dpy);
    }
    static Bool toEvent(Display *dpy, XEvent *re, xEvent *event)
    {
        return wireToEvent(find(dpy), dpy, re, event);
    }
    static Status toWire(Display *dpy, XEvent *re, xEvent *event)
    {
        return eventToWire(find(dpy), dpy, re, event);
    }

    static inline XExtensionHooks hooks = {
        nullptr,       // create GC
        nullptr,       // copy GC
        nullptr,       // flush GC
        nullptr,       // free GC
        nullptr,       // create font
        nullptr,       // free font
        closeDisplay,  // close display
        toEvent,       // wire to event
        toWire,        // event to wire
        nullptr,       // error
        errorString,   // error string
    };
};

}  // namespace xzelshm
