// What the tests of panora-cli share: an HTTP client of a few lines, pictures
// in grey levels that the panels show unchanged, and programs run apart.
#pragma once

#include <QBuffer>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace cli_test {

struct Reply {
    int status = 0;
    std::string headers, body;
    QJsonObject json() const { return QJsonDocument::fromJson(QByteArray::fromStdString(body)).object(); }
};

// One HTTP/1.1 request on a fresh connection to 127.0.0.1; `announced`, when
// set, is the Content-Length said instead of the body's own.
inline Reply request(int port, const std::string& method, const std::string& path, const std::string& body = "",
                     const std::string& extraHeaders = "", long long announced = -1) {
    Reply reply;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return reply;
    }
    const std::string text =
        method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extraHeaders +
        "Content-Length: " + std::to_string(announced >= 0 ? static_cast<unsigned long long>(announced) : body.size()) +
        "\r\n\r\n" + body;
    for (size_t sent = 0; sent < text.size();) {
        const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
    // The server may keep the connection: the reply ends where its length says.
    std::string in;
    char buffer[65536];
    size_t end = std::string::npos, length = 0;
    for (ssize_t n; (n = recv(fd, buffer, sizeof(buffer), 0)) > 0;) {
        in.append(buffer, static_cast<size_t>(n));
        if (end == std::string::npos && (end = in.find("\r\n\r\n")) != std::string::npos) {
            std::string head = in.substr(0, end);
            for (char& c : head)
                c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            const size_t field = head.find("\r\ncontent-length:");
            length = field == std::string::npos ? 0 : std::strtoul(head.c_str() + field + 17, nullptr, 10);
        }
        if (end != std::string::npos && in.size() >= end + 4 + length)
            break;
    }
    close(fd);
    // HTTP/1.0 too: the tests' own web server answers in it.
    if (in.compare(0, 7, "HTTP/1.") != 0 || in.size() < 9 || in[8] != ' ' || end == std::string::npos)
        return reply;
    reply.status = std::atoi(in.c_str() + 9);
    reply.headers = in.substr(0, end);
    reply.body = in.substr(end + 4);
    return reply;
}

inline std::string pngBytes(const QImage& picture) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    return bytes.toStdString();
}

// A picture of the wall's size in grey levels the panels show unchanged.
inline QImage picture(int width, int height, int seed) {
    QImage p(width, height, QImage::Format_Grayscale8);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            p.scanLine(y)[x] = static_cast<uint8_t>(((x / 4 + y / 3 + seed) % 16) * 17);
    return p;
}

// A photograph-like picture: smooth gradients, a bright disc, fine texture.
inline QImage scene(int width, int height) {
    QImage p(width, height, QImage::Format_Grayscale8);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            double v = 60 + 140.0 * x / width + 30 * std::sin(y * 0.07) + 12 * std::sin(x * 1.3) * std::sin(y * 0.9);
            const double dx = x - width * 0.6, dy = y - height * 0.4;
            if (dx * dx + dy * dy < double(height * height) / 20)
                v = 220;
            p.scanLine(y)[x] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
        }
    return p;
}

// The bounding box of what is not white.
inline QRect inked(const QImage& image) {
    const QImage g = image.convertToFormat(QImage::Format_Grayscale8);
    QRect box;
    for (int y = 0; y < g.height(); ++y)
        for (int x = 0; x < g.width(); ++x)
            if (g.constScanLine(y)[x] != 255)
                box |= QRect(x, y, 1, 1);
    return box;
}

inline bool sameGrey(const QImage& a, const QImage& b) {
    if (a.size() != b.size())
        return false;
    const QImage ga = a.convertToFormat(QImage::Format_Grayscale8), gb = b.convertToFormat(QImage::Format_Grayscale8);
    for (int y = 0; y < ga.height(); ++y)
        if (std::memcmp(ga.constScanLine(y), gb.constScanLine(y), size_t(ga.width())) != 0)
            return false;
    return true;
}

// Runs a program in `cwd` without a display, its output in stdout.txt and
// stderr.txt there.
inline pid_t spawn(const std::filesystem::path& cwd, std::vector<std::string> args) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0)
            _exit(127);
        unsetenv("DISPLAY");
        freopen("stdout.txt", "w", stdout);
        freopen("stderr.txt", "w", stderr);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

#ifdef PANORA_CLI_PATH
// A fresh folder holding panora-cli, the library and the update-mode table,
// as a user's copy of the programs has them.
inline std::filesystem::path programCopy(const char* name) {
    std::string pattern = std::string("/tmp/") + name + ".XXXXXX";
    if (!mkdtemp(pattern.data()))
        return {};
    const std::filesystem::path dir = pattern;
    std::filesystem::copy_file(PANORA_CLI_PATH, dir / "panora-cli");
    std::filesystem::copy_file(VELLIN_LIBRARY_PATH, dir / "libvellin.so");
    // The name panora-decode is linked against, found beside it as in the program folder.
    std::filesystem::create_symlink("libvellin.so", dir / "libvellin.so.1");
    std::filesystem::copy_file(VELLIN_UPDATE_MODES, dir / "UpdateMode.INI");
    std::filesystem::copy_file(PANORA_DECODE_PATH, dir / "panora-decode");
    return dir;
}
#endif

} // namespace cli_test
