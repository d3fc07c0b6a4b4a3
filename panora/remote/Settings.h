// What the remote control serves, as serve's options or the window's settings give it.
#pragma once

#include <string>
#include <vector>

namespace panora::remote {

struct Settings {
    std::string listen = "127.0.0.1", tokenFile;
    int port = 8080, queueLimit = 4;
    std::vector<std::string> allow;
    std::vector<std::string> allowUrl; // prefixes of the pages POST /show may name
    long long uploadLimit = 64ll << 20;
    std::string mqttUrl, wallId, mqttSettings;
    bool sync = false;
    // Home Assistant: announce the wall by MQTT discovery under the prefix, or take the announcement back.
    bool ha = false, haRemove = false;
    std::string haPrefix = "homeassistant";
    // Names besides the listen address and localhost that clients may call the server by.
    std::vector<std::string> hostNames;
    // The broker may be reached later (reconnecting meanwhile) rather than
    // at once: a window must not wait on an unreachable host.
    bool brokerLater = false;
    bool operator==(const Settings&) const = default;
};

} // namespace panora::remote
