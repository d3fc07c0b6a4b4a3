// The window's remote control: the same HTTP API (and MQTT bridge) as
// panora-cli serve, its jobs run on the window's thread between the
// operator's own actions, so that both see one wall.
#include "panora/forms/Fmmain.h"

#include "panora/ProjectTools/EPD/Virtualwall.h"
#include "common/Memorytools.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QStatusBar>

#include <unistd.h>

#include <mutex>

namespace panora {

using remote::Job;

// Jobs queue here from the HTTP server's and the broker's threads; the
// window takes them on its own thread. The status is the one the window
// last published.
class TRemoteJobs : public remote::JobRunner {
public:
    explicit TRemoteJobs(TfmMain* window) : window_(window), started_(std::chrono::steady_clock::now()) {}

    bool submit(std::shared_ptr<Job> job, size_t limit) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (closed_ || queue_.size() >= limit)
                return false;
            queue_.push_back(std::move(job));
        }
        QMetaObject::invokeMethod(window_, [w = window_] { w->RunRemoteJobs(); }, Qt::QueuedConnection);
        return true;
    }
    QJsonObject status() override {
        std::lock_guard<std::mutex> lock(mutex_);
        QJsonObject s = status_;
        s["uptime"] = static_cast<qint64>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_).count());
        s["queued"] = static_cast<qint64>(queue_.size());
        return s;
    }

    std::shared_ptr<Job> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (queue_.empty())
            return nullptr;
        std::shared_ptr<Job> job = queue_.front();
        queue_.pop_front();
        return job;
    }
    void publish(const QJsonObject& status) {
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = status;
    }
    // No more jobs; those waiting get their answer, so no request is left hanging.
    void close() {
        std::deque<std::shared_ptr<Job>> left;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
            left.swap(queue_);
        }
        for (const std::shared_ptr<Job>& job : left) {
            if (job->removeAfter)
                unlink(job->file.c_str());
            job->done.set_value({503, "the window stops serving"});
        }
    }

    const char* running = nullptr; // the window's thread only

private:
    TfmMain* const window_;
    const std::chrono::steady_clock::time_point started_;
    std::mutex mutex_; // guards the members below
    std::deque<std::shared_ptr<Job>> queue_;
    bool closed_ = false;
    QJsonObject status_;
};

void TfmMain::BuildRemoteGroup(QGridLayout* grid, int row) {
    auto* box = new QGroupBox("Remote Control");
    box->setObjectName("GrpRemote");
    box->setCheckable(true);
    box->setChecked(false);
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
    edit(fstCtl.EdtRemoteListen, "EdtRemoteListen", "Listen on", "127.0.0.1");
    spin(fstCtl.SpERemotePort, "SpERemotePort", "Port", 0, 65535, defaults.port);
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
    grid->addWidget(box, row, 0, 1, 2);

    fstCtl.LblRemoteState = new QLabel("API off");
    fstCtl.LblRemoteState->setObjectName("LblRemoteState");

    // Turning the group on or off applies at once; a field edited while serving restarts the server.
    connect(box, &QGroupBox::toggled, this, [this](bool) { ApplyRemoteSettings(); });
    for (QLineEdit* e : {fstCtl.EdtRemoteListen, fstCtl.EdtRemoteTokenFile, fstCtl.EdtRemoteAllow, fstCtl.EdtRemoteMqtt,
                         fstCtl.EdtRemoteWallId, fstCtl.EdtRemoteMqttSettings})
        connect(e, &QLineEdit::editingFinished, this, [this] {
            if (RemoteServing())
                ApplyRemoteSettings();
        });
    for (QSpinBox* s : {fstCtl.SpERemotePort, fstCtl.SpERemoteUploadLimit, fstCtl.SpERemoteQueue})
        connect(s, &QSpinBox::editingFinished, this, [this] {
            if (RemoteServing())
                ApplyRemoteSettings();
        });
    connect(fstCtl.CkBRemoteSync, &QCheckBox::toggled, this, [this](bool) {
        if (RemoteServing())
            ApplyRemoteSettings();
    });
    connect(&fstTimRemoteStatus, &QTimer::timeout, this, [this] {
        // The temperatures once a minute, between actions; the rest every second.
        PublishRemoteStatus(++fu32RemoteTicks % 60 == 0 && !fbIsBusy);
    });
}

