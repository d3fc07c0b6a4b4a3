// panora-cli serve as a client sees it: the program in a folder of its own
// with a virtual wall, on a loopback port it picks, answering HTTP requests;
// and the checks it makes of tokens, paths and pictures.
#include "panora/ProjectTools/EPD/Provenance.h"
#include "panora/remote/Httpcheck.h"
#include "panora/remote/Remoteapi.h"
#include "tests/panora/ServeFixture.h"

#include <QBuffer>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using namespace cli_test;

// The steps share one server and build on each other: each status or wall check depends on what
// the requests before it left shown, so moving a step changes what later ones must expect.
TEST_F(Serve, EveryEndpointOnAVirtualWall) {
    const std::string p1 = savePicture("p1.png", picture(128, 48, 1));
    const std::string p2 = savePicture("p2.png", picture(128, 48, 5));
    std::ofstream(dir / "pictures" / "show.lst") << "p1.png\np2.png\n";
    // An interval of 3600 seconds keeps the slide show from stepping by itself, so the picture
    // shown changes only through the requests below. The folder given to --allow is what later
    // lets /show open p2.png by its path.
    const int port = start({"pictures/show.lst", "--virtual-wall", "2x1@64x48", "--wall-png", "wall.png", "--interval",
                            "3600", "--allow", "pictures"});
    ASSERT_NE(port, 0) << errors();

    // The first picture is waited for, since the port is known before the wall has necessarily
    // shown anything. The checks after it read the status once and rely on this.
    ASSERT_TRUE(waitStatus(port, [&](const QJsonObject& s) { return s["shown"].toString().toStdString() == p1; }));
    QJsonObject status = request(port, "GET", "/status").json();
    EXPECT_EQ(status["panels"].toArray().size(), 2);
    EXPECT_EQ(status["panels"].toArray()[0].toObject()["width"].toInt(), 64);
    EXPECT_TRUE(status["panels"].toArray()[1].toObject()["online"].toBool());
    // 2x1@64x48 is two panels side by side, each 64 wide and 48 high, so the box around them is 2
    // * 64 = 128 by 48.
    EXPECT_EQ(status["wall"].toObject(), (QJsonObject{{"width", 128}, {"height", 48}, {"canvas", false}}))
        << "without a canvas, the panels' bounding box";
    EXPECT_EQ(status["slideShow"].toObject()["state"].toString(), "playing");
    EXPECT_EQ(status["slideShow"].toObject()["count"].toInt(), 2);
    // The expected picture is made again from the same size and seed as p1.png, so picture() has
    // to give the same pixels for the same arguments.
    EXPECT_TRUE(sameGrey(wallPicture(port), picture(128, 48, 1)));

    EXPECT_EQ(request(port, "POST", "/next").status, 200);
    // The status is read at once, without waitStatus: a 200 from /next has to mean that the step
    // is already done, not merely accepted.
    EXPECT_EQ(request(port, "GET", "/status").json()["shown"].toString().toStdString(), p2);
    EXPECT_TRUE(sameGrey(wallPicture(port), picture(128, 48, 5)));
    EXPECT_EQ(request(port, "POST", "/previous").status, 200);
    EXPECT_EQ(request(port, "GET", "/status").json()["shown"].toString().toStdString(), p1);

    // The interval, and an entry of the list by its place.
    const std::string json = "Content-Type: application/json\r\n";
    EXPECT_EQ(request(port, "POST", "/interval", "{\"seconds\": 42}", json).status, 200);
    const QJsonObject show = request(port, "GET", "/status").json()["slideShow"].toObject();
    EXPECT_EQ(show["interval"].toDouble(), 42);
    EXPECT_EQ(show["entries"].toArray().size(), 2);
    // Places count from 0, so index 1 is the second entry, p2.png.
    EXPECT_EQ(request(port, "POST", "/goto", "{\"index\": 1}", json).status, 200);
    EXPECT_EQ(request(port, "GET", "/status").json()["shown"].toString().toStdString(), p2);
    // Index 2 is a well-formed number just past the end of a list of two, so it is answered 404 as
    // a missing entry. A negative, fractional or absent index can name no place at all and is
    // answered 400.
    for (const char* bad : {"{\"index\": 2}", "{\"index\": -1}", "{\"index\": 0.5}", "{}"})
        EXPECT_EQ(request(port, "POST", "/goto", bad, json).status, std::string(bad) == "{\"index\": 2}" ? 404 : 400)
            << bad;
    // Zero and 1e9 are numbers outside the accepted range, and "5" is a string: a number in quotes
    // is not converted.
    for (const char* bad : {"{\"seconds\": 0}", "{\"seconds\": \"5\"}", "{\"seconds\": 1e9}"})
        EXPECT_EQ(request(port, "POST", "/interval", bad, json).status, 400) << bad;
    EXPECT_EQ(request(port, "POST", "/goto", "", json).status, 400);
    // The refused /goto requests must have left the place alone: from p2.png this steps back to
    // p1.png.
    EXPECT_EQ(request(port, "POST", "/previous").status, 200);

    EXPECT_EQ(request(port, "POST", "/pause").status, 200);
    EXPECT_EQ(request(port, "GET", "/status").json()["slideShow"].toObject()["state"].toString(), "paused");
    EXPECT_EQ(request(port, "POST", "/resume").status, 200);
    EXPECT_EQ(request(port, "GET", "/status").json()["slideShow"].toObject()["state"].toString(), "playing");

    // A picture in the request; the slide show waits behind it.
    const Reply uploaded = request(port, "POST", "/show", pngBytes(picture(128, 48, 9)), "Content-Type: image/png\r\n");
    EXPECT_EQ(uploaded.status, 200) << uploaded.body;
    // Seed 9 belongs to neither entry of the list, so a match can only come from the uploaded
    // bytes.
    EXPECT_TRUE(sameGrey(wallPicture(port), picture(128, 48, 9)));
    // The show was playing before the upload and nothing asked for a pause, so this state is a
    // result of /show itself.
    EXPECT_EQ(request(port, "GET", "/status").json()["slideShow"].toObject()["state"].toString(), "paused");
    // A picture by its path in an allowed folder.
    const Reply byPath = request(port, "POST", "/show", "{\"path\": \"" + (dir / "pictures/p2.png").string() + "\"}",
                                 "Content-Type: application/json\r\n");
    EXPECT_EQ(byPath.status, 200) << byPath.body;
    EXPECT_TRUE(sameGrey(wallPicture(port), picture(128, 48, 5)));

    EXPECT_EQ(request(port, "POST", "/refresh").status, 200);
    EXPECT_TRUE(sameGrey(wallPicture(port), picture(128, 48, 5)));
    // Each panel says what its last update did: a refresh is whole.
    for (const auto& panel : request(port, "GET", "/status").json()["panels"].toArray()) {
        const QJsonObject update = panel.toObject()["lastUpdate"].toObject();
        EXPECT_EQ(update["kind"].toString(), "whole");
        EXPECT_EQ(update["reason"].toString(), "asked for");
        // A whole update sends one byte for each pixel of the panel: 64 * 48 = 3072. A partial
        // update would count fewer.
        EXPECT_EQ(update["bytes"].toInt(), 64 * 48);
    }
    EXPECT_EQ(request(port, "POST", "/identify").status, 200);
    EXPECT_EQ(request(port, "POST", "/blank").status, 200);
    // In Grayscale8 each pixel is one byte, which is what lets the loop below index a scan line
    // directly by x.
    const QImage blank = wallPicture(port).convertToFormat(QImage::Format_Grayscale8);
    ASSERT_FALSE(blank.isNull());
    // Every seventh pixel in both directions is enough of a sample. The assertion ends the test at
    // the first pixel that is not white, rather than reporting hundreds.
    for (int y = 0; y < blank.height(); y += 7)
        for (int x = 0; x < blank.width(); x += 7)
            ASSERT_EQ(blank.constScanLine(y)[x], 255) << x << ", " << y;
    // A blank wall reports null, not an empty string or the path of the last picture.
    EXPECT_TRUE(request(port, "GET", "/status").json()["shown"].isNull());
    EXPECT_EQ(stop(), 0) << errors();
}

