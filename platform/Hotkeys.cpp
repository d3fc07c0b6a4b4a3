/*
 * Grabs key combinations on the X root window over a connection of its own and calls a handler
 * when one is pressed. The public functions go to one Grabber, whose start() loads libX11, opens
 * the display and launches the event thread on first need. Callers and that thread share the
 * connection and the grab map under one mutex. The thread copies the matching grabs and runs their
 * handlers after letting the mutex go.
 */
#include "platform/Hotkeys.h"

#include "platform/Platform.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

namespace platform {

namespace {

// decltype takes the signatures from the Xlib header without linking to the library. Call through
// these only after start() has returned true.
struct XApi {
    decltype(&XOpenDisplay) openDisplay = nullptr;
    decltype(&XCloseDisplay) closeDisplay = nullptr;
    decltype(&XDefaultRootWindow) defaultRootWindow = nullptr;
    decltype(&XGrabKey) grabKey = nullptr;
    decltype(&XUngrabKey) ungrabKey = nullptr;
    decltype(&XKeysymToKeycode) keysymToKeycode = nullptr;
    decltype(&XSetErrorHandler) setErrorHandler = nullptr;
    decltype(&XSync) sync = nullptr;
    decltype(&XPending) pending = nullptr;
    decltype(&XNextEvent) nextEvent = nullptr;
    decltype(&XConnectionNumber) connectionNumber = nullptr;
    decltype(&XSelectInput) selectInput = nullptr;
};

// The modifiers and virtual key are kept as the caller gave them, to hand back to the handler;
// keycode and mask are their X forms, used to match events and to ungrab.
struct Grab {
    uint32_t modifiers;
    uint32_t virtualKey;
    unsigned keycode;
    unsigned mask;
    HotkeyHandler handler;
};

// One connection of our own and a thread that waits for the grabbed keys.
class Grabber {
public:
    static Grabber& instance() {
        static Grabber* grabber = new Grabber; // lives as long as the process
        return *grabber;
    }

    std::string status() {
        std::lock_guard<std::mutex> lock(mutex_);
        start();
        return status_;
    }

