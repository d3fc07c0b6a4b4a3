// panora-cli serve against clients that mean it harm: each case says what
// the server answers, and the wall must still serve a real client afterwards.
#include "tests/panora/Rawclient.h"
#include "tests/panora/ServeFixture.h"

#include <QJsonDocument>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include <tuple>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace cli_test;

namespace {

// A PNG whose header promises 16384 x 16384 RGBA at 16 bits: a megabyte of zeros decompresses to 2 GiB.
std::string pngBomb() {
    // Builds one PNG chunk: the data's length as four big-endian bytes, the type, the data, then a
    // CRC. The length leaves the type out, while the CRC takes the type in and leaves the length
    // out, so a decoder that checks both gets as far as the picture's size. For the 13 bytes of
    // IHDR the shifts 24, 16, 8 and 0 give 00 00 00 0D.
    auto chunk = [](const char* type, const std::string& data) {
        std::string c;
        for (int shift = 24; shift >= 0; shift -= 8)
            c += static_cast<char>((data.size() >> shift) & 0xFF);
        const std::string body = std::string(type, 4) + data;
        uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
        c += body;
        for (int shift = 24; shift >= 0; shift -= 8)
            c += static_cast<char>((crc >> shift) & 0xFF);
        return c;
    };
    const uint32_t side = 16384;
    std::string ihdr;
    for (uint32_t v : {side, side})
        for (int shift = 24; shift >= 0; shift -= 8)
            ihdr += static_cast<char>((v >> shift) & 0xFF);
    // The length 5 is passed because the literal holds zero bytes: built from the bare pointer,
    // the string would end after two characters and IHDR would not have its 13 bytes.
    ihdr += std::string("\x10\x06\x00\x00\x00", 5); // 16 bits, RGBA
    // The first rows' worth of zeros, compressed; the decoder would need the whole picture's memory first.
    std::string raw(8 << 20, '\0');
    // size goes in as the room compressBound asks for and comes back from compress2 as the bytes
    // written. The resize below cuts the unused tail off, which would otherwise become part of
    // IDAT.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(size, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
              static_cast<uLong>(raw.size()), 9);
    packed.resize(size);
    return std::string("\x89PNG\r\n\x1A\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", packed) + chunk("IEND", "");
}

// A GIF signature over a TARGA picture: a loader that guesses by the footer would read it as TARGA.
std::string gifOverTarga() {
    // The 18 bytes are the header. Width, height and depth sit at 12, 14 and 16, beyond the six
    // bytes the GIF signature replaces at the end, so they survive it. With 8 x 8 x 3 = 192 bytes
    // of pixels and a footer of 8 + 17 + 1 = 26, the file has 236 bytes.
    std::string tga(18, '\0');
    tga[2] = 2; // uncompressed true colour
    tga[12] = 8, tga[14] = 8, tga[16] = 24;
    tga += std::string(8 * 8 * 3, '\x7F');
    tga += std::string(8, '\0') + "TRUEVISION-XFILE." + std::string(1, '\0');
    tga.replace(0, 6, "GIF89a");
    return tga;
}

class ServeHostile : public Serve {
protected:
    // A real client's request, from another loopback address than the attackers'.
    Reply real(int port, const std::string& path = "/status") {
        // Tries up to 50 fresh connections with 100 ms between them, since the server may still be
        // busy with what the test did to it. Any status ends the loop, a 401 too: it proves the
        // server answers. No token is sent. If nothing answers, the empty Reply makes the caller's
        // comparison fail.
        for (int i = 0; i < 50; ++i) {
            Raw client(port, "127.0.0.2");
            if (client.connected() && client.send(head("GET", path, "Connection: close\r\n"))) {
                const Reply r = client.reply();
                if (r.status)
                    return r;
            }
            std::this_thread::sleep_for(100ms);
        }
        return {};
    }
};