// One server answers all cases in turn. All but the last of the table are refused, so the picture
// on the wall at the end also tells whether a refused request changed it.
TEST_F(Serve, RefusalsAreProblemDetailsWithTheirStatus) {
    const std::string token = "s3cret-token-of-the-wall-0123456789";
    // The file ends in a newline but the header built below carries the token without one, so the
    // line end must not count as part of the token.
    std::ofstream(dir / "token") << token << "\n";
    // Mode 0600 is needed for serve to start at all: a token file that others may read is refused,
    // as StartIsRefusedWithoutASafeToken checks.
    chmod((dir / "token").c_str(), 0600);
    savePicture("inside.png", picture(64, 48, 2));
    fs::create_directories(dir / "outside");
    const QImage outsidePicture = picture(64, 48, 3);
    ASSERT_TRUE(outsidePicture.save(QString::fromStdString((dir / "outside/secret.png").string()), "PNG"));
    // The link itself lies in the allowed folder while its target does not, so a check of the
    // path's text alone would let it through.
    fs::create_symlink(dir / "outside/secret.png", dir / "pictures/link.png");
    const int port = start(
        {"--virtual-wall", "1x1@64x48", "--token-file", "token", "--upload-limit", "2000", "--allow", "pictures"});
    ASSERT_NE(port, 0) << errors();
    const std::string auth = "Authorization: Bearer " + token + "\r\n";
    const std::string json = "Content-Type: application/json\r\n";
    std::string big = pngBytes(picture(64, 48, 4));
    // The body is one byte over the limit of 2000 and still begins as a real PNG, so its size is
    // the only reason to refuse it.
    big.resize(2001, '\0');

    // One request and the status it must get. The name is only printed when a check fails.
    struct Case {
        const char* name;
        std::string method, path, body, headers;
        int status;
    };
    // The wrong token has the length of the right one, so its content must decide. 415 is for
    // bytes that do not begin like a picture, 422 for bytes that begin like a PNG but cannot be
    // decoded. The accepted case stands last, and the /wall.png check below depends on it.
    const Case cases[] = {
        {"no token", "GET", "/status", "", "", 401},
        {"wrong token", "GET", "/status", "", "Authorization: Bearer " + std::string(token.size(), 'x') + "\r\n", 401},
        {"token of another scheme", "GET", "/status", "", "Authorization: Basic " + token + "\r\n", 401},
        {"no token for a change", "POST", "/blank", "", "", 401},
        {"oversize upload", "POST", "/show", big, auth + "Content-Type: image/png\r\n", 413},
        {"not a picture", "POST", "/show", "just some text", auth + "Content-Type: image/png\r\n", 415},
        {"malformed picture", "POST", "/show", std::string("\x89PNG\r\n\x1A\n", 8) + "broken",
         auth + "Content-Type: image/png\r\n", 422},
        {"path outside the allowed folders", "POST", "/show", "{\"path\": \"/etc/passwd\"}", auth + json, 403},
        {"path climbing out", "POST", "/show",
         "{\"path\": \"" + (dir / "pictures/../outside/secret.png").string() + "\"}", auth + json, 403},
        {"link out of an allowed folder", "POST", "/show",
         "{\"path\": \"" + (dir / "pictures/link.png").string() + "\"}", auth + json, 403},
        {"missing path", "POST", "/show", "{\"file\": \"x\"}", auth + json, 400},
        {"unknown fit", "POST", "/show",
         "{\"path\": \"" + (dir / "pictures/inside.png").string() + "\", \"fit\": \"stretchy\"}", auth + json, 400},
        {"gamma out of range", "POST", "/show",
         "{\"path\": \"" + (dir / "pictures/inside.png").string() + "\", \"gamma\": 50}", auth + json, 400},
        {"unknown dither of an upload", "POST", "/show?dither=sparkle", pngBytes(picture(64, 48, 4)),
         auth + "Content-Type: image/png\r\n", 400},
        {"no slide show to step", "POST", "/next", "", auth, 409},
        {"the token lets it through", "POST", "/show", "{\"path\": \"" + (dir / "pictures/inside.png").string() + "\"}",
         auth + json, 200},
    };
    for (const Case& c : cases) {
        const Reply r = request(port, c.method, c.path, c.body, c.headers);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        // The one accepted request has no problem document, so the checks below do not apply to
        // it.
        if (c.status == 200)
            continue;
        EXPECT_NE(r.headers.find("Content-Type: application/problem+json"), std::string::npos) << c.name;
        // The status is given twice, in the status line and in the JSON body, and the two must
        // agree.
        EXPECT_EQ(r.json()["status"].toInt(), c.status) << c.name;
        EXPECT_FALSE(r.json()["title"].toString().isEmpty()) << c.name;
        // HTTP asks that a 401 name the scheme to authenticate with, so this header is checked for
        // those replies alone.
        if (c.status == 401) {
            EXPECT_NE(r.headers.find("WWW-Authenticate: Bearer realm=\"panora\""), std::string::npos) << c.name;
        }
    }
    // A body announced past the limit is refused as it starts, not read into memory first.
    const Reply huge =
        request(port, "POST", "/show", std::string(4096, 'x'), auth + "Content-Type: image/png\r\n", 50ll << 30);
    // The request announces 50ll << 30 bytes, that is 50 GiB, but sends only 4096. A server that
    // waited for the announced body would never answer. The ll suffix matters, since the shifted
    // value does not fit an int of 32 bits.
    EXPECT_EQ(huge.status, 413) << huge.body;
    EXPECT_EQ(huge.json()["status"].toInt(), 413);
    EXPECT_EQ(request(port, "GET", "/status", "", auth).status, 200) << "and the server goes on";

    // Seed 2 is inside.png. The picture outside has seed 3 and the refused uploads seed 4, so had
    // one of those reached the wall the comparison would differ.
    const Reply png = request(port, "GET", "/wall.png", "", auth);
    EXPECT_EQ(png.status, 200);
    EXPECT_TRUE(sameGrey(QImage::fromData(QByteArray::fromStdString(png.body), "PNG"), picture(64, 48, 2)))
        << "the one picture let through is shown";
}

