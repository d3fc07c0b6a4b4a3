// The operator's window: the wall's actions, its settings, the previews and
// the log.
#pragma once

#include "panora/ProjectTools/EPD/Panora.h"
#include "panora/ProjectTools/EPD/Virtualwall.h"
#include "panora/ProjectTools/EPD/Wallservice.h"
#include "panora/forms/Fmslideshow.h"
#include "panora/forms/Hotkeydata.h"
#include "panora/forms/Imageviewer.h"
#include "panora/remote/Server.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimer>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace panora {

class TMemoSink;
class TRemoteJobs;

// A 24-bit bitmap as an image that shares its rows; null for any other.
QImage ViewOf(TBitmap& bitmap);

class TfmMain : public QMainWindow {
    Q_OBJECT
    friend class TRemoteJobs;

public:
    // `bound`: the library's exports are bound already (tests); else the
    // window loads libvellin.so from its own folder.
    explicit TfmMain(bool bound = false, QWidget* parent = nullptr);
    ~TfmMain() override;

    TPanora* Wall() const { return flpWall.get(); }
    bool IsBusy() const { return fbIsBusy; }
    // Takes the busy flag once; false (and says so in the status bar) when
    // another action holds it.
    bool TryToLockPanora(const QString& action);
    void UnlockPanora();
    void WaitForPanoraReady();
    uint32_t UpdateMode() const { return fu32UpdateMode; }

    // ---- actions (the buttons, menus and hotkeys call these) ----
    int ScanEPDList();
    void BtnScanEPDClick();
    // Attaches a virtual wall, finds it, lays its panels out in their rows
    // unless a layout is loaded, and identifies them; false when it cannot.
    bool StartVirtualWall(const VirtualWall& wall);
    QAction* VirtualWallAction() const { return flpVirtualWallAction; }
    void BtnIdentifyClick();
    void BtnCaptureClick();
    void BtnClearBlankClick();
    void BtnClearModeBlankClick();
    void BtnRefreshClick();
    void BtnLoadImageClick();
    // Shows a picture file as "Load Image" does with a chosen one.
    void LoadImageFile(const std::string& file);
    // "Play List" → "Play", and the slide-show timer's tick.
    void SmPlaySlideShowClick();
    void TimSlideShowTimer();
    TfmSlideShow* SlideShow() const { return flpSlideShow; }
    bool SlideShowPlaying() const { return flpService && flpService->Playing(); }
    // The wall's jobs and slide show, run on this thread (null without the library).
    TWallService* Service() const { return flpService.get(); }
    QTimer& SlideShowTimer() { return fstTimSlideShow; }
    const std::string& PlayListFile() const { return fstPlayListFile; }
    void BtnCloseAllClick();
    void BtnTestClick();
    void UpgradeFlashFlow(uint32_t mode, const std::string& file = {});
    void SetUpdateMode(uint32_t mode);
    void Reseting();
    void DrawCanvasRound();
    // A controller plugged in or out (the broadcast of EPDAPIChangeDevices):
    // handed to the library and followed by a scan; queued while busy.
    void DeviceChanged(int event, const QByteArray& header);

    // ---- remote control (the settings tab's "Remote Control") ----
    // Serves the HTTP API (and the MQTT bridge) as the settings say, or stops
    // it when "Serve" is off. Settings that cannot serve are said in the log
    // and status bar, and tried again every 30 s while "Serve" is on.
    void ApplyRemoteSettings();
    remote::Settings RemoteSettings() const;
    bool RemoteServing() const { return flpRemote != nullptr; }
    uint16_t RemotePort() const;
    // The status document as the API serves it.
    QJsonObject RemoteStatus() const;
    // What runs the API's jobs on this thread (null while not serving).
    remote::JobRunner* RemoteJobs() const;

    // ---- settings file ----
    void LoadFromIniFile(const std::string& file, int redirects = 1);
    void SaveToIniFile(const std::string& file, bool isDefault);
    const std::string& IniFile() const { return fstIniFile; }
    const std::string& DefaultIniFile() const { return fstDefaultIniFile; }
    void LoadPanelInfoSetting(const std::string& file);
    // "Panel Info" → "Save As": the layout as loaded, its canvas kept; false when not written.
    bool SavePanelInfoSetting(const std::string& file);

