// Colour value requests: load, query, save and recall of the board's
// colour settings, the factory request and the six-value setters.
#include "XZelVideo.h"

#include "XZelVideoUnit.h"

namespace {

INT16 low16(int v) { return static_cast<INT16>(v); }

void sendValues(Display *dpy, Drawable d, GC gc, int minor,
                const xVidValueArgs &args)
{
    xzel::sendBlockRequest(dpy, zelVideoBinding, d, gc, minor, args);
}

xVidValueArgs selector(int nvselect)
{
    xVidValueArgs args = {};
    args.select = low16(nvselect);
    return args;
}

}  // namespace

extern "C" {

void XZelVideoValueLoad(Display *dpy, Drawable d, GC gc, int sat, int cont,
                        int hue, int brit)
{
    xVidValueArgs args = {};
    args.sat = low16(sat);
    args.cont = low16(cont);
    args.hue = low16(hue);
    args.brit = low16(brit);
    sendValues(dpy, d, gc, X_ZelVideoValueLoad, args);
}

// An error instead of the reply leaves the four integers as they were.  A
// reply longer than its 32 bytes has the rest discarded.
void XZelVideoValueQuery(Display *dpy, Drawable d, GC gc, int *sat, int *cont,
                         int *hue, int *brit)
{
    xVidValueReply rep;
    xzel::beginRequest(dpy, zelVideoBinding, d, gc, X_ZelVideoValueQuery);
    if (xzel::awaitReply(dpy, &rep)) {
        if (rep.length)
            _XEatDataWords(dpy, rep.length);
        *sat = static_cast<int>(rep.sat);
        *cont = static_cast<int>(rep.cont);
        *hue = static_cast<int>(rep.hue);
        *brit = static_cast<int>(rep.brit);
    }
    xzel::endRequest(dpy);
}

void XZelVideoValueSave(Display *dpy, Drawable d, GC gc, int nvselect)
{
    sendValues(dpy, d, gc, X_ZelVideoValueSave, selector(nvselect));
}

void XZelVideoValueRecall(Display *dpy, Drawable d, GC gc, int nvselect)
{
    sendValues(dpy, d, gc, X_ZelVideoValueRecall, selector(nvselect));
}

int XZelVideoValueFactory(Display *dpy, Drawable d, GC gc)
{
    xVideoValueArgs args = {};
    xzel::sendBlockRequest(dpy, zelVideoBinding, d, gc, X_ZelVideoValueFactory,
                           args);
    return 0;
}

// The request carries 0 in user0 and user1 whatever flags it is given, so
// the three setters send the same request.
int _XZelVideoValueSet(Display *dpy, Drawable d, GC gc, int user0, int user1,
                       int sat, int cont, int lgain, int cgain, int hue,
                       int bri)
{
    (void)user0;
    (void)user1;
    xVideoValueArgs args = {};
    args.saturation = low16(sat);
    args.contrast = low16(cont);
    args.lgain = low16(lgain);
    args.cgain = low16(cgain);
    args.hue = low16(hue);
    args.brightness = low16(bri);
    xzel::sendBlockRequest(dpy, zelVideoBinding, d, gc, X_ZelVideoValueSet,
                           args);
    return 0;
}

int XZelVideoValueSetUser0(Display *dpy, Drawable d, GC gc, int sat, int cont,
                           int lgain, int cgain, int hue, int bri)
{
    return _XZelVideoValueSet(dpy, d, gc, 1, 0, sat, cont, lgain, cgain, hue,
                              bri);
}

int XZelVideoValueSetUser1(Display *dpy, Drawable d, GC gc, int sat, int cont,
                           int lgain, int cgain, int hue, int bri)
{
    return _XZelVideoValueSet(dpy, d, gc, 0, 1, sat, cont, lgain, cgain, hue,
                              bri);
}

int XZelVideoValueSet(Display *dpy, Drawable d, GC gc, int sat, int cont,
                      int lgain, int cgain, int hue, int bri)
{
    return _XZelVideoValueSet(dpy, d, gc, 0, 0, sat, cont, lgain, cgain, hue,
                              bri);
}

}  // extern "C"
