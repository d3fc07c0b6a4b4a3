/*
 * Drives the wall from one window: clicks, hotkeys, timers and device notices become actions on
 * the wall object, directly or through the service that runs jobs and the slide show. The wall and
 * the service exist only when the library loads with all it needs, so the handlers test for them
 * or run where that was tested. Waits inside an action keep processing window events, which is why
 * a busy flag on the window's thread admits one action at a time and holds device notices back
 * until it ends. The controls are the source of the settings: they are copied into the wall before
 * use, and the previews are redrawn after a send. Log lines and library notices from other threads
 * come in through queued calls.
 */
#include "panora/forms/Fmmain.h"

#include "panora/ProjectTools/EPD/Libcanvas.h"

#include "common/Memorytools.h"
#include "platform/Devices.h"
#include "platform/Hotkeys.h"
#include "platform/Platform.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFileDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMenuBar>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QSplitter>
#include <QStatusBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <thread>

namespace panora {

// The log's sink: lines from any thread reach the memo through the GUI
// thread's event queue, in order, without the writer waiting for the window.
class TMemoSink : public TStrings {
public:
    // Lines past the cap leave the memo for `overflowFile`, oldest half first:
    // a wall that runs for months must not grow the window without end.
    static constexpr int kLines = 20000;

    explicit TMemoSink(QPlainTextEdit* memo) : flpMemo(memo) {}
    // The name is copied into each line as it is added, so it counts only for lines added after
    // this call. Until it is set, dropped lines are written nowhere.
    void SetOverflowFile(const std::string& file) { fstOverflowFile = file; }
    // Trailing line ends are cut because appendPlainText starts a new block by itself: "done\n\r"
    // would otherwise leave blank lines in the memo.
    int Add(const std::string& line) override {
        std::string text = line;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        // The queued call gets its own copies of the pointer and the file name, so it never
        // touches the sink, which may be gone when the call runs.
        QPointer<QPlainTextEdit> memo = flpMemo;
        const std::string overflow = fstOverflowFile;
        QMetaObject::invokeMethod(
            flpMemo,
            [memo, text, overflow] {
                // The memo can be destroyed between the posting and the call; the guarded pointer
                // is then null and the line is dropped.
                if (!memo)
                    return;
                // Half the cap goes at once so that trimming is rare: at 20000 blocks 10000 are
                // dropped, and the next trim is some 10000 lines away.
                if (memo->blockCount() >= kLines)
                    DropOldest(memo, kLines / 2, overflow);
                memo->appendPlainText(QString::fromStdString(text));
            },
            Qt::QueuedConnection);
        // No index can be given here, since the line has no place in the memo until the queued
        // call has run.
        return 0;
    }
    // On the window's thread only.
    int Count() const override { return flpMemo ? flpMemo->blockCount() : 0; }
    // A number past the last block finds an invalid block, whose text is empty, so a bad index
    // gives an empty string.
    std::string Get(int index) const override {
        return flpMemo ? flpMemo->document()->findBlockByNumber(index).text().toStdString() : std::string();
    }
    // Has no effect: code that clears its string list leaves the operator's memo as it is.
    void Clear() override {}

private:
    // Must run on the memo's thread, as it edits the document; Add() calls it from inside the
    // queued call.
    static void DropOldest(QPlainTextEdit* memo, int lines, const std::string& file) {
        QTextCursor cursor(memo->document());
        cursor.movePosition(QTextCursor::Start);
        // The selection ends at the start of the first block that stays, so it holds whole lines
        // with their separators and leaves no empty line at the top.
        cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, lines);
        if (!file.empty()) {
            // Opened for appending, so each trim adds to what earlier ones wrote. Qt joins the
            // blocks of a selection with U+2029, which has to become a newline or the file would
            // be one long line.
            std::ofstream out(file, std::ios::app | std::ios::binary);
            out << cursor.selectedText().replace(QChar::ParagraphSeparator, '\n').toStdString();
        }
        cursor.removeSelectedText();
    }

    QPointer<QPlainTextEdit> flpMemo;
    std::string fstOverflowFile;
};

namespace {

// Waits inside the library and the wall keep the window alive.
void PumpMessages() {
    // Only the GUI thread may handle the window's events, for up to 5 ms a call, so that a waiting
    // loop soon tests its condition again. Clicks and timers can therefore run in the middle of an
    // action, which is what the busy flag is for.
    if (QThread::currentThread() == qApp->thread())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    else
        QThread::yieldCurrentThread();
}

// Puts the library's lines into the same log as the window's, marked by a prefix; a null line is
// logged as the bare prefix.
void LibraryLine(const char* line) {
    ShowDebugMessageS(std::string("vellin: ") + (line ? line : ""));
}

// The window that hears the controllers come and go; set on the window's
// thread, read on the library's.
std::mutex gDeviceWindowMutex;
QPointer<TfmMain> gpDeviceWindow;

// Taken under the lock because DeviceNotice() may be reading the pointer on the library's thread
// at that moment.
void SetDeviceWindow(TfmMain* window) {
    std::lock_guard<std::mutex> lock(gDeviceWindowMutex);
    gpDeviceWindow = window;
}

// On the library's thread: the notice travels to the window's thread.
void DeviceNotice(int event, const void* header) {
    const auto* h = static_cast<const platform::DEV_BROADCAST_DEVICEINTERFACE_W*>(header);
    // The queued call runs after this function has returned, so the notice's bytes are copied now,
    // as many as its own size field states. A null header gives an empty array.
    const QByteArray copy(static_cast<const char*>(header), h ? static_cast<int>(h->dbcc_size) : 0);
    QPointer<TfmMain> window;
    {
        // The lock covers just the copying of the pointer; posting under it would hold up
        // SetDeviceWindow() for no gain.
        std::lock_guard<std::mutex> lock(gDeviceWindowMutex);
        window = gpDeviceWindow;
    }
    if (window)
        QMetaObject::invokeMethod(
            window.data(),
            [window, event, copy] {
                // Tested again on the window's thread, since the window may have gone while the
                // notice was queued.
                if (window)
                    window->DeviceChanged(event, copy);
            },
            Qt::QueuedConnection);
}

// Indexed by the raw-data radio button that PrepareToSend() finds checked; the first one sets no
// flag.
const uint32_t kRAWDataModeFlag[3] = {0, CCF_TEST_BLOCKS, CCF_TEST_STRIPES};

} // namespace

