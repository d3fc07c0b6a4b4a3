/*
 * Exchanges JSON messages with a browser over two descriptors. Send writes a command, while Call,
 * AwaitEvent and Sleep all read through ReadMessage, which keeps bytes beyond one message in
 * fstBuffer for the next. Events met while waiting are queued by name in fstEvents, without their
 * parameters, and AwaitEvent and Crashed search that queue. A failed operation leaves its reason
 * in fstError.
 */
#include "panora/ProjectTools/EPD/Devtools.h"

#include <poll.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <cerrno>

namespace panora {

std::string ScriptText(const std::string& text) {
    // The text is wrapped in an array because a QJsonDocument holds only an array or an object;
    // cutting the first and last byte turns ["abc"] into "abc", quotes kept.
    const QByteArray json = QJsonDocument(QJsonArray{QString::fromStdString(text)}).toJson(QJsonDocument::Compact);
    return json.mid(1, json.size() - 2).toStdString();
}

TDevtoolsPipe::TDevtoolsPipe(int writeFd, int readFd, Clock::time_point deadline)
    : fiWrite(writeFd), fiRead(readFd), fstDeadline(deadline) {}

int TDevtoolsPipe::Send(const char* method, const QJsonObject& params) {
    QJsonObject command{{"id", fiNextId}, {"method", method}, {"params", params}};
    if (!fstSession.empty())
        command["sessionId"] = QString::fromStdString(fstSession);
    QByteArray bytes = QJsonDocument(command).toJson(QJsonDocument::Compact);
    bytes.append('\0');
    // A pipe may take only part of a long command, so writing goes on from where it stopped until
    // the NUL is out too.
    for (qsizetype sent = 0; sent < bytes.size();) {
        const ssize_t n = write(fiWrite, bytes.constData() + sent, size_t(bytes.size() - sent));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            fstError = "the browser's pipe is closed";
            return -1;
        }
        sent += n;
    }
    // The id advances only after a complete write; a failed Send does not use one up.
    return fiNextId++;
}

bool TDevtoolsPipe::ReadMessage(Clock::time_point until, QJsonObject& message) {
    for (;;) {
        // Messages already buffered are handed out before the clock is looked at, so one that has
        // arrived is delivered even when `until` has passed.
        const size_t end = fstBuffer.find('\0');
        if (end != std::string::npos) {
            const QJsonDocument document = QJsonDocument::fromJson(QByteArray(fstBuffer.data(), qsizetype(end)));
            fstBuffer.erase(0, end + 1);
            if (document.isObject()) {
                message = document.object();
                return true;
            }
            continue; // not ours to understand
        }
        const auto now = Clock::now();
        if (now >= until) {
            fstError = "no answer in time";
            // Sleep passes an earlier end than the deadline; reaching that one does not count as a
            // timeout.
            fbTimedOut = until >= fstDeadline;
            return false;
        }
        // Rounded up, so that 0.4 ms left polls for 1 ms instead of spinning on zero timeouts.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        pollfd p{fiRead, POLLIN, 0};
        // One poll lasts a second at most, which also keeps the value within an int; the loop then
        // checks the clock again.
        const int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready < 0 && errno != EINTR) {
            fstError = "the browser's pipe failed";
            return false;
        }
        if (ready <= 0)
            continue;
        char chunk[65536];
        const ssize_t n = read(fiRead, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            fstError = "the browser ended";
            return false;
        }
        fstBuffer.append(chunk, size_t(n));
    }
}

bool TDevtoolsPipe::Call(const char* method, const QJsonObject& params, QJsonObject& result) {
    const int id = Send(method, params);
    if (id < 0)
        return false;
    QJsonObject message;
    while (ReadMessage(fstDeadline, message)) {
        if (message.contains("method")) {
            // Kept for AwaitEvent: an event may well come before the answer to the command that
            // caused it.
            fstEvents.push_back(message["method"].toString().toStdString());
            continue;
        }
        // An answer to another id belongs to a command sent with Send alone, and is dropped.
        if (message["id"].toInt() != id)
            continue;
        if (message.contains("error")) {
            fstError = message["error"].toObject()["message"].toString().toStdString();
            return false;
        }
        result = message["result"].toObject();
        return true;
    }
    return false;
}

bool TDevtoolsPipe::AwaitEvent(const char* method) {
    for (;;) {
        const auto seen = std::find(fstEvents.begin(), fstEvents.end(), method);
        if (seen != fstEvents.end()) {
            // Earlier events go along with the one found: with A, B, C queued, waiting for B
            // leaves only C, and a later wait for A needs a new one.
            fstEvents.erase(fstEvents.begin(), seen + 1);
            return true;
        }
        if (Crashed())
            return false;
        QJsonObject message;
        if (!ReadMessage(fstDeadline, message))
            return false;
        if (message.contains("method"))
            fstEvents.push_back(message["method"].toString().toStdString());
    }
}

bool TDevtoolsPipe::Crashed() {
    // A page that ran out of memory or was killed sends nothing more.
    if (std::find(fstEvents.begin(), fstEvents.end(), "Inspector.targetCrashed") == fstEvents.end())
        return false;
    fstError = "the page crashed (out of memory?)";
    return true;
}

bool TDevtoolsPipe::Sleep(int ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    // A pause that cannot finish before the deadline fails at once instead of using up the time
    // left.
    if (until > fstDeadline) {
        fstError = "no time left";
        fbTimedOut = true;
        return false;
    }
    QJsonObject message;
    // What comes meanwhile is read, so that the browser never waits on a full pipe.
    while (Clock::now() < until) {
        // Running into `until` is the normal end of the pause, though ReadMessage has set fstError
        // by then; Error() means something only after a false result.
        if (!ReadMessage(until, message))
            return Clock::now() >= until; // else the browser ended
        if (message.contains("method"))
            fstEvents.push_back(message["method"].toString().toStdString());
        if (Crashed())
            return false;
    }
    return true;
}

} // namespace panora
