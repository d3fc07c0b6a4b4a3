// Pictures from outside through panora-decode: decoded as the library's own
// open decodes them, refused by their signature or their header, and every
// way the decoder can fail ends the decoder, not the caller.
#include "tests/panora/WallFixture.h"

#include "panora/ProjectTools/EPD/Sandboxdecode.h"
#include "panora/decode/Decodesandbox.h"
#include "sim/Png.h"
#include "tests/vellin/Imagehandle.h"
#include "vellin/image/Dllfibitmap.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <future>
#include <thread>

using panora::CancelSandboxedDecodes;
using panora::DecodeInSandbox;
using panora::DecodeSandboxFilters;
using panora::kDefaultMode;
using panora::TSandboxRequest;
using panora::TSandboxResult;
using vellin_test::Image;

namespace {

using Bytes = std::vector<uint8_t>;

void putBe32(Bytes& out, uint32_t v) {
    // PNG stores its numbers with the highest byte first; shifting gives that order on any host.
    out.insert(out.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}

void pngChunk(Bytes& out, const char* type, const Bytes& data) {
    putBe32(out, static_cast<uint32_t>(data.size()));
    // Marks where the type begins. A chunk's checksum covers type and data but not the length,
    // while the length counts the data alone.
    const size_t from = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    putBe32(out, static_cast<uint32_t>(crc32(0, out.data() + from, static_cast<uInt>(out.size() - from))));
}

// 16384 x 16384 RGBA at 16 bits: its header passes the library's own guard
// of 256 megapixels; its IDAT is every row of zeros, deflated, about 2 MB
// that decode to 2 GiB.
const Bytes& pngBomb() {
    // Built on the first call and then shared. Callers may take iterators from two separate calls,
    // since both refer to the same vector.
    static const Bytes bomb = [] {
        constexpr uint32_t side = 16384;
        Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        Bytes ihdr;
        putBe32(ihdr, side);
        putBe32(ihdr, side);
        ihdr.insert(ihdr.end(), {16, 6, 0, 0, 0});
        pngChunk(png, "IHDR", ihdr);
        z_stream z{};
        deflateInit(&z, Z_BEST_SPEED);
        // One filter byte, then 8 bytes per pixel: 1 + 16384 x 8 = 131073 bytes a row, over 16384
        // rows.
        const Bytes row(1 + size_t{side} * 8, 0);
        // The entire compressed stream has to fit here, because the output pointer is set once and
        // not renewed in the loop.
        Bytes idat(size_t{4} << 20);
        z.next_out = idat.data();
        z.avail_out = static_cast<uInt>(idat.size());
        for (uint32_t y = 0; y < side; ++y) {
            z.next_in = const_cast<Bytef*>(row.data());
            z.avail_in = static_cast<uInt>(row.size());
            // The same zero row is fed each time. Z_FINISH on the last one writes the end of the
            // stream; without it the IDAT would be incomplete.
            deflate(&z, y + 1 == side ? Z_FINISH : Z_NO_FLUSH);
        }
        // Cut to what deflate wrote, so the chunk's length and checksum don't take in the unused
        // rest of the buffer.
        idat.resize(z.total_out);
        deflateEnd(&z);
        pngChunk(png, "IDAT", idat);
        pngChunk(png, "IEND", {});
        return png;
    }();
    return bomb;
}

// A 4 x 4 true-colour TGA with the footer that names the format.
Bytes tga() {
    // The 18-byte header: type 2 is uncompressed true colour, then come width 4, height 4 and 24
    // bits. Nothing in it is a signature; the format is named only at the end of the file.
    Bytes out = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 4, 0, 24, 0};
    for (int i = 0; i < 16; ++i)
        out.insert(out.end(), {uint8_t(i * 16), 0x40, 0x80});
    out.insert(out.end(), 8, 0); // no extension area, no developer area
    const char signature[] = "TRUEVISION-XFILE.";
    // sizeof counts the closing zero byte too, which belongs to the 18-byte signature.
    out.insert(out.end(), signature, signature + sizeof(signature));
    return out;
}

// A picture whose rows tell flips, turns and cut-offs apart: a gradient
// across, another down, a third along the diagonal.
void paint(IMGHANDLE image, int w, int h) {
    // A failed assertion here leaves only this function; the calling test runs on with the failure
    // recorded.
    ASSERT_EQ(IMGAPIResample(image, w, h, 24), 1);
    for (int y = 0; y < h; ++y) {
        uint8_t* row = IMGAPIGetScanLine(image, y);
        for (int x = 0; x < w; ++x) {
            row[3 * x] = uint8_t(x * 255 / w);
            row[3 * x + 1] = uint8_t(y * 255 / h);
            // This channel is 0 in the single corner where x and y are both below a quarter, and
            // 200 elsewhere. That corner shows which way the picture was flipped or turned.
            row[3 * x + 2] = uint8_t(x < w / 4 && y < h / 4 ? 0 : 200);
        }
    }
}

// The JPEG with an EXIF block stating `orientation`, right after its start marker.
Bytes withOrientation(const Bytes& jpeg, uint16_t orientation) {
    // A minimal little-endian TIFF: the directory at offset 8 has one entry, tag 0x0112, a 16-bit
    // value holding the orientation. The last four zeros say that no further directory follows.
    const Bytes tiff = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, uint8_t(orientation),
                        0,   0,   0,  0, 0, 0, 0};
    // The segment length counts its own two bytes but not the marker: 2 + 6 + 26 = 34. It fits
    // into the low byte, so the high byte is a plain 0.
    Bytes app1 = {0xFF, 0xE1, 0, uint8_t(2 + 6 + tiff.size()), 'E', 'x', 'i', 'f', 0, 0};
    app1.insert(app1.end(), tiff.begin(), tiff.end());
    Bytes out(jpeg.size() + app1.size());
    // The JPEG must have at least its two-byte start marker; it is copied first, then the new
    // segment, then the rest.
    std::memcpy(out.data(), jpeg.data(), 2);
    std::memcpy(out.data() + 2, app1.data(), app1.size());
    std::memcpy(out.data() + 2 + app1.size(), jpeg.data() + 2, jpeg.size() - 2);
    return out;
}