// The image returned is a view, not a copy: it uses the bitmap's own memory and must not outlive
// it or a change of its size. Callers scale or save it at once. An empty bitmap or one not of 24
// bits gives a null image, which they take as nothing to show.
QImage ViewOf(TBitmap& bitmap) {
    if (bitmap.Empty() || bitmap.PixelFormat() != pf24bit)
        return QImage();
    // The stride is passed explicitly because QImage would otherwise assume rows padded to 4
    // bytes. The format states blue first, the order in the bitmap's memory.
    return QImage(bitmap.ScanLine(0), bitmap.Width(), bitmap.Height(), bitmap.Stride(), QImage::Format_BGR888);
}

// With `bound` set the library is taken as already started: its loading, message pump and log sink
// are left alone. The order matters: the memo before its sink, the sink before the first log line,
// the wall before the service, and the settings file before the values read from the controls.
TfmMain::TfmMain(bool bound, QWidget* parent) : QMainWindow(parent) {
    setObjectName("fmMain");
    resize(888, 696);
    fstCtl.PgCtrlMain = new QTabWidget(this);
    setCentralWidget(fstCtl.PgCtrlMain);
    BuildPanelsTab();
    BuildSettingTab();
    BuildLogTab();
    BuildMenus();
    // The four panels of the bar; messages of the window show on their left.
    for (const char* text : {"Status", "", "Message", ""}) {
        auto* panel = new QLabel(text);
        panel->setMinimumWidth(60);
        statusBar()->addPermanentWidget(panel);
    }
    statusBar()->addPermanentWidget(fstCtl.LblRemoteState);

    // From here on log lines reach the memo, so the failures reported below can be seen in the
    // window.
    flpSink = std::make_unique<TMemoSink>(fstCtl.MemResult);
    MTInitial(flpSink.get());
    MTSetLogSink(flpSink.get());
    platform::setMessagePump(PumpMessages);
    // The user's files and the stored paths relative to them: see platform::userFolder.
    fstAppPath = platform::userFolder(platform::FileKind::Config);
    // Remembered for the destructor, which may take the library's log sink away only if this
    // window set it.
    fbOwnLibraryLog = !bound;
    if (!bound && !IMVellinInitial()) {
        ShowDebugMessageM("[%s] The library %slibvellin.so (or an installed libvellin.so.1) could not be loaded.\n\r",
                          "ERROR", platform::programFolder().c_str());
    } else {
        if (!bound) {
            // The entry points are pointers that may be null, so each is tested before its call
            // and a library without one of these still starts.
            if (EPDTCPDebugCreatePort)
                EPDTCPDebugCreatePort();
            if (VellinSetMessagePump)
                VellinSetMessagePump(PumpMessages);
            if (VellinSetLogSink)
                VellinSetLogSink(LibraryLine);
        }
        // Set before the callback is registered, so that a notice arriving at once finds a window
        // to go to.
        SetDeviceWindow(this);
        if (VellinSetDeviceNotice)
            VellinSetDeviceNotice(DeviceNotice);
        const std::vector<std::string> missing = IMVellinWallMissing();
        if (!missing.empty()) {
            std::string names;
            for (const std::string& m : missing)
                names += " " + m;
            ShowDebugMessageS("[ERROR] The library lacks what the wall needs:" + names + "\n\r");
        } else {
            // Creating an image is what loads the image library; the version is asked while that
            // image exists. Another version is only logged, and the wall is made all the same.
            IMGHANDLE probe = IMGAPICreateImage();
            const std::string version = IMGAPIGetDllVersion ? IMGAPIGetDllVersion() : "";
            IMGAPIReleaseImage(probe);
            if (version != "3.18.0")
                ShowDebugMessageM("[%s] Please update freeimage dll from %s to %s .\n\r", "ERROR", version.c_str(),
                                  "3.18.0");
            flpWall = std::make_unique<TPanora>(4);
        }
    }
    TDumpTools::SetOutputStrings(flpSink.get());
    if (flpWall) {
        flpImageViewer = new TImageViwerDlg(this);
        flpImageViewer->SetFilename(fstAppPath);
        flpSlideShow = new TfmSlideShow(this);
        flpSlideShow->ShowFolder(QString::fromStdString(fstAppPath));
        // The service knows nothing of the controls and asks through these hooks. They capture the
        // window, so it must still be there whenever the service calls one.
        TWallService::THooks hooks;
        hooks.fnStyle = [this] { return SendStyle(); };
        hooks.fnBeforeSend = [this] { PrepareToSend(); };
        hooks.fnAfterSend = [this] { DrawCanvasRound(); };
        // The wait for a shared update time keeps the window's events going (the API's requests queue
        // meanwhile); the groups' own threads, which wait too, sleep.
        hooks.fnWaitUntil = [](TWallService::UpdateTime at) {
            // The cast cuts to whole milliseconds: with 0.7 ms left the window's thread does not
            // wait at all, while the other threads sleep until the exact time.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(at - std::chrono::system_clock::now());
            if (QThread::currentThread() != qApp->thread()) {
                std::this_thread::sleep_until(at);
            } else if (left.count() > 0) {
                // A loop of its own keeps timers, repaints and queued calls going until the time
                // comes. User input is held back until the loop ends, so no click is handled in
                // the middle of a send.
                QEventLoop loop;
                QTimer::singleShot(left, &loop, &QEventLoop::quit);
                loop.exec(QEventLoop::ExcludeUserInputEvents);
            }
        };
        // Real panels: the window's drawing of the wall.
        hooks.fnWallPicture = [this](const std::string& path, std::string& error) {
            // The error text is set before the outcome is known and is not empty on success
            // either; the return value is what tells.
            const QImage view = ViewOf(fstWallPreview);
            error = view.isNull() ? "nothing is shown yet" : "cannot write";
            return !view.isNull() && view.save(QString::fromStdString(path), "PNG");
        };
        flpService = std::make_unique<TWallService>(*flpWall, flpSlideShow->PlayList(), std::move(hooks));
        // The window's show, as described: after the play position, a missing file ends it.
        flpService->Rules().bFromFirst = false;
        flpService->Rules().bSkipUnreadable = false;
    }
    GranteeCreateAPSubfolder("Log", &fstLogPath);
    // Needs the log folder's path, which the call before it fills in.
    flpSink->SetOverflowFile(fstLogPath + "MainMemo_dropped.log");
    SetUpHotkeys();
    fstColorLUTFile = platform::configFile("SID565.bin");
    // Both names start out as the user's file; the first follows the file in use, the second stays
    // as the default.
    fstDefaultIniFile = fstIniFile = fstAppPath + "setting.ini";
    // Without a file of the user's, an installed window starts from the shipped
    // one but saves into the user's: the shared folder is not theirs to write.
    const std::string settings = platform::configFile("setting.ini");
    LoadFromIniFile(settings);
    if (settings != fstDefaultIniFile && fstIniFile == settings) {
        fstIniFile = fstDefaultIniFile;
        setWindowTitle(QString("Setting Files - %1").arg(QString::fromStdString(fstIniFile)));
    }
    // Reseting() does not copy this box, so the wall takes it here, once the settings file has
    // been loaded.
    if (flpWall)
        flpWall->Settings().bFWSyncMode = fstCtl.CkBFWSyncMode->isChecked();
    fstPlayListFile = fstAppPath + "SlideShow.lst";
    if (flpSlideShow) {
        flpSlideShow->LoadFromPlayList(fstPlayListFile);
        flpService->SetListName(fstPlayListFile);
    }
    fstTimSlideShow.setInterval(5000);
    connect(&fstTimSlideShow, &QTimer::timeout, this, &TfmMain::TimSlideShowTimer);
    fstTimAutoScan.setInterval(1000);
    connect(&fstTimAutoScan, &QTimer::timeout, this, [this] {
        // Stopped during the scan, because the scan processes events and the timer could fire
        // inside it. The scan also picks the next interval, so only the first wait is the one
        // second set above.
        fstTimAutoScan.stop();
        BtnScanEPDClick();
        if (fstCtl.CkBAutoScan->isChecked())
            fstTimAutoScan.start();
    });
    if (fstCtl.CkBAutoScan->isChecked())
        fstTimAutoScan.start();
    fstCtl.PgCtrlMain->setCurrentIndex(0);
    Reseting();
    Reseting();
    ShowDebugMessageM("Title: %s.\n\r", "Panora");
    // Without a wall Guarded() would drop these actions silently; disabled buttons show it.
    if (!flpWall)
        for (QPushButton* b :
             {fstCtl.BtnScanEPD, fstCtl.BtnIdentify, fstCtl.BtnCapture, fstCtl.BtnClearBlank, fstCtl.BtnClearModeBlank,
              fstCtl.BtnLoadImage, fstCtl.BtnRefresh, fstCtl.BtnCloseAll, fstCtl.BtnTest})
            b->setEnabled(false);
}

