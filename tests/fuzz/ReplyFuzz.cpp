// libFuzzer target over the reply parsing of the library: configuration,
// current-signal, value and parameter-string replies with arbitrary counts
// and data, sent by the scripted peer to a real Xlib Display.
//
// Input: selector byte, then hardware, nformats, ntypes, nsignals (four
// 32-bit words), a 16-bit size, that many bytes of reply data (cut to
// whole words: the peer always frames its replies correctly, the counts
// are what lies), and the rest as the data of the other replies.
//
// After every input the connection must still be in step: a value query
// with known values has to return them.  Between inputs the harness empties
// the configuration records, so that every input starts from an empty one.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ScriptedPeer.h"
#include "XZelVideo.h"
#include "XZelproto.h"

namespace {

struct Input {
    uint32_t hardware = 0, nformats = 0, ntypes = 0, nsignals = 0;
    zeltest::Bytes config;
    zeltest::Bytes other;
};

std::mutex inputMutex;
Input current;

zeltest::ScriptedPeer *peer;
Display *dpy;
Window win;
GC gc;

uint32_t word(const uint8_t *&p, size_t &left)
{
    uint32_t v = 0;
    for (int i = 0; i < 4 && left > 0; i++, left--)
        v |= uint32_t(*p++) << (8 * i);
    return v;
}

zeltest::Bytes wholeWords(const uint8_t *p, size_t n)
{
    return zeltest::Bytes(p, p + (n & ~size_t(3)));
}

Input snapshot()
{
    std::lock_guard<std::mutex> lock(inputMutex);
    return current;
}

void freeLists(zel_IO_list *c)
{
    while (c) {
        for (zel_signal_list *s = c->signal_list; s;) {
            zel_signal_list *next = s->next_signal;
            free(s->signal);
            free(s);
            s = next;
        }
        for (zel_format_list *f = c->format_list; f;) {
            zel_format_list *next = f->next_format;
            free(f);
            f = next;
        }
        for (zel_type_list *t = c->type_list; t;) {
            zel_type_list *next = t->next_type;
            free(t);
            t = next;
        }
        zel_IO_list *next = c->next_IO;
        free(c);
        c = next;
    }
}

// Touches every record, so that the sanitizers see any bad one.
size_t walk(const zel_IO *io)
{
    size_t n = 0;
    for (const zel_IO_list *list : {io->inputs, io->outputs})
        for (const zel_IO_list *c = list; c; c = c->next_IO) {
            for (auto *s = c->signal_list; s; s = s->next_signal)
                n += s->signal->w + s->signal->interlaced;
            for (auto *f = c->format_list; f; f = f->next_format)
                n += f->format;
            for (auto *t = c->type_list; t; t = t->next_type)
                n += t->type;
        }
    return n;
}

void installHandlers()
{
    peer->onVideo(X_ZelQueryConfig, [](const zeltest::Request &rq) {
        Input in = snapshot();
        return zeltest::Reply(rq).u32(in.hardware).u32(in.nformats).u32(in.ntypes)
            .u32(in.nsignals).endHeader().bytes(in.config).done();
    });
    auto dataReply = [](const zeltest::Request &rq) {
        Input in = snapshot();
        return zeltest::Reply(rq).endHeader().bytes(in.other).done();
    };
    peer->onVideo(X_ZelQueryVideo, dataReply);
    peer->onVideo(X_ZelGetVideoParameterString, dataReply);
    peer->onVideo(X_ZelVideoValueQuery, [](const zeltest::Request &rq) {
        Input in = snapshot();
        if (in.other.size() >= 4 && in.other[0] == 0xEE)  // an error this time
            return zeltest::errorFor(rq, zeltest::BadValueCode);
        zeltest::Reply r(rq);
        r.u32(1).u32(2).u32(3).u32(4).endHeader().bytes(in.other);
        return r.done();
    });
}

int ignoreErrors(Display *, XErrorEvent *) { return 0; }

void closePeer()
{
    XCloseDisplay(dpy);
    delete peer;  // removes its display lock file
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    peer = new zeltest::ScriptedPeer();
    dpy = peer->openDisplay();
    if (!dpy)
        abort();
    XSetErrorHandler(ignoreErrors);
    win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 8, 8, 0, 0, 0);
    gc = XCreateGC(dpy, win, 0, nullptr);
    installHandlers();
    atexit(closePeer);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t *p = data;
    size_t left = size;
    uint8_t selector = *p++;
    left--;
    Input in;
    in.hardware = word(p, left);
    in.nformats = word(p, left);
    in.ntypes = word(p, left);
    in.nsignals = word(p, left);
    size_t configSize = word(p, left) & 0x0FFF;
    if (configSize > left)
        configSize = left;
    in.config = wholeWords(p, configSize);
    p += configSize;
    left -= configSize;
    in.other = wholeWords(p, left);
    {
        std::lock_guard<std::mutex> lock(inputMutex);
        current = in;
    }

    if (selector & 1) {
        if (zel_IO *io = XZelQueryConfig(dpy, win, gc)) {
            if (io->hardware != in.hardware)
                abort();
            walk(io);
            freeLists(io->inputs);
            freeLists(io->outputs);
            io->inputs = io->outputs = nullptr;
        }
    }
    if (selector & 2) {
        if (zel_signal *s = XZelQueryVideo(dpy, win, gc)) {
            if (in.other.size() < sz_ZelVideoSignal)
                abort();
            free(s);
        }
    }
    if (selector & 4) {
        if (char *s = XZelGetVideoParameterString(dpy, win, gc)) {
            if (strlen(s) > in.other.size())
                abort();
            free(s);
        }
    }
    if (selector & 8) {
        int v[4] = {0, 0, 0, 0};
        XZelVideoValueQuery(dpy, win, gc, &v[0], &v[1], &v[2], &v[3]);
    }

    // In step: a plain value query returns its own values.
    {
        std::lock_guard<std::mutex> lock(inputMutex);
        current.other.clear();
    }
    int v[4] = {0, 0, 0, 0};
    XZelVideoValueQuery(dpy, win, gc, &v[0], &v[1], &v[2], &v[3]);
    if (v[0] != 1 || v[1] != 2 || v[2] != 3 || v[3] != 4)
        abort();
    return 0;
}