// Runs a table of raw requests against a server that wants a token, each on a connection of its
// own, then checks that the server still answers and that its log holds one truthful line per
// request. The log checks at the end rely on requests sent earlier in the test, such as the DELETE
// of the table.
TEST_F(ServeHostile, RequestsThatMeanHarmAreAnsweredAndTheWallServesOn) {
    const std::string token = "s3cret-token-of-the-wall-0123456789";
    // The temporary stream closes at the end of the statement, so the token is on disk before the
    // mode is narrowed to the owner and before the server is started to read it.
    std::ofstream(dir / "token") << token << "\n";
    chmod((dir / "token").c_str(), 0600);
    const std::string good = pngBytes(picture(64, 48, 2));
    // The limit of 600000 bytes decides several rows below: the good picture must fit under it,
    // while 60 MiB and the 1 MiB of JSON (1048576 bytes) lie above it.
    const int port = start({"--virtual-wall", "1x1@64x48", "--token-file", "token", "--upload-limit", "600000",
                            "--host-name", "wall.example.lan"});
    ASSERT_NE(port, 0) << errors();
    // Like the result of length(), this ends in its own line break, so header pieces can be joined
    // with + in any order and handed to head().
    const std::string auth = "Authorization: Bearer " + token + "\r\n";
    // The port is known once the server runs, which is why the table of cases is built after
    // start() and not as a static one.
    const std::string self = "http://127.0.0.1:" + std::to_string(port);
    // Takes a bare number and not the body, so a case can announce 60 MiB and send none of it. The
    // answer must then come from the head alone.
    auto length = [](size_t n) { return "Content-Length: " + std::to_string(n) + "\r\n"; };

    // An empty header means nothing extra is asked: find("") gives 0, not npos, so the check in
    // the loop holds for those rows.
    struct Case {
        const char* name;
        std::string request;
        int status;
        const char* header = ""; // a header the answer must carry
    };
    // Rows that break more than one rule also fix which check comes first: 60 MiB without a token
    // is a 401, not a 413, and a cross-site text/plain post is a 403, not a 415. The JSON bodies
    // must be as long as their length() says, so some end in spaces: the one naming /etc/passwd
    // has 37 characters and three spaces to make 40. Change a body and its number together.
    const Case cases[] = {
        // Browsers: a page of another site, and a name rebound to this address.
        {"a simple text/plain post from another site",
         head("POST", "/show",
              "Origin: http://evil.example\r\nContent-Type: text/plain\r\n" + auth + length(good.size())) +
             good,
         403},
        {"a form post from another site",
         head("POST", "/blank",
              "Origin: http://evil.example\r\nContent-Type: application/x-www-form-urlencoded\r\n" + auth + length(3)) +
             "a=b",
         403},
        {"an opaque origin", head("POST", "/blank", "Origin: null\r\n" + auth), 403},
        {"text/plain without an origin",
         head("POST", "/show", "Content-Type: text/plain\r\n" + auth + length(good.size())) + good, 415},
        {"a urlencoded command",
         head("POST", "/blank", "Content-Type: application/x-www-form-urlencoded\r\n" + auth + length(0)), 415},
        {"a rebound name reading the status", head("GET", "/status", auth, "attacker.test"), 421},
        {"a rebound name reading the wall", head("GET", "/wall.png", auth, "attacker.test:" + std::to_string(port)),
         421},
        {"a name with a trick port", head("GET", "/status", auth, "127.0.0.1:80:x"), 421},
        {"the server's own page",
         head("GET", "/status", "Origin: " + self + "\r\n" + auth, "127.0.0.1:" + std::to_string(port)), 200},
        {"localhost", head("GET", "/status", auth, "localhost:" + std::to_string(port)), 200},
        {"the operator's name", head("GET", "/status", auth, "Wall.Example.Lan"), 200},
        // What is asked.
        {"a wrong method", head("DELETE", "/status", auth), 405, "Allow: GET, HEAD"},
        {"a read posted", head("POST", "/wall.png", auth + length(0)), 405, "Allow: GET, HEAD"},
        {"a change read", head("GET", "/blank", auth), 405, "Allow: POST"},
        {"an unknown path", head("GET", "/../../etc/passwd", auth), 404},
        // Size: refused on the head, before the body is read.
        {"60 MiB without a token", head("POST", "/show", "Content-Type: image/png\r\n" + length(60 << 20)), 401,
         "WWW-Authenticate: Bearer"},
        {"60 MiB with the token", head("POST", "/show", "Content-Type: image/png\r\n" + auth + length(60 << 20)), 413},
        {"a large JSON body", head("POST", "/show", "Content-Type: application/json\r\n" + auth + length(1 << 20)),
         413},
        {"a body on a command", head("POST", "/next", auth + length(5)) + "hello", 415},
        // The page: its files for anyone who calls the server by its name, nothing beside them.
        {"the page without a token", head("GET", "/", ""), 200, "Content-Security-Policy: default-src 'self'"},
        {"the page by a rebound name", head("GET", "/", "", "attacker.test"), 421},
        {"a file beside the page's", head("GET", "/app.js.map", auth), 404},
        {"the files without a token", head("GET", "/files", ""), 401},
        {"a thumbnail of no entry", head("GET", "/thumb?i=../../x", auth), 400},
        {"a play list naming a file outside the allowed folders",
         head("POST", "/playlist", "Content-Type: application/json\r\n" + auth + length(40)) +
             "{\"order\": [], \"add\": [\"/etc/passwd\"]}   ",
         403},
        {"a play list name with a line end, which its file would split",
         head("POST", "/playlist", "Content-Type: application/json\r\n" + auth + length(44)) +
             "{\"order\": [], \"add\": [\"two\\nlines.png\"]}    ",
         400},
        {"a play list of places it does not have",
         head("POST", "/playlist", "Content-Type: application/json\r\n" + auth + length(14)) + "{\"order\": [7]}", 400},
        {"a schedule that is none",
         head("POST", "/schedule", "Content-Type: application/json\r\n" + auth + length(20)) +
             "{\"between\": \"25:99\"}",
         400},
        {"a text posted to the list",
         head("POST", "/playlist/add", "Content-Type: text/plain\r\n" + auth + length(2)) + "hi", 415},
    };
    // A failed send ends the test, but a wrong answer is just recorded, so one run shows every row
    // that differs.
    for (const Case& c : cases) {
        Raw client(port);
        ASSERT_TRUE(client.send(c.request)) << c.name;
        const Reply r = client.reply();
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.headers << "\n" << r.body;
        EXPECT_NE(r.headers.find(c.header), std::string::npos) << c.name << ": " << r.headers;
        // Refusals share one form: a problem+json body that repeats the status of the response
        // line, so a client can read either.
        if (c.status != 200) {
            EXPECT_NE(r.headers.find("Content-Type: application/problem+json"), std::string::npos) << c.name;
            EXPECT_EQ(r.json()["status"].toInt(), c.status) << c.name << ": " << r.body;
        }
    }
    EXPECT_EQ(real(port, "/status").status, 401) << "the wall serves on (and still wants its token)";
    // Each request is a line of the log, and what a client sent cannot forge one.
    EXPECT_EQ(request(port, "GET", "/x%0A2026-01-01T00:00:00Z%20127.0.0.1%20GET%20/status%20200").status, 404);
    {
        // The method name carries an escape sequence and a backspace. Its answer is read but not
        // judged: what counts is that neither byte reaches the log.
        Raw escaping(port);
        escaping.send("G\x1b[2J\bT /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        escaping.reply(5s);
    }
    // The line is written once the answer is out: waited for.
    std::string log;
    // Reads the log again every 50 ms, for about 5 s at most. The line looked for is the one with
    // the encoded line break, which the log must show as a question mark.
    for (int i = 0; i < 100 && log.find(" GET /x?") == std::string::npos; ++i, std::this_thread::sleep_for(50ms))
        log = errors();
    EXPECT_NE(log.find(" 127.0.0.1 DELETE /status 405 "), std::string::npos) << log;
    EXPECT_NE(log.find(" 127.0.0.2 GET /status 401 "), std::string::npos) << log;
    // The path is logged decoded: %20 has become a space and %0A a question mark, so the would-be
    // second line stays inside the first, followed by the true status 404.
    EXPECT_NE(log.find(" GET /x?2026-01-01T00:00:00Z 127.0.0.1 GET /status 200 404 "), std::string::npos) << log;
    EXPECT_EQ(log.find("\n2026-01-01T00:00:00Z"), std::string::npos) << "a forged line";
    EXPECT_EQ(log.find_first_of("\x1b\b"), std::string::npos) << "a terminal's escapes in the log";
}

// Sends a valid request with garbage right behind it and drops the connection unread, 200 times.
// The server has to cope with bytes that are no request and with a peer that is gone while it
// writes.
TEST_F(ServeHostile, GarbageAfterARequestRepeatedNeverEndsTheServer) {
    const int port = start({"--virtual-wall", "1x1@64x48"});
    ASSERT_NE(port, 0) << errors();
    for (int i = 0; i < 200; ++i) {
        Raw client(port);
        // The garbage starts with a zero byte, so its length has to be given: a string made from
        // the pointer alone would be empty. sizeof counts the terminator too, hence the - 1.
        static const char kGarbage[] = "\x00\xFF\r\n\r\nGARBAGE / HTTP/9\r\n\r\n";
        client.send(head("GET", "/wall.png", "") + std::string(kGarbage, sizeof(kGarbage) - 1));
        // Closed at once, the answer still on its way.
    }
    EXPECT_EQ(real(port).status, 200);
    // An exit status of 0 shows that the process was still the one started and ended in order,
    // which the answer above alone would not.
    EXPECT_EQ(stop(), 0) << "a clean stop: " << errors();
}

// Checks the upload limit from both sides: it applies to a single request and does not add up over
// a connection, and it holds for a body whose length is not announced. A form upload at the end
// shows that the server still takes pictures.
TEST_F(ServeHostile, BodiesCountPerRequestAndStopAtTheLimit) {
    const int port = start({"--virtual-wall", "1x1@64x48", "--upload-limit", "600000"});
    ASSERT_NE(port, 0) << errors();
    // Four uploads of 480 kB on one kept-alive connection: each within the limit on its own.
    std::string upload = pngBytes(picture(64, 48, 3));
    // Zeros behind the end of the PNG bring it to 480000 bytes without harming the picture, so the
    // answer stays 200. The four together make 1920000 bytes, over three times the limit, and
    // would fail if the count ran on. The number must match the Content-Length sent below.
    upload.resize(480000, '\0');
    Raw kept(port);
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(kept.send(head("POST", "/show", "Content-Type: image/png\r\nContent-Length: 480000\r\n") + upload));
        // The answer is read before the next upload goes out, so the requests follow one another
        // on the connection.
        EXPECT_EQ(kept.reply().status, 200) << "upload " << i;
    }
    // A chunked body that never says its length is cut where it passes the limit, answered 413.
    Raw chunked(port);
    ASSERT_TRUE(chunked.send(head("POST", "/show", "Content-Type: image/png\r\nTransfer-Encoding: chunked\r\n")));
    const std::string piece(100000, '\x42');
    // Seven pieces of 100000 bytes make 700000, past the limit of 600000 with the last one. The
    // server may close before all are sent, so a failed send ends the loop and not the test. No
    // closing chunk of size zero follows: the 413 has to come while the body is still open.
    for (int i = 0; i < 7; ++i) {
        char size[16];
        // A chunk's size is written in hexadecimal: 100000 becomes 186a0. With the line break and
        // the terminator that is 8 bytes of the 16.
        snprintf(size, sizeof(size), "%zx\r\n", piece.size());
        if (!chunked.send(size + piece + "\r\n"))
            break;
    }
    EXPECT_EQ(chunked.reply().status, 413);
    // The body was not finished, so what follows on this connection could not be told from a new
    // request: it has to be closed after the answer.
    EXPECT_TRUE(chunked.closedWithin(5s));
    // A form carries the picture as a part, its look as fields.
    const std::string boundary = "xXxBoundaryxXx";
    // Two parts, the field before the file, and a closing boundary marked by two more dashes. Each
    // part has an empty line between its headers and its content.
    const std::string form = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"fit\"\r\n\r\ncover\r\n--" +
                             boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.png\"\r\n" +
                             "Content-Type: image/png\r\n\r\n" + pngBytes(picture(64, 48, 6)) + "\r\n--" + boundary +
                             "--\r\n";
    const Reply formed =
        request(port, "POST", "/show", form, "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n");
    EXPECT_EQ(formed.status, 200) << formed.body;
    EXPECT_TRUE(sameGrey(wallPicture(port), picture(64, 48, 6)));
}

