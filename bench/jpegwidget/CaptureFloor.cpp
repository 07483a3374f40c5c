// The floor of a window capture to a JFIF file: only the work itself, on
// the X server directly.  One MIT-SHM get of the window's top-left
// width x height, one libjpeg-turbo encode at 4:2:2 and the quality whose
// tables are the JPEG widget's default ones (the standard's, quality 50),
// and the file saved as the widget saves it: written under a temporary
// name beside it, flushed to disk, renamed into place.
//
// Usage: capture_floor windowID width height outputFile   (DISPLAY set)
// Exit status 0 once the file is in place, 1 on any failure.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <turbojpeg.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 5)
        return 1;
    Window window = strtoul(argv[1], nullptr, 0);
    int width = atoi(argv[2]), height = atoi(argv[3]);
    std::string out = argv[4];

    Display *dpy = XOpenDisplay(nullptr);
    if (!dpy || !XShmQueryExtension(dpy))
        return 1;
    int screen = DefaultScreen(dpy);
    XShmSegmentInfo shm{};
    XImage *image = XShmCreateImage(dpy, DefaultVisual(dpy, screen), DefaultDepth(dpy, screen),
                                    ZPixmap, nullptr, &shm, unsigned(width), unsigned(height));
    if (!image)
        return 1;
    shm.shmid = shmget(IPC_PRIVATE, size_t(image->bytes_per_line) * size_t(height),
                       IPC_CREAT | 0600);
    if (shm.shmid < 0)
        return 1;
    shm.shmaddr = image->data = static_cast<char *>(shmat(shm.shmid, nullptr, 0));
    shm.readOnly = False;
    bool attached = XShmAttach(dpy, &shm);
    bool got = attached && XShmGetImage(dpy, window, image, 0, 0, AllPlanes);
    shmctl(shm.shmid, IPC_RMID, nullptr);
    if (!got)
        return 1;

    tjhandle tj = tjInitCompress();
    unsigned char *jpeg = nullptr;
    unsigned long size = 0;
    if (tjCompress2(tj, reinterpret_cast<unsigned char *>(image->data), width,
                    image->bytes_per_line, height, TJPF_BGRX, &jpeg, &size, TJSAMP_422, 50,
                    0) != 0)
        return 1;

    std::string temporary = out + ".tmp";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool saved = fd >= 0 && write(fd, jpeg, size) == ssize_t(size) && fsync(fd) == 0;
    saved = fd >= 0 && close(fd) == 0 && saved && rename(temporary.c_str(), out.c_str()) == 0;
    tjFree(jpeg);
    tjDestroy(tj);
    XShmDetach(dpy, &shm);
    XCloseDisplay(dpy);
    shmdt(shm.shmaddr);
    return saved ? 0 : 1;
}
