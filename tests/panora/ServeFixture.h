// panora-cli serve started as a service manager would, in a folder of its
// own with a virtual wall, on a loopback port it picks.
#pragma once

#include "tests/panora/CliTools.h"

#include <QImage>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace cli_test {

class Serve : public testing::Test {
protected:
    void SetUp() override {
        dir = programCopy("panora-serve-test");
        ASSERT_FALSE(dir.empty());
        std::filesystem::create_directories(dir / "pictures");
    }
    void TearDown() override {
        stop();
        std::filesystem::remove_all(dir);
    }

    // Starts serve with these arguments on a free port; the port, 0 when it did not come up.
    int start(const std::vector<std::string>& arguments) {
        std::vector<std::string> args = {"./panora-cli", "serve"};
        args.insert(args.end(), arguments.begin(), arguments.end());
        args.insert(args.end(), {"--port", "0"});
        // A line of an earlier server would name its port.
        std::filesystem::remove(dir / "stdout.txt");
        pid_ = spawn(dir, args);
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             std::chrono::steady_clock::now() < until;) {
            std::ifstream out(dir / "stdout.txt");
            std::string line;
            if (std::getline(out, line) && line.rfind("listening on http://127.0.0.1:", 0) == 0)
                return std::atoi(line.c_str() + std::strlen("listening on http://127.0.0.1:"));
            if (waitpid(pid_, &status_, WNOHANG) == pid_) {
                pid_ = 0;
                return 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return 0;
    }
    // Stops the server as a service manager would; its exit code.
    int stop() {
        if (pid_ <= 0)
            return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 200 && waitpid(pid_, &status_, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (waitpid(pid_, &status_, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
            ADD_FAILURE() << "serve did not stop on SIGTERM";
        }
        pid_ = 0;
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }
    std::string errors() const {
        std::ifstream in(dir / "stderr.txt");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string savePicture(const std::string& name, const QImage& p) {
        const std::string path = (dir / "pictures" / name).string();
        EXPECT_TRUE(p.save(QString::fromStdString(path), "PNG"));
        return path;
    }
    QImage wallPicture(int port) {
        const Reply r = request(port, "GET", "/wall.png");
        EXPECT_EQ(r.status, 200);
        return QImage::fromData(QByteArray::fromStdString(r.body), "PNG");
    }
    // Waits until the status says so (every wait ends).
    bool waitStatus(int port, const std::function<bool(const QJsonObject&)>& condition) {
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             std::chrono::steady_clock::now() < until;) {
            if (condition(request(port, "GET", "/status").json()))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::filesystem::path dir;
    pid_t pid_ = 0;
    int status_ = 0;
};

} // namespace cli_test