// Three ways to occupy connections without asking for anything: one head that trickles in, many
// idle connections from one address, and many spread over addresses so that no single one stands
// out.
TEST_F(ServeHostile, SlowAndIdleClientsHoldNoRealClientOut) {
    const int port = start({"--virtual-wall", "1x1@64x48"});
    ASSERT_NE(port, 0) << errors();
    // A head sent a byte a second is cut at its deadline, well before it is done.
    Raw slow(port);
    // The padding header alone has 53 bytes with its line break, so at a byte a second the head
    // would need far longer than the 20 s allowed below. This local string hides the request()
    // helper in this test.
    const std::string request = head("GET", "/status", "X-Padding: " + std::string(40, 'a') + "\r\n");
    bool cut = false;
    const auto started = std::chrono::steady_clock::now();
    // closedWithin both paces the loop and notices the cut. A send that fails counts as a cut as
    // well, since the close may show there first.
    for (size_t i = 0; i < request.size() && !cut; ++i)
        cut = !slow.send(request.substr(i, 1)) || slow.closedWithin(1s);
    EXPECT_TRUE(cut) << "a trickled head kept its connection";
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    // Far more idle connections than a client may have: the rest are turned away, a real client is served.
    std::vector<std::unique_ptr<Raw>> idle;
    // The vector owns the connections and so keeps them open while real() asks from its other
    // address.
    for (int i = 0; i < 200; ++i)
        idle.push_back(std::make_unique<Raw>(port));
    EXPECT_EQ(real(port).status, 200);
    int held = 0;
    // Counts the connections the server has not closed, with a short wait on each.
    for (auto& c : idle)
        held += !c->closedWithin(10ms);
    EXPECT_LE(held, 32) << "one loopback address holds at most 32 connections";
    // The first batch is let go before the next one, so that the second part measures the total
    // over many addresses and not what is left from 127.0.0.1.
    idle.clear();
    // 1,100 idle connections from 138 addresses, more than the server holds in all: a real client is not
    // left behind them.
    rlimit files{};
    // The test itself needs over 1100 descriptors, which a common soft limit of 1024 would not
    // give. The soft limit is raised as far as the hard one allows, up to 4096. The server is
    // already running and keeps the limits it started with.
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
    for (int i = 0; i < 1100; ++i)
        idle.push_back(std::make_unique<Raw>(port, ("127.0.1." + std::to_string(1 + i % 138)).c_str()));
    std::this_thread::sleep_for(200ms);
    // One connection and no second try, unlike real(): a client that comes after the crowd must be
    // answered at its first attempt.
    Raw client(port, "127.0.0.2");
    ASSERT_TRUE(client.send(head("GET", "/status", "")));
    EXPECT_EQ(client.reply(5s).status, 200);
}

