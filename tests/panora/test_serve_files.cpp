// GET /files on serve: the pictures of the --allow folders in pages, listed
// away from the loop that answers every other client.
#include "tests/panora/Rawclient.h"
#include "tests/panora/ServeFixture.h"

#include <QJsonArray>

#include <fcntl.h>

#include <memory>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace cli_test;

namespace {

// The folder is filled before the server starts, and later changes are made while it runs.
// Contents can be empty or junk throughout, as only the names count here.
class ServeFiles : public Serve {
protected:
    // count empty pictures p000000.png... in pictures/: the listing reads names, not contents.
    void makePictures(int count) {
        // Six digits with leading zeros make the order of the names the order of the numbers:
        // p000999.png comes before p001000.png. The checks on sorting and on the first and last
        // picture rely on it.
        for (int i = 0; i < count; ++i) {
            char name[32];
            snprintf(name, sizeof(name), "p%06d.png", i);
            const int fd = open((dir / "pictures" / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            // An ASSERT in a helper leaves only the helper: the test goes on with fewer pictures,
            // and the failure is already recorded.
            ASSERT_GE(fd, 0) << name;
            close(fd);
        }
    }
    // Gives the port, or 0 when the start fails. No token is set, so the requests in these tests
    // carry none.
    int startAllowing() { return start({"--virtual-wall", "1x1@64x48", "--allow", (dir / "pictures").string()}); }
    std::string picture(const char* name) const { return (dir / "pictures" / name).string(); }
    // A page without a "files" array gives an empty list rather than an error, so callers check
    // the status or the total as well.
    static std::vector<std::string> names(const QJsonObject& page) {
        std::vector<std::string> files;
        for (const auto& f : page["files"].toArray())
            files.push_back(f.toString().toStdString());
        return files;
    }
};

TEST_F(ServeFiles, PagesAndTheirRefusals) {
    for (const char* name : {"a.png", "b.JPG", "c.webp", "d.png", "e.gif"})
        std::ofstream(dir / "pictures" / name) << "x";
    std::ofstream(dir / "pictures" / "notes.txt") << "not a picture";
    std::ofstream(dir / "pictures" / "two\nlines.png") << "x"; // a list would take it for two entries
    // A folder whose name ends like a picture's: together with the text file and the name with a
    // line break it must stay out of the total of 5.
    fs::create_directories(dir / "pictures" / "sub.png");
    const int port = startAllowing();
    ASSERT_NE(port, 0) << errors();
    // Refused cases give only a query and a status; the loop leaves them before the offset and the
    // files are looked at.
    struct Case {
        const char* query;
        int status;
        int offset = 0;
        std::vector<const char*> files = {};
    };
    const std::vector<const char*> all = {"a.png", "b.JPG", "c.webp", "d.png", "e.gif"};
    // The edges come in pairs: a limit of 1000 is accepted and 1001 refused, an offset of
    // 999999999 accepted and 1000000000 refused. An offset past the end is no error but an empty
    // page. The last case is refused although its value, without the leading zeros, would be 1000.
    const Case cases[] = {
        {"", 200, 0, all},
        {"?offset=0&limit=1000", 200, 0, all},
        {"?offset=1&limit=2", 200, 1, {"b.JPG", "c.webp"}},
        {"?offset=3", 200, 3, {"d.png", "e.gif"}},
        {"?limit=1", 200, 0, {"a.png"}},
        {"?offset=4&limit=9", 200, 4, {"e.gif"}},
        {"?offset=5", 200, 5, {}},
        {"?offset=999999999", 200, 999999999, {}},
        {"?limit=0", 200, 0, {}},
        {"?limit=1001", 400},
        {"?limit=-1", 400},
        {"?offset=-1", 400},
        {"?offset=1e3", 400},
        {"?offset=", 400},
        {"?limit=", 400},
        {"?offset=+2", 400},
        {"?offset=0x10", 400},
        {"?limit=ten", 400},
        {"?offset=1000000000", 400},
        {"?limit=00000000001000", 400},
    };
    for (const Case& c : cases) {
        const Reply r = request(port, "GET", std::string("/files") + c.query);
        // Stops the test on a wrong status, as the body read below would then be of the other
        // kind.
        ASSERT_EQ(r.status, c.status) << c.query << ": " << r.body;
        if (c.status != 200) {
            EXPECT_NE(r.headers.find("application/problem+json"), std::string::npos) << c.query;
            EXPECT_EQ(r.json()["status"].toInt(), 400) << c.query;
            continue;
        }
        const QJsonObject page = r.json();
        // The total counts the whole folder and not the page, so it is 5 even for a limit of 0 or
        // an offset past the end.
        EXPECT_EQ(page["total"].toInt(), 5) << c.query;
        EXPECT_EQ(page["offset"].toInt(), c.offset) << c.query;
        std::vector<std::string> expected;
        for (const char* f : c.files)
            expected.push_back(picture(f));
        EXPECT_EQ(names(page), expected) << c.query;
    }
    EXPECT_EQ(stop(), 0) << errors();
}

TEST_F(ServeFiles, AFolderOfThousandsIsCountedWholeAndItsChangesSeen) {
    makePictures(3000);
    const int port = startAllowing();
    ASSERT_NE(port, 0) << errors();
    const QJsonObject first = request(port, "GET", "/files").json();
    EXPECT_EQ(first["total"].toInt(), 3000);
    EXPECT_EQ(names(first).size(), 200u) << "a page unless asked otherwise";
    std::vector<std::string> seen;
    // Four requests, at 0, 1000, 2000 and 3000. The last lies just past the end and must be an
    // empty page.
    for (int offset = 0; offset <= 3000; offset += 1000) {
        const std::vector<std::string> page =
            names(request(port, "GET", "/files?offset=" + std::to_string(offset) + "&limit=1000").json());
        EXPECT_EQ(page.size(), offset < 3000 ? 1000u : 0u) << offset;
        seen.insert(seen.end(), page.begin(), page.end());
    }
    ASSERT_EQ(seen.size(), 3000u);
    // Pages that overlapped out of order or were each sorted on their own would fail here; with
    // the count and both ends this shows that they join into one list.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.front(), picture("p000000.png"));
    EXPECT_EQ(seen.back(), picture("p002999.png"));

    // A file added or removed is seen at once, not when the listing has aged. The folder's time
    // comes from the kernel's coarse clock: a change in the listing's own tick would wait for the age.
    std::this_thread::sleep_for(50ms);
    std::ofstream(dir / "pictures" / "added.png") << "x";
    const QJsonObject added = request(port, "GET", "/files?limit=1").json();
    EXPECT_EQ(added["total"].toInt(), 3001);
    // "added.png" sorts before every "p..." name, so a page of one is enough to see it.
    EXPECT_EQ(names(added), std::vector<std::string>{picture("added.png")});
    std::this_thread::sleep_for(50ms);
    fs::remove(dir / "pictures" / "p000000.png");
    fs::remove(dir / "pictures" / "added.png");
    const QJsonObject removed = request(port, "GET", "/files?limit=1").json();
    // 3001 less the two removed. With both gone, p000001.png is the first name left.
    EXPECT_EQ(removed["total"].toInt(), 2999);
    EXPECT_EQ(names(removed), std::vector<std::string>{picture("p000001.png")});
    EXPECT_EQ(stop(), 0) << errors();
}

// A listing of 50,000 pictures takes some 40 ms here; made on the loop for each of 24 clients, it would
// hold a /status asked meanwhile for 24 listings. The bound is the machine's own listing time, measured.
TEST_F(ServeFiles, TheStatusIsAnsweredWhileALargeFolderIsListedForMany) {
    makePictures(50000);
    const int port = startAllowing();
    ASSERT_NE(port, 0) << errors();
    // The first request after the start has to make the listing, so its time stands for one
    // listing on this machine, the request itself included.
    const auto first = std::chrono::steady_clock::now();
    ASSERT_EQ(request(port, "GET", "/files?limit=1").status, 200);
    const auto listing = std::chrono::steady_clock::now() - first;
    // A changed folder is listed again.
    std::this_thread::sleep_for(50ms);
    // One more name makes 50001 and changes the folder, so the requests below can't be answered
    // from the listing just timed.
    std::ofstream(dir / "pictures" / "p050000.png").put('\0');
    std::vector<std::unique_ptr<Raw>> files;
    // No reply is read here, so all 24 requests are pending at once when the status is asked.
    for (int i = 0; i < 24; ++i) {
        files.push_back(std::make_unique<Raw>(port));
        ASSERT_TRUE(files.back()->send(head("GET", "/files?limit=1", "")));
    }
    std::this_thread::sleep_for(10ms); // the listing has begun
    Raw status(port);
    // Taken after the connection is made, so only the request and its answer are timed.
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(status.send(head("GET", "/status", "")));
    EXPECT_EQ(status.reply(60s).status, 200);
    // With a listing of 40 ms the bound is 6 * 40 + 100 = 340 ms, while waiting for 24 listings
    // would take 960 ms. The fixed 100 ms keep the bound from getting too tight where a listing is
    // very quick.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 6 * listing + 100ms)
        << "one listing took " << std::chrono::duration_cast<std::chrono::milliseconds>(listing).count() << " ms";
    // Read only after the status was timed. Each client must get the total with the new picture,
    // so none was given the old listing.
    for (auto& f : files) {
        const Reply listed = f->reply(60s);
        ASSERT_EQ(listed.status, 200);
        EXPECT_EQ(listed.json()["total"].toInt(), 50001);
    }
    EXPECT_EQ(stop(), 0) << errors();
}

} // namespace
