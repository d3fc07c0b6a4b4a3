// The window's remote control: the same HTTP API (and MQTT bridge) as
// panora-cli serve, its jobs run on the window's thread between the
// operator's own actions, so that both see one wall.
#include "panora/forms/Fmmain.h"

#include "panora/remote/Jobqueue.h"
#include "panora/remote/Remotechecks.h"
#include "panora/remote/Status.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QStatusBar>

#include <mutex>

namespace panora {

using remote::Job;

// Jobs queue here from the HTTP server's and the broker's threads; the
// window takes them on its own thread. The status is the one the window
// last published.
class TRemoteJobs : public remote::JobRunner {
public:
    TRemoteJobs(TfmMain* window, std::chrono::steady_clock::time_point started) : window_(window), started_(started) {}

    bool submit(std::shared_ptr<Job> job, size_t limit) override {
        if (!jobs_.push(std::move(job), limit))
            return false;
        QMetaObject::invokeMethod(
            window_, [w = window_] { w->RunRemoteJobs(); }, Qt::QueuedConnection);
        return true;
    }
    QJsonObject status() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return remote::liveStatus(status_, started_, jobs_);
    }
    void close() override { jobs_.close("the window stops serving"); }

    std::shared_ptr<Job> take() { return jobs_.take(); }
    bool waiting() const { return jobs_.size() > 0; }
    void publish(const QJsonObject& status) {
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = status;
    }

private:
    TfmMain* const window_;
    const std::chrono::steady_clock::time_point started_; // the window's start: uptime survives a restart
    remote::JobQueue jobs_;
    std::mutex mutex_; // guards status_
    QJsonObject status_;
};

