/*
 * Builds the JSON status in three stages that callers chain. The panels are read from the wall
 * first, then joined with the service's facts into one document, and last a copy of that document
 * gets the values that go stale between publications. Only the first stage touches the wall; the
 * other two work on what they are given, so the last can answer a request without reaching the
 * hardware.
 */
#include "panora/remote/Status.h"

namespace panora::remote {

// A node without data or system info is left out, so an array position is not a node index;
// clients tell panels apart by "id".
QJsonArray panelsStatus(TPanora& wall, bool ask) {
    QJsonArray panels;
    if (ask)
        wall.APIGetTemperature();
    for (int i = 0; i < wall.GetEPDNodeCount(); ++i) {
        TEPDNodeData* n = wall.APIGetEPDNodeData(i);
        const _TRSP_EPD_SYSTEM_INFO_DATA* info = n ? n->GetSystemInfoData() : nullptr;
        if (!info)
            continue;
        QJsonObject p;
        // Going through int32_t makes the number signed: a 32-bit 0xFFFFFFFE is written as -2.
        p["id"] = static_cast<qint64>(static_cast<int32_t>(n->PanelId()));
        p["device"] = QString::fromStdString(n->DriveName());
        p["online"] = n->GetPortIsReady();
        p["width"] = static_cast<qint64>(info->u32Width);
        p["height"] = static_cast<qint64>(info->u32Height);
        p["temperature"] = n->Temperature();
        p["lastShowOk"] = n->LastShowOk();
        // Where the panel hangs in the wall picture (with a canvas, in the whole wall).
        p["x"] = n->WorkArea().left - wall.ScreenArea().left;
        // Subtracting the screen's origin keeps places relative to the picture: a top of 100 in a
        // screen that starts at -50 gives 150.
        p["y"] = n->WorkArea().top - wall.ScreenArea().top;
        p["placedWidth"] = n->WorkWidth();
        p["placedHeight"] = n->WorkHeight();
        const TPanelUpdate update = n->LastUpdate();
        if (update.bPlanned)
            p["lastUpdate"] = UpdateJson(update);
        panels.append(p);
    }
    return panels;
}

QJsonObject statusDocument(const QJsonArray& panels, const TWallFacts& f, const char* job) {
    // An empty string becomes JSON null, so a client can tell "nothing" from a text.
    auto text = [](const std::string& s) { return s.empty() ? QJsonValue() : QJsonValue(QString::fromStdString(s)); };
    QJsonObject s;
    s["version"] = PANORA_VERSION;
    s["panels"] = panels;
    // The picture the panels' places are in: with a canvas, the whole wall of which this is a part.
    QJsonObject wall;
    wall["width"] = f.wallWidth;
    wall["height"] = f.wallHeight;
    wall["canvas"] = f.canvas;
    s["wall"] = wall;
    s["shown"] = text(f.shown);
    s["shownAt"] = text(f.shownAt);
    s["changes"] = static_cast<qint64>(f.changes);
    QJsonObject show;
    show["list"] = text(f.list);
    show["state"] = QString::fromStdString(f.showState);
    show["count"] = static_cast<qint64>(f.count);
    show["index"] = static_cast<qint64>(f.index);
    show["interval"] = f.interval;
    show["between"] = QString::fromStdString(f.between);
    show["days"] = QString::fromStdString(f.days);
    QJsonArray entries;
    for (const std::string& e : f.entries)
        entries.append(QString::fromStdString(e));
    show["entries"] = entries;
    // A negative value means no change is scheduled, and the key is then absent rather than null.
    if (f.nextChangeIn >= 0)
        show["nextChangeIn"] = f.nextChangeIn;
    s["slideShow"] = show;
    s["job"] = job ? QJsonValue(job) : QJsonValue();
    s["lastError"] = text(f.lastError);
    return s;
}

// The document is taken by value, so the caller's stored one stays as published. Uptime is cut to
// whole seconds: 61.9 s gives 61.
QJsonObject liveStatus(QJsonObject published, std::chrono::steady_clock::time_point started, const JobQueue& jobs) {
    published["uptime"] = static_cast<qint64>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count());
    published["queued"] = static_cast<qint64>(jobs.size());
    return published;
}

} // namespace panora::remote
