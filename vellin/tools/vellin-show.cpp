// Shows an image file on one controller. A host like any other: it loads
// libvellin.so from its own folder by name and binds the exports it uses;
// only the raw-buffer converters are compiled in.
//
//     vellin-show IMAGE [DEVICE] [--dither MODE] [--mode MODE]
//                 [--virtual WxH] [--png FILE]
#include "common/Buffertools.h"
#include "vellin/api/Vellinapis.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// fail() hands back this code and usage() hands back kExitUsage, so a script can tell a picture
// that could not be shown from a command line it has to correct.
constexpr int kExitFailed = 1; // the picture could not be shown
constexpr int kExitUsage = 2;  // the command line is wrong

const char* const kUsage = "usage: vellin-show IMAGE [DEVICE] [options]\n"
                           "  IMAGE            a picture file (PNG, JPEG, BMP, TIFF, ...)\n"
                           "  DEVICE           a controller: \"0:\" (USB) or a drive letter \"E:\";\n"
                           "                   default: the first controller the scan finds\n"
                           "  --dither MODE    grey (default), threshold, diffusion, ordered\n"
                           "  --mode MODE      update mode by value or name (default: the controller's\n"
                           "                   grey mode, or its A2 mode for a one-bit dither)\n"
                           "  --virtual WxH    attach a virtual USB panel of that size (when the\n"
                           "                   program folder has no VirtualPanels.ini)\n"
                           "  --png FILE       where the virtual panel's picture goes\n"
                           "                   (default: vellin-show.png in the current folder)\n";

// Holds one pointer for each library function the tool calls. decltype takes the signatures from
// the API header without linking against the library, so a changed prototype shows up when the
// callers are compiled. The pointers are null until bindAll() has succeeded. Image, Handle and
// ImageAccess keep a reference to this table, so it must outlive them.
struct Api {
    decltype(&::VellinCreate) VellinCreate = nullptr;
    decltype(&::VellinRelease) VellinRelease = nullptr;
    decltype(&::EPDAPIScanDriverList) EPDAPIScanDriverList = nullptr;
    decltype(&::EPDAPIGetDriveSystemInfoData) EPDAPIGetDriveSystemInfoData = nullptr;
    decltype(&::EPDAPIGetPanelWidth) EPDAPIGetPanelWidth = nullptr;
    decltype(&::EPDAPIGetPanelHeight) EPDAPIGetPanelHeight = nullptr;
    decltype(&::EPDAPIGetImageBufferNode) EPDAPIGetImageBufferNode = nullptr;
    decltype(&::EPDAPIGetDefaultClearMode) EPDAPIGetDefaultClearMode = nullptr;
    decltype(&::EPDAPIGetDefaultA2Mode) EPDAPIGetDefaultA2Mode = nullptr;
    decltype(&::EPDAPIGetUpdateModeDataByValue) EPDAPIGetUpdateModeDataByValue = nullptr;
    decltype(&::EPDAPIGetUpdateModeDataByName) EPDAPIGetUpdateModeDataByName = nullptr;
    decltype(&::EPDAPISendAndUpdate) EPDAPISendAndUpdate = nullptr;
    decltype(&::EPDAPIWaitForPanelReady) EPDAPIWaitForPanelReady = nullptr;
    decltype(&::VellinSetLogSink) VellinSetLogSink = nullptr;
    decltype(&::IMGAPIGetDllVersion) IMGAPIGetDllVersion = nullptr;
    decltype(&::IMGAPICreateImage) IMGAPICreateImage = nullptr;
    decltype(&::IMGAPIReleaseImage) IMGAPIReleaseImage = nullptr;
    decltype(&::IMGAPIOpenImage) IMGAPIOpenImage = nullptr;
    decltype(&::IMGAPIGetWidth) IMGAPIGetWidth = nullptr;
    decltype(&::IMGAPIGetHeight) IMGAPIGetHeight = nullptr;
    decltype(&::IMGAPIGetPixelFormat) IMGAPIGetPixelFormat = nullptr;
    decltype(&::IMGAPIGetScanLine) IMGAPIGetScanLine = nullptr;
    decltype(&::IMGAPIGray) IMGAPIGray = nullptr;
    decltype(&::IMGAPIScale) IMGAPIScale = nullptr;
    decltype(&::IMGAPIRotate) IMGAPIRotate = nullptr;
    decltype(&::IMGAPIDitherThreshold) IMGAPIDitherThreshold = nullptr;
    decltype(&::IMGAPIDitherFloydSteinberg) IMGAPIDitherFloydSteinberg = nullptr;
    decltype(&::IMGAPIDitherOrdered) IMGAPIDitherOrdered = nullptr;
};