// Takes things down in order: settings are saved while the controls exist, and the wall goes while
// the log still has a sink, so what is logged meanwhile reaches the memo. The sink is detached
// before it is destroyed with the members.
TfmMain::~TfmMain() {
    StopRemote();
    SaveToIniFile(fstIniFile, false);
    SaveToIniFile(fstDefaultIniFile, true);
    fstTimAutoScan.stop();
    flpHotkeys.reset(); // unregisters every hotkey; a key already on its way finds none
    flpWall.reset();
    TDumpTools::SetOutputStrings(nullptr);
    MTSetLogSink(nullptr);
    // The lines still on their way, then the memo into the Log folder.
    QCoreApplication::sendPostedEvents(fstCtl.MemResult, QEvent::MetaCall);
    // The file is made from the sink, which can give back only what is already in the memo; hence
    // the delivery of the queued lines just before.
    MTSetLogToFile(flpSink.get(), "MainMemo");
    // The reverse of the start: first no new notices, then no window for them. One already queued
    // is discarded with the window.
    if (VellinSetDeviceNotice)
        VellinSetDeviceNotice(nullptr);
    SetDeviceWindow(nullptr);
    if (fbOwnLibraryLog && VellinSetLogSink)
        VellinSetLogSink(nullptr);
    platform::setMessagePump(nullptr);
}

void TfmMain::SetUpHotkeys() {
    // Made before the availability is asked, so the holder exists even when no key can be
    // registered.
    flpHotkeys = std::make_shared<THotkeyHeadData>();
    const std::string why = platform::hotkeyStatus();
    if (!why.empty()) {
        ShowDebugMessageM("Global hotkeys are unavailable: %s.\n\r", why.c_str());
        return;
    }
    // Ties a key to the same handler its button calls, so a hotkey is refused during another
    // action just as a click is.
    struct Key {
        const char* name;
        char key;
        void (TfmMain::*action)();
    };
    // One try block covers the whole loop: if "Blank" throws, "Capture Screen" stays registered
    // and the two after it are not attempted.
    try {
        for (Key k :
             {Key{"Capture Screen", '1', &TfmMain::BtnCaptureClick}, Key{"Blank", '2', &TfmMain::BtnClearBlankClick},
              Key{"Refresh", '3', &TfmMain::BtnRefreshClick}, Key{"Load Image", '4', &TfmMain::BtnLoadImageClick}}) {
            THotkeyInfoData* hotkey = flpHotkeys->AllocateHotkey(k.name, this, [this, k](THotkeyInfoData* h) {
                ShowDebugMessageM("Got Hotkey: %s", h->Name().c_str());
                (this->*k.action)();
                return true;
            });
            hotkey->RegistryKey(k.key, 0);
        }
    } catch (...) {
        ShowDebugMessageM("Hotkey got some issue!!");
        ShowDebugMessageM("It can not support Hotkey operation, now");
    }
    TStringList lines;
    flpHotkeys->DumpHotKeyList(&lines);
    for (int i = 0; i < lines.Count(); ++i)
        ShowDebugMessageS(lines[i] + "\n\r");
}

