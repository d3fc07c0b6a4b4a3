// panora-cli serve and the clients that share it: how a request must be
// framed, which sites may ask, and that hostile loads leave a real client
// its answer.
#include "tests/panora/Rawclient.h"
#include "tests/panora/ServeFixture.h"

#include <sys/stat.h>

#include <functional>
#include <memory>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace cli_test;

namespace {

// startWithToken writes this to the token file and auth() sends it, so both ends agree through one
// constant. Its lower-case letters matter: the case that sends the token in upper case needs the
// two spellings to differ.
const std::string kToken = "s3cret-token-of-the-wall-0123456789";

// Tests that only need a status go through exchange, one connection a request. Tests about
// connections held open create their Raw clients themselves, because the life of the object is the
// life of the connection.
class ServeClients : public Serve {
protected:
    // serve with a token (and these arguments); its port.
    int startWithToken(std::vector<std::string> more = {}) {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before its mode is set and the server is started to read it.
        std::ofstream(dir / "token") << kToken << "\n";
        chmod((dir / "token").c_str(), 0600);
        // The fixed arguments go in front, so a test's own come last: {"--upload-limit",
        // "20000000"} ends up after "--token-file", "token". The vector is taken by value, so the
        // caller's list stays as it was.
        more.insert(more.begin(), {"--virtual-wall", "1x1@64x48", "--token-file", "token"});
        return start(more);
    }
    // Ends in its own CRLF, so it can be joined to other header lines in any order. The case with
    // bare line feeds cuts these two bytes off again.
    static std::string auth() { return "Authorization: Bearer " + kToken + "\r\n"; }
    // Each call has its own connection, so a case that breaks the framing can't leave bytes behind
    // for the next one. The check inside is an EXPECT because an ASSERT returns without a value
    // and can't stand in a function that returns a Reply.
    static Reply exchange(int port, const std::string& bytes, bool halfClose = false) {
        Raw raw(port);
        EXPECT_TRUE(raw.connected());
        raw.send(bytes);
        // Must follow the send: it ends only the client's sending side, and the reply is still
        // read on the same connection.
        if (halfClose)
            raw.shutdownWrite();
        return raw.reply(10s);
    }
};

TEST_F(ServeClients, AHeadFramedTwoWaysIsRefused) {
    const int port = startWithToken();
    // The start gives port 0 when it fails, so the test stops here with the server's errors
    // instead of failing in every case.
    ASSERT_NE(port, 0) << errors();
    // A head is built from these pieces, each with its own line end: line + host + auth() + end is
    // a whole sound request, and a case changes or repeats one piece of it. They are written by
    // hand so that the faulty bytes reach the server exactly as given.
    const std::string line = "GET /status HTTP/1.1\r\n", host = "Host: 127.0.0.1\r\n", end = "\r\n";
    struct Case {
        const char* name;
        std::string request;
        int status;
        bool byDaemon = false; // refused by libmicrohttpd itself, in its own words
    };
    // The literals with a NUL need the s suffix: without it the text would be taken as a C string
    // and end at the NUL, and the fault would never be sent. The character after \0 must not be an
    // octal digit, or it would join the escape. In the case of two lengths, "hello" fits the
    // second length, 5, and not the first, 0. With bare line feeds, the first of the last two ends
    // the Authorization field and the second is the empty line that ends the head.
    const Case cases[] = {
        {"a sound request", line + host + auth() + end, 200},
        {"two Hosts", line + host + "Host: evil.test\r\n" + auth() + end, 400},
        {"two equal Hosts", line + host + host + auth() + end, 400},
        {"no Host in HTTP/1.1", line + auth() + end, 400},
        {"no Host in HTTP/1.0", "GET /status HTTP/1.0\r\n" + auth() + end, 200},
        {"two Origins", line + host + "Origin: http://127.0.0.1\r\nOrigin: http://evil.test\r\n" + auth() + end, 400},
        {"two lengths",
         "POST /next HTTP/1.1\r\n" + host + auth() + "Content-Length: 0\r\nContent-Length: 5\r\n" + end + "hello", 400},
        {"a folded line", line + host + "X-Note: a\r\n  folded\r\n" + auth() + end, 400},
        {"a folded Host", line + host + " evil.test\r\n" + auth() + end, 400},
        {"a line of blanks after a field", line + host + auth() + " \r\n" + end, 400},
        {"a NUL inside a value", line + "Host: 127.0.0.1\0.evil.test\r\n"s + auth() + end, 400},
        {"a NUL ending the last value", line + host + auth() + "X-Note: a\0\r\n"s + end, 400},
        {"a NUL in a name", line + host + "X-N\0te: a\r\n"s + auth() + end, 400, true},
        {"bare line feeds", "GET /status HTTP/1.1\nHost: 127.0.0.1\n" + auth().substr(0, auth().size() - 2) + "\n\n",
         200},
        {"blanks around a value", line + "Host:   127.0.0.1  \r\n" + auth() + end, 200},
        {"an empty value", line + host + "X-Note:\r\n" + auth() + end, 200},
        {"an identity coding", "POST /next HTTP/1.1\r\n" + host + auth() + "Transfer-Encoding: identity\r\n" + end,
         501},
        {"a gzip coding", "POST /next HTTP/1.1\r\n" + host + auth() + "Transfer-Encoding: gzip\r\n" + end, 501},
        {"gzip then chunked", "POST /next HTTP/1.1\r\n" + host + auth() + "Transfer-Encoding: gzip, chunked\r\n" + end,
         501},
        {"the scheme in lower case", line + host + "Authorization: bearer " + kToken + "\r\n" + end, 200},
        {"the scheme in upper case", line + host + "Authorization: BEARER " + kToken + "\r\n" + end, 200},
        {"the token in upper case",
         line + host + "Authorization: Bearer " + QString::fromStdString(kToken).toUpper().toStdString() + "\r\n" + end,
         401},
        {"another scheme", line + host + "Authorization: Basic " + kToken + "\r\n" + end, 401},
    };
    for (const Case& c : cases) {
        const Reply r = exchange(port, c.request);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        // The form of the refusal is checked only when the status was the expected one, so a wrong
        // status is reported once. Cases marked byDaemon are left out, as their body is the
        // library's and not the server's problem+json.
        if (c.status >= 400 && r.status == c.status && !c.byDaemon) {
            EXPECT_NE(r.headers.find("application/problem+json"), std::string::npos) << c.name;
        }
    }
    // A sound request after all the refused ones shows that none of them stopped the server or
    // left it refusing everybody.
    EXPECT_EQ(exchange(port, head("GET", "/status", auth())).status, 200) << "the server goes on";
}

// Answered at once or after waiting for the wall: a request the wall runs comes after a kept-alive
// connection, beside which the daemon would end a resumed request on reading the client's end.
TEST_F(ServeClients, AHalfClosedRequestIsAnswered) {
    const int port = startWithToken();
    ASSERT_NE(port, 0) << errors();
    struct Case {
        const char* name;
        std::string request;
    };
    // The page and its script are asked without the token, the other five with it. The order is
    // part of the test: the commands and the picture come after requests that were answered, so
    // moving them to the front would test less.
    const Case cases[] = {
        {"the status", head("GET", "/status", auth())},
        {"the page", head("GET", "/", "")},
        {"the page's script", head("GET", "/app.js", "")},
        {"a command the wall runs", head("POST", "/blank", auth() + "Content-Length: 0\r\n")},
        {"the wall's picture", head("GET", "/wall.png", auth())},
        {"a command again", head("POST", "/identify", auth() + "Content-Length: 0\r\n")},
        {"the allowed folders' pictures, listed first", head("GET", "/files", auth())},
    };
    // The last argument makes exchange close its sending side right after the request, so the
    // server can read the end of the input before it has written its answer.
    for (const Case& c : cases)
        EXPECT_EQ(exchange(port, c.request, true).status, 200) << c.name;
}

TEST_F(ServeClients, OtherSitesGetNothingOnAnyRoute) {
    const int port = startWithToken();
    ASSERT_NE(port, 0) << errors();
    const std::string self = "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n";
    // The Host carries the port too, so that it names the same authority as the Origin above; a
    // browser leaves the port out only when it is the scheme's default.
    const std::string host = "127.0.0.1:" + std::to_string(port);
    struct Case {
        const char* name;
        std::string method, path, headers;
        int status;
    };
    // Browsers set Sec-Fetch-Site themselves and a page's script can't change it. The same-site
    // word is the one that isn't decided alone: without an Origin or with another name's it gives
    // 403, with the server's own Origin 200. The value Cross-Site in capitals must be refused like
    // the lower-case one.
    const Case cases[] = {
        {"another site's image of the wall", "GET", "/wall.png", "Sec-Fetch-Site: cross-site\r\n", 403},
        {"another site's thumbnail", "GET", "/thumb?i=0", "Sec-Fetch-Site: cross-site\r\n", 403},
        {"another site's frame of the page", "GET", "/", "Sec-Fetch-Site: cross-site\r\n", 403},
        {"another site's script", "GET", "/app.js", "Sec-Fetch-Site: Cross-Site\r\n", 403},
        {"another site's status read", "GET", "/status", "Sec-Fetch-Site: cross-site\r\n", 403},
        {"another site's command", "POST", "/blank", "Sec-Fetch-Site: cross-site\r\nContent-Length: 0\r\n", 403},
        {"a sibling name without an Origin", "GET", "/wall.png", "Sec-Fetch-Site: same-site\r\n", 403},
        {"a sibling name's page", "GET", "/", "Sec-Fetch-Site: same-site\r\n", 403},
        {"a sibling name's Origin", "GET", "/status", "Sec-Fetch-Site: same-site\r\nOrigin: http://other.localhost\r\n",
         403},
        {"the page's own request", "GET", "/status", "Sec-Fetch-Site: same-origin\r\n" + self, 200},
        {"the page's own sibling-site word with its Origin", "GET", "/status", "Sec-Fetch-Site: same-site\r\n" + self,
         200},
        {"the user typing the address", "GET", "/", "Sec-Fetch-Site: none\r\n", 200},
        {"a client that says nothing", "GET", "/status", "", 200},
    };
    for (const Case& c : cases) {
        // The page and its script get no token, every other path does. A 403 there is then the
        // answer to the site and not to a missing token, and the 200 cases can pass at all.
        const std::string token = c.path == "/" || c.path == "/app.js" ? "" : auth();
        const Reply r = exchange(port, head(c.method, c.path, c.headers + token, host));
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    }
}

TEST_F(ServeClients, AnIPv6AddressIsWrittenInBrackets) {
    // The loop below takes the first line it finds in this file, so one left by an earlier start
    // would be read as this server's.
    std::filesystem::remove(dir / "stdout.txt");
    // Port 0 lets the system choose a free port, so the number is known only from the line the
    // server prints. No token file is given, and the request below carries no Authorization.
    pid_ = spawn(dir, {"./panora-cli", "serve", "--virtual-wall", "1x1@64x48", "--listen", "::1", "--port", "0"});
    std::string line;
    // The file is opened anew in each pass, as the server may not have written it yet. The loop
    // ends on the first line that isn't empty or after 20 s; then the line is still empty and the
    // next check fails with the server's errors.
    for (auto until = std::chrono::steady_clock::now() + 20s;
         line.empty() && std::chrono::steady_clock::now() < until;) {
        std::ifstream out(dir / "stdout.txt");
        std::getline(out, line);
        std::this_thread::sleep_for(20ms);
    }
    // rfind with position 0 can match only at the start, so this asks whether the line begins with
    // the prefix.
    ASSERT_EQ(line.rfind("listening on http://[::1]:", 0), 0u) << line << errors();
    // atoi stops at the first character that isn't a digit: "43127/" gives 43127. A line without a
    // number gives 0, which the next check refuses.
    const int port = std::atoi(line.c_str() + std::strlen("listening on http://[::1]:"));
    ASSERT_GT(port, 0) << line;
    // The line is built again from the parsed port, so anything between the number and the final
    // slash, or after it, fails.
    EXPECT_EQ(line, "listening on http://[::1]:" + std::to_string(port) + "/");
    // The URL printed is one a client can use: its authority is a Host the server answers to.
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 server{};
    server.sin6_family = AF_INET6;
    server.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, "::1", &server.sin6_addr);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof(server)), 0);
    // With Connection: close the server ends the connection after its answer, which ends the recv
    // loop below; on a kept-alive connection the loop would wait for its timeout.
    const std::string ask = head("GET", "/status", "Connection: close\r\n", "[::1]:" + std::to_string(port));
    // MSG_NOSIGNAL turns a connection closed by the server into an error return; without it
    // SIGPIPE would end the whole test program.
    ASSERT_EQ(::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
    std::string answer;
    char buffer[4096];
    // The limit holds for each recv, not for the whole answer. When it runs out recv returns -1,
    // the loop ends, and the check below judges what has arrived so far.
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    for (ssize_t n; (n = recv(fd, buffer, sizeof(buffer), 0)) > 0;)
        answer.append(buffer, static_cast<size_t>(n));
    close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 200);
}