TEST_F(Serve, ABusyWallQueuesABoundedNumberOfRequests) {
    const int port = start({"--virtual-wall", "2x2", "--queue", "1"});
    ASSERT_NE(port, 0) << errors();
    std::vector<std::future<Reply>> replies;
    // std::launch::async gives each request a thread of its own. With the default policy a call
    // may be deferred until get(), and the requests would then go out one after another and never
    // fill the queue. The futures are kept in the vector because the destructor of such a future
    // waits for its thread.
    for (int i = 0; i < 8; ++i)
        replies.push_back(std::async(std::launch::async, [port] { return request(port, "POST", "/identify"); }));
    // How many requests get through depends on timing, so both counts are only checked from below.
    // Each reply must still be a 200 or a 503, and a 503 must say when to try again.
    int done = 0, refused = 0;
    for (auto& f : replies) {
        const Reply r = f.get();
        if (r.status == 200)
            ++done;
        else if (r.status == 503) {
            ++refused;
            EXPECT_NE(r.headers.find("Retry-After: 5"), std::string::npos);
        } else
            ADD_FAILURE() << r.status << " " << r.body;
    }
    EXPECT_GE(done, 1);
    EXPECT_GE(refused, 1) << "eight requests at once, one may wait";
    EXPECT_EQ(request(port, "POST", "/blank").status, 200) << "the wall serves again";
}