// Posts pictures made to cost memory or to confuse the choice of a decoder. Afterwards a good
// picture must still be accepted and be the one on the wall.
TEST_F(ServeHostile, PicturesThatAttackTheDecodersAreRefused) {
    const int port = start({"--virtual-wall", "1x1@64x48"});
    ASSERT_NE(port, 0) << errors();
    struct Case {
        const char* name;
        std::string body;
        int status;
    };
    std::string truncated = pngBytes(picture(64, 48, 9));
    truncated.resize(truncated.size() / 2);
    // All four are sent as image/png, so the difference between the answers comes from the bytes:
    // 422 where the content starts like an accepted format but cannot be used, 415 where it is not
    // recognised as one.
    const Case cases[] = {
        {"a 16384 x 16384 16-bit PNG", pngBomb(), 422},
        {"TARGA behind a GIF signature", gifOverTarga(), 422},
        {"a truncated PNG", truncated, 422},
        {"a TARGA", gifOverTarga().replace(0, 6, std::string(6, '\0')), 415},
    };
    for (const Case& c : cases) {
        const Reply r = request(port, "POST", "/show", c.body, "Content-Type: image/png\r\n");
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    }
    // A TIFF that claims rows it does not hold: what its decoder says of it stays out of the log.
    std::string claim = std::string("II*\0\x08\0\0\0\x09\0", 10);
    // Appends one directory entry of 12 bytes, low byte first: tag, type, a count of one, value. A
    // value of 8000 (0x1F40) is written as 40 1F 00 00, which reads the same whether the type is
    // two or four bytes wide.
    auto entry = [&claim](uint16_t tag, uint16_t type, uint32_t value) {
        const char e[12] = {char(tag),
                            char(tag >> 8),
                            char(type),
                            0,
                            1,
                            0,
                            0,
                            0,
                            char(value & 0xFF),
                            char((value >> 8) & 0xFF),
                            char((value >> 16) & 0xFF),
                            char(value >> 24)};
        claim.append(e, 12);
    };
    // Nine entries in rising order of their tags, matching the 9 in the header string above: an
    // entry added here needs that count changed. The finished file has 10 + 9 x 12 + 4 = 122
    // bytes, far fewer than the 80000 of its last entry.
    for (const auto& [tag, type, value] : std::vector<std::tuple<uint16_t, uint16_t, uint32_t>>{{256, 3, 10},
                                                                                                {257, 3, 8000},
                                                                                                {258, 3, 8},
                                                                                                {259, 3, 1},
                                                                                                {262, 3, 1},
                                                                                                {273, 4, 0x100000},
                                                                                                {277, 3, 1},
                                                                                                {278, 3, 8000},
                                                                                                {279, 4, 80000}})
        entry(tag, type, value);
    // Four zero bytes where the offset of a next directory would stand: there is none.
    claim.append(4, '\0');
    // The status is not checked here, just the log: a decoder library's own messages must not end
    // up in it.
    request(port, "POST", "/show", claim, "Content-Type: image/tiff\r\n");
    EXPECT_EQ(errors().find("TIFF"), std::string::npos) << errors();
    EXPECT_EQ(request(port, "POST", "/show", pngBytes(picture(64, 48, 4)), "Content-Type: image/png\r\n").status, 200);
    EXPECT_TRUE(sameGrey(wallPicture(port), picture(64, 48, 4))) << "the wall shows the one good picture";
}

