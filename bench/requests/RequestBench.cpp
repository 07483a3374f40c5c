// Client cost of a simple "ZelmoraVideo" request against a core request
// of the same size.
//
// Queues N XZelVideoLive requests, N XCopyArea 1x1 requests (GraphicsExposures
// off, so nothing comes back) and N requests framed by hand with
// _XGetRequest (the floor: one reservation, no GC check, no binding check)
// to the same consuming peer, in interleaved rounds, and prints the client
// thread's CPU time per request for each and their ratios.  Round trips
// are counted from the sequence numbers of the replies the peer sent.
//
// Usage: bench_requests [N]     (default 10000000)
#include <X11/Xlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "ScriptedPeer.h"
#include "XZelVideo.h"
#include "XZelproto.h"

// Last: it defines min and max as macros.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace {

double threadCpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double wallSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Replies the peer sent for requests with sequence numbers in (from, to].
// Xlib itself makes a GetInputFocus round trip every 65536 requests or so
// that have no reply, to keep its 16-bit sequence numbers unambiguous;
// those are counted apart.
struct Trips {
    long requests = 0;   // replies to the requests made
    long xlibSyncs = 0;  // replies to Xlib's own GetInputFocus
};

struct Phase {
    const char *name;
    std::function<void(long)> run;  // sends n requests
    double cpu = 0, wall = 0;
    long requests = 0;
    std::vector<double> roundCpu = {};  // CPU seconds per request, each round
    Trips trips = {};
};

Trips repliesBetween(const zeltest::ScriptedPeer &peer, uint64_t from, uint64_t to)
{
    Trips t;
    for (const zeltest::Answered &a : peer.answered()) {
        if (a.sequence <= from || a.sequence > to)
            continue;
        if (a.major == X_GetInputFocus)
            t.xlibSyncs++;
        else
            t.requests++;
    }
    return t;
}

// The median over the rounds of a's cost over b's: steadier than the ratio
// of the totals when another process takes the CPU for a moment.
double medianRatio(const Phase &a, const Phase &b)
{
    std::vector<double> r;
    for (size_t i = 0; i < a.roundCpu.size() && i < b.roundCpu.size(); i++)
        r.push_back(a.roundCpu[i] / b.roundCpu[i]);
    std::sort(r.begin(), r.end());
    return r.empty() ? 0 : r[r.size() / 2];
}

// The floor: the same 28 bytes as XZelVideoLive, framed in one piece.
void handFramedLive(Display *dpy, int opcode, Drawable d, GC gc)
{
    LockDisplay(dpy);
    auto *req = static_cast<xVideoReq *>(_XGetRequest(dpy, CARD8(opcode), 28));
    req->videoReqType = X_ZelVideoLive;
    req->drawable = CARD32(d);
    req->gc = CARD32(gc->gid);
    auto *args = reinterpret_cast<xVideoArgs *>(req + 1);
    *args = xVideoArgs{0, 0, 0, 0, 0, 0, 1, 1};
    UnlockDisplay(dpy);
    SyncHandle();
}

}  // namespace

int main(int argc, char **argv)
{
    long total = argc > 1 ? std::atol(argv[1]) : 10000000L;
    const int rounds = total >= 10 ? 10 : 1;
    zeltest::PeerOptions options;
    options.record = false;
    zeltest::ScriptedPeer peer(options);
    Display *dpy = peer.openDisplay();
    if (!dpy) {
        fprintf(stderr, "bench_requests: cannot connect to the peer\n");
        return 1;
    }
    Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 64, 64, 0, 0, 0);
    XGCValues values;
    values.graphics_exposures = False;
    GC gc = XCreateGC(dpy, win, GCGraphicsExposures, &values);
    XSync(dpy, False);

    // The first request of the process binds the extension.
    uint64_t before = NextRequest(dpy) - 1;
    XZelVideoLive(dpy, win, gc, 0, 0, 0, 0, 1, 1);
    peer.drain(dpy);
    uint64_t after = NextRequest(dpy) - 1;
    printf("first XZelVideoLive: %llu requests, %ld round trip(s)\n",
           (unsigned long long)(after - before),
           repliesBetween(peer, before, after).requests);

    std::vector<Phase> phases = {
        {"XZelVideoLive", [&](long n) {
             for (long i = 0; i < n; i++)
                 XZelVideoLive(dpy, win, gc, 0, 0, 0, 0, 1, 1);
         }},
        {"XCopyArea 1x1", [&](long n) {
             for (long i = 0; i < n; i++)
                 XCopyArea(dpy, win, win, gc, 0, 0, 1, 1, 1, 1);
         }},
        {"_XGetRequest by hand", [&](long n) {
             for (long i = 0; i < n; i++)
                 handFramedLive(dpy, peer.videoOpcode(), win, gc);
         }},
    };
    for (int r = 0; r < rounds; r++) {
        for (Phase &p : phases) {
            long n = total / rounds + (r == rounds - 1 ? total % rounds : 0);
            uint64_t first = NextRequest(dpy) - 1;
            double cpu0 = threadCpuSeconds(), wall0 = wallSeconds();
            p.run(n);
            XFlush(dpy);
            double cpu = threadCpuSeconds() - cpu0;
            p.cpu += cpu;
            p.roundCpu.push_back(cpu / double(n));
            peer.drain(dpy);
            p.wall += wallSeconds() - wall0;
            p.requests += n;
            Trips t = repliesBetween(peer, first, NextRequest(dpy) - 1);
            p.trips.requests += t.requests;
            p.trips.xlibSyncs += t.xlibSyncs;
        }
    }

    const long queries = 1000;
    uint64_t first = NextRequest(dpy) - 1;
    for (long i = 0; i < queries; i++) {
        int s, c, h, b;
        XZelVideoValueQuery(dpy, win, gc, &s, &c, &h, &b);
    }
    Trips queryTrips = repliesBetween(peer, first, NextRequest(dpy) - 1);

    printf("%-22s %10s %14s %9s %12s %11s\n", "request (28 bytes)", "requests",
           "client CPU ns", "wall ns", "round trips", "Xlib syncs");
    for (const Phase &p : phases)
        printf("%-22s %10ld %14.1f %9.1f %12ld %11ld\n", p.name, p.requests,
               1e9 * p.cpu / double(p.requests), 1e9 * p.wall / double(p.requests),
               p.trips.requests, p.trips.xlibSyncs);
    printf("%-22s %10ld %14s %9s %12ld %11ld\n", "XZelVideoValueQuery", queries, "-",
           "-", queryTrips.requests, queryTrips.xlibSyncs);
    double live = phases[0].cpu / double(phases[0].requests);
    double copy = phases[1].cpu / double(phases[1].requests);
    double floor = phases[2].cpu / double(phases[2].requests);
    printf("ratio XZelVideoLive / XCopyArea: %.2f (median of the rounds %.2f)\n",
           live / copy, medianRatio(phases[0], phases[1]));
    printf("ratio hand-framed floor / XCopyArea: %.2f (median of the rounds %.2f)\n",
           floor / copy, medianRatio(phases[2], phases[1]));

    XFreeGC(dpy, gc);
    XCloseDisplay(dpy);
    return 0;
}