// The list's folder full (a small file system of its own, in a mount namespace of serve's): an edit
// the disk refuses is answered 507 with the cause and not served, and an upload it would name is not kept.
TEST_F(Serve, AnEditTheDiskRefusesIsNotApplied) {
    const std::string p1 = savePicture("p1.png", picture(64, 48, 1));
    const std::string p2 = savePicture("p2.png", picture(64, 48, 2));
    fs::create_directories(dir / "lists");
    std::ofstream(dir / "show.lst") << p1 << "\n" << p2 << "\n";
    // The file system holds 16384 bytes and the fill takes 12288, which leaves 4096: with pages of
    // 4 KiB that is the one page the copied list already uses, so nothing is left for a new
    // version of it. The last exec replaces the shell, so the process the test started becomes
    // serve itself and signals and exit status are its own.
    const std::string serve =
        "mount -t tmpfs -o size=16k tmpfs lists && cp show.lst lists/ && "
        "head -c 12288 /dev/zero > lists/fill; "
        "exec ./panora-cli serve lists/show.lst --virtual-wall 1x1@64x48 --interval 3600 --port 0";
    // The fixture's start() is not used because the program to run is unshare, not panora-cli. The
    // mount is seen only inside the new namespace: the test itself still sees an empty lists
    // folder.
    pid_ = spawn(dir, {"/usr/bin/unshare", "-m", "/bin/sh", "-c", serve});
    int port = 0;
    // At most 400 rounds of 50 ms, about 20 seconds. The file is opened anew each round, so output
    // written since the last one is seen, and rfind with position 0 tests that the line begins
    // with the text. If the process has ended instead, waitpid collects it and the wait stops
    // early.
    for (int i = 0; i < 400 && port == 0; ++i) {
        std::ifstream out(dir / "stdout.txt");
        std::string line;
        if (std::getline(out, line) && line.rfind("listening on http://127.0.0.1:", 0) == 0)
            port = std::atoi(line.c_str() + std::strlen("listening on http://127.0.0.1:"));
        else if (waitpid(pid_, &status_, WNOHANG) == pid_)
            break;
        std::this_thread::sleep_for(50ms);
    }
    if (port == 0) {
        pid_ = 0;
        // Making a mount namespace usually needs privileges that a container or an ordinary user
        // lacks, so the test is skipped there rather than failed.
        GTEST_SKIP() << "no mount namespace with a file system of its own here: " << errors();
    }
    // The order [1] would keep only the second entry. A count still at 2 below therefore proves
    // that the edit was not applied in memory either.
    const Reply edit = request(port, "POST", "/playlist", "{\"order\": [1]}", "Content-Type: application/json\r\n");
    EXPECT_EQ(edit.status, 507) << edit.body;
    // This is the system's own text for ENOSPC: the reply has to pass on the cause, not just the
    // status.
    EXPECT_NE(edit.json()["detail"].toString().toStdString().find("No space left on device"), std::string::npos)
        << edit.body;
    EXPECT_EQ(request(port, "GET", "/status").json()["slideShow"].toObject()["count"].toInt(), 2)
        << "the served list took an order the disk does not hold";
    const Reply added =
        request(port, "POST", "/playlist/add", pngBytes(picture(64, 48, 3)), "Content-Type: image/png\r\n");
    EXPECT_EQ(added.status, 507) << added.body;
    EXPECT_EQ(request(port, "GET", "/status").json()["slideShow"].toObject()["count"].toInt(), 2);
    // Uploads lies in the test's folder, outside the full file system, so the picture itself could
    // be written and only saving the list fails. A folder never made counts as nothing kept, and
    // fs::is_empty would throw on it.
    bool kept = false;
    if (fs::exists(dir / "Uploads"))
        kept = !fs::is_empty(dir / "Uploads");
    EXPECT_FALSE(kept) << "an upload no saved list names was kept";
    EXPECT_EQ(stop(), 0) << errors();
}