// Shows files by path with one folder allowed, and checks that neither the kind of a file nor a
// later exchange of it leads the server astray. The two pictures differ, so the wall itself tells
// which file was read.
TEST_F(ServeHostile, APathIsOpenedOnceBeneathItsFolder) {
    savePicture("inside.png", picture(64, 48, 2));
    fs::create_directories(dir / "outside");
    ASSERT_TRUE(picture(64, 48, 3).save(QString::fromStdString((dir / "outside/secret.png").string()), "PNG"));
    // Opening a FIFO to read waits until someone writes, and nobody does here. The name ends in
    // .png so that its extension is no reason to refuse it.
    ASSERT_EQ(mkfifo((dir / "pictures/fifo.png").c_str(), 0600), 0);
    fs::create_directories(dir / "pictures/folder.png");
    const int port = start({"--virtual-wall", "1x1@64x48", "--allow", "pictures"});
    ASSERT_NE(port, 0) << errors();
    // The path goes into the JSON as it is, without escaping, so this helper is for paths without
    // quotes or backslashes.
    auto show = [&](const std::string& path) {
        return request(port, "POST", "/show", "{\"path\": \"" + path + "\"}", "Content-Type: application/json\r\n");
    };
    EXPECT_EQ(show((dir / "pictures/fifo.png").string()).status, 422) << "a FIFO would hold the wall for good";
    EXPECT_EQ(show((dir / "pictures/folder.png").string()).status, 422);
    // Outside the allowed folder the answer is 403, whatever the file is; the two entries inside
    // it that are no regular files gave 422.
    EXPECT_EQ(show("/dev/zero").status, 403);
    EXPECT_EQ(show("inside.png").status, 200) << "a name relative to an allowed folder";
    EXPECT_EQ(show((dir / "pictures/inside.png").string()).status, 200);
    EXPECT_TRUE(sameGrey(wallPicture(port), picture(64, 48, 2)));

    // The file swapped for a link to a secret after it was shown: a refresh shows what was opened.
    fs::remove(dir / "pictures/inside.png");
    // The link lies within the allowed folder and its target in a sibling of it, so a check of the
    // path's text alone would let it through.
    fs::create_symlink(dir / "outside/secret.png", dir / "pictures/inside.png");
    EXPECT_EQ(request(port, "POST", "/refresh").status, 200);
    EXPECT_TRUE(sameGrey(wallPicture(port), picture(64, 48, 2))) << "the secret was read";
    const QJsonObject status = request(port, "GET", "/status").json();
    // The name reported is still the path that was shown, though that path now leads to another
    // file.
    EXPECT_EQ(status["shown"].toString().toStdString(), (dir / "pictures/inside.png").string());
    EXPECT_EQ(show((dir / "pictures/inside.png").string()).status, 403) << "the link leads out";
    EXPECT_EQ(stop(), 0) << "the wall stops on SIGTERM: " << errors();
}

} // namespace