// Each load as an attacker holds it, then a real client with the token: it is answered every time.
TEST_F(ServeClients, ARealClientIsAnsweredUnderEachHostileLoad) {
    const int port = startWithToken();
    ASSERT_NE(port, 0) << errors();
    using Held = std::vector<std::unique_ptr<Raw>>;
    auto from = [](int i) { return "127.0.1." + std::to_string(1 + i); };
    struct Load {
        const char* name;
        // Puts the load's connections into the list it is given, which keeps them open after the
        // function returns.
        std::function<void(Held&)> hold;
        const char* realFrom = "127.0.0.2";
    };
    const Load loads[] = {
        {"8 addresses keeping 8 connections each, answered and alive",
         [&](Held& held) {
             // All 64 requests are sent before a reply is read, so the 64 connections are open at
             // the same time, eight for each address.
             for (int i = 0; i < 64; ++i) {
                 held.push_back(std::make_unique<Raw>(port, from(i % 8).c_str()));
                 held.back()->send(head("GET", "/status", auth()));
             }
             for (auto& c : held)
                 EXPECT_EQ(c->reply(5s).status, 200);
         }},
        {"64 bodies that never come",
         [&](Held& held) {
             // Each body announces 100000 bytes and brings 4, so the server is left waiting for
             // 99996 on every connection.
             for (int i = 0; i < 64; ++i) {
                 held.push_back(std::make_unique<Raw>(port, from(i % 8).c_str()));
                 held.back()->send(
                     head("POST", "/show", auth() + "Content-Type: image/png\r\nContent-Length: 100000\r\n") +
                     "\x89PNG");
             }
         }},
        {"20 heads that never end",
         [&](Held& held) {
             for (int i = 0; i < 20; ++i) {
                 held.push_back(std::make_unique<Raw>(port, from(i).c_str()));
                 held.back()->send("GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad");
             }
         }},
        {"a browser's six tabs and Home Assistant, beside a script on the same address",
         [&](Held& held) {
             // Six tabs with two connections each and four more below make 16 held connections on
             // one address, each answered before the next is opened.
             for (int tab = 0; tab < 6; ++tab)
                 for (const char* path : {"/", "/status"}) {
                     held.push_back(std::make_unique<Raw>(port));
                     // path[1] is the terminating NUL for "/" and 's' for "/status", so only the
                     // status request carries the token.
                     held.back()->send(head("GET", path, path[1] ? auth() : ""));
                     EXPECT_EQ(held.back()->reply(5s).status, 200) << path;
                 }
             for (int i = 0; i < 4; ++i) {
                 held.push_back(std::make_unique<Raw>(port));
                 held.back()->send(head("GET", "/status", auth()));
                 EXPECT_EQ(held.back()->reply(5s).status, 200);
             }
         },
         "127.0.0.1"},
    };
    for (const Load& load : loads) {
        // Declared inside the loop, so the connections of one load are closed before the next load
        // begins and the loads don't add up.
        Held held;
        load.hold(held);
        // Two of the loads wait for no reply, so this gives the server time to take their
        // connections in before the real client comes.
        std::this_thread::sleep_for(200ms);
        for (int i = 0; i < 10; ++i) {
            // A new connection for each of the ten requests: the client must be let in again each
            // time, not just served on a connection it already has.
            Raw client(port, load.realFrom);
            ASSERT_TRUE(client.send(head("GET", "/status", auth())));
            const Reply r = client.reply(5s);
            EXPECT_EQ(r.status, 200) << load.name << ", request " << i;
        }
    }
}

