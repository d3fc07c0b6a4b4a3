// The wall in Home Assistant by MQTT discovery: one device-based discovery
// document for the wall (its picture, buttons, the slide show, its interval
// and entry, sensors) and one for each panel, a device via the wall.
#pragma once

#include <QByteArray>
#include <QJsonObject>

#include <string>
#include <utility>
#include <vector>

namespace panora::remote {

// The wall's discovery topic and document first, then each panel's; the
// documents are built from the wall's status (its panels and play list).
// `haPrefix` is the discovery prefix, `wallTopics` the wall's own ("panora/ID/").
std::vector<std::pair<std::string, QByteArray>> discoveryMessages(const std::string& haPrefix,
                                                                  const std::string& wallId,
                                                                  const std::string& wallTopics,
                                                                  const QJsonObject& status);
// The select's option for an entry of the play list: "N · name" (N from 1).
QString entryOption(size_t index, const QString& entry);

} // namespace panora::remote