namespace {

// The files kept in the uploads' folder, wherever the state folder is.
std::vector<fs::path> keptUploads(const fs::path& dir) {
    // Looks at the name of the folder directly above a file, so a file deeper below Uploads is not
    // counted. The order of the result is that of the directory walk and should not be relied on.
    std::vector<fs::path> kept;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && e.path().parent_path().filename() == "Uploads")
            kept.push_back(e.path());
    return kept;
}

// Builds a complete form with a single file part. The name and the type are independent of the
// bytes, which lets a test make the three contradict one another.
std::string formWith(const std::string& boundary, const std::string& filename, const std::string& type,
                     const std::string& bytes) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
           "\"\r\nContent-Type: " + type + "\r\n\r\n" + bytes + "\r\n--" + boundary + "--\r\n";
}

// Reads the peak of the resident memory, not its present value, so a short burst shows up
// afterwards too. The number follows the six characters of the label, and atol skips the blanks
// and stops at the unit: "VmHWM:  5120 kB" gives 5120. Without such a line the result is -1.
long residentPeakKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

} // namespace

// Follows an upload from the form to the wall, checking that its content and not its name or type
// decides what it is, and that a web page in an allowed folder is not opened in the browser.
TEST_F(ServeHostile, AnUploadIsAlwaysAPictureAndNoOutsideNameMakesAPage) {
    // A page of the operator's allowed folder (others may write there) and a browser that would say it ran.
    std::ofstream(dir / "pictures/board.html") << "<html><body style='background:black'></body></html>";
    // /bin/false ends at once with an error, so an attempt to draw a page would fail with a
    // message about the browser. The checks below look for that word.
    const int port = start({"--virtual-wall", "1x1@64x48", "--allow", "pictures", "--browser", "/bin/false"});
    ASSERT_NE(port, 0) << errors();
    const std::string boundary = "b0undary";
    const std::string formType = "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n";
    // A real PNG with a page behind it, named and typed as a page would be.
    const std::string polyglot =
        pngBytes(picture(64, 48, 7)) + "<html><iframe src=\"file:///etc/shadow\"></iframe></html>";
    Reply added = request(port, "POST", "/playlist/add", formWith(boundary, "x.html", "image/gif", polyglot), formType);
    ASSERT_EQ(added.status, 200) << added.body;
    const std::vector<fs::path> kept = keptUploads(dir);
    // The test stops here on another count, as kept[0] is read next.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].extension(), ".png") << "the extension is the decoded format's: " << kept[0];
    EXPECT_EQ(kept[0].filename().string().find(".html"), std::string::npos) << kept[0];

    // Pictures that /show refuses are not kept either, with the same status.
    std::string truncated = pngBytes(picture(64, 48, 9));
    truncated.resize(truncated.size() / 2);
    struct Refused {
        const char* name;
        std::string bytes;
    };
    const Refused refused[] = {{"a truncated PNG", truncated},
                               {"a 16384 x 16384 16-bit PNG", pngBomb()},
                               {"TARGA behind a GIF signature", gifOverTarga()}};
    // Sends the same bytes by both routes and compares the answers, so the list cannot become more
    // lenient than /show.
    for (const Refused& r : refused) {
        const int shown = request(port, "POST", "/show", r.bytes, "Content-Type: image/png\r\n").status;
        const Reply add =
            request(port, "POST", "/playlist/add", formWith(boundary, "p.png", "image/png", r.bytes), formType);
        EXPECT_EQ(add.status, shown) << r.name << ": " << add.body;
        EXPECT_EQ(add.status, 422) << r.name;
    }
    // The one file is the upload accepted earlier; the three refused ones must have left nothing
    // behind.
    EXPECT_EQ(keptUploads(dir).size(), 1u) << "a refused upload was kept";

    // The kept upload is shown as the picture it is; the page beneath --allow is no page.
    ASSERT_EQ(request(port, "POST", "/playlist", "{\"order\": [0], \"add\": [\"board.html\"]}",
                      "Content-Type: application/json\r\n")
                  .status,
              200);
    // The list now has the upload at index 0, kept by "order", and board.html behind it at index
    // 1.
    EXPECT_EQ(request(port, "POST", "/goto", "{\"index\": 0}", "Content-Type: application/json\r\n").status, 200);
    EXPECT_TRUE(sameGrey(wallPicture(port), picture(64, 48, 7)));
    EXPECT_EQ(request(port, "GET", "/thumb?i=0").status, 200);
    const Reply page = request(port, "POST", "/goto", "{\"index\": 1}", "Content-Type: application/json\r\n");
    EXPECT_EQ(page.status, 422) << page.body;
    EXPECT_EQ(page.body.find("browser"), std::string::npos) << "an outside file was taken for a page: " << page.body;
    EXPECT_EQ(request(port, "GET", "/thumb?i=1").status, 415);
    EXPECT_TRUE(sameGrey(wallPicture(port), picture(64, 48, 7))) << "the wall keeps its picture";
}

