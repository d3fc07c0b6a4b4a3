// The wall on an MQTT broker: commands on panora/ID/cmd/# and
// panora/all/cmd/#, acknowledgements on panora/ID/ack, the status retained
// on panora/ID/status, with a last will that marks the wall offline.
#pragma once

#include "panora/remote/Jobrunner.h"
#include "panora/remote/Server.h"
#include "panora/remote/Settings.h"

#include <memory>
#include <string>

namespace panora::remote {

class MqttBridge {
public:
    // `settings` outlives the bridge; pictures sent as payloads are kept in `uploads`.
    static std::unique_ptr<MqttBridge> make(JobRunner& worker, const Settings& settings, std::string uploads,
                                            Log log = {});
    virtual ~MqttBridge() = default;
    // Connects to the broker (at once unless the settings say later); false with the reason.
    virtual bool start(std::string& error) = 0;
    virtual bool connected() const = 0;
    // The retained status, when connected.
    virtual void publishStatus() = 0;
};

} // namespace panora::remote