// F is deduced from the table's member, so the cast gives the untyped address from dlsym() the
// prototype the header declares. A missing name is printed here, which is why run() leaves without
// a message of its own when binding fails.
template <class F> bool bind(void* library, const char* name, F& function) {
    function = reinterpret_cast<F>(dlsym(library, name));
    if (!function)
        fprintf(stderr, "vellin-show: the library has no export %s\n", name);
    return function != nullptr;
}

bool bindAll(void* library, Api& api) {
    bool ok = true;
// The bind stands before "&& ok" on purpose: the other way round, the first missing export would
// short-circuit the rest, and the user would learn of one missing name per run. The macro uses one
// token for both the looked-up string and the member, so the two cannot drift apart.
#define BIND(name) ok = bind(library, #name, api.name) && ok
    BIND(VellinCreate);
    BIND(VellinRelease);
    BIND(EPDAPIScanDriverList);
    BIND(EPDAPIGetDriveSystemInfoData);
    BIND(EPDAPIGetPanelWidth);
    BIND(EPDAPIGetPanelHeight);
    BIND(EPDAPIGetImageBufferNode);
    BIND(EPDAPIGetDefaultClearMode);
    BIND(EPDAPIGetDefaultA2Mode);
    BIND(EPDAPIGetUpdateModeDataByValue);
    BIND(EPDAPIGetUpdateModeDataByName);
    BIND(EPDAPISendAndUpdate);
    BIND(EPDAPIWaitForPanelReady);
    BIND(VellinSetLogSink);
    BIND(IMGAPIGetDllVersion);
    BIND(IMGAPICreateImage);
    BIND(IMGAPIReleaseImage);
    BIND(IMGAPIOpenImage);
    BIND(IMGAPIGetWidth);
    BIND(IMGAPIGetHeight);
    BIND(IMGAPIGetPixelFormat);
    BIND(IMGAPIGetScanLine);
    BIND(IMGAPIGray);
    BIND(IMGAPIScale);
    BIND(IMGAPIRotate);
    BIND(IMGAPIDitherThreshold);
    BIND(IMGAPIDitherFloydSteinberg);
    BIND(IMGAPIDitherOrdered);
#undef BIND
    return ok;
}

// Why the library refused a picture: its log line, read while the picture opens.
std::string gstRefusal;

// Log callback, installed by run() only around the opening of the picture. It turns a known log
// line into a reason for the user and leaves gstRefusal alone for other lines. If several known
// lines arrive, the last one wins.
void keepRefusal(const char* line) {
    struct Cause {
        const char* line;
        const char* text;
    };
    static const Cause kCauses[] = {
        {"Image too large", "the picture is too large (at most 32768 pixels a side and 268435456 in all)"},
        {"Image file is truncated", "the file is truncated"},
        {"Unsupported file format", "not a picture format the image library knows"},
        {"Cannot decode image file", "the image library cannot decode it"},
    };
    // Only the length of the known text is compared, so a line may go on with details or a line
    // break and still match.
    for (const Cause& cause : kCauses)
        if (std::strncmp(line, cause.line, std::strlen(cause.line)) == 0)
            gstRefusal = cause.text;
}

// Returns the exit code so that a caller can print and leave in one statement.
int fail(const std::string& message) {
    fprintf(stderr, "vellin-show: %s\n", message.c_str());
    return kExitFailed;
}

int usage(const std::string& what) {
    fprintf(stderr, "vellin-show: %s\n%s", what.c_str(), kUsage);
    return kExitUsage;
}

// Returns the folder with its closing slash, so callers append a file name directly:
// "/opt/v/vellin-show" gives "/opt/v/". readlink() does not terminate the text, so the string is
// built from the returned length. If the link cannot be read, the current folder stands in.
std::string ownFolder() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0)
        return "./";
    const std::string exe(path, static_cast<size_t>(n));
    return exe.substr(0, exe.find_last_of('/') + 1);
}

