/*
 * Keeps one Xvfb and board pair running for a whole test suite and draws and reads back pixels on
 * it. startServers creates the pair, SetUp lends its connection to each test with an empty error
 * list, and TearDownTestSuite deletes it. X errors go into one static list, because an Xlib error
 * handler gets no user data; they arrive late, so a test has to sync before it reads the list.
 */
#include "BoardScreen.h"

#include <cstdlib>

#include <X11/Xutil.h>

namespace zeltest {

std::vector<int> BoardOnXvfb::errorCodes;

namespace {

int recordError(Display *, XErrorEvent *e)
{
    BoardOnXvfb::errorCodes.push_back(e->error_code);
    return 0;
}

}  // namespace

BoardOnXvfb::BoardOnXvfb(const std::string &screen) : xvfb(screen), board(xvfb.display())
{
    if (board.ok())
        dpy = XOpenDisplay(board.display().c_str());
    if (dpy)
        XSetErrorHandler(recordError);
}

BoardOnXvfb::~BoardOnXvfb()
{
    // The connection closes while the board still runs; the members are destroyed afterwards, the
    // board before the Xvfb it depends on.
    if (dpy)
        XCloseDisplay(dpy);
}

BoardOnXvfb *BoardScreenTest::servers = nullptr;
std::vector<int> &BoardScreenTest::errorCodes = BoardOnXvfb::errorCodes;

void BoardScreenTest::startServers(const std::string &screen)
{
    servers = new BoardOnXvfb(screen);
}

void BoardScreenTest::TearDownTestSuite()
{
    delete servers;
    servers = nullptr;
}

void BoardScreenTest::SetUp()
{
    ASSERT_TRUE(servers->dpy) << "no board in front of " << servers->xvfb.display();
    dpy = servers->dpy;
    errorCodes.clear();
}

Window exposedWindow(Display *dpy, int x, int y, int w, int h, int (*map)(Display *, Window))
{
    XSetWindowAttributes attrs;
    attrs.background_pixel = BlackPixel(dpy, DefaultScreen(dpy));
    attrs.override_redirect = True;
    Window win = XCreateWindow(dpy, DefaultRootWindow(dpy), x, y, unsigned(w), unsigned(h), 0,
                               CopyFromParent, InputOutput, CopyFromParent,
                               CWBackPixel | CWOverrideRedirect, &attrs);
    // Must come before mapping: an Expose sent earlier would be lost and XWindowEvent would block
    // forever.
    XSelectInput(dpy, win, ExposureMask);
    map(dpy, win);
    XEvent ev;
    XWindowEvent(dpy, win, ExposureMask, &ev);
    return win;
}

void putPixels(Display *dpy, Drawable d, GC gc, const std::vector<uint32_t> &px, int w, int h)
{
    XImage *img = XCreateImage(dpy, DefaultVisual(dpy, DefaultScreen(dpy)), 24, ZPixmap, 0,
                               nullptr, unsigned(w), unsigned(h), 32, 0);
    // From malloc, because XDestroyImage releases the data with free.
    img->data = static_cast<char *>(malloc(size_t(img->bytes_per_line) * size_t(h)));
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            XPutPixel(img, x, y, px[size_t(y) * size_t(w) + size_t(x)]);
    XPutImage(dpy, d, gc, img, 0, 0, 0, 0, unsigned(w), unsigned(h));
    XDestroyImage(img);
    XSync(dpy, False);
}

std::vector<uint32_t> pixelsOf(Display *dpy, Drawable d, int w, int h)
{
    XSync(dpy, False);
    XImage *img = XGetImage(dpy, d, 0, 0, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
    std::vector<uint32_t> px;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            px.push_back(uint32_t(XGetPixel(img, x, y)) & 0xffffff);
    XDestroyImage(img);
    return px;
}

}  // namespace zeltest
