// panora-cli serve and the clients that share it: how a request must be
// framed, which sites may ask, and that hostile loads leave a real client
// its answer.
#include "tests/panora/Rawclient.h"
#include "tests/panora/ServeFixture.h"

#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace cli_test;

namespace {

const std::string kToken = "s3cret-token-of-the-wall-0123456789";

class ServeClients : public Serve {
protected:
    // serve with a token (and these arguments); its port.
    int startWithToken(std::vector<std::string> more = {}) {
        std::ofstream(dir / "token") << kToken << "\n";
        chmod((dir / "token").c_str(), 0600);
        more.insert(more.begin(), {"--virtual-wall", "1x1@64x48", "--token-file", "token"});
        return start(more);
    }
    static std::string auth() { return "Authorization: Bearer " + kToken + "\r\n"; }
    static Reply exchange(int port, const std::string& bytes, bool halfClose = false) {
        Raw raw(port);
        EXPECT_TRUE(raw.connected());
        raw.send(bytes);
        if (halfClose)
            raw.shutdownWrite();
        return raw.reply(10s);
    }
};

TEST_F(ServeClients, AHeadFramedTwoWaysIsRefused) {
    const int port = startWithToken();
    ASSERT_NE(port, 0) << errors();
    const std::string line = "GET /status HTTP/1.1\r\n", host = "Host: 127.0.0.1\r\n", end = "\r\n";
    struct Case {
        const char* name;
        std::string request;
        int status;
        bool byDaemon = false; // refused by libmicrohttpd itself, in its own words
    };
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
        if (c.status >= 400 && r.status == c.status && !c.byDaemon) {
            EXPECT_NE(r.headers.find("application/problem+json"), std::string::npos) << c.name;
        }
    }
    EXPECT_EQ(exchange(port, head("GET", "/status", auth())).status, 200) << "the server goes on";
}

// A request that waits for the wall is not among them: libmicrohttpd 0.9.75 ends a suspended request when
// it reads the end of the client's stream.
TEST_F(ServeClients, AHalfClosedRequestIsAnswered) {
    const int port = startWithToken();
    ASSERT_NE(port, 0) << errors();
    struct Case {
        const char* name;
        std::string request;
    };
    const Case cases[] = {
        {"the status", head("GET", "/status", auth())},
        {"the page", head("GET", "/", "")},
        {"the page's script", head("GET", "/app.js", "")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(exchange(port, c.request, true).status, 200) << c.name;
}

TEST_F(ServeClients, OtherSitesGetNothingOnAnyRoute) {
    const int port = startWithToken();
    ASSERT_NE(port, 0) << errors();
    const std::string self = "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::string host = "127.0.0.1:" + std::to_string(port);
    struct Case {
        const char* name;
        std::string method, path, headers;
        int status;
    };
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
        const std::string token = c.path == "/" || c.path == "/app.js" ? "" : auth();
        const Reply r = exchange(port, head(c.method, c.path, c.headers + token, host));
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    }
}

TEST_F(ServeClients, AnIPv6AddressIsWrittenInBrackets) {
    std::filesystem::remove(dir / "stdout.txt");
    pid_ = spawn(dir, {"./panora-cli", "serve", "--virtual-wall", "1x1@64x48", "--listen", "::1", "--port", "0"});
    std::string line;
    for (auto until = std::chrono::steady_clock::now() + 20s;
         line.empty() && std::chrono::steady_clock::now() < until;) {
        std::ifstream out(dir / "stdout.txt");
        std::getline(out, line);
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(line.rfind("listening on http://[::1]:", 0), 0u) << line << errors();
    const int port = std::atoi(line.c_str() + std::strlen("listening on http://[::1]:"));
    ASSERT_GT(port, 0) << line;
    EXPECT_EQ(line, "listening on http://[::1]:" + std::to_string(port) + "/");
    // The URL printed is one a client can use: its authority is a Host the server answers to.
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 server{};
    server.sin6_family = AF_INET6;
    server.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, "::1", &server.sin6_addr);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof(server)), 0);
    const std::string ask = head("GET", "/status", "Connection: close\r\n", "[::1]:" + std::to_string(port));
    ASSERT_EQ(::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
    std::string answer;
    char buffer[4096];
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    for (ssize_t n; (n = recv(fd, buffer, sizeof(buffer), 0)) > 0;)
        answer.append(buffer, static_cast<size_t>(n));
    close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 200);
}

} // namespace
