// The board's own Xlib connection to the upstream server: everything the
// board paints or reads goes through it, never through a client's stream.
//
// A client's window may vanish at any moment, so every X error on this
// connection is caught and reported, never fatal.  Errors about a drawable
// the board paints into reach `onDrawableError`, which stops its painters.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct _XDisplay;

namespace zelboard {

// What the board needs to know of a drawable to put pixels into it.
struct DrawableInfo {
    bool isWindow = false;
    int depth = 0;
    int width = 0, height = 0;
    uint32_t redMask = 0, greenMask = 0, blueMask = 0;  // 0 when not TrueColor
    bool trueColor() const { return redMask && greenMask && blueMask; }
};

// One pixel buffer that the server reads from: a shared-memory segment
// when the upstream offers MIT-SHM locally, client memory otherwise.
class ImageBuffer;

class Upstream {
public:
    // Opens `displayName`; null and *error set when it cannot.
    static std::unique_ptr<Upstream> open(const std::string &displayName, bool allowShm,
                                          std::string *error);
    ~Upstream();
    Upstream(const Upstream &) = delete;
    Upstream &operator=(const Upstream &) = delete;

    _XDisplay *display() const { return display_; }
    int fd() const;
    bool alive() const { return alive_; }
    bool usesShm() const { return shm_; }

    // Round trip: does `drawable` exist, and `gc` (when not skipped)?
    // Returns 0 or the X error code (BadDrawable, BadGC).
    uint8_t checkDrawableAndGC(uint32_t drawable, uint32_t gc, bool checkGC = true);
    // Round trips: depth, size and pixel layout; false when it is gone.
    bool describe(uint32_t drawable, DrawableInfo *info);

    // Asks for DestroyNotify of `window` on this connection.
    void watchDestroy(uint32_t window);
    void unwatchDestroy(uint32_t window);

    // Reads and handles what the server sent: DestroyNotify and errors.
    // The callbacks may free drawable state, so only the board calls this,
    // where it holds no such state; nothing else here dispatches.
    void processEvents();
    // Waits until the server has handled everything sent so far.
    void sync();
    void flush();

    std::function<void(uint32_t window)> onDestroyed;
    std::function<void(uint32_t drawable)> onDrawableError;

    // A buffer of w x h pixels of the given depth, laid out for putImage.
    std::unique_ptr<ImageBuffer> createBuffer(int width, int height, int depth);
    // Puts (srcX, srcY, w, h) of the buffer at (x, y) of the drawable.
    void putImage(uint32_t drawable, const DrawableInfo &info, ImageBuffer &buffer, int x,
                  int y, int w, int h, int srcY = 0, int srcX = 0);

    // Reads a rectangle as 0x00RRGGBB pixels (w * h entries); false on error.
    bool getImage(uint32_t drawable, int x, int y, int w, int h, std::vector<uint32_t> &rgb);

    uint32_t rootWindow() const;
    int screenWidth() const;
    int screenHeight() const;

    // Internal: called by the process-wide Xlib error handler.
    void recordError(unsigned long serial, uint8_t code, uint32_t resource);

private:
    explicit Upstream(_XDisplay *display);
    void *gcForDepth(int depth);
    struct PendingError {
        unsigned long serial;
        uint8_t code;
        uint32_t resource;
    };
    // Errors since the last look; the handler may not call back into Xlib,
    // so they are acted on after it returns.
    std::deque<PendingError> errors_;

    _XDisplay *display_ = nullptr;
    bool alive_ = true;
    bool shm_ = false;
    std::vector<std::pair<int, void *>> gcs_;  // one GC per depth, created on demand

    friend class ImageBuffer;
};

// Pixels laid out for the drawable's depth: 32 bits per pixel for depths
// 24 and 32 (the layout of every TrueColor screen this board serves).
class ImageBuffer {
public:
    ~ImageBuffer();
    int width() const { return width_; }
    int height() const { return height_; }
    int depth() const { return depth_; }
    uint32_t *pixels() { return pixels_; }
    int stride() const { return stride_; }  // in pixels
    bool shared() const { return shmInfo_ != nullptr; }

private:
    friend class Upstream;
    ImageBuffer() = default;
    _XDisplay *display_ = nullptr;
    void *image_ = nullptr;    // XImage
    void *shmInfo_ = nullptr;  // XShmSegmentInfo when shared
    uint32_t *pixels_ = nullptr;
    int width_ = 0, height_ = 0, depth_ = 0, stride_ = 0;
};

}  // namespace zelboard
