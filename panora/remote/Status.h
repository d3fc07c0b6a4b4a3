// The status document of GET /status and of the broker's status topic.
#pragma once

#include "panora/ProjectTools/EPD/Wallservice.h"
#include "panora/remote/Jobqueue.h"

#include <QJsonArray>
#include <QJsonObject>

#include <chrono>

namespace panora::remote {

// The panels as the status shows them; `ask` reads the temperatures first.
QJsonArray panelsStatus(TPanora& wall, bool ask);
// `job`: the running job's name, or null.
QJsonObject statusDocument(const QJsonArray& panels, const TWallFacts& facts, const char* job);
// A published document with what changes between publications: the uptime and the jobs queued.
QJsonObject liveStatus(QJsonObject published, std::chrono::steady_clock::time_point started, const JobQueue& jobs);

} // namespace panora::remote