// A relative name is only joined to the current folder; "." and ".." parts stay as they are. If
// the current folder cannot be read, the name comes back unchanged.
std::string absolutePath(const std::string& path) {
    if (!path.empty() && path[0] == '/')
        return path;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof(cwd)))
        return path;
    return std::string(cwd) + "/" + path;
}

// virtualWidth doubles as the switch for --virtual: 0 means no virtual panel was asked for, and
// parseSize() refuses sizes below 1, so a parsed size cannot be taken for "off". An empty device
// means the first one found, and an empty mode means the controller's default.
struct Options {
    std::string image;
    std::string device;
    std::string dither = "grey";
    std::string mode;
    int virtualWidth = 0;
    int virtualHeight = 0;
    std::string png;
};

// For "1872x1404" the first strtol() stops at the "x" and the second must stop at the end of the
// text, so "1872x1404px" is refused. The range is checked while the values are still long, before
// they are narrowed to int, and the outputs are written only on success.
bool parseSize(const char* text, int& width, int& height) {
    char* end = nullptr;
    const long w = strtol(text, &end, 10);
    if (end == text || (*end != 'x' && *end != 'X'))
        return false;
    const char* rest = end + 1;
    const long h = strtol(rest, &end, 10);
    if (end == rest || *end != 0 || w < 1 || h < 1 || w > 32768 || h > 32768)
        return false;
    width = static_cast<int>(w);
    height = static_cast<int>(h);
    return true;
}

// 0 when parsed, else the exit code.
int parse(int argc, char** argv, Options& o) {
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the word after an option and moves the loop's own index past it, so the value is
        // not read again as an argument. When there is none, the usage text has already been
        // printed, and the caller only has to return the code.
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                usage(std::string(name) + " needs a value");
                return nullptr;
            }
            return argv[++i];
        };
        if (arg == "-h" || arg == "--help") {
            printf("%s", kUsage);
            // Help is neither an error nor a reason to go on. The negative value lets main() end
            // with exit code 0 without calling run().
            return -1;
        } else if (arg == "--dither" || arg == "--mode" || arg == "--png" || arg == "--device" || arg == "--virtual") {
            const char* v = value(arg.c_str());
            if (!v)
                return kExitUsage;
            if (arg == "--dither")
                o.dither = v;
            else if (arg == "--mode")
                o.mode = v;
            else if (arg == "--png")
                o.png = v;
            else if (arg == "--device")
                o.device = v;
            else if (!parseSize(v, o.virtualWidth, o.virtualHeight))
                return usage("--virtual takes WIDTHxHEIGHT, each 1 to 32768, not \"" + std::string(v) + "\"");
        } else if (arg.size() > 1 && arg[0] == '-') {
            // A lone "-" does not come here, because the test asks for more than one character; it
            // counts as a positional argument.
            return usage("unknown option " + arg);
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.empty() || positional.size() > 2)
        return usage(positional.empty() ? "no image file given" : "too many arguments");
    o.image = positional[0];
    if (positional.size() == 2) {
        // The second positional argument and --device fill the same field, so giving both is
        // refused rather than letting one silently win.
        if (!o.device.empty())
            return usage("the device is given twice");
        o.device = positional[1];
    }
    if (o.dither != "grey" && o.dither != "threshold" && o.dither != "diffusion" && o.dither != "ordered")
        return usage("unknown dither mode \"" + o.dither + "\"");
    if (!o.png.empty() && o.virtualWidth == 0)
        return usage("--png names the picture of a panel that --virtual attaches");
    // From here on a PNG path is set exactly when a virtual panel was asked for.
    if (o.virtualWidth && o.png.empty())
        o.png = "vellin-show.png";
    // The wall file's reader ends a value at " ;" and at the line's end.
    if (o.png.find(" ;") != std::string::npos || o.png.find('\n') != std::string::npos)
        return usage("the PNG path may not hold \" ;\" or a line break");
    // Lets the user leave out the colon: "0" becomes "0:" and "E" becomes "E:", the two-character
    // form that run() builds and compares.
    if (o.device.size() == 1)
        o.device += ':';
    return 0;
}