TEST_F(Serve, AnUploadNoEntryNamesAnyMoreIsRemoved) {
    const int port = start({"--virtual-wall", "1x1@64x48", "--interval", "3600"});
    ASSERT_NE(port, 0) << errors();
    // Different seeds give three different pictures, so each upload has a file of its own to be
    // counted.
    for (int seed : {1, 2, 3})
        ASSERT_EQ(request(port, "POST", "/playlist/add", pngBytes(picture(64, 48, seed)), "Content-Type: image/png\r\n")
                      .status,
                  200);
    // The folder is read anew on each call. Its order is unspecified, so the names are sorted
    // before they are compared.
    const auto kept = [this] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir / "Uploads"))
            names.push_back(e.path().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    // The entries are taken before the edit, because the places in the order below refer to the
    // list as it stands now.
    const QJsonArray entries = request(port, "GET", "/status").json()["slideShow"].toObject()["entries"].toArray();
    ASSERT_EQ(entries.size(), 3);
    ASSERT_EQ(kept().size(), 3u);
    // The first and the last stay, the second twice; the middle one is gone from the list and the disk.
    ASSERT_EQ(request(port, "POST", "/playlist", "{\"order\": [2, 0, 2]}", "Content-Type: application/json\r\n").status,
              200);
    // Order [2, 0, 2] lists the third, the first and the third entry again; place 1 is not named.
    // An entry listed twice still has one file, so two names are expected on the disk, not three.
    std::vector<std::string> left = {entries[0].toString().toStdString(), entries[2].toString().toStdString()};
    std::sort(left.begin(), left.end());
    EXPECT_EQ(kept(), left);
    // An empty order is a valid edit that names no entry, so the last two files go as well.
    ASSERT_EQ(request(port, "POST", "/playlist", "{\"order\": []}", "Content-Type: application/json\r\n").status, 200);
    EXPECT_TRUE(kept().empty());
}

TEST_F(Serve, AnEmptiedListIsAStateServeStartsOnAgain) {
    const std::string p1 = savePicture("p1.png", picture(64, 48, 1));
    std::ofstream(dir / "show.lst") << p1 << "\n";
    int port = start({"show.lst", "--virtual-wall", "1x1@64x48", "--allow", "pictures"});
    ASSERT_NE(port, 0) << errors();
    // The emptied list must reach show.lst itself, since the second start reads that file and
    // nothing else passes between the two runs.
    ASSERT_EQ(request(port, "POST", "/playlist", "{\"order\": []}", "Content-Type: application/json\r\n").status, 200);
    EXPECT_EQ(stop(), 0);
    // As a service manager starts it again: it waits for entries, and takes them.
    port = start({"show.lst", "--virtual-wall", "1x1@64x48", "--allow", "pictures"});
    ASSERT_NE(port, 0) << "an empty list stopped serve: " << errors();
    EXPECT_NE(errors().find("show.lst is empty: the wall waits for entries"), std::string::npos) << errors();
    EXPECT_EQ(request(port, "GET", "/status").json()["slideShow"].toObject()["count"].toInt(), 0);
    // The bare name is found through --allow: p1.png lies in pictures, while show.lst lies one
    // folder above it.
    ASSERT_EQ(request(port, "POST", "/playlist", "{\"order\": [], \"add\": [\"p1.png\"]}",
                      "Content-Type: application/json\r\n")
                  .status,
              200);
    EXPECT_EQ(request(port, "POST", "/goto", "{\"index\": 0}", "Content-Type: application/json\r\n").status, 200);
    EXPECT_TRUE(sameGrey(wallPicture(port), picture(64, 48, 1)));
}

// Both runs get the same arguments and no list, so what the second one serves can only come from
// what the first saved in the folder.
TEST_F(Serve, WithoutAListTheLastSavedOneIsServedAgain) {
    int port = start({"--virtual-wall", "1x1@64x48", "--interval", "3600"});
    ASSERT_NE(port, 0) << errors();
    for (int seed : {1, 2})
        ASSERT_EQ(request(port, "POST", "/playlist/add", pngBytes(picture(64, 48, seed)), "Content-Type: image/png\r\n")
                      .status,
                  200);
    // The state is taken while the first server still runs, to be compared after the restart entry
    // by entry and not just by count.
    const QJsonObject before = request(port, "GET", "/status").json()["slideShow"].toObject();
    EXPECT_EQ(stop(), 0);
    port = start({"--virtual-wall", "1x1@64x48", "--interval", "3600"});
    ASSERT_NE(port, 0) << errors();
    const QJsonObject after = request(port, "GET", "/status").json()["slideShow"].toObject();
    EXPECT_EQ(after["entries"].toArray(), before["entries"].toArray()) << "the acknowledged list was lost";
    EXPECT_EQ(after["count"].toInt(), 2);
    // The next edit goes on from it, not from an empty list.
    ASSERT_EQ(
        request(port, "POST", "/playlist/add", pngBytes(picture(64, 48, 3)), "Content-Type: image/png\r\n").status,
        200);
    // Two entries from before and one new make 3. Had the edit begun from an empty list, the count
    // would be 1.
    EXPECT_EQ(request(port, "GET", "/status").json()["slideShow"].toObject()["count"].toInt(), 3);
}