    // The controls, for the settings file and the tests.
    struct TControls {
        QPushButton *BtnScanEPD, *BtnIdentify, *BtnCapture, *BtnClearBlank, *BtnClearModeBlank, *BtnLoadImage,
            *BtnRefresh, *BtnCloseAll, *BtnTest;
        QComboBox* CmBUpdateMode;
        QLineEdit* EdtUpdateMode;
        QLabel *ImgPreview, *ImgMain;
        QCheckBox *CkBAnsync, *CkBAutoPMICCtrl, *CkBAutoRotateOutput, *CkBColorEPD, *CkBFWSyncMode;
        QComboBox *CmBOutputRotateAngle, *CmBSrcImageRotateAngle, *CmBIntervalTime;
        QSpinBox* SpEFullRefreshEvery;           // 0: never
        QLineEdit *EdtShowBetween, *EdtShowDays; // empty: always
        QLineEdit* EdtTemperature;
        QCheckBox *CkBAutoRotateSrcImage, *CkBCaptureFullySize, *CkBSameImage;
        QCheckBox* CkBPartialUpdate;         // off: every update whole
        QRadioButton* RGrpProcessingMode[5]; // TProcessMode: auto scale, center, left top, contain, cover
        QComboBox* CmBWallDither;            // item data: IDA_*, -1 per panel
        QCheckBox *CkBSerpentine, *CkBAutoLevels;
        QDoubleSpinBox *SpEGamma, *SpESharpen;
        QSpinBox *SpEBrightness, *SpEContrast;
        QRadioButton* RGrpBGColor[2];
        QRadioButton* RgbForceRAWDataMode[3];
        QCheckBox *CkbRefreshJustUpdate, *CkBAutoScan, *CkBEndUSerMode;
        QRadioButton* RGrpFlipMode[3];
        QCheckBox *CkBOutputBePreprocessed, *CkBEPDInverseMode, *CkBIsTopToDownDisplay;
        QPlainTextEdit* MemResult;
        QLineEdit* EdtCmdLine;
        QGroupBox *GrpBFwOperation, *GrpBMisc, *GrpAnimationMode, *GrpEPDSetting;
        QWidget* Panel2;
        QTabWidget* PgCtrlMain;
        QGroupBox* GrpRemote;
        QCheckBox* CkBRemoteServe;
        QLineEdit *EdtRemoteListen, *EdtRemoteHostNames, *EdtRemoteTokenFile, *EdtRemoteAllow, *EdtRemoteMqtt,
            *EdtRemoteWallId, *EdtRemoteMqttSettings;
        QSpinBox *SpERemotePort, *SpERemoteUploadLimit, *SpERemoteQueue; // upload limit in MiB
        QCheckBox* CkBRemoteSync;
        QCheckBox* CkBRemoteHomeAssistant; // announce the wall by MQTT discovery
        QLabel* LblRemoteState;            // in the status bar
    };
    TControls& Controls() { return fstCtl; }
    TImageViwerDlg* ImageViewer() const { return flpImageViewer; }
    THotkeyHeadData* Hotkeys() const { return flpHotkeys.get(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void BuildPanelsTab();
    void BuildSettingTab();
    void BuildLogTab();
    void BuildMenus();
    void SetUpHotkeys();
    // Runs an action under the busy flag; the control is disabled meanwhile.
    template <typename F> void Guarded(QWidget* control, const QString& name, F action);
    bool ColourWanted();
    // The service's hooks: how pictures go, what happens before and after.
    TSendStyle SendStyle();
    void PrepareToSend(); // the look-up table and the raw-data mode, before a picture
    // The slide show's interval, full refreshes and hours from the controls.
    void SyncSlideShowRules();
    // The timer follows the service's next step; "Play" is checked while the show plays.
    void SyncSlideShowTimer();
    TJobAnswer RunJob(TWallJob::Kind kind);
    void SetSlideShowInterval(); // from the interval list, timer left as it is
    void ClearBlank();           // "Blank" without taking the busy flag
    void ShowPreviews();
    void EnterUserMode(bool on);
    void BuildRemoteGroup(QGridLayout* grid, int row);
    QGroupBox* BuildToneGroup();
    void StopRemote();
    // The API's jobs, on this thread, one after another between the operator's actions.
    void RunRemoteJobs();
    // The panels for the status (temperatures too), under the busy flag unless the caller holds it.
    void ReadRemotePanels(bool lock = true);
    void PublishRemoteStatus();

    TControls fstCtl{};
    std::unique_ptr<TMemoSink> flpSink;
    std::unique_ptr<TPanora> flpWall;
    std::string fstAppPath; // the folder of the user's files (platform::userFolder)
    bool fbIsUserMode = false;
    bool fbIsBusy = false;
    bool fbCloseWanted = false;
    uint32_t fu32FrameRate = 4;
    uint32_t fu32SettingClickCount = 0;
    uint32_t fu32FwClickCount = 0;
    std::string fstColorLUTFile;
    std::string fstLastImageFile;
    std::string fstIniFile;
    std::string fstDefaultIniFile;
    uint32_t fu32PanelCount = 0;
    uint32_t fu32UpdateMode = kDefaultMode;
    std::string fstPanelLayoutFile;
    std::string fstLogPath;
    TBitmap fstWallPreview;
    TBitmap fstSourcePreview;
    QTimer fstTimAutoScan;
    QTimer fstTimSlideShow;
    TfmSlideShow* flpSlideShow = nullptr; // owned by the window as its child
    std::string fstPlayListFile;
    uint32_t fu32SlideShowInterval = 5000;
    std::unique_ptr<TWallService> flpService;
    QAction* flpPlayAction = nullptr;
    QWidget* flpPanel1 = nullptr;
    TImageViwerDlg* flpImageViewer = nullptr; // owned by the window as its child
    QAction* flpVirtualWallAction = nullptr;  // offered while no panel is found
    std::shared_ptr<THotkeyHeadData> flpHotkeys;
    std::deque<std::pair<int, QByteArray>> fstPendingNotices;
    bool fbOwnLibraryLog = false;               // the library's log comes through its sink
    std::shared_ptr<TRemoteJobs> flpRemoteJobs; // shared: its type is known in FmmainRemote.cpp only
    std::unique_ptr<remote::Server> flpRemote;
    const char* fpRemoteJob = nullptr; // the API's job that runs, by name
    bool fbRemoteApplyPending = false; // settings changed during a job: applied after it
    remote::Settings fstRemoteRunning; // what the server serves
    std::string fstRemoteFailure;      // why the settings could not serve, said once
    QJsonArray fstRemotePanels;
    QTimer fstTimRemoteStatus;
    QTimer fstTimRemoteRetry;
    const std::chrono::steady_clock::time_point fstStarted = std::chrono::steady_clock::now();
    uint32_t fu32RemoteTicks = 0;
};

} // namespace panora
