// A mosquitto broker of a test's own on a loopback port (no anonymous
// clients, a password per client, an ACL that keeps each wall to its own
// topics), and a client of the test's that hears every message.
#pragma once

#include "tests/panora/CliTools.h"

#include <mosquitto.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace cli_test {

inline int freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                       getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    close(fd);
    return bound ? ntohs(address.sin_port) : 0;
}

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The test's own client: every message it hears, and a way to wait for one.
class Listener {
public:
    // May be tried again until the broker is up.
    bool connect(int port) {
        if (mosq_)
            return mosquitto_connect(mosq_, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS && startLoop();
        mosq_ = mosquitto_new(nullptr, true, this);
        mosquitto_username_pw_set(mosq_, "tester", "tester-password");
        mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
            auto* me = static_cast<Listener*>(self);
            std::lock_guard<std::mutex> lock(me->mutex_);
            me->messages_.push_back(
                {m->topic, std::string(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen)),
                 m->retain});
            me->changed_.notify_all();
        });
        return mosquitto_connect(mosq_, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS && startLoop();
    }
    bool startLoop() { return mosquitto_loop_start(mosq_) == MOSQ_ERR_SUCCESS; }
    ~Listener() {
        if (!mosq_)
            return;
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
        mosquitto_destroy(mosq_);
    }
    mosquitto* handle() { return mosq_; }
    void subscribe(const std::string& topic) { mosquitto_subscribe(mosq_, nullptr, topic.c_str(), 1); }
    void publish(const std::string& topic, const std::string& payload) {
        mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false);
    }
    // The first message on the topic whose JSON passes the check (every wait ends).
    bool waitFor(const std::string& topic, const std::function<bool(const QJsonObject&)>& check) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
            for (const Message& m : messages_)
                if (m.topic == topic && check(QJsonDocument::fromJson(QByteArray::fromStdString(m.payload)).object()))
                    return true;
            return false;
        });
    }
    // The same for a payload that is not JSON (a picture, an empty retained message).
    bool waitForPayload(const std::string& topic, const std::function<bool(const std::string&, bool retained)>& check) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
            for (const Message& m : messages_)
                if (m.topic == topic && check(m.payload, m.retained))
                    return true;
            return false;
        });
    }
    int count(const std::string& topic, const std::function<bool(const QJsonObject&)>& check) {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const Message& m : messages_)
            n += m.topic == topic && check(QJsonDocument::fromJson(QByteArray::fromStdString(m.payload)).object());
        return n;
    }

private:
    struct Message {
        std::string topic, payload;
        bool retained;
    };
    mosquitto* mosq_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Message> messages_;
};

// The broker in `dir` (made by the caller): clients "tester" (every topic)
// and the walls named, each with the password NAME-password.
class Broker {
public:
    bool start(const std::filesystem::path& dir, const std::vector<std::string>& walls) {
        dir_ = dir;
        std::string users = "touch passwd && chmod 600 passwd && mosquitto_passwd -b passwd tester tester-password";
        for (const std::string& wall : walls)
            users += " && mosquitto_passwd -b passwd " + wall + " " + wall + "-password";
        if (std::system(("cd '" + dir.string() + "' && " + users).c_str()) != 0)
            return false;
        std::ofstream(dir / "acl")
            << "user tester\ntopic readwrite panora/#\ntopic readwrite homeassistant/#\n\n"
               "pattern readwrite panora/%u/#\npattern read panora/all/cmd/#\n"
               "pattern readwrite homeassistant/device/%u/#\npattern read homeassistant/status\n";
        port_ = freePort();
        // Run as root, the broker would become user mosquitto, who cannot read the test's files.
        const passwd* me = getpwuid(geteuid());
        std::ofstream(dir / "broker.conf") << "user " << (me ? me->pw_name : "nobody") << "\n"
                                           << "listener " << port_ << " 127.0.0.1\n"
                                           << "allow_anonymous false\npassword_file " << (dir / "passwd").string()
                                           << "\nacl_file " << (dir / "acl").string() << "\npersistence false\n";
        std::filesystem::create_directories(dir / "broker");
        pid_ = spawn(dir / "broker", {MOSQUITTO_PATH, "-c", (dir / "broker.conf").string()});
        return pid_ > 0;
    }
    ~Broker() {
        if (pid_ > 0)
            kill(pid_, SIGTERM), waitpid(pid_, nullptr, 0);
    }
    int port() const { return port_; }
    // A wall's settings file for the broker, readable by its owner only.
    std::string settingsFor(const std::string& wall, const std::filesystem::path& file) const {
        std::ofstream(file) << "[Broker]\nUser=" << wall << "\nPassword=" << wall << "-password\n";
        chmod(file.c_str(), 0600);
        return file.string();
    }

private:
    std::filesystem::path dir_;
    int port_ = 0;
    pid_t pid_ = 0;
};

} // namespace cli_test