// start() gives 0 when no port was announced, and stop() then gives the exit status: 2 for a
// command line that is wrong in itself, 1 for a token file found unfit when it is looked at.
TEST_F(Serve, StartIsRefusedWithoutASafeToken) {
    // A wrong command line, refused before anything starts.
    EXPECT_EQ(start({"--virtual-wall", "1x1@64x48", "--listen", "0.0.0.0"}), 0);
    EXPECT_EQ(stop(), 2);
    EXPECT_NE(errors().find("0.0.0.0 is not a loopback address: it needs --token-file"), std::string::npos) << errors();

    std::ofstream(dir / "token") << "s3cret-token-of-the-wall-0123456789\n";
    // Mode 0644 lets the group and others read the file. It is refused even here, where no
    // --listen is given.
    chmod((dir / "token").c_str(), 0644);
    EXPECT_EQ(start({"--virtual-wall", "1x1@64x48", "--token-file", "token"}), 0);
    EXPECT_EQ(stop(), 1);
    EXPECT_NE(errors().find("may be read by others; chmod 600"), std::string::npos) << errors();
}

// The Host header is judged against the address listened on and the configured names. Case, one
// closing dot and a port are ignored, and brackets are needed around an IPv6 address.
TEST(ServeChecks, HostNamesThatAreTheServers) {
    using panora::remote::http::hostAllowed;
    using panora::remote::http::Policy;
    struct Case {
        const char *listen, *host;
        bool allowed;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1:8080", true},
        {"127.0.0.1", "localhost", true},
        {"127.0.0.1", "LOCALHOST.:8080", true},
        {"127.0.0.1", "[::1]:8080", true},
        {"127.0.0.1", "wall.lan", true},
        {"127.0.0.1", "Wall.Lan:1", true},
        {"127.0.0.1", "attacker.test", false},
        {"127.0.0.1", "localhost.attacker.test", false},
        {"127.0.0.1", "192.168.1.5", false},
        {"127.0.0.1", "127.0.0.1:80:80", false},
        {"127.0.0.1", "[::1]x", false},
        {"127.0.0.1", "[::1", false},
        {"127.0.0.1", "", false},
        {"127.0.0.1", ":8080", false},
        {"192.168.1.5", "192.168.1.5:8080", true},
        {"192.168.1.5", "192.168.1.6", false},
        {"0.0.0.0", "10.1.2.3:8080", true},
        {"0.0.0.0", "[fe80::1]", true},
        {"0.0.0.0", "my-pc.fritz.box", false},
        {"::", "[2001:db8::1]:80", true},
    };
    // One policy serves all cases: the configured name stays and only the listen address changes
    // in the loop.
    Policy policy;
    policy.hostNames = {"wall.lan"};
    for (const Case& c : cases) {
        policy.listen = c.listen;
        EXPECT_EQ(hostAllowed(c.host, policy), c.allowed) << c.listen << " " << c.host;
    }
}

// What decides is where a path really leads, links included, and that it stays beneath an allowed
// folder. Absolute paths are accepted as well as paths relative to such a folder.
TEST(ServeChecks, PathsOpenOnlyBeneathTheirFolder) {
    using namespace panora::remote;
    // The process id in the name keeps test programs running at the same time out of each other's
    // folder.
    const fs::path dir = fs::temp_directory_path() / ("panora-paths-" + std::to_string(getpid()));
    fs::create_directories(dir / "allowed/sub");
    fs::create_directories(dir / "outside");
    std::ofstream(dir / "allowed/sub/a.png") << "a";
    std::ofstream(dir / "outside/secret.png") << "s";
    // A relative link target is resolved from the folder of the link, so this one leads to
    // allowed/sub/a.png and stays inside, while ../outside/secret.png below climbs out.
    fs::create_symlink("sub/a.png", dir / "allowed/inner.png");
    fs::create_symlink(dir / "outside/secret.png", dir / "allowed/absolute.png");
    fs::create_symlink("../outside/secret.png", dir / "allowed/climbing.png");
    const std::vector<std::string> folders = {(dir / "allowed").string()};
    struct Case {
        std::string path;
        int status;
    };
    // A folder beneath the allowed one is inside but no regular file, hence 422. The allowed
    // folder itself is not beneath itself, hence 403. allowed-twin begins with the same letters,
    // so a comparison of bare text would wrongly match it. /proc/self/root is a link to the root
    // folder and must not serve as a detour.
    const Case cases[] = {
        {(dir / "allowed/sub/a.png").string(), 200},
        {"sub/a.png", 200},
        {(dir / "allowed/inner.png").string(), 200},
        {(dir / "allowed/absolute.png").string(), 403},
        {(dir / "allowed/climbing.png").string(), 403},
        {(dir / "allowed/../outside/secret.png").string(), 403},
        {"../outside/secret.png", 403},
        {(dir / "allowed/sub").string(), 422},
        {(dir / "allowed").string(), 403},
        {(dir / "allowed-twin/a.png").string(), 403},
        {"/proc/self/root" + (dir / "outside/secret.png").string(), 403},
        {"", 403},
    };
    for (const Case& c : cases) {
        const Opened opened = openAllowed(c.path, folders);
        EXPECT_EQ(opened.status, c.status) << c.path << ": " << opened.reason;
        if (opened.status == 200) {
            // Reading through the opened descriptor shows which file it holds: the allowed file
            // contains an a, the one outside an s.
            char byte = 0;
            EXPECT_EQ(pread(opened.file->fd(), &byte, 1, 0), 1);
            EXPECT_EQ(byte, 'a') << c.path;
        }
    }
    fs::remove_all(dir);
}

