/*
 * Builds the MQTT topics and JSON documents from which Home Assistant creates a device for the
 * wall and one for each panel; sending them is left to the caller. The status passed in supplies
 * just the play list's entries and the panels' ids. Live values are read later from the status
 * topic by the templates, so the field names in them must match the status document. Options and
 * panels are fixed when the documents are built, so a changed list or set of panels needs them
 * built again.
 */
#include "panora/remote/Hadiscovery.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace panora::remote {

namespace {

// Every component reads the wall's retained status; the wall's last will marks it offline.
QJsonObject availability(const std::string& wallTopics) {
    // The status is a JSON document, so its state is taken out before it is compared with the two
    // payloads. Panels use this too: they follow the wall's state, not their own online flag.
    return QJsonObject{{"topic", QString::fromStdString(wallTopics + "status")},
                       {"value_template", "{{ value_json.state }}"},
                       {"payload_available", "online"},
                       {"payload_not_available", "offline"}};
}

// Device-based discovery requires an origin that names the program behind the document.
QJsonObject origin() {
    return QJsonObject{{"name", "panora"}, {"sw_version", PANORA_VERSION}};
}

// One device's discovery document: the wall and each panel share everything but the device and its components.
QByteArray announcement(QJsonObject device, const QJsonObject& components, const std::string& wallTopics) {
    device["manufacturer"] = "Panora";
    const QJsonObject doc{{"device", device},
                          {"origin", origin()},
                          {"availability", QJsonArray{availability(wallTopics)}},
                          {"qos", 1},
                          {"components", components}};
    return QJsonDocument(doc).toJson(QJsonDocument::Compact);
}

} // namespace

// Index 0 with "pictures/cat.png" gives "1 · cat.png". The number keeps entries with equal file
// names apart and lets the select's command template find the index again. The select's value
// template must build exactly the same text.
QString entryOption(size_t index, const QString& entry) {
    return QString::number(index + 1) + " · " + entry.section('/', -1);
}

