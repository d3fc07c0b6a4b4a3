#include "panora/cli/Serve.h"

#include "panora/ProjectTools/EPD/Pagerender.h"
#include "panora/ProjectTools/EPD/Panora.h"
#include "panora/ProjectTools/EPD/Sandboxdecode.h"
#include "panora/remote/Remotechecks.h"
#include "panora/remote/Server.h"
#include "panora/remote/Threadrunner.h"
#include "platform/Platform.h"

#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <utility>

#include <unistd.h>

namespace panora::cli {

namespace {

volatile sig_atomic_t gStop = 0, gReread = 0;

void onSignal(int signal) {
    if (signal == SIGHUP)
        gReread = 1;
    else
        gStop = 1;
}

void catchSignals(std::initializer_list<int> which) {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : which)
        sigaction(signal, &action, nullptr);
}

// Sleeps on a steady clock, so that a change of the wall clock neither
// shortens nor stretches a picture's time; a signal ends it early.
void sleepUntil(std::chrono::steady_clock::time_point end) {
    using namespace std::chrono;
    while (!gStop && !gReread && steady_clock::now() < end)
        std::this_thread::sleep_for(std::min<steady_clock::duration>(end - steady_clock::now(), milliseconds(50)));
}

// A stop asked for ends serve within a few seconds whatever the wall is doing: the
// decoders and the browser it waits on end now, and past the deadline the process ends
// without the rest of its teardown.
void stopNow() {
    static bool stopping = false;
    if (std::exchange(stopping, true))
        return;
    CancelSandboxedDecodes();
    CancelPageRenders();
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        fprintf(stderr, "panora-cli: the wall did not stop in time; ended\n");
        _exit(kExitDone);
    }).detach();
}

} // namespace

void reportUpdates(TPanora& wall) {
    for (const TPanelUpdate& u : wall.LastUpdates())
        if (u.bPlanned)
            fprintf(stderr, "panora-cli: panel %d: %s\n", static_cast<int32_t>(u.u32PanelId), UpdateLine(u).c_str());
}

TPlayRules playRules(const Options& o) {
    TPlayRules rules;
    rules.dbInterval = o.interval;
    rules.bShuffle = o.shuffle;
    rules.u32FullRefreshEvery = static_cast<uint32_t>(o.fullRefreshEvery);
    rules.iCleanAt = o.cleanAt;
    std::string error;
    TSchedule::Parse(o.between, o.days, rules.stSchedule, error); // checked with the command line
    return rules;
}

int runPlay(TPanora& wall, const Options& o, const TSendStyle& style) {
    catchSignals({SIGINT, SIGTERM, SIGHUP});
    auto say = [&o](const std::string& text) {
        if (o.verbosity > 0)
            fprintf(stderr, "panora-cli: %s\n", text.c_str());
    };
    TPlayList list;
    list.fbRepeat = !o.once;
    TWallService::THooks hooks;
    hooks.fnStyle = [style] { return style; };
    hooks.fnSay = say;
    TWallService service(wall, list, std::move(hooks));
    service.Rules() = playRules(o);
    service.SetPageDefaults(o.page);
    // show --every: a list of its one picture or page, going round.
    const bool again = o.command == "show";
    if (again) {
        list.Entries() = {o.file};
        list.fbRepeat = true;
        service.Rules().dbInterval = o.every;
    } else {
        service.LoadList(o.file);
    }
    service.Play();
    bool shown = false;
    while (!gStop) {
        if (gReread) {
            gReread = 0;
            if (again) {
                say("again at once");
            } else {
                say(service.LoadList(o.file)
                        ? "read " + o.file + " again: " + std::to_string(list.Entries().size()) + " pictures"
                        : "cannot read " + o.file + " again; the show goes on with the old list");
                service.Play();
            }
        }
        if (service.CleanDue())
            service.Clean();
        if (service.Due(std::chrono::steady_clock::now())) {
            const TTickResult result = service.Tick();
            shown = shown || result == trShown;
            if (result == trEnded || result == trNoPicture)
                break;
            if (result == trShown && o.verbosity >= 2)
                reportUpdates(wall);
        }
        sleepUntil(service.NextWake());
    }
    if (!shown && !gStop) {
        fprintf(stderr, "panora-cli: %s has no picture to show\n", o.file.c_str());
        return kExitFailed;
    }
    return kExitDone;
}

int runServe(TPanora& wall, const Options& o, const TSendStyle& style,
             const std::map<uint32_t, std::string>& pictures) {
    catchSignals({SIGINT, SIGTERM, SIGHUP});
    TPlayList list;
    list.fbRepeat = true;
    TWallService::THooks hooks;
    hooks.fnStyle = [style] { return style; };
    TWallService service(wall, list, std::move(hooks));
    service.Rules() = playRules(o);
    service.SetPageDefaults(o.page);
    service.SetVirtualPictures(pictures);
    service.SetScheduleText(o.between, o.days);
    // A service decodes every picture in the sandbox; what the allowed folders hold is from outside.
    service.SetConfined(true);
    service.SetOutsideFolders(o.remote.allow);
    // Without a list, the one its edits were saved in last time: what it acknowledged survives a restart.
    const std::string stateList = platform::userFolder(platform::FileKind::State) + "PlayList.lst";
    const std::string listFile = !o.file.empty() || !platform::regularFileExists(stateList) ? o.file : stateList;
    if (!listFile.empty() && service.LoadList(listFile)) {
        if (!list.Entries().empty())
            service.Play();
        else
            fprintf(stderr, "panora-cli: %s is empty: the wall waits for entries (POST /playlist)\n", listFile.c_str());
    }
    remote::ThreadRunner runner(wall, service);
    // What the server does, a line each, on standard error beside the other messages.
    remote::Server server(runner, o.remote, [](const std::string& line) {
        fprintf(stderr, "%s\n", line.c_str());
        fflush(stderr);
    });
    std::string error;
    if (!server.start(error)) {
        fprintf(stderr, "panora-cli: %s\n", error.c_str());
        return kExitFailed;
    }
    // The port on standard output: a script (or a test) that asked for port 0 reads it there.
    printf("listening on http://%s/\n", remote::urlAuthority(o.remote.listen, server.port()).c_str());
    fflush(stdout);

    QTimer stopper;
    QObject::connect(&stopper, &QTimer::timeout, [&] {
        if (gStop) {
            stopNow();
            QCoreApplication::quit();
        } else if (gReread) {
            // As play does: the list read again on the wall's own thread, in turn with the requests.
            gReread = 0;
            auto job = std::make_shared<remote::Job>();
            job->kind = TWallJob::Reload;
            job->file = listFile;
            auto done = std::make_shared<std::future<TJobAnswer>>(job->done.get_future());
            job->onDone = [done, file = listFile] {
                const TJobAnswer answer = done->get();
                fprintf(stderr, "panora-cli: %s\n",
                        answer.first == 200 ? ("read " + file + " again").c_str() : answer.second.c_str());
            };
            if (!runner.submit(job, SIZE_MAX))
                fprintf(stderr, "panora-cli: the wall is stopping; the list is not read again\n");
        }
    });
    stopper.start(100);
    QCoreApplication::exec();
    return kExitDone;
}

} // namespace panora::cli
