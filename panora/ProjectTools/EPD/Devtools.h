// The browser's DevTools protocol over the pipes of --remote-debugging-pipe:
// JSON messages, each ended by a NUL byte. Every wait ends at one deadline.
#pragma once

#include <QJsonObject>

#include <chrono>
#include <string>
#include <vector>

namespace panora {

// A text as a JavaScript string literal (JSON's string form, which JavaScript
// reads alike): what goes into a script run in a page, never as code.
std::string ScriptText(const std::string& text);

class TDevtoolsPipe {
public:
    using Clock = std::chrono::steady_clock;
    // Writes commands to `writeFd` and reads answers and events from `readFd`; owns neither.
    TDevtoolsPipe(int writeFd, int readFd, Clock::time_point deadline);

    // Commands after this go to the page attached as this session.
    void SetSession(std::string session) { fstSession = std::move(session); }
    // Sends a command without waiting; its id, or -1 when it could not be written.
    int Send(const char* method, const QJsonObject& params);
    // Sends a command and waits for its answer; false (Error() says why) on an error answer or the deadline.
    bool Call(const char* method, const QJsonObject& params, QJsonObject& result);
    // Waits for an event, also one that came already.
    bool AwaitEvent(const char* method);
    // Waits `ms`, reading what comes meanwhile; false when the deadline comes first.
    bool Sleep(int ms);
    const std::string& Error() const { return fstError; }
    // Whether a wait failed because the deadline came (or would have come) first.
    bool TimedOut() const { return fbTimedOut; }

private:
    // Whether the page's renderer crashed (Inspector.enable tells it); sets Error().
    bool Crashed();
    // Reads until a message arrives or `until`; false at `until` or when the browser closed the pipe.
    bool ReadMessage(Clock::time_point until, QJsonObject& message);

    int fiWrite, fiRead;
    Clock::time_point fstDeadline;
    int fiNextId = 1;
    std::string fstSession;
    std::string fstBuffer;
    std::vector<std::string> fstEvents;
    std::string fstError;
    bool fbTimedOut = false;
};

} // namespace panora
