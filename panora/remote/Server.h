// The HTTP API, and the MQTT bridge when the settings name a broker.
#pragma once

#include "panora/remote/Jobrunner.h"
#include "panora/remote/Settings.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace panora::remote {

// Where the server tells what it does: one line per request, the broker's state changes.
using Log = std::function<void(const std::string& line)>;

// Lives on a thread with a Qt event loop; the runner outlives it, and is
// closed when the server goes.
class Server {
public:
    Server(JobRunner& runner, Settings settings, Log log = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Reads the token, listens, connects to the broker; false with the reason.
    bool start(std::string& error);
    uint16_t port() const;
    // Whether the broker is connected (false without one).
    bool brokerConnected() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace panora::remote