// Both pictures as 24-bit rows, equal in size and every byte.
::testing::AssertionResult SamePicture(IMGHANDLE a, IMGHANDLE b) {
    Image ca, cb;
    IMGAPIFromFIBitmap(ca, a);
    IMGAPIFromFIBitmap(cb, b);
    // With both at 24 bits, a grey picture can be compared with a coloured one.
    IMGAPIToRGB24(ca);
    IMGAPIToRGB24(cb);
    const uint32_t w = IMGAPIGetWidth(ca), h = IMGAPIGetHeight(ca);
    // Checked before the rows, since the comparison below reads the first picture's width and
    // height from both.
    if (w != IMGAPIGetWidth(cb) || h != IMGAPIGetHeight(cb))
        return ::testing::AssertionFailure()
               << w << " x " << h << " against " << IMGAPIGetWidth(cb) << " x " << IMGAPIGetHeight(cb);
    // Only width x 3 bytes of each row are compared; padding at the end of a scan line may differ.
    for (uint32_t y = 0; y < h; ++y)
        if (std::memcmp(IMGAPIGetScanLine(ca, int(y)), IMGAPIGetScanLine(cb, int(y)), size_t(w) * 3) != 0)
            return ::testing::AssertionFailure() << "row " << y << " differs";
    return ::testing::AssertionSuccess();
}

class SandboxDecode : public WallTest {
protected:
    void SetUp() override {
        WallTest::SetUp();
        maker_ = IMGAPICreateImage(); // keeps the image library loaded for the saves below
    }
    void TearDown() override {
        IMGAPIReleaseImage(maker_);
        WallTest::TearDown();
    }
    std::string write(const std::string& name, const Bytes& bytes) { return dir_.write(name, bytes); }
    Bytes jpeg(int w, int h) {
        paint(maker_, w, h);
        const std::string path = dir_.file("made.jpg");
        unlink(path.c_str());
        EXPECT_EQ(IMGAPISaveImage(maker_, path.c_str()), 1);
        return TempDir::read(path);
    }
    // The painted picture saved by the image library itself as `format`.
    Bytes saved(int w, int h, FREE_IMAGE_FORMAT format, bool grey = false) {
        paint(maker_, w, h);
        if (grey)
            IMGAPIGray(maker_);
        const std::string path = dir_.file("made");
        EXPECT_TRUE(
            gstFreeImage.Save(format, static_cast<FIBITMAP*>(IMGAPIGetFIBitmapHandle(maker_)), path.c_str(), 0));
        return TempDir::read(path);
    }
    static TSandboxResult Decode(const std::string& path, const TSandboxRequest& request = {}) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << path;
        TSandboxResult result = DecodeInSandbox(fd, request);
        close(fd);
        return result;
    }

    IMGHANDLE maker_ = nullptr;
};

} // namespace