// The library reads VirtualPanels.ini from the program folder once, when the
// first handle is made. This writes one for a single USB panel only when the
// folder has none, and removes it again as soon as the handle exists.
class WallFile {
public:
    // False when a file is already there; `error` tells a failure to write.
    bool create(const std::string& folder, int width, int height, const std::string& png, std::string& error) {
        const std::string path = folder + "VirtualPanels.ini";
        // O_EXCL makes the test for an existing file and the creation a single step, so a wall
        // file that is already there is neither opened nor overwritten. EEXIST leaves the error
        // text empty, which is how the caller tells "already there" from a real failure.
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0) {
            if (errno != EEXIST)
                error = path + ": " + strerror(errno);
            return false;
        }
        // Stored only once the file has been created here, because remove() deletes whatever this
        // names. It is set before the write so that a half-written file can be removed too.
        path_ = path;
        char text[PATH_MAX + 256];
        const int n = snprintf(text, sizeof(text),
                               "; vellin-show --virtual: read once by the library, then removed\n"
                               "[Wall]\nPanels=1\n\n[Panel0]\nTransport=usb\nWidth=%d\nHeight=%d\nPng=%s\n",
                               width, height, png.c_str());
        // snprintf() returns the length the full text would need, so a value at or above the
        // buffer size means the text was cut. A cut text or a short write counts as a failure, so
        // the library does not get to read half a configuration.
        const bool written =
            n > 0 && n < static_cast<int>(sizeof(text)) && write(fd, text, static_cast<size_t>(n)) == n;
        close(fd);
        if (!written) {
            error = path + ": cannot write";
            remove();
            return false;
        }
        return true;
    }
    // Clearing the path makes further calls harmless. run() removes the file early, and the
    // destructor then finds nothing to do; it matters only when the scope is left before that
    // call.
    void remove() {
        if (!path_.empty())
            unlink(path_.c_str());
        path_.clear();
    }
    ~WallFile() { remove(); }

private:
    std::string path_;
};

// The converters' view of a picture held by the library.
class ImageAccess : public TImageAccess {
public:
    // Borrows the image handle and the table and releases neither, so the Image it was made from
    // must stay alive while the converter reads through it.
    ImageAccess(const Api& api, IMGHANDLE image) : api_(api), image_(image) {}
    int Width() const override { return static_cast<int>(api_.IMGAPIGetWidth(image_)); }
    int Height() const override { return static_cast<int>(api_.IMGAPIGetHeight(image_)); }
    int BitsPerPixel() const override { return static_cast<int>(api_.IMGAPIGetPixelFormat(image_)); }
    const uint8_t* ScanLine(int row) const override { return api_.IMGAPIGetScanLine(image_, row); }
    // Offers no RGB565 rows and leaves the caller's buffer untouched.
    bool RGB565Line(int, uint16_t*) const override { return false; }

private:
    const Api& api_;
    IMGHANDLE image_;
};

// The owners of what the library hands out.
class Image {
public:
    // Creation can fail and leave a null handle, so run() tests get() before using the object. The
    // destructor releases the image, which is why copying is deleted: two owners would release it
    // twice.
    explicit Image(const Api& api) : api_(api), image_(api.IMGAPICreateImage()) {}
    ~Image() {
        if (image_)
            api_.IMGAPIReleaseImage(image_);
    }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    IMGHANDLE get() const { return image_; }
    int width() const { return static_cast<int>(api_.IMGAPIGetWidth(image_)); }
    int height() const { return static_cast<int>(api_.IMGAPIGetHeight(image_)); }

private:
    const Api& api_;
    IMGHANDLE image_;
};