// Covers entries the operator listed himself: they get the same careful decoding as uploads, and
// neither an entry nor the list may block the server when a FIFO takes its place.
TEST_F(ServeHostile, ListedPicturesAreDecodedConfinedAndOpenedWithoutWaiting) {
    savePicture("good.png", picture(64, 48, 3));
    std::ofstream(dir / "pictures/bomb.png", std::ios::binary) << pngBomb();
    savePicture("gone.png", picture(64, 48, 4));
    // The operator's own list, of files others may write: the service decodes them in the sandbox too.
    std::ofstream(dir / "show.lst") << "pictures/good.png\npictures/bomb.png\npictures/gone.png\n";
    // An interval of an hour keeps the show from moving on by itself, so the steps in this test
    // are the ones it asks for.
    const int port = start({"show.lst", "--virtual-wall", "1x1@64x48", "--interval", "3600"});
    ASSERT_NE(port, 0) << errors();
    // Waits for the first picture to be up, so that the time measured next does not include the
    // start.
    ASSERT_TRUE(waitStatus(port, [](const QJsonObject& s) { return s["changes"].toInt() > 0; }));

    const auto asked = std::chrono::steady_clock::now();
    const Reply bomb = request(port, "POST", "/goto", "{\"index\": 1}", "Content-Type: application/json\r\n");
    EXPECT_EQ(bomb.status, 422) << bomb.body;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s) << "refused from its header, not decoded";
    // The bound is 200 MiB in kB. The picture decoded whole would take 16384 x 16384 x 8 bytes = 2
    // GiB, so even a part of it held in this process would show in the peak.
    EXPECT_LT(residentPeakKb(pid_), 200 * 1024) << "the bomb was decoded in serve's own process";
    EXPECT_EQ(request(port, "GET", "/thumb?i=1").status, 422);

    // An entry replaced by a FIFO holds nothing: refused at once, and serve still stops.
    fs::remove(dir / "pictures/gone.png");
    ASSERT_EQ(mkfifo((dir / "pictures/gone.png").c_str(), 0600), 0);
    EXPECT_EQ(request(port, "GET", "/thumb?i=2").status, 422);
    EXPECT_EQ(request(port, "POST", "/goto", "{\"index\": 2}", "Content-Type: application/json\r\n").status, 422);
    EXPECT_EQ(request(port, "POST", "/goto", "{\"index\": 0}", "Content-Type: application/json\r\n").status, 200);
    EXPECT_TRUE(sameGrey(wallPicture(port), picture(64, 48, 3)));

    // SIGHUP reads the list again, as play does.
    std::ofstream(dir / "show.lst") << "pictures/good.png\n";
    kill(pid_, SIGHUP);
    // The signal is handled at some later moment, so the shorter list is waited for in the status:
    // its count falls from 3 to 1.
    EXPECT_TRUE(waitStatus(port, [](const QJsonObject& s) { return s["slideShow"].toObject()["count"].toInt() == 1; }))
        << errors();
    // A list swapped for a FIFO is not waited on: the old list plays on.
    fs::remove(dir / "show.lst");
    ASSERT_EQ(mkfifo((dir / "show.lst").c_str(), 0600), 0);
    kill(pid_, SIGHUP);
    // Nothing in the status would change if the list is rightly kept, so there is nothing to wait
    // for but time. The request after it shows that the server is not stuck opening the FIFO.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(request(port, "POST", "/goto", "{\"index\": 0}", "Content-Type: application/json\r\n").status, 200);
    EXPECT_EQ(stop(), 0) << errors();
}