remote::Settings TfmMain::RemoteSettings() const {
    remote::Settings s;
    const QString listen = fstCtl.EdtRemoteListen->text().trimmed();
    if (!listen.isEmpty())
        s.listen = listen.toStdString();
    s.port = fstCtl.SpERemotePort->value();
    s.tokenFile = fstCtl.EdtRemoteTokenFile->text().trimmed().toStdString();
    for (const QString& folder : fstCtl.EdtRemoteAllow->text().split(';', Qt::SkipEmptyParts))
        if (!folder.trimmed().isEmpty())
            s.allow.push_back(folder.trimmed().toStdString());
    s.uploadLimit = static_cast<long long>(fstCtl.SpERemoteUploadLimit->value()) << 20;
    s.queueLimit = fstCtl.SpERemoteQueue->value();
    s.mqttUrl = fstCtl.EdtRemoteMqtt->text().trimmed().toStdString();
    s.wallId = fstCtl.EdtRemoteWallId->text().trimmed().toStdString();
    s.mqttSettings = fstCtl.EdtRemoteMqttSettings->text().trimmed().toStdString();
    s.sync = fstCtl.CkBRemoteSync->isChecked();
    return s;
}

bool TfmMain::ApplyRemoteSettings() {
    // A job of the API's runs (this call came from within it): the change waits for its end.
    if (fbRemoteJobRunning) {
        QTimer::singleShot(200, this, [this] { ApplyRemoteSettings(); });
        return false;
    }
    StopRemote();
    if (!fstCtl.GrpRemote->isChecked() || !flpWall)
        return !fstCtl.GrpRemote->isChecked();
    const remote::Settings settings = RemoteSettings();
    flpRemoteJobs = std::make_shared<TRemoteJobs>(this);
    PublishRemoteStatus(false);
    flpRemote = std::make_unique<remote::Server>(*flpRemoteJobs, settings);
    std::string error;
    if (!flpRemote->start(error)) {
        flpRemote.reset();
        flpRemoteJobs.reset();
        ShowDebugMessageM("[%s] Remote control: %s.\n\r", "ERROR", error.c_str());
        statusBar()->showMessage(QString("Remote control is off: %1").arg(QString::fromStdString(error)), 10000);
        const QSignalBlocker quiet(fstCtl.GrpRemote);
        fstCtl.GrpRemote->setChecked(false);
        fstCtl.LblRemoteState->setText("API off");
        return false;
    }
    fstRemoteAddress = QString("API %1:%2").arg(QString::fromStdString(settings.listen)).arg(RemotePort());
    fbRemoteBroker = !settings.mqttUrl.empty();
    ShowDebugMessageM("Remote control on http://%s:%u/%s.\n\r", settings.listen.c_str(), RemotePort(),
                      settings.mqttUrl.empty() ? "" : (" and " + settings.mqttUrl).c_str());
    fu32RemoteTicks = 0;
    fstTimRemoteStatus.start(1000);
    PublishRemoteStatus(false);
    return true;
}

void TfmMain::StopRemote() {
    fstTimRemoteStatus.stop();
    if (flpRemoteJobs)
        flpRemoteJobs->close();
    // The bridge sends its last acknowledgements and the offline status as it goes.
    flpRemote.reset();
    flpRemoteJobs.reset();
    if (fstCtl.LblRemoteState)
        fstCtl.LblRemoteState->setText("API off");
}

uint16_t TfmMain::RemotePort() const { return flpRemote ? flpRemote->port() : 0; }

QJsonObject TfmMain::RemoteStatus() const { return flpRemoteJobs ? flpRemoteJobs->status() : QJsonObject(); }

void TfmMain::RunRemoteJobs() {
    if (!flpRemoteJobs || fbRemoteJobRunning)
        return;
    // An action of the operator's (or the slide show's) runs: after it.
    if (fbIsBusy) {
        QTimer::singleShot(100, this, [this] { RunRemoteJobs(); });
        return;
    }
    while (flpRemoteJobs && !fbIsBusy) {
        std::shared_ptr<Job> job = flpRemoteJobs->take();
        if (!job)
            break;
        fbRemoteJobRunning = true;
        flpRemoteJobs->running = remote::jobName(job->kind);
        PublishRemoteStatus(false);
        const std::pair<int, std::string> answer = RunRemoteJob(*job);
        fbRemoteJobRunning = false;
        if (flpRemoteJobs) {
            flpRemoteJobs->running = nullptr;
            PublishRemoteStatus(true);
        }
        job->done.set_value(answer);
        if (flpRemote)
            flpRemote->publishStatus();
    }
}

std::pair<int, std::string> TfmMain::RunRemoteJob(Job& job) {
    std::pair<int, std::string> answer{503, "the window is busy"};
    if (!flpWall)
        answer = {503, "the library is not loaded"};
    else if (job.kind != Job::WallPicture && flpWall->GetEPDNodeCount() == 0)
        answer = {409, "no panel is found"};
    else if (TryToLockPanora(QString("Remote %1").arg(remote::jobName(job.kind)))) {
        try {
            answer = remote::runAtUpdateTime(*flpWall, job, [&] { return RemoteAction(job); });
        } catch (...) {
            answer = {500, "the job ended early"};
        }
        UnlockPanora();
    }
    if (job.removeAfter)
        unlink(job.file.c_str());
    if (answer.first != 200 && answer.first != 409)
        fstRemoteError = answer.second;
    return answer;
}