TEST_F(SandboxDecode, GoodPicturesComeBackAsTheLibraryOpensThem) {
    std::vector<uint8_t> grey(200 * 120);
    // The value wraps at 256, so i = 37 gives 259 - 256 = 3. Neighbouring pixels differ, and a
    // shift by one would show.
    for (size_t i = 0; i < grey.size(); ++i)
        grey[i] = uint8_t(i * 7);
    const std::string pngPath = dir_.file("grey.png");
    ASSERT_TRUE(sim::writePng(pngPath, 200, 120, 1, grey.data()));
    struct Case {
        const char* name;
        Bytes bytes;
        uint32_t fitW, fitH;
        bool grey;
        uint32_t width, height; // what comes back
    };
    const Bytes photo = jpeg(320, 200);
    // The fit is a size to cover, not a box to stay within. 320 x 200 for 40 x 20 becomes 40 x 25,
    // and 200 x 120 for 50 x 20 becomes 50 x 30. Orientation 6 is a quarter turn, so width and
    // height change places.
    const Case cases[] = {
        {"PNG", TempDir::read(pngPath), 0, 0, false, 200, 120},
        {"PNG, grey asked", TempDir::read(pngPath), 0, 0, true, 200, 120},
        {"JPEG", photo, 0, 0, false, 320, 200},
        {"JPEG turned by EXIF", withOrientation(photo, 6), 0, 0, false, 200, 320},
        {"JPEG mirrored by EXIF", withOrientation(photo, 2), 0, 0, true, 320, 200},
        // An eighth of the size, by the JPEG decoder's own scaling.
        {"JPEG for a small fit", photo, 40, 20, false, 40, 25},
        // Scaled down in the helper, its aspect kept, to cover the fit.
        {"PNG for a small fit", TempDir::read(pngPath), 50, 20, false, 50, 30},
        {"BMP", saved(64, 48, FIF_BMP), 0, 0, false, 64, 48},
        {"GIF", saved(64, 48, 25, true), 0, 0, false, 64, 48},
        {"TIFF", saved(64, 48, FIF_TIFF), 0, 0, false, 64, 48},
        {"WebP", saved(64, 48, FIF_WEBP), 0, 0, false, 64, 48},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The name has no extension, so the format must be found from the bytes.
        const std::string path = write("picture", c.bytes);
        const TSandboxResult result = Decode(path, {c.fitW, c.fitH, c.grey, std::chrono::milliseconds(15000), ""});
        ASSERT_EQ(result.iStatus, 200) << result.stReason;
        Image decoded;
        IMGAPIFromFIBitmap(decoded, result.hImage);
        EXPECT_EQ(IMGAPIGetWidth(decoded), c.width);
        EXPECT_EQ(IMGAPIGetHeight(decoded), c.height);
        EXPECT_EQ(IMGAPIGetPixelFormat(decoded), c.grey ? 8u : 24u);
        Image opened;
        // The same fit and grey wish go to the library's open in this process; its result is the
        // reference.
        ASSERT_EQ(IMGAPIOpenImageFor(opened, path.c_str(), c.fitW, c.fitH, c.grey ? 1 : 0), 1);
        // Equal widths mean both sides came to the same size, and every byte must match. Otherwise
        // the reference is still larger and is scaled here first.
        if (IMGAPIGetWidth(opened) == c.width) {
            EXPECT_TRUE(SamePicture(decoded, opened));
        } else {
            // Scaled further by the helper: the picture shrunk, not cut or turned.
            IMGAPIScale(opened, int(c.width), int(c.height));
            IMGAPIToRGB24(opened);
            IMGAPIToRGB24(decoded);
            // The largest difference of any single colour byte. Two separate scalings need not
            // round alike, so a distance is allowed instead of demanding equality.
            int worst = 0;
            for (uint32_t y = 0; y < c.height; ++y)
                for (uint32_t x = 0; x < c.width * 3; ++x)
                    worst = std::max(worst, std::abs(int(IMGAPIGetScanLine(decoded, int(y))[x]) -
                                                     int(IMGAPIGetScanLine(opened, int(y))[x])));
            EXPECT_LE(worst, 40);
        }
    }
}