// An entry added over HTTP is written into the operator's list. This test restarts the server on
// that list to see that the entry's origin is still known.
TEST_F(ServeHostile, AnEntryFromOutsideStaysOneAfterARestart) {
    std::ofstream(dir / "pictures/board.html") << "<html><body style='background:black'></body></html>";
    savePicture("p.png", picture(64, 48, 2));
    std::ofstream(dir / "show.lst") << "pictures/p.png\n";
    int port = start({"show.lst", "--virtual-wall", "1x1@64x48", "--allow", "pictures", "--browser", "/bin/false"});
    ASSERT_NE(port, 0) << errors();
    ASSERT_EQ(request(port, "POST", "/playlist", "{\"order\": [0], \"add\": [\"board.html\"]}",
                      "Content-Type: application/json\r\n")
                  .status,
              200);
    // The first server has to be gone before the second starts on the same list and state.
    EXPECT_EQ(stop(), 0);
    // The operator's list holds it now, and --allow is gone: it is still no page.
    port = start({"show.lst", "--virtual-wall", "1x1@64x48", "--browser", "/bin/false"});
    ASSERT_NE(port, 0) << errors();
    // Two entries, p.png and board.html, show that the addition outlived the restart; without this
    // the 422 below could be for a missing index.
    EXPECT_EQ(request(port, "GET", "/status").json()["slideShow"].toObject()["count"].toInt(), 2);
    const Reply page = request(port, "POST", "/goto", "{\"index\": 1}", "Content-Type: application/json\r\n");
    EXPECT_EQ(page.status, 422) << page.body;
    EXPECT_EQ(page.body.find("browser"), std::string::npos) << "taken for a page after the restart: " << page.body;
}

// Uses a browser that hangs to check three bounds: how long one step through the list may take,
// how long a stop may take, and that no browser process is left over.
TEST_F(ServeHostile, HangingPagesCostOneTimeOutAStepAndNeverHoldAStop) {
    // A browser that never draws: every page of the list runs to its time-out.
    const fs::path browser = dir / "hanging-browser";
    // exec puts sleep in the shell's place, so there is one process to end and its command line is
    // exactly the one searched for in /proc. The odd duration makes it easy to tell from other
    // sleeps.
    std::ofstream(browser) << "#!/bin/sh\nexec sleep 987.25\n";
    fs::permissions(browser, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    std::ofstream(dir / "pages.lst") << "http://127.0.0.1:9/a\nhttp://127.0.0.1:9/b\nhttp://127.0.0.1:9/c\n"
                                        "http://127.0.0.1:9/d\n";
    const int port = start({"pages.lst", "--virtual-wall", "1x1@64x48", "--browser", browser.string(), "--timeout", "1",
                            "--interval", "3600"});
    ASSERT_NE(port, 0) << errors();
    // Paused, the show does not start pages of its own while the step is timed.
    request(port, "POST", "/pause");
    const auto asked = std::chrono::steady_clock::now();
    const Reply next = request(port, "POST", "/next");
    EXPECT_EQ(next.status, 422) << next.body;
    // With a time-out of 1 s, waiting for the four pages in turn would take at least 4 s; the
    // bound of 3.5 s rules that out.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3500ms) << "every hanging page of the list was waited for";
    // A stop while a page hangs ends serve at once.
    std::thread([port] { request(port, "POST", "/next"); }).detach();
    // Long enough for the request to reach the browser, and short against the time-out of 1 s, so
    // the stop arrives while the page still hangs.
    std::this_thread::sleep_for(300ms);
    const auto stopping = std::chrono::steady_clock::now();
    EXPECT_EQ(stop(), 0) << errors();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 4s);
    // No browser outlives serve, neither the one drawing nor one for a later entry of the step.
    const auto browsers = [] {
        int found = 0;
        for (const auto& p : fs::directory_iterator("/proc")) {
            std::ifstream in(p.path() / "cmdline");
            std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // Arguments in cmdline are separated by zero bytes, so the text sought has one inside
            // and needs its length: 5 + 1 + 6 = 12. The escape \0 ends before the 9, which is no
            // octal digit. Entries of /proc without a readable cmdline give an empty string and do
            // not count.
            found += cmdline.find(std::string("sleep\0987.25", 12)) != std::string::npos;
        }
        return found;
    };
    // Allows the processes about 2 s to disappear after serve has ended, then the count must be
    // zero.
    for (int i = 0; i < 40 && browsers() > 0; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(browsers(), 0);
}