void TfmMain::PauseSlideShow() {
    fbSlideShowStart = true;
    fstTimSlideShow.stop();
    fbSlideShowPaused = true;
    if (flpPlayAction)
        flpPlayAction->setChecked(false);
}

std::pair<int, std::string> TfmMain::RemoteAction(Job& job) {
    const bool listed = flpSlideShow && !flpSlideShow->PlayList().Entries().empty();
    switch (job.kind) {
    case Job::Show:
        if (!SendPicture(job.file))
            return {422, "not a picture the image library can open"};
        if (job.removeAfter)
            fstShownFile = "(uploaded picture)";
        // A picture of the user's stays until resume.
        if (SlideShowPlaying())
            PauseSlideShow();
        return {200, ""};
    case Job::Next:
    case Job::Previous: {
        if (!listed)
            return {409, "the play list is empty"};
        TPlayList& list = flpSlideShow->PlayList();
        const uint32_t count = static_cast<uint32_t>(list.Entries().size());
        std::string file;
        if (job.kind == Job::Next)
            file = list.GetNextFile();
        if (file.empty()) // past the end of a list that does not repeat, or going back
            file = list.GetNthFilename(job.kind == Job::Next ? 0 : (list.fu32PlayIndex + count - 1) % count);
        if (!SendPicture(file))
            return {422, "cannot open " + file + " as a picture"};
        // A playing show keeps a whole interval for the picture chosen.
        if (SlideShowPlaying())
            fstTimSlideShow.start(static_cast<int>(fu32SlideShowInterval));
        return {200, ""};
    }
    case Job::Pause:
        if (!SlideShowPlaying())
            return {409, "the slide show is not playing"};
        PauseSlideShow();
        return {200, ""};
    case Job::Resume:
        if (SlideShowPlaying())
            return {200, ""};
        if (!fbSlideShowPaused || !listed)
            return {409, "the slide show is not paused"};
        fbSlideShowPaused = false;
        SmPlaySlideShowClick();
        return {200, ""};
    case Job::Blank:
        ClearBlank();
        return {200, ""};
    case Job::Refresh:
        if (fstCtl.CkbRefreshJustUpdate->isChecked())
            flpWall->APIRefreshUpdate();
        else
            flpWall->APIRefresh(fstCtl.CkBSameImage->isChecked(), ColourWanted(), false);
        DrawCanvasRound();
        WaitForPanoraReady();
        return {200, ""};
    case Job::Identify:
        flpWall->IdentifyEPD(fu32UpdateMode);
        DrawCanvasRound();
        WaitForPanoraReady();
        return {200, ""};
    case Job::WallPicture: {
        // Virtual panels: what they show, whole; real ones: the window's drawing of the wall.
        std::string error;
        if (!fstVirtualPictures.empty())
            return assembleWallPicture(*flpWall, fstVirtualPictures, job.file, error) ? std::make_pair(200, std::string())
                                                                                       : std::make_pair(409, error);
        const QImage view = ViewOf(fstWallPreview);
        if (view.isNull())
            return {404, "nothing is shown yet"};
        return view.save(QString::fromStdString(job.file), "PNG") ? std::make_pair(200, std::string())
                                                                  : std::make_pair(500, std::string("cannot write"));
    }
    }
    return {500, "unknown job"};
}

void TfmMain::PublishRemoteStatus(bool askTemperatures) {
    if (!flpRemoteJobs || !flpWall)
        return;
    remote::StatusFacts f;
    f.shown = fstShownFile;
    if (flpSlideShow) {
        const TPlayList& list = flpSlideShow->PlayList();
        f.count = list.Entries().size();
        f.index = list.fu32PlayIndex;
        if (f.count)
            f.list = fstPlayListFile;
    }
    if (SlideShowPlaying()) {
        f.showState = fbSlideShowBlank ? "outside-schedule" : "playing";
        if (fstTimSlideShow.isActive())
            f.nextChangeIn = std::max(0, fstTimSlideShow.remainingTime()) / 1000;
    } else if (fbSlideShowPaused) {
        f.showState = "paused";
    }
    f.job = flpRemoteJobs->running;
    f.lastError = fstRemoteError;
    flpRemoteJobs->publish(remote::statusDocument(remote::panelsStatus(*flpWall, askTemperatures), f));
    if (flpRemote)
        fstCtl.LblRemoteState->setText(fstRemoteAddress + (!fbRemoteBroker                ? ""
                                                           : flpRemote->brokerConnected() ? ", broker connected"
                                                                                          : ", broker away"));
}

} // namespace panora