// The counters advance only for the right widget and event, as the increments come last in the
// conditions. They have no time limit, so the clicks may be spread out. Qt reports the second
// press of a double click as a different event, so a double click on the first panel counts once.
bool TfmMain::eventFilter(QObject* watched, QEvent* event) {
    if (watched == flpPanel1 && event->type() == QEvent::MouseButtonPress && ++fu32SettingClickCount >= 6) {
        fu32SettingClickCount = 0;
        fstCtl.GrpBMisc->setVisible(true);
        fstCtl.GrpAnimationMode->setVisible(true);
        fstCtl.CkBColorEPD->setVisible(true);
        fstCtl.CkBOutputBePreprocessed->setVisible(true);
        fstCtl.CkBEndUSerMode->setChecked(false);
        // Brings back the hidden tabs and buttons; Reseting() then passes the current state of the
        // controls to the wall.
        EnterUserMode(false);
        Reseting();
    }
    if (watched == fstCtl.Panel2 && event->type() == QEvent::MouseButtonDblClick && ++fu32FwClickCount >= 4) {
        fu32FwClickCount = 0;
        fstCtl.GrpBFwOperation->setVisible(true);
    }
    // Entering the update-mode edit selects its text, ready to be typed over.
    if (watched == fstCtl.EdtUpdateMode && event->type() == QEvent::FocusIn)
        QTimer::singleShot(0, fstCtl.EdtUpdateMode, &QLineEdit::selectAll);
    // The filter only watches: the event always goes on to its widget.
    return QMainWindow::eventFilter(watched, event);
}