std::vector<std::pair<std::string, QByteArray>> discoveryMessages(const std::string& haPrefix,
                                                                  const std::string& wallId,
                                                                  const std::string& wallTopics,
                                                                  const QJsonObject& status) {
    const QString id = QString::fromStdString(wallId);
    const QString topics = QString::fromStdString(wallTopics);
    // The prefix already ends with its slash, so names are appended directly.
    const QString statusTopic = topics + "status";
    // Home Assistant recognises devices and entities by these ids, so changing their form would
    // create new ones beside the old.
    const QString uid = "panora_" + id;
    std::vector<std::pair<std::string, QByteArray>> out;

    QJsonObject components;
    // Adds the shared fields to a component and files it under its key; a repeated key would
    // replace the earlier component. For wall "hall", the key "next" gets the unique id
    // "panora_hall_next".
    auto entity = [&](const char* key, const char* platform, const QString& name, QJsonObject config) {
        config["platform"] = platform;
        config["name"] = name;
        config["unique_id"] = uid + "_" + key;
        components[key] = config;
    };
    entity("picture", "image", "Picture", {{"image_topic", topics + "wall.png"}, {"content_type", "image/png"}});
    // The key is also the last part of the command topic: "next" publishes an empty JSON object to
    // cmd/next.
    for (const auto& [key, name] : std::vector<std::pair<const char*, const char*>>{{"next", "Next"},
                                                                                    {"previous", "Previous"},
                                                                                    {"refresh", "Refresh"},
                                                                                    {"blank", "Blank"},
                                                                                    {"identify", "Identify"}})
        entity(key, "button", name, {{"command_topic", topics + "cmd/" + key}, {"payload_press", "{}"}});
    // This command arrives as the bare word ON or OFF, not as JSON. The value template must yield
    // the same two words, and a state other than 'playing' reads as OFF.
    entity("slideshow", "switch", "Slide show",
           {{"command_topic", topics + "cmd/slideshow"},
            {"state_topic", statusTopic},
            {"value_template", "{{ 'ON' if value_json.slideShow.state == 'playing' else 'OFF' }}"},
            {"payload_on", "ON"},
            {"payload_off", "OFF"}});
    // The command template wraps the number, so 30 is sent as {"seconds": 30}. The upper limit of
    // 86400 seconds is 24 hours.
    entity("interval", "number", "Interval",
           {{"command_topic", topics + "cmd/interval"},
            {"command_template", "{\"seconds\": {{ value }}}"},
            {"state_topic", statusTopic},
            {"value_template", "{{ value_json.slideShow.interval }}"},
            {"min", 1},
            {"max", 86400},
            {"step", 1},
            {"mode", "box"},
            {"unit_of_measurement", "s"}});
    // A status without a slide show gives an empty object here, and so an empty list of entries.
    const QJsonObject show = status["slideShow"].toObject();
    QJsonArray options;
    const QJsonArray entries = show["entries"].toArray();
    for (qsizetype i = 0; i < entries.size(); ++i)
        options.append(entryOption(static_cast<size_t>(i), entries[i].toString()));
    // A select must offer something: a wall without a list offers its state.
    if (options.isEmpty())
        options.append("(no play list)");
    // Options count from 1 and the command from 0: "3 · cat.png" is split at the spaces, 3 less 1
    // is 2, and {"index": 2} is sent. The value template goes the other way and yields nothing
    // when the index lies past the end of the list.
    entity("entry", "select", "Entry",
           {{"command_topic", topics + "cmd/goto"},
            {"command_template", "{\"index\": {{ (value.split(' ')[0] | int) - 1 }}}"},
            {"options", options},
            {"state_topic", statusTopic},
            {"value_template", "{% set s = value_json.slideShow %}{% if s.entries and s.index < s.entries | length %}"
                               "{{ s.index + 1 }} · {{ s.entries[s.index].split('/')[-1] }}{% endif %}"}});
    // Counts the panels whose online field is true: three panels with one offline give 2.
    entity("panels_online", "sensor", "Panels online",
           {{"state_topic", statusTopic},
            {"value_template", "{{ value_json.panels | selectattr('online') | list | length }}"}});
    // The timestamp class expects an ISO 8601 time with its zone, so shownAt must be in that form.
    entity(
        "last_update", "sensor", "Last update",
        {{"state_topic", statusTopic}, {"device_class", "timestamp"}, {"value_template", "{{ value_json.shownAt }}"}});

    // The identifier is the same uid that the panels name in via_device, which ties them to this
    // device.
    out.emplace_back(haPrefix + "/device/" + wallId + "/config", announcement({{"identifiers", QJsonArray{uid}},
                                                                               {"name", "Panora wall " + id},
                                                                               {"model", "e-paper wall"},
                                                                               {"sw_version", PANORA_VERSION}},
                                                                              components, wallTopics));

    for (const auto& value : status["panels"].toArray()) {
        const QJsonObject panel = value.toObject();
        // The id stands unquoted in the template below, so it is compared as a number, like the id
        // in the status; a quoted one would match no panel.
        const QString n = QString::number(panel["id"].toInteger());
        const QString puid = uid + "_panel_" + n;
        // The panel is found by its id, not its position, so the status may list the panels in
        // another order later.
        const QJsonObject temperature{
            {"platform", "sensor"},
            {"name", "Temperature"},
            {"unique_id", puid + "_temperature"},
            {"state_topic", statusTopic},
            {"device_class", "temperature"},
            {"unit_of_measurement", "°C"},
            {"value_template", "{{ (value_json.panels | selectattr('id', 'eq', " + n + ") | first).temperature }}"}};
        // For panel 3 the topic ends in "/panel_3/config" below the wall's id, so panels with the
        // same number on two walls stay apart.
        out.emplace_back(haPrefix + "/device/" + wallId + "/panel_" + n.toStdString() + "/config",
                         announcement({{"identifiers", QJsonArray{puid}},
                                       {"name", "Panel " + n + " of wall " + id},
                                       {"model", "e-paper panel"},
                                       {"via_device", uid}},
                                      QJsonObject{{"temperature", temperature}}, wallTopics));
    }
    return out;
}

} // namespace panora::remote