// An entry's facts are settled when it enters the list: its origin, and whether it is a page.
// OpenListed later uses them to decide how the path may be opened.
TEST(ServeChecks, AnEntrysOriginDecidesWhatItIsAndHowItOpens) {
    using namespace panora;
    const fs::path dir = fs::temp_directory_path() / ("panora-origin-" + std::to_string(getpid()));
    fs::create_directories(dir / "allowed");
    fs::create_directories(dir / "own");
    std::ofstream(dir / "allowed/board.html") << "<html></html>";
    std::ofstream(dir / "own/board.html") << "<html></html>";
    std::ofstream(dir / "own/photo.png") << "a";
    // The link lies in the operator's folder but leads into the allowed one. It must count as
    // Outside, so the origin follows the target and not the place of the link.
    fs::create_symlink(dir / "allowed/board.html", dir / "own/linked.html");
    const std::vector<std::string> outside = {(dir / "allowed").string()};
    struct Case {
        std::string entry;
        TOrigin origin;
        bool page;
    };
    const Case cases[] = {
        {(dir / "own/board.html").string(), TOrigin::Operator, true},
        {(dir / "own/photo.png").string(), TOrigin::Operator, false},
        {"https://board.example/ 60", TOrigin::Operator, true},
        {"file://" + (dir / "own/board.html").string(), TOrigin::Operator, true},
        // Others may write beneath --allow: whoever lists it, it is no page.
        {(dir / "allowed/board.html").string(), TOrigin::Outside, false},
        {(dir / "own/../allowed/board.html").string(), TOrigin::Outside, false},
        {(dir / "own/linked.html").string(), TOrigin::Outside, false},
    };
    for (const Case& c : cases) {
        const TEntryFacts facts = OperatorEntry(c.entry, outside);
        EXPECT_EQ(facts.eOrigin, c.origin) << c.entry;
        EXPECT_EQ(facts.bPage, c.page) << c.entry;
    }
    // From outside, only a web address is a page.
    EXPECT_TRUE(OutsideEntry({"https://board.example/x", ""}).bPage);
    // Neither a name ending in .html nor a file or ftp address makes a page here, though a file
    // address does when the operator lists it.
    for (const char* name : {"x.html", "file:///etc/passwd", "ftp://host/x.html"})
        EXPECT_FALSE(OutsideEntry({name, outside[0]}).bPage) << name;

    // The one checked open: regular files only, never waited on, an outside one beneath its folder.
    ASSERT_EQ(mkfifo((dir / "own/fifo.png").c_str(), 0600), 0);
    const TEntryFacts own = OperatorEntry((dir / "own/photo.png").string(), outside);
    const TEntryFacts from = OutsideEntry({(dir / "allowed/board.html").string(), outside[0]});
    // The facts are held by reference, so own and from have to live as long as the table does.
    struct Open {
        std::string path;
        const TEntryFacts& facts;
        int status;
    };
    // With the operator's facts, any regular file may be opened, while a fifo, a device or a
    // folder gives 422 and a missing file 404. With facts from outside, the same photo.png gives
    // 403, since it does not lie beneath the folder those facts carry.
    const Open opens[] = {
        {(dir / "own/photo.png").string(), own, 200},
        {(dir / "own/fifo.png").string(), own, 422},
        {"/dev/zero", own, 422},
        {(dir / "own").string(), own, 422},
        {(dir / "own/missing.png").string(), own, 404},
        {(dir / "allowed/board.html").string(), from, 200},
        {(dir / "own/photo.png").string(), from, 403},
        {(dir / "allowed/../own/photo.png").string(), from, 403},
    };
    for (const Open& o : opens)
        EXPECT_EQ(OpenListed(o.path, o.facts).status, o.status) << o.path;
    // Swapped for a link out of its folder after it entered: refused.
    fs::remove(dir / "allowed/board.html");
    // The facts in from were made while board.html was still a regular file, so a check made only
    // on entry would miss this change. The folder has to be enforced again at each opening.
    fs::create_symlink(dir / "own/photo.png", dir / "allowed/board.html");
    EXPECT_EQ(OpenListed((dir / "allowed/board.html").string(), from).status, 403);
    fs::remove_all(dir);
}