void TfmMain::closeEvent(QCloseEvent* event) {
    // An action in progress ends first; the window closes after it.
    if (fbIsBusy) {
        // UnlockPanora() sees this and posts another close when the action has ended.
        fbCloseWanted = true;
        statusBar()->showMessage("Closing when the current action ends");
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}

// A plain flag, not a mutex: the contenders are handlers on the same thread, nested through event
// processing, so waiting here would never end. It refuses instead. Each success must be paired
// with an UnlockPanora().
bool TfmMain::TryToLockPanora(const QString& action) {
    if (fbIsBusy) {
        statusBar()->showMessage(QString("Busy: \"%1\" was not started").arg(action), 5000);
        ShowDebugMessageM("%s refused: another action runs.\n\r", action.toStdString().c_str());
        return false;
    }
    fbIsBusy = true;
    return true;
}

// Clears the flag first, since the held notices lead to a scan that needs to take it again.
void TfmMain::UnlockPanora() {
    fbIsBusy = false;
    // Notices that came during the action are handled now, in order.
    while (!fstPendingNotices.empty() && !fbIsBusy) {
        // Copied and removed before it is handled: the scan it starts ends in a nested
        // UnlockPanora() that works on the same queue, and would otherwise meet this notice again.
        const auto notice = fstPendingNotices.front();
        fstPendingNotices.pop_front();
        DeviceChanged(notice.first, notice.second);
    }
    // Requests of the API's that waited for this action.
    if (flpRemoteJobs)
        QMetaObject::invokeMethod(
            this, [this] { RunRemoteJobs(); }, Qt::QueuedConnection);
    // Posted rather than called, so the ended action's calls return before the window closes. If
    // another action has begun by then, closeEvent() puts the close off again.
    if (fbCloseWanted)
        QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
}

// Processes events while it polls, so call it with the busy flag held, or another action could
// start during the wait. It returns at once without a wall.
void TfmMain::WaitForPanoraReady() {
    while (flpWall && !flpWall->CheckAllNodesIsUpdateDone())
        PumpMessages();
}

// Runs an action under the busy flag; when the wall is missing or busy the action is dropped, not
// queued. It has finished when this returns, so it may capture locals by reference. Exceptions end
// here, so that the control and the flag are restored in every case.
template <typename F> void TfmMain::Guarded(QWidget* control, const QString& name, F action) {
    if (!flpWall || !TryToLockPanora(name))
        return;
    if (control)
        control->setEnabled(false);
    try {
        action();
    } catch (...) {
        ShowDebugMessageM("[%s] %s ended early.\n\r", "ERROR", name.toStdString().c_str());
    }
    if (control)
        control->setEnabled(true);
    // Comes after the control is enabled again, as it may start a scan for held notices, which
    // disables and enables a button of its own.
    UnlockPanora();
}

// Handles a notice on the window's thread. During an action it is only queued, because the action
// may be using the nodes that a removal frees.
void TfmMain::DeviceChanged(int event, const QByteArray& header) {
    if (!flpWall)
        return;
    if (fbIsBusy) {
        fstPendingNotices.emplace_back(event, header);
        return;
    }
    // Taken before the list is freed, so that the library is still told of a removal that has just
    // emptied the list.
    const bool panels = flpWall->GetEPDNodeCount() > 0;
    // A removal frees the wall's nodes before the library hears of it.
    if (event == static_cast<int>(platform::DBT_DEVICEREMOVECOMPLETE) && panels) {
        flpWall->FreeEPDList();
        // A count of zero makes the scan treat whatever it finds as new: four panels before and
        // four after are still set up again.
        fu32PanelCount = 0;
    }
    if (panels) {
        int handled = 0;
        EPDAPIChangeDevices(event, header.constData(), &handled);
    }
    BtnScanEPDClick();
}

// The box alone is not enough: panels without colour support get grey even when it is checked.
bool TfmMain::ColourWanted() {
    return fstCtl.CkBColorEPD->isChecked() && flpWall && flpWall->GetIsSupportColorMode();
}

// Needs a wall and the busy flag; BtnScanEPDClick() provides both. Returns the number of panels,
// and zero after an exception, so the next scan that succeeds sets the panels up from the start.
int TfmMain::ScanEPDList() {
    int count = 0;
    try {
        flpWall->ScanDriverList();
        count = flpWall->APIGetEPDNo();
        ShowDebugMessageM("EPD Device no (%d)", count);
        if (count == 0) {
            flpWall->FreeEPDList();
            fstWallPreview.SetSize(0, 0);
            flpService->SetVirtualPictures({});
            ShowPreviews();
        } else {
            TStringList lines;
            flpWall->DumpEPDList(&lines);
            for (int i = 0; i < lines.Count(); ++i)
                ShowDebugMessageS(lines[i] + "\n\r");
            if (ColourWanted())
                flpWall->SetLUTTableBufferf(fstColorLUTFile);
            flpWall->SetAutoPMICCtrl(fstCtl.CkBAutoPMICCtrl->isChecked());
            Reseting();
        }
        // The costly setup runs only when the number changes. An automatic scan that finds the
        // same four panels does not blank and identify them every few seconds; going from four to
        // three does.
        if (static_cast<uint32_t>(count) != fu32PanelCount) {
            TStringList names;
            flpWall->APIGetAllUpdateModeToTString(&names);
            fstCtl.CmBUpdateMode->clear();
            for (int i = 0; i < names.Count(); ++i)
                fstCtl.CmBUpdateMode->addItem(QString::fromStdString(names[i]));
            SetUpdateMode(names.Count() > 0 ? flpWall->APIGetDefaultClearMode() : 2);
            // The blank must be finished on all panels before the identifying pictures are sent,
            // hence the wait between the two.
            flpWall->APIClearFullyScreen(DM_GRAY_256, 0);
            WaitForPanoraReady();
            flpWall->IdentifyEPD(fu32UpdateMode);
            DrawCanvasRound();
            fstCtl.EdtTemperature->setText(QString::number(flpWall->APIGetTemperature()));
            ShowDebugMessageM("Got Temperature(%s).\n\r", fstCtl.EdtTemperature->text().toStdString().c_str());
        }
        for (int i = 0; i < count; ++i) {
            TEPDNodeData* node = flpWall->APIGetEPDNodeData(i);
            // Only the low 32 bits of the address, to fit the eight digits of the log line; good
            // for reading the log, not as a key.
            const auto id = [](const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); };
            const _TRSP_EPD_SYSTEM_INFO_DATA* info = node ? node->GetSystemInfoData() : nullptr;
            // Once for the index, once more for the node, a third time for its information.
            for (int k = 0; k < 1 + (node ? 1 : 0) + (info ? 1 : 0); ++k)
                ShowDebugMessageM("[%d:%d] :: EPDNode(%08X).\n\r", i, count, id(node));
            if (!node)
                continue;
            if (info)
                ShowDebugMessageM("[%d:%d] :: EPDNode(%08X), EPDSystemInfoData(%08X).\n\r", i, count, id(node),
                                  id(info));
            else
                ShowDebugMessageM("[%s] EPDNode(%08X) SystemInfoData is NULL.\n\r", "ERROR", id(node));
        }
        // Read on each scan that finds panels, so the shown temperature stays current even when
        // the number is unchanged.
        if (count > 0)
            fstCtl.EdtTemperature->setText(QString::number(flpWall->APIGetTemperature()));
    } catch (...) {
        count = 0;
    }
    // Stored only now, because the comparison above needs the number from the scan before.
    fu32PanelCount = static_cast<uint32_t>(count);
    ShowDebugMessageM("EPDNo(%d).\n\r", count);
    statusBar()->showMessage(QString("%1 panel%2").arg(count).arg(count == 1 ? "" : "s"));
    if (flpVirtualWallAction)
        flpVirtualWallAction->setEnabled(count == 0);
    return count;
}

// Stands in for real panels by attaching a file for the scan to find. Returns false when the wall
// is missing or busy or the file cannot be attached, and also when the scan finds no panel; the
// error text is not passed on.
bool TfmMain::StartVirtualWall(const VirtualWall& wall) {
    std::string error;
    if (!flpWall || fbIsBusy || !attachVirtualWall(virtualWallFile(wall, fstLogPath), error))
        return false;
    BtnScanEPDClick();
    // The virtual wall's layout is loaded only when there is none, so one the user has loaded is
    // kept.
    if (flpWall->Layout().PanelInfos().empty() && loadVirtualWallLayout(*flpWall, wall))
        Reseting();
    std::map<uint32_t, std::string> pictures;
    // One picture file per panel: 3 columns by 2 rows give panel0.png to panel5.png in the log
    // folder.
    for (int i = 0; i < wall.columns * wall.rows; ++i)
        pictures[static_cast<uint32_t>(i)] = fstLogPath + "panel" + std::to_string(i) + ".png";
    // After the scan, since a scan that finds no panel empties this list, and before the
    // identifying, which is the first job to draw on these panels.
    flpService->SetVirtualPictures(std::move(pictures));
    BtnIdentifyClick();
    return fu32PanelCount > 0;
}

void TfmMain::BtnScanEPDClick() {
    Guarded(fstCtl.BtnScanEPD, "Scan EPD", [this] { ScanEPDList(); });
    // With panels present it scans every 10 seconds, without them every 5, so a newly connected
    // wall is found sooner.
    fstTimAutoScan.setInterval(fu32PanelCount ? 10000 : 5000);
}

void TfmMain::BtnIdentifyClick() {
    Guarded(fstCtl.BtnIdentify, "Identify", [this] { RunJob(TWallJob::Identify); });
}