// A TIFF directory that names its width and length twice: 10000 x 10000, then 1 x 1.
Bytes tiffNamingItsSizeTwice() {
    Bytes t = {'I', 'I', 42, 0, 8, 0, 0, 0, 6, 0};
    auto entry = [&t](uint16_t tag, uint16_t value) {
        const uint8_t e[12] = {uint8_t(tag),   uint8_t(tag >> 8),   3, 0, 1, 0, 0, 0,
                               uint8_t(value), uint8_t(value >> 8), 0, 0};
        t.insert(t.end(), e, e + 12);
    };
    entry(256, 10000);
    entry(256, 1);
    entry(257, 10000);
    entry(257, 1);
    entry(258, 8);
    entry(277, 1);
    t.insert(t.end(), {0, 0, 0, 0});
    t.resize(t.size() + 64, 0x7F);
    return t;
}

TEST_F(SandboxDecode, PicturesAreRefusedByTheirSignatureOrTheirHeader) {
    const Bytes photo = jpeg(320, 200);
    Bytes gifWithTgaFooter = tga();
    std::memcpy(gifWithTgaFooter.data(), "GIF89a", 6);
    struct Case {
        const char* name;
        Bytes bytes;
        int status;
        const char* reason; // a part of the reason given
    };
    const Case cases[] = {
        {"16384 x 16384 PNG at 16 bits", pngBomb(), 422, "PNG: 16384 x 16384 pixels"},
        {"GIF signature with a TGA footer", gifWithTgaFooter, 422, "GIF:"},
        {"TGA", tga(), 415, "not a JPEG, PNG"},
        {"nothing", {}, 415, "not a JPEG, PNG"},
        {"truncated JPEG", Bytes(photo.begin(), photo.begin() + photo.size() / 2), 422, "truncated"},
        {"PNG signature alone", Bytes(pngBomb().begin(), pngBomb().begin() + 8), 422, "PNG: PNG without"},
        {"TIFF naming its size twice", tiffNamingItsSizeTwice(), 422, "names its size or depth twice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TSandboxResult result = Decode(write("picture", c.bytes));
        EXPECT_EQ(result.iStatus, c.status);
        EXPECT_NE(result.stReason.find(c.reason), std::string::npos) << result.stReason;
        EXPECT_EQ(result.hImage, nullptr);
    }
    // The image library by itself takes the GIF for a TGA and would decode it so.
    EXPECT_EQ(gstFreeImage.GetFileType(write("guess", gifWithTgaFooter).c_str(), 0), 17);
}

TEST_F(SandboxDecode, AFaultyDecoderEndsItselfNotTheCaller) {
    const std::string good = write("good.jpg", jpeg(64, 40));
    struct Case {
        const char* name;
        std::string helper;
        int status;
        const char* reason;
    };
    // A decoder that starts and then fails is put down to the picture, 422; one that can't be
    // started is the program's own trouble, 500. The hanging decoder is stopped by the 500 ms
    // limit set in the request below.
    const Case cases[] = {
        {"crash", DECODE_FAULT_CRASH_PATH, 422, "SIGSEGV"},
        {"hang", DECODE_FAULT_HANG_PATH, 422, "ran past its 500 ms"},
        {"missing", dir_.file("no-decoder"), 500, "cannot run"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TSandboxResult result = Decode(good, {0, 0, false, std::chrono::milliseconds(500), c.helper});
        EXPECT_EQ(result.iStatus, c.status);
        EXPECT_NE(result.stReason.find(c.reason), std::string::npos) << result.stReason;
        // The caller goes on: the next picture decodes.
        EXPECT_EQ(Decode(good).iStatus, 200);
    }
}

TEST_F(SandboxDecode, CancelEndsRunningDecodesAtOnce) {
    const std::string good = write("good.jpg", jpeg(64, 40));
    // The decode blocks, so it needs its own thread. The async policy matters: a deferred task
    // would never become ready, and the loop below would not end.
    auto running = std::async(std::launch::async, [&] {
        // Ten minutes puts the time limit out of reach, so only the cancel can end this decode.
        return Decode(good, {0, 0, false, std::chrono::minutes(10), DECODE_FAULT_HANG_PATH});
    });
    // A cancel meets only decoders already started: repeated until this one is met.
    while (running.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
        CancelSandboxedDecodes();
    const TSandboxResult result = running.get();
    // 503 tells a cancelled decode from one that ran out of time, which gives 422.
    EXPECT_EQ(result.iStatus, 503);
    EXPECT_EQ(Decode(good).iStatus, 200) << "a later decode is not cancelled";
}

// The filter itself, in a program that links the same set-up: what the
// decoder never needs kills the process, what it needs goes through.
TEST(DecodeSandboxFilter, KillsWhatTheDecoderNeverDoes) {
    if (!DecodeSandboxFilters())
        GTEST_SKIP() << "sanitizer build: the decoder runs without its system-call filter";
    struct Case {
        const char* call;
        int signal; // 0: exits 0
    };
    const Case cases[] = {
        {"write", 0}, {"thread", 0}, {"open", SIGSYS}, {"socket", SIGSYS}, {"exec", SIGSYS}, {"exec-memory", SIGSYS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        // One child for each call, because the expected outcome is the death of the process that
        // makes it.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            // Standard output goes to /dev/null, so whatever the probe writes there stays out of
            // the test's own output.
            dup2(null, 1);
            execl(SANDBOX_PROBE_PATH, SANDBOX_PROBE_PATH, c.call, static_cast<char*>(nullptr));
            // Reached only if execl failed. Exit code 127 then fails either check below, and _exit
            // skips the exit handlers and buffers inherited from the test program.
            _exit(127);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // The signal number is checked, not just the death: a probe that crashed with SIGSEGV
        // would not pass for one stopped by the filter.
        if (c.signal) {
            ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
            EXPECT_EQ(WTERMSIG(status), c.signal);
        } else {
            ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
            EXPECT_EQ(WEXITSTATUS(status), 0);
        }
    }
}

// Gives the wall test its own suite while it keeps the picture makers of SandboxDecode.
class SandboxWall : public SandboxDecode {};

TEST_F(SandboxWall, SendDescriptorSendsGoodPicturesAndRefusesTheRest) {
    const auto panels = attach({0}, 64, 40);
    ASSERT_TRUE(wall().ScanDriverList());
    std::vector<uint8_t> grey(64 * 40);
    // Blocks 4 wide and 5 high in the 16 levels 0, 17 up to 255. Pixel 330 is x = 10, y = 5, so (2
    // + 1) x 17 = 51. Using only these levels lets the panel's picture be compared byte for byte.
    for (size_t i = 0; i < grey.size(); ++i)
        grey[i] = uint8_t((i % 64 / 4 + i / 64 / 5) % 16 * 17);
    const std::string png = dir_.file("wall.png");
    ASSERT_TRUE(sim::writePng(png, 64, 40, 1, grey.data()));
    struct Case {
        const char* name;
        std::string path;
        int status;
    };
    // The good picture has to come first: the refused ones are checked against it still being on
    // the panel.
    const Case cases[] = {
        {"good PNG", png, 200},
        {"bomb", write("bomb.png", pngBomb()), 422},
        {"TGA", write("tga", tga()), 415},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for each row, so a refused picture is measured against the state just before
        // it.
        const size_t updates = panels[0]->updates().size();
        const int fd = open(c.path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::string error;
        EXPECT_EQ(wall().SendDescriptor(fd, false, false, false, kDefaultMode, error), c.status) << error;
        close(fd);
        // The wall must be idle before the checks, or an update still on its way would be missed.
        ASSERT_TRUE(wall().WaitForPanoraReady());
        if (c.status == 200) {
            EXPECT_TRUE(error.empty()) << error;
            EXPECT_TRUE(panels[0]->picture() == grey);
        } else {
            EXPECT_FALSE(error.empty());
            EXPECT_EQ(panels[0]->updates().size(), updates) << "nothing is sent";
            EXPECT_TRUE(panels[0]->picture() == grey) << "the panel keeps its picture";
        }
    }
    // A decoder that crashes costs one picture.
    wall().SetDecoderPath(DECODE_FAULT_CRASH_PATH);
    const int fd = open(png.c_str(), O_RDONLY | O_CLOEXEC);
    std::string error;
    EXPECT_EQ(wall().SendDescriptor(fd, false, false, false, kDefaultMode, error), 422);
    wall().SetDecoderPath("");
    // The same descriptor is sent a second time. The failed attempt must not have left it at a
    // position that spoils the next read.
    EXPECT_EQ(wall().SendDescriptor(fd, false, false, false, kDefaultMode, error), 200) << error;
    close(fd);
}