TEST_F(ServeClients, AConnectionIsKeptAsLongAsItsUseNeeds) {
    const int port = startWithToken();
    ASSERT_NE(port, 0) << errors();
    // The page: a browser that loaded it asks nothing more on that connection for long.
    Raw page(port), status(port);
    ASSERT_TRUE(page.send(head("GET", "/", "")));
    ASSERT_TRUE(status.send(head("GET", "/status", auth())));
    EXPECT_EQ(page.reply(5s).status, 200);
    EXPECT_EQ(status.reply(5s).status, 200);
    // The order counts: the page's connection must go first, then the API client's is watched for
    // another second and used again, which shows that it outlasted the page's.
    EXPECT_TRUE(page.closedWithin(6s)) << "the page's connection stayed";
    EXPECT_FALSE(status.closedWithin(1s)) << "an API client's connection went with the page's";
    ASSERT_TRUE(status.send(head("GET", "/status", auth())));
    EXPECT_EQ(status.reply(5s).status, 200);

    // A body that trickles is cut with 408 once its first 10 s are over; one that comes is not.
    Raw slow(port, "127.0.0.3"), steady(port, "127.0.0.4");
    // The variable hides the function of the same name from its own initializer on, so the call
    // needs its namespace.
    const std::string picture = pngBytes(cli_test::picture(64, 48, 5));
    // The length is the picture's size plus 100000 bytes of padding. The steady client can thus
    // send a whole picture at once and still have an unfinished body, which it feeds during the
    // loop.
    const std::string upload =
        head("POST", "/show",
             auth() + "Content-Type: image/png\r\nContent-Length: " + std::to_string(picture.size() + 100000) + "\r\n");
    ASSERT_TRUE(slow.send(upload + picture.substr(0, 8)));
    ASSERT_TRUE(steady.send(upload + picture));
    const auto started = std::chrono::steady_clock::now();
    Reply cut;
    // The wait in reply paces the loop at about one pass a second. In each, the steady body gains
    // 4000 bytes and the slow one a single byte, until the slow one has a status or 25 passes are
    // over.
    for (int second = 0; second < 25 && !cut.status; ++second) {
        steady.send(std::string(4000, '\0'));
        slow.send("x");
        cut = slow.reply(1s);
    }
    EXPECT_EQ(cut.status, 408);
    // The clock starts after the first bytes were sent, so the bound is 9 s and not 10, which
    // leaves a second for that delay.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 9s) << "cut within its first 10 s";
    EXPECT_TRUE(slow.closedWithin(5s));
    // Covers the missing padding however many passes the loop took: after ten passes 40000 bytes
    // were sent and 60000 are still due.
    steady.send(std::string(100000, '\0'));
    EXPECT_NE(steady.reply(10s).status, 408) << "a body at 4 kB/s was cut";
}