void TfmMain::BtnCaptureClick() {
    Guarded(fstCtl.BtnCapture, "Capture", [this] {
        flpWall->CaptureWindow(0, fstCtl.CkBSameImage->isChecked(), ColourWanted(), false, kDefaultMode);
        DrawCanvasRound();
        // The capture went straight to the wall, past the service, so the service is told to
        // forget what it knew of the picture shown.
        flpService->Forget();
    });
}

// Takes no lock itself: call it inside Guarded(). The rules are copied from the controls before
// the job, and the timer follows afterwards because a job may change whether the show is playing.
TJobAnswer TfmMain::RunJob(TWallJob::Kind kind) {
    TWallJob job;
    job.kind = kind;
    SyncSlideShowRules();
    const TJobAnswer answer = flpService->Run(job);
    SyncSlideShowTimer();
    return answer;
}

// Kept apart from the click handler so that BtnCloseAllClick() can blank under its own hold; the
// handler would be refused there as busy.
void TfmMain::ClearBlank() {
    RunJob(TWallJob::Blank);
}

void TfmMain::BtnClearBlankClick() {
    Guarded(fstCtl.BtnClearBlank, "Blank", [this] { ClearBlank(); });
}

void TfmMain::BtnClearModeBlankClick() {
    Guarded(fstCtl.BtnClearModeBlank, "Blank (mode 0)", [this] {
        flpWall->APIClearFullyScreen(DM_GRAY_256, 0);
        DrawCanvasRound();
        WaitForPanoraReady();
        flpService->Forget();
    });
}

void TfmMain::BtnRefreshClick() {
    Guarded(fstCtl.BtnRefresh, "Refresh", [this] { RunJob(TWallJob::Refresh); });
}

void TfmMain::BtnLoadImageClick() {
    if (!flpImageViewer)
        return;
    // The choosing takes place outside the busy flag, so the wall stays usable while the dialog is
    // open; the lock is tried only in LoadImageFile().
    flpImageViewer->SetFilename(fstLastImageFile.empty() ? fstAppPath : fstLastImageFile);
    if (!flpImageViewer->Execute())
        return;
    const std::string name = flpImageViewer->GetFilename();
    if (name.empty())
        return;
    fstLastImageFile = name;
    LoadImageFile(fstLastImageFile);
}

void TfmMain::LoadImageFile(const std::string& file) {
    // A page is the browser's to open; a picture must be there.
    if (!IsPageAddress(file) && !platform::regularFileExists(file))
        return;
    Guarded(fstCtl.BtnLoadImage, "Load Image", [this, file] { flpService->ShowFile(file); });
}

// Called by the service before a send, so that the colour table and these two settings match the
// controls at that moment. With no radio button checked, the raw-data flag is zero.
void TfmMain::PrepareToSend() {
    flpWall->SetLUTTableBufferf(fstColorLUTFile);
    int raw = 0;
    for (int i = 0; i < 3; ++i)
        if (fstCtl.RgbForceRAWDataMode[i]->isChecked())
            raw = i;
    flpWall->Settings().u32RawDataModeFlag = kRAWDataModeFlag[raw];
    flpWall->Settings().stPartial.bEnabled = fstCtl.CkBPartialUpdate->isChecked();
}

TSendStyle TfmMain::SendStyle() {
    TSendStyle style;
    style.bSameImage = fstCtl.CkBSameImage->isChecked();
    style.bColour = ColourWanted();
    style.u32Mode = style.u32BlankMode = fu32UpdateMode;
    // Colour comes first, even in the A2 mode; then A2 gets black and white, and any other mode
    // 256 greys.
    style.u32BlankDither = style.bColour                                      ? DM_RAW_32
                           : fu32UpdateMode == flpWall->APIGetDefaultA2Mode() ? DM_BW_FLOYD_STEINBERG
                                                                              : DM_GRAY_256;
    style.bJustUpdate = fstCtl.CkbRefreshJustUpdate->isChecked();
    return style;
}

void TfmMain::SyncSlideShowRules() {
    TPlayRules& rules = flpService->Rules();
    // The control's value is kept in milliseconds and the rule wants seconds: 5000 becomes 5.0.
    rules.dbInterval = fu32SlideShowInterval / 1000.0;
    rules.u32FullRefreshEvery = static_cast<uint32_t>(fstCtl.SpEFullRefreshEvery->value());
    std::string error;
    if (!TSchedule::Parse(fstCtl.EdtShowBetween->text().toStdString(), fstCtl.EdtShowDays->text().toStdString(),
                          rules.stSchedule, error)) {
        ShowDebugMessageM("[%s] Slide show: %s; the show keeps no hours.\n\r", "ERROR", error.c_str());
        // Whatever the failed parse left behind is replaced by a default schedule; the text itself
        // is still handed to the service below.
        rules.stSchedule = TSchedule();
    }
    flpService->SetScheduleText(fstCtl.EdtShowBetween->text().toStdString(), fstCtl.EdtShowDays->text().toStdString());
}

// Sets the timer from the service's own time for the next change. A show that is neither playing
// nor paused leaves the timer alone, because its next tick is what ends the show.
void TfmMain::SyncSlideShowTimer() {
    if (flpService->Playing()) {
        // Rounded up: a step is never early.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(flpService->NextChange() - std::chrono::steady_clock::now());
        // 1200.3 ms left give 1201; a change already 40 ms overdue gives 0 and comes with the next
        // round of events.
        fstTimSlideShow.start(static_cast<int>(std::max<long long>(0, left.count())));
    } else if (flpService->Paused()) {
        fstTimSlideShow.stop();
    }
    if (flpPlayAction)
        flpPlayAction->setChecked(flpService->Playing());
}