    bool add(int id, uint32_t modifiers, uint32_t virtualKey, HotkeyHandler handler) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!start()) {
            SetLastError(ERROR_NOT_SUPPORTED);
            return false;
        }
        // An id holds at most one grab, so the old one goes first; if the new one then fails, the
        // id is left with none.
        removeLocked(id);
        // ASCII digits and letters equal their X keysyms, so 'A' (0x41) needs no table. A key the
        // keyboard lacks gives keycode 0.
        Grab grab{modifiers, virtualKey, x_.keysymToKeycode(display_, KeySym(virtualKey)), maskOf(modifiers),
                  std::move(handler)};
        if (grab.keycode == 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        // With Caps Lock or Num Lock on the key comes with their masks too.
        gRefused = false;
        for (unsigned extra : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
            x_.grabKey(display_, int(grab.keycode), grab.mask | extra, x_.defaultRootWindow(display_), False,
                       GrabModeAsync, GrabModeAsync);
        // The server's refusal comes back asynchronously: wait for it here.
        x_.sync(display_, False);
        // Some of the four grabs may have succeeded, so all four are released.
        if (gRefused) {
            ungrabLocked(grab);
            SetLastError(ERROR_HOTKEY_ALREADY_REGISTERED);
            return false;
        }
        grabs_[id] = std::move(grab);
        return true;
    }

    bool remove(int id) {
        std::lock_guard<std::mutex> lock(mutex_);
        return removeLocked(id);
    }

private:
    // Runs inside Xlib calls such as the sync in add(), which is how add() learns of a refusal.
    // BadAccess means another client holds the combination. Xlib's default handler would end the
    // process instead.
    static int recordError(Display*, XErrorEvent* event) {
        if (event->error_code == BadAccess)
            gRefused = true;
        return 0;
    }

    // MOD_CONTROL | MOD_SHIFT (0x6) becomes ControlMask | ShiftMask (0x5).
    static unsigned maskOf(uint32_t modifiers) {
        return ((modifiers & MOD_ALT) ? Mod1Mask : 0) | ((modifiers & MOD_CONTROL) ? ControlMask : 0) |
               ((modifiers & MOD_SHIFT) ? ShiftMask : 0) | ((modifiers & MOD_WIN) ? Mod4Mask : 0);
    }

    // The caller holds mutex_, which is not recursive. Without a connection the map is empty, so
    // this returns before display_ is used.
    bool removeLocked(int id) {
        auto it = grabs_.find(id);
        if (it == grabs_.end())
            return false;
        ungrabLocked(it->second);
        grabs_.erase(it);
        return true;
    }

    void ungrabLocked(const Grab& grab) {
        for (unsigned extra : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
            x_.ungrabKey(display_, int(grab.keycode), grab.mask | extra, x_.defaultRootWindow(display_));
        x_.sync(display_, False);
    }

    // The caller holds mutex_. The work is done once and later calls repeat its outcome, so
    // setting DISPLAY after a failure changes nothing. An empty status_ means ready.
    bool start() {
        if (tried_)
            return status_.empty();
        tried_ = true;
        status_ = platform::bindSystemLibrary("libX11.so.6",
                                              {{reinterpret_cast<void**>(&x_.openDisplay), "XOpenDisplay"},
                                               {reinterpret_cast<void**>(&x_.closeDisplay), "XCloseDisplay"},
                                               {reinterpret_cast<void**>(&x_.defaultRootWindow), "XDefaultRootWindow"},
                                               {reinterpret_cast<void**>(&x_.grabKey), "XGrabKey"},
                                               {reinterpret_cast<void**>(&x_.ungrabKey), "XUngrabKey"},
                                               {reinterpret_cast<void**>(&x_.keysymToKeycode), "XKeysymToKeycode"},
                                               {reinterpret_cast<void**>(&x_.setErrorHandler), "XSetErrorHandler"},
                                               {reinterpret_cast<void**>(&x_.sync), "XSync"},
                                               {reinterpret_cast<void**>(&x_.pending), "XPending"},
                                               {reinterpret_cast<void**>(&x_.nextEvent), "XNextEvent"},
                                               {reinterpret_cast<void**>(&x_.connectionNumber), "XConnectionNumber"},
                                               {reinterpret_cast<void**>(&x_.selectInput), "XSelectInput"}});
        if (!status_.empty())
            return false;
        const char* name = getenv("DISPLAY");
        if (!name || !*name) {
            status_ = "no X display (DISPLAY is not set)";
            return false;
        }
        display_ = x_.openDisplay(name);
        if (!display_) {
            status_ = std::string("cannot open display ") + name;
            return false;
        }
        x_.setErrorHandler(recordError);
        // Detaching suits a Grabber that is never destroyed. The new thread waits at mutex_ until
        // the caller of start() releases it.
        std::thread([this] { run(); }).detach();
        return true;
    }

    void run() {
        const int fd = x_.connectionNumber(display_);
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            // The sync calls in other methods can move events from the socket into Xlib's queue,
            // where poll does not see them; the 100 ms limit gets them picked up anyway.
            poll(&p, 1, 100);
            std::vector<std::pair<int, Grab>> fired;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // XNextEvent blocks on an empty queue and would keep mutex_ locked, hence the
                // check first.
                while (x_.pending(display_) > 0) {
                    XEvent event;
                    x_.nextEvent(display_, &event);
                    if (event.type != KeyPress)
                        continue;
                    // Ctrl+Shift with Caps Lock on arrives as 0x7; dropping LockMask (0x2) leaves
                    // 0x5, the stored mask.
                    const unsigned state = event.xkey.state & ~(LockMask | Mod2Mask);
                    for (const auto& [id, grab] : grabs_)
                        if (grab.keycode == event.xkey.keycode && grab.mask == state)
                            fired.emplace_back(id, grab);
                }
            }
            // With mutex_ free, a handler may register or unregister hotkeys itself. As these are
            // copies, one can still run just after its id was removed, and a slow one delays the
            // keys behind it.
            for (auto& [id, grab] : fired)
                if (grab.handler)
                    grab.handler(id, grab.modifiers, grab.virtualKey);
        }
    }

    std::mutex mutex_; // guards the connection and the grabs
    XApi x_;
    bool tried_ = false;
    std::string status_;
    Display* display_ = nullptr;
    std::map<int, Grab> grabs_;
    static std::atomic<bool> gRefused;
};

std::atomic<bool> Grabber::gRefused{false};

} // namespace

std::string hotkeyStatus() {
    return Grabber::instance().status();
}

bool registerHotKey(int id, uint32_t modifiers, uint32_t virtualKey, HotkeyHandler handler) {
    return Grabber::instance().add(id, modifiers, virtualKey, std::move(handler));
}

bool unregisterHotKey(int id) {
    return Grabber::instance().remove(id);
}

} // namespace platform
