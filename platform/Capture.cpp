/*
 * Takes pictures of X11 windows through functions bound from libX11 at run time. Each public call
 * locks one mutex, binds the library if that has not been tried, and opens a Session that lasts
 * for the call. X errors arrive asynchronously and land in a shared flag, so requests are followed
 * by a sync before the flag is read. A captured image is then converted from the server's pixel
 * layout to packed BGR bytes.
 */
#include "platform/Capture.h"

#include "platform/Platform.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <mutex>

namespace platform {

namespace {

// The Xlib calls we need, bound by name from libX11.so.6.
struct XApi {
    decltype(&XOpenDisplay) openDisplay = nullptr;
    decltype(&XCloseDisplay) closeDisplay = nullptr;
    decltype(&XDefaultRootWindow) defaultRootWindow = nullptr;
    decltype(&XGetWindowAttributes) getWindowAttributes = nullptr;
    decltype(&XGetImage) getImage = nullptr;
    decltype(&XSetErrorHandler) setErrorHandler = nullptr;
    decltype(&XSync) sync = nullptr;
};

// Xlib's error handler belongs to the whole process, so two sessions at once would swap each
// other's handlers and mix their errors in gXError.
std::mutex gCaptureMutex; // guards the binding, the error flag and every capture
XApi gX;
bool gTried = false;
std::string gStatus;
bool gXError = false;

// Xlib's default handler ends the process on a bad window id.
int recordError(Display*, XErrorEvent*) {
    gXError = true;
    return 0;
}

// Tries the library once and remembers the result, so a failed load is not repeated until the
// process restarts. The caller must hold gCaptureMutex. An empty gStatus means that gX can be
// called.
bool bind() {
    if (gTried)
        return gStatus.empty();
    gTried = true;
    gStatus = platform::bindSystemLibrary("libX11.so.6",
                                          {{reinterpret_cast<void**>(&gX.openDisplay), "XOpenDisplay"},
                                           {reinterpret_cast<void**>(&gX.closeDisplay), "XCloseDisplay"},
                                           {reinterpret_cast<void**>(&gX.defaultRootWindow), "XDefaultRootWindow"},
                                           {reinterpret_cast<void**>(&gX.getWindowAttributes), "XGetWindowAttributes"},
                                           {reinterpret_cast<void**>(&gX.getImage), "XGetImage"},
                                           {reinterpret_cast<void**>(&gX.setErrorHandler), "XSetErrorHandler"},
                                           {reinterpret_cast<void**>(&gX.sync), "XSync"}});
    return gStatus.empty();
}

// One display connection per call, with errors recorded instead of fatal.
class Session {
public:
    Session() {
        const char* name = getenv("DISPLAY");
        if (!name || !*name) {
            status_ = "no DISPLAY";
            return;
        }
        display_ = gX.openDisplay(name);
        if (!display_) {
            status_ = std::string("cannot open display ") + name;
            return;
        }
        // Cleared for each session, so an error from an earlier capture does not fail this one.
        gXError = false;
        previous_ = gX.setErrorHandler(recordError);
    }
    ~Session() {
        if (!display_)
            return;
        // Flushes out errors still on their way while recordError is installed; after the next
        // line they would reach the previous handler.
        gX.sync(display_, False);
        gX.setErrorHandler(previous_);
        gX.closeDisplay(display_);
    }
    Display* display() const { return display_; }
    const std::string& status() const { return status_; }
    ::Window resolve(uint64_t window) const {
        return window ? static_cast<::Window>(window) : gX.defaultRootWindow(display_);
    }

private:
    Display* display_ = nullptr;
    std::string status_;
    int (*previous_)(Display*, XErrorEvent*) = nullptr;
};

// The sync makes a round trip to the server, so an error about a bad window has set gXError by the
// time it is tested. Empty sizes are refused, which gives the capture at least one pixel to ask
// for.
bool attributes(const Session& session, uint64_t window, XWindowAttributes* out) {
    const Status ok = gX.getWindowAttributes(session.display(), session.resolve(window), out);
    gX.sync(session.display(), False);
    return ok != 0 && !gXError && out->width > 0 && out->height > 0;
}

} // namespace

std::string captureStatus() {
    std::lock_guard<std::mutex> lock(gCaptureMutex);
    if (!bind())
        return gStatus;
    // Opens a connection just to learn whether it works; the session's status is empty when it
    // does.
    Session session;
    return session.status();
}

bool windowRect(uint64_t window, RECT* rect) {
    std::lock_guard<std::mutex> lock(gCaptureMutex);
    if (!bind())
        return false;
    Session session;
    XWindowAttributes a{};
    if (!session.display() || !attributes(session, window, &a))
        return false;
    // A null `rect` is allowed and turns the call into a test of whether the window exists.
    if (rect)
        *rect = RECT{0, 0, a.width, a.height};
    return true;
}

// The code tells the stages apart: ERROR_MOD_NOT_FOUND without the library, ERROR_NOT_READY
// without a display, ERROR_INVALID_HANDLE for a window that cannot be read. `out` is left
// untouched until the image has arrived.
DWORD captureWindow(uint64_t window, CapturedImage& out) {
    std::lock_guard<std::mutex> lock(gCaptureMutex);
    if (!bind())
        return ERROR_MOD_NOT_FOUND;
    Session session;
    if (!session.display())
        return ERROR_NOT_READY;
    XWindowAttributes a{};
    if (!attributes(session, window, &a))
        return ERROR_INVALID_HANDLE;
    XImage* image = gX.getImage(session.display(), session.resolve(window), 0, 0, static_cast<unsigned>(a.width),
                                static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
    gX.sync(session.display(), False);
    if (!image || gXError) {
        // An image can come back together with a recorded error, and it still has to be freed.
        if (image)
            image->f.destroy_image(image);
        return ERROR_INVALID_HANDLE; // unmapped or off-screen windows have no contents
    }
    // Channel positions from the visual's masks; each pixel through the image's own reader.
    auto shift = [](unsigned long mask) {
        // Counts the zero bits below the mask: 0xFF0000 gives 16. An empty mask gives 0 rather
        // than looping forever.
        int s = 0;
        while (mask && !(mask & 1)) {
            mask >>= 1;
            ++s;
        }
        return s;
    };
    auto scale = [](unsigned long value, unsigned long mask, int s) -> uint8_t {
        // Stretches a channel of any width to 0..255. With mask 0xF800 the shift is 11 and max is
        // 31, so a channel value of 16 becomes 16 * 255 / 31 = 131. A mask of 0 yields 0 instead
        // of a division by zero.
        const unsigned long max = mask >> s;
        return max ? static_cast<uint8_t>(((value & mask) >> s) * 255 / max) : 0;
    };
    const int rs = shift(image->red_mask), gs = shift(image->green_mask), bs = shift(image->blue_mask);
    out.width = image->width;
    out.height = image->height;
    // The cast comes first so that the product is computed in size_t, not int. Rows have no
    // padding: a width of 10 takes 30 bytes.
    out.bgr.assign(static_cast<size_t>(out.width) * out.height * 3, 0);
    for (int y = 0; y < out.height; ++y) {
        uint8_t* row = out.bgr.data() + static_cast<size_t>(y) * out.width * 3;
        for (int x = 0; x < out.width; ++x) {
            // The image's own reader deals with its byte order, depth and row padding, so none of
            // them matter here.
            const unsigned long p = image->f.get_pixel(image, x, y);
            row[3 * x] = scale(p, image->blue_mask, bs);
            row[3 * x + 1] = scale(p, image->green_mask, gs);
            row[3 * x + 2] = scale(p, image->red_mask, rs);
        }
    }
    image->f.destroy_image(image);
    return ERROR_SUCCESS;
}

} // namespace platform