TEST_F(ServeClients, AFormOfCountlessFieldsIsRefusedAtOnce) {
    // Each of the large forms is about 13 million bytes, so the raised limit keeps them from being
    // refused for their size and leaves the number of fields as the reason.
    const int port = startWithToken({"--upload-limit", "20000000"});
    ASSERT_NE(port, 0) << errors();
    const std::string boundary = "b0undary";
    // One form part, from its delimiter to the CRLF before the next, so parts can be joined as
    // they are. With "fit" and "cover" it is 65 bytes, or 13000000 for 200,000 of them.
    auto field = [&](const std::string& name, const std::string& value) {
        return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    };
    const std::string file = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.png\"\r\n" +
                             "Content-Type: image/png\r\n\r\n" + pngBytes(picture(64, 48, 7)) + "\r\n";
    // One form has 200,000 different names, the other repeats a single one: a bound on different
    // names alone would let the second through.
    std::string many, again;
    for (int i = 0; i < 200000; ++i)
        many += field("f" + std::to_string(i), "x");
    for (int i = 0; i < 200000; ++i)
        again += field("fit", "cover");
    struct Case {
        const char* name;
        std::string form;
        int status;
    };
    // The file comes last, so the fields are met before the picture. The third case shows that a
    // few fields in front of a file are accepted.
    const Case cases[] = {
        {"200,000 fields", many + file, 400},
        {"one field 200,000 times", again + file, 400},
        {"a look and a file", field("fit", "cover") + field("dither", "atkinson") + file, 200},
    };
    for (const Case& c : cases) {
        const std::string body = c.form + "--" + boundary + "--\r\n";
        Raw raw(port);
        // A refused form may be answered before all its bytes are taken, so the result of the send
        // says nothing about the case; only the status is checked.
        raw.send(head("POST", "/show",
                      auth() + "Content-Type: multipart/form-data; boundary=" + boundary +
                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") +
                 body);
        EXPECT_EQ(raw.reply(5s).status, c.status) << c.name;
    }
    // The query of an upload is bounded the same way.
    std::string query = "/show?";
    for (int i = 0; i < 40; ++i)
        query += "f" + std::to_string(i) + "=x&";
    EXPECT_EQ(request(port, "POST", query, pngBytes(picture(64, 48, 7)), "Content-Type: image/png\r\n" + auth()).status,
              400);
}

} // namespace