void TfmMain::SmPlaySlideShowClick() {
    if (!flpService)
        return;
    if (!flpService->Playing()) {
        ShowDebugMessageM("Interval (%d).\n\r", fstTimSlideShow.interval());
        flpService->Play(std::chrono::milliseconds(100));
        fstTimSlideShow.setInterval(100); // the first picture at once
        fstTimSlideShow.start();
    } else {
        flpService->Stop(); // the running timer's next tick ends the show
    }
    if (flpPlayAction)
        flpPlayAction->setChecked(flpService->Playing());
}

void TfmMain::TimSlideShowTimer() {
    // Makes each tick a single shot: the picture may take longer than the interval, and events are
    // processed meanwhile.
    fstTimSlideShow.stop();
    if (!flpService)
        return;
    // Another action holds the wall (the operator's, the API's): the show waits for its end rather than ending.
    if (fbIsBusy && flpService->Playing()) {
        // Tries again every half second until the other action has ended.
        fstTimSlideShow.setInterval(500);
        fstTimSlideShow.start();
        return;
    }
    if (TryToLockPanora("Slide show")) {
        SyncSlideShowRules();
        try {
            flpService->Tick();
        } catch (...) {
            // A step that throws ends the show, rather than failing again at each tick.
            flpService->Stop();
        }
        UnlockPanora();
    }
    if (flpService->Playing())
        SyncSlideShowTimer();
    else if (flpPlayAction)
        flpPlayAction->setChecked(false);
}

void TfmMain::BtnCloseAllClick() {
    // One hold of the busy flag from the blank to the freed list: a device
    // notice held meanwhile must not rescan in between.
    Guarded(fstCtl.BtnCloseAll, "Close All", [this] {
        ClearBlank();
        flpWall->FreeEPDList();
        fstWallPreview.SetSize(0, 0);
        flpService->SetVirtualPictures({});
        fu32PanelCount = 0;
        ShowPreviews();
    });
}

void TfmMain::BtnTestClick() {
    bool ok = false;
    // Reads the number as typed, not the mode last set, so a mode missing from the list can be
    // tried. Text that is no number is refused before the wall is locked.
    const int mode = fstCtl.EdtUpdateMode->text().toInt(&ok);
    if (!ok) {
        ShowDebugMessageM("[%s] Test: \"%s\" is no update mode.\n\r", "ERROR",
                          fstCtl.EdtUpdateMode->text().toStdString().c_str());
        return;
    }
    Guarded(fstCtl.BtnTest, "Test", [this, mode] { flpWall->APIJustUpdateArea(static_cast<uint32_t>(mode), false); });
}