// Owns the library handle in the same way as Image. In run() it is declared after the image and
// the table, so it is released before them on every return. The library itself is never unloaded
// there, so the function pointers still work in these destructors.
class Handle {
public:
    explicit Handle(const Api& api) : api_(api), handle_(api.VellinCreate(2)) {}
    ~Handle() {
        if (handle_)
            api_.VellinRelease(handle_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    EPDHANDLE get() const { return handle_; }

private:
    const Api& api_;
    EPDHANDLE handle_;
};

// Brings the picture to the panel's size and pixel depth.
bool preparePicture(const Api& api, Image& image, int panelWidth, int panelHeight, const std::string& dither) {
    IMGHANDLE h = image.get();
    // Both orientations are taken before anything changes the picture. A 3000 x 2000 picture for a
    // 1404 x 1872 panel is landscape against portrait, so it is turned to 2000 x 3000 and then
    // scaled. A square picture or a square panel has no orientation to match and is never turned.
    const bool imageLandscape = image.width() > image.height();
    const bool panelLandscape = panelWidth > panelHeight;
    if (image.width() != image.height() && panelWidth != panelHeight && imageLandscape != panelLandscape)
        api.IMGAPIRotate(h, 90);
    if (image.width() != panelWidth || image.height() != panelHeight)
        api.IMGAPIScale(h, panelWidth, panelHeight);
    // Grey conversion comes before the dither step, so each one-bit method starts from grey
    // values. With "grey" none of the branches below applies and the picture stays at this depth.
    api.IMGAPIGray(h);
    if (dither == "threshold")
        api.IMGAPIDitherThreshold(h, 128);
    else if (dither == "diffusion")
        api.IMGAPIDitherFloydSteinberg(h);
    else if (dither == "ordered")
        api.IMGAPIDitherOrdered(h);
    // The results of the calls above are not looked at one by one. The finished picture is
    // measured instead: it must have exactly the panel's size, with 8 bits per pixel for grey or 1
    // for a dithered picture.
    const int bits = static_cast<int>(api.IMGAPIGetPixelFormat(h));
    return image.width() == panelWidth && image.height() == panelHeight && bits == (dither == "grey" ? 8 : 1);
}

// The engine's packets: whole rows within 65536 bytes, cut to one data phase.
uint64_t packetCount(uint64_t bytes, uint32_t rowBytes) {
    // The division drops the part of a row that does not fit. With 1872 bytes a row, 35 rows fit,
    // which makes 65520 bytes. A 1404-row picture has 2628288 bytes and so needs 41 packets, as
    // long as the data phase limit is not smaller. A row of 0 bytes, or one above 65536, gives 0
    // here and falls back to that limit.
    uint64_t packet = rowBytes ? 65536 / rowBytes * rowBytes : 0;
    if (packet == 0 || packet > EPD_MAX_DATA_PHASE_LENGTH)
        packet = EPD_MAX_DATA_PHASE_LENGTH;
    return (bytes + packet - 1) / packet;
}

// Works in a fixed order: check the file, load the library, open the picture, create the handle,
// choose controller and mode, convert, send, wait, report. Each step that fails prints its reason
// and returns, and the owner objects clean up what was made so far.
int run(const Options& o) {
    struct stat st {};
    // Checked before the library is loaded, so a mistyped name gets the system's own reason
    // instead of a decoder's.
    if (stat(o.image.c_str(), &st) != 0)
        return fail("cannot open the image " + o.image + ": " + strerror(errno));
    if (!S_ISREG(st.st_mode) || access(o.image.c_str(), R_OK) != 0)
        return fail("cannot read the image " + o.image +
                    (S_ISREG(st.st_mode) ? ": permission denied" : ": not a file"));

    const std::string folder = ownFolder();
    // The library beside the program (a build tree, a portable copy), else
    // the installed one, which the program's run path leads the loader to.
    const std::string libraryPath = folder + "libvellin.so";
    // The installed library is tried only when there is no file beside the program; one that is
    // there but does not load is reported as an error. RTLD_NOW resolves the library's symbols at
    // once, so a missing dependency shows here and not in the middle of an update.
    void* library = access(libraryPath.c_str(), F_OK) == 0 ? dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL)
                                                           : dlopen("libvellin.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return fail("cannot load " + libraryPath + " or libvellin.so.1: " + dlerror());
    Api api;
    if (!bindAll(library, api))
        return kExitFailed;

    Image image(api);
    if (!image.get())
        return fail("cannot make an image object");
    // The first image object loads the image library; without it the
    // version stays empty and no picture can be opened.
    const char* version = api.IMGAPIGetDllVersion();
    if (!version || !*version)
        return fail("the image library (libfreeimage.so.3) could not be loaded; install it "
                    "(Debian: libfreeimage3) or put it beside libvellin.so");
    // The sink is taken out again right after the open, so lines logged by later steps cannot
    // replace the reason kept for this picture.
    api.VellinSetLogSink(keepRefusal);
    api.IMGAPIOpenImage(image.get(), o.image.c_str());
    api.VellinSetLogSink(nullptr);
    // Kept now because preparePicture() turns, scales and converts this same image, while the
    // closing report names the size and depth of the file. A size of zero is also the sign that
    // the open failed.
    const int imageWidth = image.width(), imageHeight = image.height();
    const unsigned imageBits = api.IMGAPIGetPixelFormat(image.get());
    if (imageWidth <= 0 || imageHeight <= 0)
        return fail("cannot read the image " + o.image + ": " +
                    (gstRefusal.empty() ? "not a picture the image library can open" : gstRefusal));

    // With --virtual the program folder gets a wall file only for the moment
    // the library reads it; an existing one is the user's and stays as it is.
    const std::string png = o.png.empty() ? std::string() : absolutePath(o.png);
    WallFile wall;
    bool ownPanel = false;
    if (o.virtualWidth) {
        std::string error;
        // There are three outcomes: true means this run owns the panel, false with an error text
        // ends the run, and false without one means the user's own wall file stays in force.
        ownPanel = wall.create(folder, o.virtualWidth, o.virtualHeight, png, error);
        if (!error.empty())
            return fail("--virtual: " + error);
        if (!ownPanel)
            fprintf(stderr,
                    "vellin-show: %sVirtualPanels.ini exists; its panels are used and --virtual "
                    "adds none\n",
                    folder.c_str());
        else
            unlink(png.c_str()); // a picture found later is this run's
    }
    Handle handle(api);
    wall.remove();
    if (!handle.get())
        return fail("the library made no handle");

    char list[64] = {};
    const int found = api.EPDAPIScanDriverList(handle.get(), list, sizeof(list));
    std::string device = o.device;
    if (device.empty()) {
        if (found <= 0)
            return fail("no controller found (no hardware answered; --virtual WxH attaches a "
                        "virtual panel)");
        // The scan gives one character per controller, and adding the colon makes the name the
        // next call takes.
        device = std::string(1, list[0]) + ":";
    }
    _TRSP_EPD_SYSTEM_INFO_DATA info{};
    // Success is a return value equal to the whole structure's size. This is the only call that
    // passes the device name; the ones after it pass just the handle.
    if (api.EPDAPIGetDriveSystemInfoData(handle.get(), &info, sizeof(info), device.c_str()) !=
        static_cast<int>(sizeof(info))) {
        // Separates two failures for the user: a name the scan did not list is unknown, while a
        // listed one belongs to a controller that was seen but gave no answer.
        const bool listed = device.size() == 2 && device[1] == ':' && std::strchr(list, device[0]);
        if (!listed)
            return fail("unknown device " + device + " (the scan found: " + (found > 0 ? list : "none") + ")");
        return fail("the controller " + device + " does not answer");
    }
    const int panelWidth = api.EPDAPIGetPanelWidth(handle.get());
    const int panelHeight = api.EPDAPIGetPanelHeight(handle.get());
    // The fifth byte stays zero and ends the text, since the four signature bytes carry no
    // terminator of their own.
    char signature[5] = {};
    std::memcpy(signature, &info.u32Signature, 4);

    // Decides the default mode, the row padding, the converter's output format and the update flag
    // below. These four must agree, or the controller would read the rows at the wrong pitch or
    // depth.
    const bool oneBit = o.dither != "grey";
    _TUPDATE_MODE_DATA mode{};
    int got = 0;
    if (o.mode.empty()) {
        // As the wall chooses: the 16-level clear mode for grey, A2 for one bit. The
        // library's default update mode is its A2 mode, which shows grey in two levels.
        const int chosen =
            oneBit ? api.EPDAPIGetDefaultA2Mode(handle.get()) : api.EPDAPIGetDefaultClearMode(handle.get());
        got = api.EPDAPIGetUpdateModeDataByValue(handle.get(), &mode, sizeof(mode), chosen);
    } else {
        char* end = nullptr;
        // Base 0 accepts decimal, "0x" and leading-zero octal, so "0x10" is mode 16. Only a text
        // that is a number to its very end is used as a value; "2a" is looked up as a name.
        const long value = strtol(o.mode.c_str(), &end, 0);
        got = *end == 0 ? api.EPDAPIGetUpdateModeDataByValue(handle.get(), &mode, sizeof(mode), static_cast<int>(value))
                        : api.EPDAPIGetUpdateModeDataByName(handle.get(), &mode, sizeof(mode), o.mode.c_str());
        if (!got)
            return fail("the controller " + device + " has no update mode " + o.mode);
    }
    if (!got)
        return fail("the controller " + device + " has no default update mode");

    if (!preparePicture(api, image, panelWidth, panelHeight, o.dither))
        return fail("cannot convert the image " + o.image + " to the panel's format");
    _TIMAGE_BUFFER_NODE* node = api.EPDAPIGetImageBufferNode(handle.get(), 0);
    if (!node || !node->lpData)
        return fail("the controller " + device + " gave no image buffer");
    // One bit per pixel: rows padded to 32 pixels, as the firmware pitch reads them.
    node->u32NodeFlags = oneBit ? IBN_PAD32 : 0;
    ImageAccess access(api, image.get());
    FIBitmapToDataBuffer(&access, node, oneBit ? PRF_8P1BYTE : PRF_1P1BYTE_PLAIN);
    // One-bit rows are rounded up to whole 32-bit words: 1404 pixels give (1404 + 31) / 32 = 44
    // words, or 176 bytes. Grey takes one byte per pixel.
    const uint32_t rowBytes =
        oneBit ? (static_cast<uint32_t>(panelWidth) + 31) / 32 * 4 : static_cast<uint32_t>(panelWidth);
    const uint64_t expected = uint64_t(rowBytes) * static_cast<uint32_t>(panelHeight);
    // The converter's success is judged by the length it left in the node. Any other length would
    // send rows that do not line up with the panel.
    if (node->u32DataLength != expected)
        return fail("cannot convert the image " + o.image + " to the panel's format");

    _TUPDATE_CMD_PARAM_DATA record{};
    // The record only points at the node's buffer, so the pixels must stay unchanged there until
    // the update is done.
    record.lpImageData = node->lpData;
    record.u32ImageSize = node->u32DataLength;
    record.u32UpdateMode = static_cast<uint32_t>(mode.iModeValue);
    // The record lives on this stack: the library must not free it.
    record.u32Flags = EPD_UPDATE_KEEP_RECORD | (oneBit ? EPD_UPDATE_1BPP : 0);
    const auto start = std::chrono::steady_clock::now();
    api.EPDAPISendAndUpdate(handle.get(), &record, _TUPDATE_CHECK_FUN{});
    const bool ready = api.EPDAPIWaitForPanelReady(handle.get(), 100);
    // Taken after the wait, so the time covers the panel's update as well as the transfer.
    const double millis = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!ready)
        return fail("the controller " + device + " does not answer after the update");
    struct stat written {};
    // The old picture was deleted before the handle was made, so a file found here shows that this
    // update reached the virtual panel.
    if (ownPanel && stat(png.c_str(), &written) != 0)
        return fail("the virtual panel wrote no picture to " + png);

    printf("vellin-show: %s (%d x %d, %u bits) on %s, panel %d x %d, %s\n", o.image.c_str(), imageWidth, imageHeight,
           imageBits, device.c_str(), panelWidth, panelHeight, signature);
    printf("  dither %s, update mode %s (%d)\n", o.dither.c_str(), mode.szDescription, mode.iModeValue);
    // The packet number is worked out here from the data length; it is not reported back by the
    // library.
    printf("  sent %u bytes in %llu packets, %.1f ms for send and update\n", node->u32DataLength,
           static_cast<unsigned long long>(packetCount(node->u32DataLength, rowBytes)), millis);
    if (ownPanel)
        printf("  panel picture: %s\n", png.c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    const int parsed = parse(argc, argv, options);
    // parse() has already printed its message. Its negative value stands for help and becomes exit
    // code 0.
    if (parsed != 0)
        return parsed < 0 ? 0 : parsed;
    return run(options);
}
