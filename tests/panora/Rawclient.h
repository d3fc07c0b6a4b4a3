// A connection a test drives by hand: from any loopback address, kept alive,
// written in pieces, read as the exchange goes.
#pragma once

#include "tests/panora/CliTools.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

namespace cli_test {

// A connection the test drives by hand: from any loopback address, kept alive, written in pieces.
class Raw {
public:
    explicit Raw(int port, const char* from = "127.0.0.1") {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        inet_pton(AF_INET, from, &source.sin_addr);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof(source)), 0) << from;
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(static_cast<uint16_t>(port));
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof(server)) == 0;
    }
    ~Raw() { close(fd_); }
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;

    bool connected() const { return connected_; }
    // The request is all sent: the client reads on, as a half-closed connection does.
    void shutdownWrite() { shutdown(fd_, SHUT_WR); }
    bool send(const std::string& bytes) {
        for (size_t sent = 0; sent < bytes.size();) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }
    // The next response on the connection (status 0 when none comes within the time).
    Reply reply(std::chrono::milliseconds within = std::chrono::seconds(20)) {
        Reply r;
        const auto until = std::chrono::steady_clock::now() + within;
        for (;;) {
            const size_t end = in_.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::string head = in_.substr(0, end), lower = head;
                for (char& c : lower)
                    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
                const size_t field = lower.find("\r\ncontent-length:");
                const size_t length =
                    field == std::string::npos ? 0 : std::strtoul(lower.c_str() + field + 17, nullptr, 10);
                if (in_.size() >= end + 4 + length) {
                    r.status = in_.compare(0, 9, "HTTP/1.1 ") == 0 ? std::atoi(in_.c_str() + 9) : -1;
                    r.headers = head;
                    r.body = in_.substr(end + 4, length);
                    in_.erase(0, end + 4 + length);
                    return r;
                }
            }
            if (!readSome(until))
                return r;
        }
    }
    // Whether the server ended the connection within the time.
    bool closedWithin(std::chrono::milliseconds within) {
        const auto until = std::chrono::steady_clock::now() + within;
        while (readSome(until)) {
        }
        return ended_;
    }

private:
    bool readSome(std::chrono::steady_clock::time_point until) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1)
            return false;
        char buffer[65536];
        const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            ended_ = true;
            return false;
        }
        in_.append(buffer, static_cast<size_t>(n));
        return true;
    }
    int fd_ = -1;
    bool connected_ = false, ended_ = false;
    std::string in_;
};

inline std::string head(const std::string& method, const std::string& path, const std::string& headers,
                        const std::string& host = "127.0.0.1") {
    return method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers + "\r\n";
}

} // namespace cli_test