void TfmMain::BuildRemoteGroup(QGridLayout* grid, int row) {
    auto* box = new QGroupBox("Remote Control");
    box->setObjectName("GrpRemote");
    fstCtl.GrpRemote = box;
    // HTTP on the left, the broker on the right.
    auto* columns = new QHBoxLayout(box);
    auto* http = new QFormLayout;
    auto* broker = new QFormLayout;
    columns->addLayout(http);
    columns->addLayout(broker);
    QFormLayout* form = http;
    auto edit = [&form](QLineEdit*& out, const char* name, const char* label, const char* placeholder) {
        out = new QLineEdit;
        out->setObjectName(name);
        out->setPlaceholderText(placeholder);
        form->addRow(label, out);
    };
    auto spin = [&form](QSpinBox*& out, const char* name, const char* label, int low, int high, int value) {
        out = new QSpinBox;
        out->setObjectName(name);
        out->setRange(low, high);
        out->setValue(value);
        form->addRow(label, out);
    };
    const remote::Settings defaults;
    fstCtl.CkBRemoteServe = new QCheckBox("Serve the HTTP API");
    fstCtl.CkBRemoteServe->setObjectName("CkBRemoteServe");
    http->addRow(fstCtl.CkBRemoteServe);
    edit(fstCtl.EdtRemoteListen, "EdtRemoteListen", "Listen on", "127.0.0.1");
    spin(fstCtl.SpERemotePort, "SpERemotePort", "Port", 0, 65535, defaults.port);
    edit(fstCtl.EdtRemoteHostNames, "EdtRemoteHostNames", "Host names", "name;name (besides the address)");
    edit(fstCtl.EdtRemoteTokenFile, "EdtRemoteTokenFile", "Token file", "needed unless loopback");
    edit(fstCtl.EdtRemoteAllow, "EdtRemoteAllow", "Allowed folders", "folder;folder");
    spin(fstCtl.SpERemoteUploadLimit, "SpERemoteUploadLimit", "Upload limit (MiB)", 1, 4096,
         static_cast<int>(defaults.uploadLimit >> 20));
    spin(fstCtl.SpERemoteQueue, "SpERemoteQueue", "Queued requests", 1, 64, defaults.queueLimit);
    form = broker;
    edit(fstCtl.EdtRemoteMqtt, "EdtRemoteMqtt", "MQTT broker", "mqtt://HOST[:PORT]");
    edit(fstCtl.EdtRemoteWallId, "EdtRemoteWallId", "Wall ID", "letters, digits, - and _");
    edit(fstCtl.EdtRemoteMqttSettings, "EdtRemoteMqttSettings", "Broker settings", "file readable by you only");
    fstCtl.CkBRemoteSync = new QCheckBox("Update with the other walls");
    fstCtl.CkBRemoteSync->setObjectName("CkBRemoteSync");
    broker->addRow(fstCtl.CkBRemoteSync);
    fstCtl.CkBRemoteHomeAssistant = new QCheckBox("Announce to Home Assistant");
    fstCtl.CkBRemoteHomeAssistant->setObjectName("CkBRemoteHomeAssistant");
    fstCtl.CkBRemoteHomeAssistant->setToolTip("The wall and its panels appear in Home Assistant by MQTT discovery");
    broker->addRow(fstCtl.CkBRemoteHomeAssistant);
    grid->addWidget(box, row, 0, 1, 2);

    fstCtl.LblRemoteState = new QLabel("API off");
    fstCtl.LblRemoteState->setObjectName("LblRemoteState");

    // Serve on or off applies at once; an edited field restarts the server when it changes what it serves.
    connect(fstCtl.CkBRemoteServe, &QCheckBox::toggled, this, [this](bool) { ApplyRemoteSettings(); });
    connect(fstCtl.CkBRemoteSync, &QCheckBox::toggled, this, [this](bool) { ApplyRemoteSettings(); });
    connect(fstCtl.CkBRemoteHomeAssistant, &QCheckBox::toggled, this, [this](bool) { ApplyRemoteSettings(); });
    for (QLineEdit* e :
         {fstCtl.EdtRemoteListen, fstCtl.EdtRemoteHostNames, fstCtl.EdtRemoteTokenFile, fstCtl.EdtRemoteAllow,
          fstCtl.EdtRemoteMqtt, fstCtl.EdtRemoteWallId, fstCtl.EdtRemoteMqttSettings})
        connect(e, &QLineEdit::editingFinished, this, [this] { ApplyRemoteSettings(); });
    for (QSpinBox* s : {fstCtl.SpERemotePort, fstCtl.SpERemoteUploadLimit, fstCtl.SpERemoteQueue})
        connect(s, &QSpinBox::editingFinished, this, [this] { ApplyRemoteSettings(); });
    connect(&fstTimRemoteStatus, &QTimer::timeout, this, [this] {
        // The panels once a minute, between actions; the rest every second.
        if (++fu32RemoteTicks % 60 == 0)
            ReadRemotePanels();
        PublishRemoteStatus();
    });
    // A setting that could not serve (a broker or a port not there yet) is tried again.
    fstTimRemoteRetry.setInterval(30000);
    connect(&fstTimRemoteRetry, &QTimer::timeout, this, [this] { ApplyRemoteSettings(); });
}

void TfmMain::ApplyRemoteSettings() {
    const bool wanted = fstCtl.CkBRemoteServe->isChecked();
    const remote::Settings settings = RemoteSettings();
    if (wanted && flpRemote && settings == fstRemoteRunning)
        return; // serving as asked already
    // A job of the API's runs (this call came from within it): the change waits for its end.
    if (fpRemoteJob) {
        fbRemoteApplyPending = true;
        return;
    }
    StopRemote();
    if (!wanted) {
        fstTimRemoteRetry.stop();
        fstRemoteFailure.clear();
        return;
    }
    flpRemoteJobs = std::make_shared<TRemoteJobs>(this, fstStarted);
    // What the allowed folders hold is from outside, whoever lists it.
    if (flpService)
        flpService->SetOutsideFolders(settings.allow);
    flpRemote = std::make_unique<remote::Server>(*flpRemoteJobs, settings);
    std::string error = flpService ? "" : "the library is not loaded";
    if (!flpService || !flpRemote->start(error)) {
        flpRemote.reset();
        flpRemoteJobs.reset();
        // Said once for each new reason; tried again meanwhile, "Serve" stays as the operator set it.
        if (error != fstRemoteFailure) {
            ShowDebugMessageM("[%s] Remote control: %s.\n\r", "ERROR", error.c_str());
            statusBar()->showMessage(QString("Remote control: %1").arg(QString::fromStdString(error)), 10000);
        }
        fstRemoteFailure = error;
        fstCtl.LblRemoteState->setText("API off: see the log");
        fstTimRemoteRetry.start();
        return;
    }
    fstTimRemoteRetry.stop();
    fstRemoteFailure.clear();
    fstRemoteRunning = settings;
    ShowDebugMessageM("Remote control on http://%s/%s.\n\r",
                      remote::urlAuthority(settings.listen, RemotePort()).c_str(),
                      settings.mqttUrl.empty() ? "" : (" and " + settings.mqttUrl).c_str());
    fu32RemoteTicks = 0;
    fstTimRemoteStatus.start(1000);
    ReadRemotePanels();
    PublishRemoteStatus();
}

