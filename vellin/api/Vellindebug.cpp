// The host's handle on the library's own log. The "port" is a name only:
// no connection is made, the state calls answer fixed values.
#include "vellin/api/Vellinapis.h"

#include "common/Mytools.h"
#include "common/Vclstream.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>

namespace {

// Hands each line of the library's log to the host's function.
class TSinkLines : public TStrings {
public:
    std::atomic<void (*)(const char*)> fnSink{nullptr};
    int Add(const std::string& line) override {
        if (auto sink = fnSink.load())
            sink(line.c_str());
        return 0;
    }
    int Count() const override { return 0; }
    std::string Get(int) const override { return {}; }
    void Clear() override {}
};

TSinkLines& SinkLines() {
    static TSinkLines* lines = new TSinkLines; // outlives every logging thread
    return *lines;
}

} // namespace

void VellinSetLogSink(void (*lpfnSink)(const char* lpszLine)) {
    try {
        SinkLines().fnSink = lpfnSink;
        MTSetLogSink(lpfnSink ? &SinkLines() : nullptr);
    } catch (...) {
    }
}

void EPDTCPDebugCreatePort(void) {
    try {
        MTSetLogFileNamePrefix("DLL_");
        MTInitial(nullptr);
    } catch (...) {
        // The log is a convenience; failing to start it must not reach the host.
    }
}

void EPDTCPDebugClosePort(void) {
    try {
        MTFree();
    } catch (...) {
    }
}

int EPDTCPDebugState(void) {
    return -1;
}

int EPDTCPDebugConnect(void) {
    return 0;
}

int EPDTCPDebugDisonnect(void) {
    return 1;
}

void EPDTCPSendDebugMsg(const char* lpszText) {
    if (!lpszText)
        return;
    try {
        // Literal: a '%' in the host's text must never read an argument.
        ShowDebugMessageS(lpszText);
    } catch (...) {
    }
}

int EPDGetMemoryStreamSize(void* lpStream) {
    if (!lpStream)
        return 0;
    return static_cast<int>(std::min<int64_t>(static_cast<TMemoryStream*>(lpStream)->Size(), INT_MAX));
}

int EPDGetMemoryStreamData(void* lpStream, void* lpBuffer, int iLength) {
    if (!lpStream || !lpBuffer || iLength <= 0)
        return 0;
    auto* stream = static_cast<TMemoryStream*>(lpStream);
    const int count = static_cast<int>(std::min<int64_t>(stream->Size(), iLength));
    if (count > 0)
        std::memcpy(lpBuffer, stream->Memory(), static_cast<size_t>(count));
    return count;
}

void EPDSaveMemoryStream(void* lpStream) {
    if (!lpStream)
        return;
    static const char kFileName[] = "MTDebugMsg.txt";
    try {
        auto* stream = static_cast<TMemoryStream*>(lpStream);
        stream->SetPosition(0);
        if (!stream->SaveToFile(kFileName))
            ShowDebugMessageM("[%s] Can't save memory stream (%s).\n\r", "ERROR", kFileName);
    } catch (...) {
        // Nothing may be thrown across the C interface.
    }
}
