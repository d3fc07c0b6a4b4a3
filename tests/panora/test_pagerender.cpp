// What a page's address may be, from the command line and from outside.
#include "panora/ProjectTools/EPD/Pagerender.h"

#include <gtest/gtest.h>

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
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"HTTPS://board.example/dash/", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PageAllowed(c.url, prefixes), c.allowed) << c.url;
    EXPECT_FALSE(PageAllowed(std::string("https://board.example/dash/\0x", 29), prefixes));
    EXPECT_FALSE(PageAllowed("https://board.example/dash/clock", {})) << "nothing without a prefix";
}
