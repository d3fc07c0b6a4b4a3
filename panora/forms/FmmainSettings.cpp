// The settings file: every setting of the window in section "System", the
// remote control's in section "Remote".
#include "panora/forms/Fmmain.h"

#include "common/Vclinifile.h"

#include <QFileInfo>

#include <strings.h>

#include <algorithm>
#include <cmath>

namespace panora {

namespace {

// Moves the window's settings between an ini file and the controls, which are the one place most
// values live while the window runs. Loading fills the controls, falling back to a default for
// values it can't use, and ends by applying the remote settings once. Saving reads the same
// controls back under the same keys. The remote server's settings are built from the controls too,
// not from the file, so an edited field counts before it is saved. The controls must exist before
// any of these methods run.
const char* const kSection = "System";
const char* const kRemote = "Remote";

// Stored paths are relative to the program folder, with '/'.
std::string Relative(const std::string& folder, const std::string& path) {
    if (path.empty())
        return path;
    // The prefix is cut without adding or removing a separator, so the folder has to end in '/'.
    // With "/opt/p/" the path "/opt/p/a.ini" becomes "a.ini", and Expanded joins it back to the
    // same path. A path outside the folder is stored whole.
    return path.rfind(folder, 0) == 0 ? path.substr(folder.size()) : path;
}

std::string Expanded(const std::string& folder, const std::string& path) {
    // An empty path stays empty, so a setting left blank does not turn into the program folder
    // itself.
    if (path.empty() || path[0] == '/')
        return path;
    return folder + path;
}

void SelectText(QComboBox* list, const std::string& text) {
    // Text that is not in the list gives index -1, which leaves the box with nothing selected.
    list->setCurrentIndex(list->findText(QString::fromStdString(text)));
}

int Checked(QRadioButton* const* buttons, int n) {
    for (int i = 0; i < n; ++i)
        if (buttons[i]->isChecked())
            return i;
    // With no button checked the group counts as its first choice, so a save still writes a valid
    // index.
    return 0;
}

void Check(QRadioButton* const* buttons, int n, int index) {
    // An index outside the group, as a hand-edited file may hold, leaves the buttons as they were.
    if (index >= 0 && index < n)
        buttons[index]->setChecked(true);
}

// A number the file cannot give (text, nan) leaves the fallback; the box clamps the rest.
double ReadNumber(const TIniFile& ini, const char* key, double fallback) {
    bool ok = false;
    const double value = QString::fromStdString(ini.ReadString(kSection, key, "")).trimmed().toDouble(&ok);
    return ok && std::isfinite(value) ? value : fallback;
}

// Written with QString's six significant digits and a '.' whatever the locale, which is the form
// ReadNumber parses.
bool WriteNumber(TIniFile& ini, const char* key, double value) {
    return ini.WriteString(kSection, key, QString::number(value).toStdString());
}

} // namespace

void TfmMain::LoadFromIniFile(const std::string& file, int redirects) {
    // A file that is not there changes nothing: the controls, the title, fstIniFile and the
    // running server stay as they are.
    if (!QFileInfo(QString::fromStdString(file)).isFile())
        return;
    TIniFile ini(file);
    // A file may name another one to use instead; followed once, so two
    // files naming each other cannot loop.
    const std::string other = Expanded(fstAppPath, ini.ReadString(kSection, "Default Ini File", ""));
    // The file named must exist and must not be the default file itself. With redirects at 1, a
    // default file naming b.ini loads b.ini with 0 left, and an entry in b.ini is then ignored.
    if (redirects > 0 && QFileInfo(QString::fromStdString(other)).isFile() &&
        strcasecmp(other.c_str(), fstDefaultIniFile.c_str()) != 0) {
        LoadFromIniFile(other, redirects - 1);
        // The settings of the two files are not mixed: once redirected, nothing else of this file
        // is read.
        return;
    }
    TControls& c = fstCtl;
    Check(c.RGrpFlipMode, 3, ini.ReadInteger(kSection, "Flip Mode", 1));
    c.CkBOutputBePreprocessed->setChecked(ini.ReadBool(kSection, "Output Be Preprocessed", true));
    c.CkBAutoRotateOutput->setChecked(ini.ReadBool(kSection, "Auto Rotate Output", true));
    c.CkBEPDInverseMode->setChecked(ini.ReadBool(kSection, "EPD inverse order", false));
    SelectText(c.CmBOutputRotateAngle, ini.ReadString(kSection, "Output Rotate Angle", "270"));
    c.CkBAutoRotateSrcImage->setChecked(ini.ReadBool(kSection, "Auto Rotate Source", true));
    SelectText(c.CmBSrcImageRotateAngle, ini.ReadString(kSection, "Source Rotate Angle", "270"));
    c.CkBAnsync->setChecked(ini.ReadBool(kSection, "Async mode", true));
    c.CkBCaptureFullySize->setChecked(ini.ReadBool(kSection, "Capture Fully Size", true));
    c.CkBSameImage->setChecked(ini.ReadBool(kSection, "Same Image", false));
    c.CkBPartialUpdate->setChecked(ini.ReadBool(kSection, "Partial Update", true));
    fu32FrameRate = static_cast<uint32_t>(ini.ReadInteger(kSection, "FrameRate", 5));
    c.CkBAutoScan->setChecked(ini.ReadBool(kSection, "Auto Scan", false));
    c.CkBColorEPD->setChecked(ini.ReadBool(kSection, "IsColorEPD", false));
    c.CkBIsTopToDownDisplay->setChecked(ini.ReadBool(kSection, "Is Top To Down Display", false));
    const int process = ini.ReadInteger(kSection, "Process Mode", pmAutoScale);
    // The mode's value doubles as the button's index, which is also what a save writes back
    // through Checked.
    Check(c.RGrpProcessingMode, 5, process >= pmAutoScale && process <= pmCover ? process : pmAutoScale);
    // The stored number is the item's data, not its position. A value no item carries gives index
    // -1, and the next line then picks the item whose data is -1.
    const int dither = c.CmBWallDither->findData(ini.ReadInteger(kSection, "Wall Dither", -1));
    c.CmBWallDither->setCurrentIndex(dither >= 0 ? dither : c.CmBWallDither->findData(-1));
    c.CkBSerpentine->setChecked(ini.ReadBool(kSection, "Serpentine", false));
    const TToneParams neutral;
    c.SpEGamma->setValue(ReadNumber(ini, "Gamma", neutral.dbGamma));
    // The box takes whole numbers while the file may hold a fraction: 12.6 becomes 13 rather than
    // being cut to 12.
    c.SpEBrightness->setValue(static_cast<int>(std::lround(ReadNumber(ini, "Brightness", neutral.dbBrightness))));
    c.SpEContrast->setValue(static_cast<int>(std::lround(ReadNumber(ini, "Contrast", neutral.dbContrast))));
    c.CkBAutoLevels->setChecked(ini.ReadBool(kSection, "Auto Levels", neutral.bAutoLevels));
    c.SpESharpen->setValue(ReadNumber(ini, "Sharpen", neutral.dbSharpen));
    Check(c.RGrpBGColor, 2, ini.ReadInteger(kSection, "BG Color", 1));
    const int interval = ini.ReadInteger(kSection, "Slide Show Interval", 2);
    // The setting is a position in the list; one past its end, or negative, falls back to the
    // third entry.
    c.CmBIntervalTime->setCurrentIndex(interval >= 0 && interval < c.CmBIntervalTime->count() ? interval : 2);
    c.SpEFullRefreshEvery->setValue(std::max(0, ini.ReadInteger(kSection, "Slide Show Full Refresh", 0)));
    c.EdtShowBetween->setText(QString::fromStdString(ini.ReadString(kSection, "Slide Show Between", "")));
    c.EdtShowDays->setText(QString::fromStdString(ini.ReadString(kSection, "Slide Show Days", "")));
    setWindowTitle(QString("Setting Files - %1").arg(QString::fromStdString(file)));
    const bool userMode = ini.ReadBool(kSection, "End User Mode", false);
    c.CkBEndUSerMode->setChecked(userMode);
    // Called directly because setChecked emits no toggled signal when the box already has that
    // state.
    EnterUserMode(userMode);
    LoadPanelInfoSetting(Expanded(fstAppPath, ini.ReadString(kSection, "Panel Layout", "")));
    // Set to the file actually read, so after a redirect it is the file named, not the default
    // one. SaveToIniFile compares it with the default file to decide whether to write a redirect.
    fstIniFile = file;
    Reseting();

    const remote::Settings defaults;
    auto text = [&ini](QLineEdit* edit, const char* key, const std::string& fallback) {
        edit->setText(QString::fromStdString(ini.ReadString(kRemote, key, fallback)));
    };
    text(c.EdtRemoteListen, "Listen", defaults.listen);
    c.SpERemotePort->setValue(ini.ReadInteger(kRemote, "Port", defaults.port));
    text(c.EdtRemoteHostNames, "Host Names", "");
    text(c.EdtRemoteTokenFile, "Token File", "");
    text(c.EdtRemoteAllow, "Allow", "");
    // The server's limit is in bytes, the file and the box hold MiB: 67108864 >> 20 gives 64.
    c.SpERemoteUploadLimit->setValue(ini.ReadInteger(kRemote, "Upload Limit MiB", int(defaults.uploadLimit >> 20)));
    c.SpERemoteQueue->setValue(ini.ReadInteger(kRemote, "Queue", defaults.queueLimit));
    text(c.EdtRemoteMqtt, "MQTT", "");
    text(c.EdtRemoteWallId, "Wall ID", "");
    text(c.EdtRemoteMqttSettings, "MQTT Settings", "");
    {
        // The toggled signal of these three boxes calls ApplyRemoteSettings, which would act on a
        // half-loaded set of fields and could restart the server several times. The line edits and
        // spin boxes need no blocker, as setting them from code emits no editingFinished.
        const QSignalBlocker quiet(c.CkBRemoteSync);
        c.CkBRemoteSync->setChecked(ini.ReadBool(kRemote, "Sync", false));
    }
    {
        const QSignalBlocker quiet(c.CkBRemoteHomeAssistant);
        c.CkBRemoteHomeAssistant->setChecked(ini.ReadBool(kRemote, "Home Assistant", false));
    }
    {
        const QSignalBlocker quiet(c.CkBRemoteServe);
        c.CkBRemoteServe->setChecked(ini.ReadBool(kRemote, "Serve", false));
    }
    // The one apply for the whole load. A server already running with equal settings is left
    // alone, and during a remote job the change waits for the job's end.
    ApplyRemoteSettings();
}

// Writes the controls to the given file; isDefault marks it as the one read at first, which then
// also records the file in use.
void TfmMain::SaveToIniFile(const std::string& file, bool isDefault) {
    TIniFile ini(file);
    // With another file loaded, the default file gets a pointer to it, which the next load
    // follows.
    if (isDefault && strcasecmp(fstIniFile.c_str(), fstDefaultIniFile.c_str()) != 0)
        ini.WriteString(kSection, "Default Ini File", Relative(fstAppPath, fstIniFile));
    TControls& c = fstCtl;
    // In the lines below the write stands left of "&& ok" on purpose: the other way round, the
    // first failure would short-circuit and skip every later setting. So all are tried, and ok
    // remembers any failure for the single message at the end.
    bool ok = ini.WriteInteger(kSection, "Flip Mode", Checked(c.RGrpFlipMode, 3));
    ok = ini.WriteBool(kSection, "Output Be Preprocessed", c.CkBOutputBePreprocessed->isChecked()) && ok;
    ok = ini.WriteBool(kSection, "Auto Rotate Output", c.CkBAutoRotateOutput->isChecked()) && ok;
    ok = ini.WriteBool(kSection, "EPD inverse order", c.CkBEPDInverseMode->isChecked()) && ok;
    ok = ini.WriteString(kSection, "Output Rotate Angle", c.CmBOutputRotateAngle->currentText().toStdString()) && ok;
    ok = ini.WriteBool(kSection, "Auto Rotate Source", c.CkBAutoRotateSrcImage->isChecked()) && ok;
    ok = ini.WriteString(kSection, "Source Rotate Angle", c.CmBSrcImageRotateAngle->currentText().toStdString()) && ok;
    ok = ini.WriteBool(kSection, "Async mode", c.CkBAnsync->isChecked()) && ok;
    ok = ini.WriteBool(kSection, "Capture Fully Size", c.CkBCaptureFullySize->isChecked()) && ok;
    ok = ini.WriteBool(kSection, "Same Image", c.CkBSameImage->isChecked()) && ok;
    ok = ini.WriteInteger(kSection, "FrameRate", static_cast<int>(fu32FrameRate)) && ok;
    ok = ini.WriteBool(kSection, "Auto Scan", c.CkBAutoScan->isChecked()) && ok;
    ok = ini.WriteBool(kSection, "IsColorEPD", c.CkBColorEPD->isChecked()) && ok;
    ok = ini.WriteBool(kSection, "Is Top To Down Display", c.CkBIsTopToDownDisplay->isChecked()) && ok;
    ok = ini.WriteBool(kSection, "End User Mode", c.CkBEndUSerMode->isChecked()) && ok;
    ok = ini.WriteInteger(kSection, "Process Mode", Checked(c.RGrpProcessingMode, 5)) && ok;
    ok = ini.WriteInteger(kSection, "BG Color", Checked(c.RGrpBGColor, 2)) && ok;
    ok = ini.WriteInteger(kSection, "Slide Show Interval", c.CmBIntervalTime->currentIndex()) && ok;
    ok = ini.WriteString(kSection, "Panel Layout", Relative(fstAppPath, fstPanelLayoutFile)) && ok;
    ok = ini.WriteInteger(kSection, "Slide Show Full Refresh", c.SpEFullRefreshEvery->value()) && ok;
    ok = ini.WriteString(kSection, "Slide Show Between", c.EdtShowBetween->text().toStdString()) && ok;
    ok = ini.WriteString(kSection, "Slide Show Days", c.EdtShowDays->text().toStdString()) && ok;
    // Stores the item's data, as the load looks it up with findData, so the list can be reordered
    // without changing what saved files mean.
    ok = ini.WriteInteger(kSection, "Wall Dither", c.CmBWallDither->currentData().toInt()) && ok;
    ok = ini.WriteBool(kSection, "Serpentine", c.CkBSerpentine->isChecked()) && ok;
    ok = WriteNumber(ini, "Gamma", c.SpEGamma->value()) && ok;
    ok = ini.WriteInteger(kSection, "Brightness", c.SpEBrightness->value()) && ok;
    ok = ini.WriteInteger(kSection, "Contrast", c.SpEContrast->value()) && ok;
    ok = ini.WriteBool(kSection, "Auto Levels", c.CkBAutoLevels->isChecked()) && ok;
    ok = WriteNumber(ini, "Sharpen", c.SpESharpen->value()) && ok;
    ok = ini.WriteBool(kSection, "Partial Update", c.CkBPartialUpdate->isChecked()) && ok;
    ok = ini.WriteBool(kRemote, "Serve", c.CkBRemoteServe->isChecked()) && ok;
    ok = ini.WriteString(kRemote, "Listen", c.EdtRemoteListen->text().toStdString()) && ok;
    ok = ini.WriteInteger(kRemote, "Port", c.SpERemotePort->value()) && ok;
    ok = ini.WriteString(kRemote, "Host Names", c.EdtRemoteHostNames->text().toStdString()) && ok;
    ok = ini.WriteString(kRemote, "Token File", c.EdtRemoteTokenFile->text().toStdString()) && ok;
    ok = ini.WriteString(kRemote, "Allow", c.EdtRemoteAllow->text().toStdString()) && ok;
    ok = ini.WriteInteger(kRemote, "Upload Limit MiB", c.SpERemoteUploadLimit->value()) && ok;
    ok = ini.WriteInteger(kRemote, "Queue", c.SpERemoteQueue->value()) && ok;
    ok = ini.WriteString(kRemote, "MQTT", c.EdtRemoteMqtt->text().toStdString()) && ok;
    ok = ini.WriteString(kRemote, "Wall ID", c.EdtRemoteWallId->text().toStdString()) && ok;
    ok = ini.WriteString(kRemote, "MQTT Settings", c.EdtRemoteMqttSettings->text().toStdString()) && ok;
    ok = ini.WriteBool(kRemote, "Sync", c.CkBRemoteSync->isChecked()) && ok;
    ok = ini.WriteBool(kRemote, "Home Assistant", c.CkBRemoteHomeAssistant->isChecked()) && ok;
    if (!ok)
        ShowDebugMessageM("[%s] The settings could not be written to %s.\n\r", "ERROR", file.c_str());
}

// Builds the settings afresh from the controls at each call. ApplyRemoteSettings compares the
// result with the running one to decide on a restart, so equal fields must give equal settings;
// trimming keeps a stray space from counting as a change.
remote::Settings TfmMain::RemoteSettings() const {
    // Relative paths are taken in the folder of the user's files, as the settings' other paths.
    auto path = [this](const QString& text) { return Expanded(fstAppPath, text.trimmed().toStdString()); };
    remote::Settings s;
    const QString listen = fstCtl.EdtRemoteListen->text().trimmed();
    // A blank address keeps the default that remote::Settings starts with.
    if (!listen.isEmpty())
        s.listen = listen.toStdString();
    s.port = fstCtl.SpERemotePort->value();
    // SkipEmptyParts drops "" but not a part of spaces, hence the trimmed test: "a; ;b" gives "a"
    // and "b".
    for (const QString& name : fstCtl.EdtRemoteHostNames->text().split(';', Qt::SkipEmptyParts))
        if (!name.trimmed().isEmpty())
            s.hostNames.push_back(name.trimmed().toStdString());
    s.tokenFile = path(fstCtl.EdtRemoteTokenFile->text());
    for (const QString& folder : fstCtl.EdtRemoteAllow->text().split(';', Qt::SkipEmptyParts))
        if (!folder.trimmed().isEmpty())
            s.allow.push_back(path(folder));
    // Widened before the shift: the box's highest value, 4096 MiB, is 4294967296 bytes and would
    // overflow a 32-bit int.
    s.uploadLimit = static_cast<long long>(fstCtl.SpERemoteUploadLimit->value()) << 20;
    s.queueLimit = fstCtl.SpERemoteQueue->value();
    s.mqttUrl = fstCtl.EdtRemoteMqtt->text().trimmed().toStdString();
    s.wallId = fstCtl.EdtRemoteWallId->text().trimmed().toStdString();
    s.mqttSettings = path(fstCtl.EdtRemoteMqttSettings->text());
    s.sync = fstCtl.CkBRemoteSync->isChecked();
    s.ha = fstCtl.CkBRemoteHomeAssistant->isChecked();
    s.brokerLater = true; // the window waits for no broker
    return s;
}

} // namespace panora
