// What a page's address may be, from the command line and from outside;
// what a render tells of its end, and that renders take turns.
#include "panora/ProjectTools/EPD/Pagerender.h"

#include <QImage>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

using namespace panora;

TEST(PageAddress, PagesAreUrlsAndHtmlFiles) {
    for (const char* page : {"http://host/", "https://host/board", "file:///srv/a.html", "board.html", "B.HTM"})
        EXPECT_TRUE(IsPageAddress(page)) << page;
    for (const char* picture : {"photo.png", "html", "/srv/html/photo.jpg", "ftp://host/a"})
        EXPECT_FALSE(IsPageAddress(picture)) << picture;
}

TEST(PageAddress, FromOutsideOnlyUnderAnAllowedPrefix) {
    const std::vector<std::string> prefixes = {"https://board.example/dash/", "http://10.0.0.5:8123"};
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://board.example/dash/clock", true},
        {"https://board.example/dash/", true},
        {"https://board.example/other", false},
        {"http://10.0.0.5:8123", true},
        {"http://10.0.0.5:8123/lovelace/0?kiosk", true},
        {"http://10.0.0.5:8123?x", true},
        {"http://10.0.0.5:81234/", false}, // a prefix ending in the host takes that host only
        {"http://10.0.0.5:8123.evil.test/", false},
        {"http://10.0.0.5:8123@169.254.169.254/", false},
        {"https://board.example/dash/\r\nx", false}, // the browser would drop the line end
        {"https://board.example/dash/\tx", false},
        {"https://board.example/dash/ x", false},
        {"https://board.example/dash/..\\..\\", false},
        // The browser resolves dot segments, also escaped ones, before it asks.
        {"https://board.example/dash/../admin/", false},
        {"https://board.example/dash/%2e%2E/admin/", false},
        {"https://board.example/dash/.%2e/admin", false},
        {"https://board.example/dash/./clock", false},
        {"https://board.example/dash/clock?next=../x", true},
        {"https://board.example/dash/v1.2/..clock", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"HTTPS://board.example/dash/", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PageAllowed(c.url, prefixes), c.allowed) << c.url;
    EXPECT_FALSE(PageAllowed(std::string("https://board.example/dash/\0x", 29), prefixes));
    EXPECT_FALSE(PageAllowed("https://board.example/dash/clock", {})) << "nothing without a prefix";
}

namespace {

namespace fs = std::filesystem;

// A folder of pages that the browser's own user can read, and the
// browser's temporary folders inside it.
class RenderedPages : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = "/tmp/panora-pages.XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        fs::permissions(dir, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
        fs::create_directories(dir / "tmp");
        fs::permissions(dir / "tmp", fs::perms::owner_all | fs::perms::others_exec);
        const char* tmp = getenv("TMPDIR");
        ownTmp = tmp ? std::optional<std::string>(tmp) : std::nullopt;
        setenv("TMPDIR", (dir / "tmp").c_str(), 1);
    }
    void TearDown() override {
        if (ownTmp)
            setenv("TMPDIR", ownTmp->c_str(), 1);
        else
            unsetenv("TMPDIR");
        fs::remove_all(dir);
    }
    std::string page(const std::string& name, const std::string& html) {
        std::ofstream(dir / name) << html;
        fs::permissions(dir / name, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
        return (dir / name).string();
    }
    size_t browserFolders() const {
        size_t n = 0;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(dir / "tmp", ignored))
            n += entry.path().filename().string().rfind("panora-browser-", 0) == 0;
        return n;
    }
    static TPageRequest request(const std::string& address, int timeoutMs) {
        TPageRequest r;
        r.stAddress = address;
        r.iWidth = 64;
        r.iHeight = 48;
        r.iWaitMs = 0;
        r.iTimeoutMs = timeoutMs;
        return r;
    }

    fs::path dir;
    std::optional<std::string> ownTmp;
};

} // namespace

TEST_F(RenderedPages, ATimeOutIsToldApartFromOtherFailures) {
    struct Case {
        const char* name;
        std::string address;
        bool drawn, timedOut;
    };
    const Case cases[] = {
        {"drawn", page("plain.html", "<html><body>a page</body></html>"), true, false},
        {"never loads", page("loop.html", "<html><body><script>while (true) {}</script></body></html>"), false, true},
        {"no such file", "file://" + (dir / "missing.html").string(), false, false},
        {"no such path", (dir / "missing.html").string(), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string png, error;
        bool timedOut = !c.timedOut;
        EXPECT_EQ(RenderPage(request(c.address, 3000), png, error, &timedOut), c.drawn) << error;
        EXPECT_EQ(timedOut, c.timedOut) << error;
        if (c.drawn) {
            const QImage picture(QString::fromStdString(png));
            EXPECT_EQ(picture.size(), QSize(64, 48));
            EXPECT_EQ(unlink(png.c_str()), 0) << "the picture is the caller's to remove";
        } else {
            EXPECT_FALSE(error.empty());
        }
        EXPECT_EQ(browserFolders(), 0u) << "the private folder outlived the render";
    }
}

TEST_F(RenderedPages, OneRenderAtATime) {
    const std::string plain = page("plain.html", "<html><body>a page</body></html>");
    std::atomic<bool> done{false};
    size_t most = 0;
    std::thread watch([&] {
        while (!done) {
            most = std::max(most, browserFolders());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    bool drawn[3] = {};
    std::vector<std::thread> renders;
    for (bool& ok : drawn)
        renders.emplace_back([&ok, &plain] {
            std::string png, error;
            ok = RenderPage(request(plain, 20000), png, error);
            unlink(png.c_str());
        });
    for (std::thread& t : renders)
        t.join();
    done = true;
    watch.join();
    for (bool ok : drawn)
        EXPECT_TRUE(ok);
    EXPECT_EQ(most, 1u) << "browsers at once";
}