void TfmMain::StopRemote() {
    fstTimRemoteStatus.stop();
    // The server closes the queue: what waits is answered, and the bridge
    // sends its last acknowledgements and the offline status as it goes.
    flpRemote.reset();
    flpRemoteJobs.reset();
    fstRemoteRunning = {};
    if (fstCtl.LblRemoteState)
        fstCtl.LblRemoteState->setText("API off");
}

uint16_t TfmMain::RemotePort() const {
    return flpRemote ? flpRemote->port() : 0;
}

QJsonObject TfmMain::RemoteStatus() const {
    return flpRemoteJobs ? flpRemoteJobs->status() : QJsonObject();
}

remote::JobRunner* TfmMain::RemoteJobs() const {
    return flpRemoteJobs.get();
}

void TfmMain::RunRemoteJobs() {
    // An action of the operator's (or the slide show's) runs: UnlockPanora calls again after it.
    // A close waits for the running action only: what is queued then is answered as the window goes.
    if (!flpRemoteJobs || fpRemoteJob || fbIsBusy || fbCloseWanted)
        return;
    std::shared_ptr<Job> job = flpRemoteJobs->take();
    if (!job || !TryToLockPanora(QString("Remote %1").arg(JobName(job->kind)))) {
        if (job)
            job->finish({503, "the window is busy"});
        return;
    }
    fpRemoteJob = JobName(job->kind);
    PublishRemoteStatus();
    TJobAnswer answer;
    try {
        SyncSlideShowRules();
        answer = flpService->Run(*job);
        SyncSlideShowTimer();
    } catch (...) {
        answer = {500, "the job ended early"};
    }
    ReadRemotePanels(false);
    // Nothing between here and the answer lets events in: a stop waits for it.
    fpRemoteJob = nullptr;
    PublishRemoteStatus();
    job->finish(answer);
    UnlockPanora(); // and the device notices that came meanwhile
    if (fbRemoteApplyPending) {
        fbRemoteApplyPending = false;
        ApplyRemoteSettings();
    }
    // One job a turn of the event loop: the operator and the slide show get their turns between.
    if (flpRemoteJobs && flpRemoteJobs->waiting())
        QMetaObject::invokeMethod(
            this, [this] { RunRemoteJobs(); }, Qt::QueuedConnection);
}

void TfmMain::ReadRemotePanels(bool lock) {
    // The wall is asked under the busy flag, as by any action: nothing else reaches it meanwhile.
    if (!flpWall || !flpRemoteJobs || (lock && fbIsBusy))
        return;
    if (lock)
        fbIsBusy = true;
    fstRemotePanels = remote::panelsStatus(*flpWall, true);
    if (lock)
        UnlockPanora();
}

void TfmMain::PublishRemoteStatus() {
    if (!flpRemoteJobs)
        return;
    const TWallFacts f = flpService->Facts();
    flpRemoteJobs->publish(remote::statusDocument(fstRemotePanels, f, fpRemoteJob));
    if (!flpRemote)
        return;
    QString state = QString("API %1:%2").arg(QString::fromStdString(fstRemoteRunning.listen)).arg(RemotePort());
    if (!fstRemoteRunning.mqttUrl.empty())
        state += flpRemote->brokerConnected() ? ", broker connected" : ", broker away";
    fstCtl.LblRemoteState->setText(state);
}

} // namespace panora