TEST(ServeChecks, TokensPathsAndPictures) {
    using namespace panora::remote;
    const std::string token = "0123456789abcdef";
    for (const char* right : {"Bearer 0123456789abcdef", "bearer 0123456789abcdef", "BEARER 0123456789abcdef"})
        EXPECT_TRUE(tokenMatches(token, right)) << right;
    // The token must match exactly: these differ in the case of the last letter, by one character
    // less or more, by a second blank, or in the scheme. Basic! has as many letters as Bearer, so
    // skipping a fixed number of characters without comparing them would accept it.
    for (const char* wrong : {"Bearer 0123456789abcdeF", "Bearer 0123456789abcde", "Bearer 0123456789abcdef0",
                              "Bearer  0123456789abcdef", "Basic! 0123456789abcdef", "0123456789abcdef", "", "Bearer "})
        EXPECT_FALSE(tokenMatches(token, wrong)) << wrong;
    EXPECT_FALSE(tokenMatches("", "Bearer ")) << "no token matches nothing";

    for (const char* loopback : {"127.0.0.1", "127.1.2.3", "::1"})
        EXPECT_TRUE(isLoopback(loopback)) << loopback;
    for (const char* other : {"0.0.0.0", "192.168.1.2", "::", "localhost", ""})
        EXPECT_FALSE(isLoopback(other)) << other;

    EXPECT_TRUE(looksLikePicture("\xFF\xD8\xFF\xE0"));
    EXPECT_TRUE(looksLikePicture(std::string("\x89PNG\r\n\x1A\n", 8)));
    EXPECT_TRUE(looksLikePicture("BM...."));
    // The lengths are given because these signatures contain zero bytes, at which a string made
    // from a plain literal would end. RIFF alone is not enough: the type after the size decides,
    // so WEBP passes here and WAVE is refused below. GIF8 is refused as it lacks the rest of its
    // version.
    for (const std::string& picture :
         {std::string("GIF87a"), std::string("GIF89a"), std::string("RIFF\x10\0\0\0WEBPVP8 ", 16),
          std::string("II*\0", 4), std::string("MM\0*", 4)})
        EXPECT_TRUE(looksLikePicture(picture)) << picture;
    // Formats the programs open from the operator's own files, but not from outside.
    for (const std::string& other :
         {std::string(), std::string("<svg>"), std::string("PK\x03\x04"), std::string("#!/bin/sh"), std::string("P5\n"),
          std::string("\0\0\1\0", 4), std::string("RIFF\x10\0\0\0WAVE", 12), std::string("GIF8")})
        EXPECT_FALSE(looksLikePicture(other)) << other;
}

} // namespace

TEST_F(Serve, AShowTakesTheLookOfItsPictureForThatPictureOnly) {
    // To fit 48 rows the picture is scaled by 48 / 120 = 0.4 to 24 by 48. Centred on 128 columns
    // it begins at (128 - 24) / 2 = 52, which gives the rectangle expected below.
    QImage portrait(60, 120, QImage::Format_Grayscale8);
    portrait.fill(68); // a level of the panels: no dither changes it
    const std::string path = savePicture("portrait.png", portrait);
    const int port = start({"--virtual-wall", "2x1@64x48", "--wall-png", "wall.png", "--allow", "pictures"});
    ASSERT_NE(port, 0) << errors();
    const std::string json = "Content-Type: application/json\r\n";
    // Serve keeps the aspect by default: a portrait picture stands in the middle.
    ASSERT_EQ(request(port, "POST", "/show", "{\"path\": \"" + path + "\"}", json).status, 200);
    EXPECT_EQ(inked(wallPicture(port)), QRect(52, 0, 24, 48));
    // Cover fills the wall, asked for in the request or in the query of an upload.
    ASSERT_EQ(request(port, "POST", "/show", "{\"path\": \"" + path + "\", \"fit\": \"cover\"}", json).status, 200);
    // To cover, the larger factor wins: 128 / 60 scales the picture to 128 by 256, and the rows
    // beyond 48 are cut off. The even grey then reaches every edge of the wall.
    EXPECT_EQ(inked(wallPicture(port)), QRect(0, 0, 128, 48));
    ASSERT_EQ(request(port, "POST", "/show?fit=scale", pngBytes(portrait), "Content-Type: image/png\r\n").status, 200);
    EXPECT_EQ(inked(wallPicture(port)), QRect(0, 0, 128, 48));
    // The next picture without a look is shown as the wall is set.
    ASSERT_EQ(request(port, "POST", "/show", "{\"path\": \"" + path + "\"}", json).status, 200);
    // This is the same request as the first one and must give the same rectangle. A fit remembered
    // from the two requests between would still fill the wall.
    EXPECT_EQ(inked(wallPicture(port)), QRect(52, 0, 24, 48));
    EXPECT_EQ(stop(), 0) << errors();
}