// Does nothing unless the mode names the firmware or the table. With a file given it neither asks
// for one nor for a confirmation; with an empty name it opens a dialog.
void TfmMain::UpgradeFlashFlow(uint32_t mode, const std::string& chosen) {
    if (!flpWall || !(mode & (UFM_FW | UFM_LUT)))
        return;
    Guarded(nullptr, QString::fromStdString(TEPDNodeData::GetOpModeString(mode)), [&] {
        // Remembered so that the scanning resumes only if it was on; the dialogs below run event
        // loops in which the timer could fire.
        const bool autoScan = fstTimAutoScan.isActive();
        fstTimAutoScan.stop();
        fstCtl.BtnScanEPD->setEnabled(false);
        if (flpWall->ScanDriverList()) {
            std::string file = chosen;
            if (file.empty())
                file = QFileDialog::getOpenFileName(this, QString::fromStdString(TEPDNodeData::GetOpModeString(mode)),
                                                    QString(),
                                                    (mode & UFM_FW) ? "Bin Files (*.Bin *.bin);;All Files (*)"
                                                                    : "Wbf Files (*.wbf *.WBF);;All Files (*)")
                           .toStdString();
            // Asked only for an update with a file picked in the dialog: a comparison or a file
            // given by the caller goes ahead without the question.
            const bool confirmed =
                (mode & UFM_COMPARE) || !chosen.empty() ||
                QMessageBox::warning(this, "Panora",
                                     QString("Upgrade Fw (%1) (Y/N)?").arg(QString::fromStdString(file)),
                                     QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
            if (platform::regularFileExists(file) && confirmed) {
                uint32_t tick = 0, last = 0;
                MTShowTimeDiff("Flow Start", tick, last, false);
                // Caught here and not left to Guarded(), because the freeing of the list and the
                // enabling of the button below must still happen.
                try {
                    flpWall->ApiUpgradeFlash(file, mode, nullptr);
                    ShowDebugMessageM("%s Done.\n\r", TEPDNodeData::GetOpModeString(mode).c_str());
                } catch (...) {
                    ShowDebugMessageM("%s got exception!!\n\r", TEPDNodeData::GetOpModeString(mode).c_str());
                }
                MTShowTimeDiff("Flow   End", tick, last, true);
            }
        }
        // Done whatever the outcome: the nodes are given up and the next scan sets the panels up
        // afresh.
        flpWall->FreeEPDList();
        fu32PanelCount = 0;
        fstWallPreview.SetSize(0, 0);
        ShowPreviews();
        if (autoScan)
            fstTimAutoScan.start();
        fstCtl.BtnScanEPD->setEnabled(true);
    });
}

// Keeps the field, the list and the edit in step. The list must already hold the wall's modes, or
// the index found has no entry to select.
void TfmMain::SetUpdateMode(uint32_t mode) {
    fu32UpdateMode = mode;
    if (flpWall)
        fstCtl.CmBUpdateMode->setCurrentIndex(
            static_cast<int>(flpWall->APIGetIndexOfUpdateMode(static_cast<int>(mode))));
    fstCtl.EdtUpdateMode->setText(QString::number(mode));
}

// User mode hides the scan button, so it turns automatic scanning on in exchange; leaving it turns
// that off again.
void TfmMain::EnterUserMode(bool on) {
    fbIsUserMode = on;
    fstCtl.CkBAutoScan->setChecked(on);
    fstCtl.PgCtrlMain->setTabVisible(1, !on);
    fstCtl.PgCtrlMain->setTabVisible(2, !on);
    for (QWidget* w : std::initializer_list<QWidget*>{fstCtl.CmBUpdateMode, fstCtl.EdtUpdateMode, fstCtl.BtnIdentify,
                                                      fstCtl.BtnScanEPD, fstCtl.BtnClearBlank, fstCtl.BtnRefresh})
        w->setVisible(!on);
}

void TfmMain::LoadPanelInfoSetting(const std::string& file) {
    // Cleared first, so that after a failed load SavePanelInfoSetting() refuses to save under the
    // old layout's name.
    fstPanelLayoutFile.clear();
    if (flpWall && flpWall->LoadPanelLayout(file) > 0) {
        fstPanelLayoutFile = file;
        Reseting();
    }
    if (flpWall && !flpWall->CanvasError().empty())
        statusBar()->showMessage(QString("Layout: %1").arg(QString::fromStdString(flpWall->CanvasError())), 10000);
}

bool TfmMain::SavePanelInfoSetting(const std::string& file) {
    if (fstPanelLayoutFile.empty()) {
        statusBar()->showMessage("No layout is loaded: nothing to save", 5000);
        return false;
    }
    const bool saved = flpWall && flpWall->Layout().SavePanelLayout(file);
    statusBar()->showMessage(
        QString(saved ? "Layout saved: %1" : "The layout could not be saved: %1").arg(QString::fromStdString(file)),
        5000);
    return saved;
}

// Copies the controls into the wall's settings, so a changed control counts only after this has
// run. It may be repeated freely: the canvas is redrawn only when its size has changed.
void TfmMain::Reseting() {
    if (!flpWall)
        return;
    TPanoraSettings& s = flpWall->Settings();
    s.bOutputProcessed = fstCtl.CkBOutputBePreprocessed->isChecked();
    s.bAutoRotateOutput = fstCtl.CkBAutoRotateOutput->isChecked();
    s.bInverseOrder = fstCtl.CkBEPDInverseMode->isChecked();
    s.bTopToDown = fstCtl.CkBIsTopToDownDisplay->isChecked();
    s.i32OutputAngle = fstCtl.CmBOutputRotateAngle->currentText().toInt();
    s.bAutoRotateSource = fstCtl.CkBAutoRotateSrcImage->isChecked();
    s.i32SourceAngle = fstCtl.CmBSrcImageRotateAngle->currentText().toInt();
    s.bWaitPerPanel = fstCtl.CkBAnsync->isChecked();
    s.bCaptureFullySize = fstCtl.CkBCaptureFullySize->isChecked();
    // If no button is checked the mode stays as it was.
    for (int i = 0; i < 5; ++i)
        if (fstCtl.RGrpProcessingMode[i]->isChecked())
            s.eProcessMode = static_cast<TProcessMode>(i);
    const QVariant dither = fstCtl.CmBWallDither->currentData();
    // An entry without data, or no entry at all, gives -1.
    s.i32WallDither = dither.isValid() ? dither.toInt() : -1;
    s.bSerpentine = fstCtl.CkBSerpentine->isChecked();
    s.stTone.bAutoLevels = fstCtl.CkBAutoLevels->isChecked();
    s.stTone.dbGamma = fstCtl.SpEGamma->value();
    s.stTone.dbBrightness = fstCtl.SpEBrightness->value();
    s.stTone.dbContrast = fstCtl.SpEContrast->value();
    s.stTone.dbSharpen = fstCtl.SpESharpen->value();
    s.stBackgroundColor = fstCtl.RGrpBGColor[0]->isChecked() ? 0x000000 : 0xFFFFFF;
    const _TEPD_RECT& area = flpWall->ScreenArea();
    if (fstWallPreview.Width() != area.right - area.left || fstWallPreview.Height() != area.bottom - area.top)
        DrawCanvasRound();
    SetSlideShowInterval();
}

void TfmMain::SetSlideShowInterval() {
    static const uint32_t kIntervalSeconds[] = {1, 3, 5, 10, 15, 30, 60, 90, 120, 180, 300, 600};
    const int item = fstCtl.CmBIntervalTime->currentIndex();
    // An index outside the table falls back to the third entry, 5 seconds; index 5 gives 30
    // seconds, stored as 30000.
    fu32SlideShowInterval = 1000 * kIntervalSeconds[item >= 0 && item < 12 ? item : 2];
    fstTimSlideShow.setInterval(static_cast<int>(fu32SlideShowInterval));
}

void TfmMain::DrawCanvasRound() {
    if (!flpWall)
        return;
    flpWall->UIDrawEPDs(&fstWallPreview);
    // Tests for two "no picture" widths at once: 0 becomes 1, and the largest 32-bit value wraps
    // to 0, so both fail. The source preview then keeps its last picture.
    if (IMGAPIGetWidth(flpWall->WallImage()) + 1 > 1)
        IMGAPIToBitmap(flpWall->WallImage(), &fstSourcePreview);
    // The frame is drawn on the preview's copy, so the wall's own image stays unmarked.
    if (fstSourcePreview.PixelFormat() == pf24bit)
        UIDrawRoundRect(&fstSourcePreview, _TEPD_RECT{0, 0, fstSourcePreview.Width(), fstSourcePreview.Height()}, 4,
                        0x000000FF);
    ShowPreviews();
}

// Safe to call with nothing to show: a null view, as after the canvas is set to 0 by 0, clears its
// label.
void TfmMain::ShowPreviews() {
    struct Item {
        QLabel* label;
        TBitmap* bitmap;
    };
    for (Item item : {Item{fstCtl.ImgMain, &fstWallPreview}, Item{fstCtl.ImgPreview, &fstSourcePreview}}) {
        const QImage view = ViewOf(*item.bitmap);
        if (view.isNull()) {
            item.label->clear();
            continue;
        }
        // Stretched proportionally and centred.
        item.label->setPixmap(
            QPixmap::fromImage(view.scaled(item.label->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    }
}

} // namespace panora
