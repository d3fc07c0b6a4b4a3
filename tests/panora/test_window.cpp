// The operator's window on the offscreen platform, driving a wall of virtual
// controllers in process.
#include "tests/panora/WindowFixture.h"

#include "common/Vclinifile.h"
#include "platform/Platform.h"
#include "sim/Png.h"
#include "tests/support/Scopedenv.h"

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QStatusBar>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <functional>

using namespace panora;

namespace {

// The tests work the real window against virtual controllers: they click buttons or set controls,
// let the event loop run and then look at the controllers' updates, the status bar, the log memo
// or the saved files. Calling window() again after window_.reset() gives a new window, which is
// how closing and restarting are tested. References to the controls die with the window they came
// from.
class Window : public WindowTest {
protected:
    std::string picture(int w, int h) {
        std::vector<uint8_t> grey(size_t(w) * h);
        // A ramp from left to right with all rows alike: at width 64, column 0 is 0 and column 63
        // is 63 * 255 / 64 = 251.
        for (int i = 0; i < w * h; ++i)
            grey[size_t(i)] = static_cast<uint8_t>((i % w) * 255 / w);
        const std::string path = dir_.file("picture.png");
        EXPECT_TRUE(sim::writePng(path, w, h, 1, grey.data()));
        return path;
    }
};

} // namespace

TEST_F(Window, ButtonsDriveTheWall) {
    auto panels = attach({0, 1}, 64, 32);
    TfmMain& w = window();
    QTest::mouseClick(w.Controls().BtnScanEPD, Qt::LeftButton);
    ASSERT_EQ(w.Wall()->GetEPDNodeCount(), 2);
    EXPECT_GT(w.Controls().CmBUpdateMode->count(), 0) << "the update modes of the wall";
    EXPECT_EQ(w.statusBar()->currentMessage(), "2 panels");
    // A new count blanks in mode 0 and identifies the panels.
    for (auto& panel : panels) {
        // The scan itself has already updated each panel at least twice, for the blank and for the
        // identification, so later checks compare against counts taken after it.
        ASSERT_GE(panel->updates().size(), 2u);
        EXPECT_EQ(panel->updates().front().mode, 0u);
    }
    struct Row {
        const char* name;
        QPushButton* button;
        bool changesPicture;
    };
    // A picture first, so that refresh has one.
    w.LoadImageFile(picture(64, 64));
    w.WaitForPanoraReady();
    const size_t before = panels[0]->updates().size();
    for (const Row& row :
         {Row{"Refresh", w.Controls().BtnRefresh, true}, Row{"Blank", w.Controls().BtnClearBlank, true},
          Row{"Blank (mode 0)", w.Controls().BtnClearModeBlank, true}, Row{"Identify", w.Controls().BtnIdentify, true},
          Row{"Test", w.Controls().BtnTest, true}}) {
        SCOPED_TRACE(row.name);
        // Counted anew for each button; a total over the whole loop could hide a button that did
        // nothing.
        const size_t updates = panels[0]->updates().size();
        QTest::mouseClick(row.button, Qt::LeftButton);
        w.WaitForPanoraReady();
        EXPECT_GT(panels[0]->updates().size(), updates);
        // The action is over after the wait, and the button has to be usable again by then.
        EXPECT_TRUE(row.button->isEnabled());
    }
    EXPECT_GT(panels[0]->updates().size(), before);
    QTest::mouseClick(w.Controls().BtnCloseAll, Qt::LeftButton);
    EXPECT_EQ(w.Wall()->GetEPDNodeCount(), 0);
}

TEST_F(Window, AnActionDuringAnotherIsRefusedAndSaidSo) {
    auto panels = attach({0}, 64, 32);
    TfmMain& w = window();
    w.BtnScanEPDClick();
    // The scan has already produced updates, so the count is taken here and compared, not expected
    // to be zero.
    const size_t updates = panels[0]->updates().size();
    // The test takes the lock itself and so plays the part of a running action. The click that
    // follows must be turned away without reaching the controller.
    ASSERT_TRUE(w.TryToLockPanora("a send"));
    QTest::mouseClick(w.Controls().BtnIdentify, Qt::LeftButton);
    EXPECT_EQ(panels[0]->updates().size(), updates) << "nothing reached the panel";
    // The refusal names the action that was asked for, Identify, so the operator can see which
    // click had no effect.
    EXPECT_TRUE(w.statusBar()->currentMessage().contains("Identify")) << w.statusBar()->currentMessage().toStdString();
    w.UnlockPanora();
    // The same click after the unlock goes through, which shows that it was the lock that stopped
    // it and that the refusal left nothing blocked.
    QTest::mouseClick(w.Controls().BtnIdentify, Qt::LeftButton);
    w.WaitForPanoraReady();
    EXPECT_GT(panels[0]->updates().size(), updates);
}

TEST_F(Window, SettingsRoundTripAndRedirectOnce) {
    TfmMain& w = window();
    TfmMain::TControls& c = w.Controls();
    c.CkBAnsync->setChecked(false);
    c.CkBSameImage->setChecked(true);
    c.CkBPartialUpdate->setChecked(false);
    c.CmBOutputRotateAngle->setCurrentIndex(1);
    c.RGrpProcessingMode[2]->setChecked(true);
    c.RGrpBGColor[0]->setChecked(true);
    c.CmBIntervalTime->setCurrentIndex(11);
    const std::string saved = dir_.file("mine.ini");
    w.SaveToIniFile(saved, false);
    c.CkBAnsync->setChecked(true);
    c.CkBSameImage->setChecked(false);
    c.CkBPartialUpdate->setChecked(true);
    c.CmBOutputRotateAngle->setCurrentIndex(3);
    c.RGrpProcessingMode[0]->setChecked(true);
    c.RGrpBGColor[1]->setChecked(true);
    w.LoadFromIniFile(saved);
    EXPECT_FALSE(c.CkBAnsync->isChecked());
    EXPECT_TRUE(c.CkBSameImage->isChecked());
    EXPECT_FALSE(c.CkBPartialUpdate->isChecked());
    EXPECT_EQ(c.CmBOutputRotateAngle->currentText(), "90");
    EXPECT_TRUE(c.RGrpProcessingMode[2]->isChecked());
    EXPECT_TRUE(c.RGrpBGColor[0]->isChecked());
    EXPECT_EQ(c.CmBIntervalTime->currentIndex(), 11) << "10 min";
    EXPECT_EQ(w.IniFile(), saved);
    EXPECT_EQ(w.windowTitle().toStdString(), "Setting Files - " + saved);

    // Two files naming each other: the redirect is followed once.
    writeFile("a.ini", "[System]\nDefault Ini File=b.ini\nAsync mode=1\n");
    writeFile("b.ini", "[System]\nDefault Ini File=a.ini\nAsync mode=0\nOutput Rotate Angle=45\n");
    w.LoadFromIniFile(dir_.file("a.ini"));
    EXPECT_EQ(w.IniFile(), dir_.file("b.ini"));
    EXPECT_FALSE(c.CkBAnsync->isChecked());
    EXPECT_EQ(c.CmBOutputRotateAngle->currentIndex(), -1) << "45 selects no entry";
    // A missing file changes nothing; the default file is written on exit.
    w.LoadFromIniFile(dir_.file("none.ini"));
    EXPECT_EQ(w.IniFile(), dir_.file("b.ini"));
    // Values that cannot be read give the defaults.
    c.CkBAnsync->setChecked(false);
    c.CkBAutoScan->setChecked(true);
    c.CmBIntervalTime->setCurrentIndex(4);
    writeFile("bad.ini", "not a line of a settings file\n[System]\nAsync mode=yes please\nAuto Scan=\n"
                         "Slide Show Interval=99\n");
    w.LoadFromIniFile(dir_.file("bad.ini"));
    EXPECT_TRUE(c.CkBAnsync->isChecked());
    EXPECT_FALSE(c.CkBAutoScan->isChecked());
    EXPECT_EQ(c.CmBIntervalTime->currentIndex(), 2) << "an index past the list: 5 sec";
    window_.reset();
    EXPECT_TRUE(std::filesystem::exists(dir_.file("setting.ini")));
    EXPECT_TRUE(std::filesystem::exists(dir_.file("b.ini")));
}

// Every key of the file: written in order, read back into the same controls.
TEST_F(Window, EverySettingRoundTrips) {
    TfmMain& w = window();
    TfmMain::TControls& c = w.Controls();
    auto state = [&c] {
        std::string s;
        for (QCheckBox* box :
             {c.CkBOutputBePreprocessed, c.CkBAutoRotateOutput, c.CkBEPDInverseMode, c.CkBAutoRotateSrcImage,
              c.CkBAnsync, c.CkBCaptureFullySize, c.CkBSameImage, c.CkBAutoScan, c.CkBColorEPD, c.CkBIsTopToDownDisplay,
              c.CkBEndUSerMode, c.CkBSerpentine, c.CkBAutoLevels})
            s += box->isChecked() ? '1' : '0';
        for (QRadioButton* radio : {c.RGrpFlipMode[0], c.RGrpFlipMode[1], c.RGrpFlipMode[2], c.RGrpProcessingMode[0],
                                    c.RGrpProcessingMode[1], c.RGrpProcessingMode[2], c.RGrpProcessingMode[3],
                                    c.RGrpProcessingMode[4], c.RGrpBGColor[0], c.RGrpBGColor[1]})
            s += radio->isChecked() ? '1' : '0';
        s += " " + c.CmBWallDither->currentText().toStdString() + " " +
             QStringList{QString::number(c.SpEGamma->value()), QString::number(c.SpEBrightness->value()),
                         QString::number(c.SpEContrast->value()), QString::number(c.SpESharpen->value())}
                 .join(" ")
                 .toStdString();
        return s + " " + c.CmBOutputRotateAngle->currentText().toStdString() + " " +
               c.CmBSrcImageRotateAngle->currentText().toStdString() + " " +
               std::to_string(c.CmBIntervalTime->currentIndex()) + " " +
               std::to_string(c.SpEFullRefreshEvery->value()) + " " + c.EdtShowBetween->text().toStdString() + " " +
               c.EdtShowDays->text().toStdString() + " | " + (c.CkBRemoteServe->isChecked() ? "serve " : "") +
               (c.CkBRemoteSync->isChecked() ? "sync " : "") +
               QStringList{c.EdtRemoteListen->text(),
                           c.EdtRemoteHostNames->text(),
                           c.EdtRemoteTokenFile->text(),
                           c.EdtRemoteAllow->text(),
                           c.EdtRemoteMqtt->text(),
                           c.EdtRemoteWallId->text(),
                           c.EdtRemoteMqttSettings->text(),
                           QString::number(c.SpERemotePort->value()),
                           QString::number(c.SpERemoteUploadLimit->value()),
                           QString::number(c.SpERemoteQueue->value())}
                   .join(" ")
                   .toStdString();
    };
    // Every control away from its default.
    for (QCheckBox* box : {c.CkBOutputBePreprocessed, c.CkBAutoRotateOutput, c.CkBEPDInverseMode,
                           c.CkBAutoRotateSrcImage, c.CkBAnsync, c.CkBCaptureFullySize, c.CkBSameImage, c.CkBAutoScan,
                           c.CkBColorEPD, c.CkBIsTopToDownDisplay, c.CkBSerpentine, c.CkBAutoLevels})
        box->setChecked(!box->isChecked());
    c.RGrpFlipMode[2]->setChecked(true);
    c.RGrpProcessingMode[1]->setChecked(true);
    c.CmBWallDither->setCurrentText("Stucki");
    c.SpEGamma->setValue(1.8);
    c.SpEBrightness->setValue(-12);
    c.SpEContrast->setValue(30);
    c.SpESharpen->setValue(0.7);
    c.RGrpBGColor[0]->setChecked(true);
    c.CmBOutputRotateAngle->setCurrentText("90");
    c.CmBSrcImageRotateAngle->setCurrentText("180");
    c.CmBIntervalTime->setCurrentIndex(7);
    c.SpEFullRefreshEvery->setValue(12);
    c.EdtShowBetween->setText("22:00-02:00");
    c.EdtShowDays->setText("fri-sun");
    c.CkBAutoScan->setChecked(false); // user mode would turn it on again
    // The remote control's fields, then serving on a free port of loopback.
    c.EdtRemoteListen->setText("127.0.0.2");
    c.EdtRemoteHostNames->setText("wall-host;wall-host.lan");
    c.EdtRemoteAllow->setText("/srv/pictures;/home/wall/Pictures");
    c.EdtRemoteMqttSettings->setText("/home/wall/broker.ini");
    c.SpERemotePort->setValue(0);
    c.SpERemoteUploadLimit->setValue(8);
    c.SpERemoteQueue->setValue(9);
    c.CkBRemoteSync->setChecked(true);
    c.CkBRemoteServe->setChecked(true);
    ASSERT_TRUE(w.RemoteServing());
    const std::string changed = state();
    w.SaveToIniFile(dir_.file("all.ini"), false);

    TIniFile ini(dir_.file("all.ini"));
    TStringList keys;
    ini.ReadSection("System", keys);
    std::vector<std::string> order;
    for (int i = 0; i < keys.Count(); ++i)
        order.push_back(keys[i]);
    EXPECT_EQ(order, (std::vector<std::string>{"Flip Mode",
                                               "Output Be Preprocessed",
                                               "Auto Rotate Output",
                                               "EPD inverse order",
                                               "Output Rotate Angle",
                                               "Auto Rotate Source",
                                               "Source Rotate Angle",
                                               "Async mode",
                                               "Capture Fully Size",
                                               "Same Image",
                                               "FrameRate",
                                               "Auto Scan",
                                               "IsColorEPD",
                                               "Is Top To Down Display",
                                               "End User Mode",
                                               "Process Mode",
                                               "BG Color",
                                               "Slide Show Interval",
                                               "Panel Layout",
                                               "Slide Show Full Refresh",
                                               "Slide Show Between",
                                               "Slide Show Days",
                                               "Wall Dither",
                                               "Serpentine",
                                               "Gamma",
                                               "Brightness",
                                               "Contrast",
                                               "Auto Levels",
                                               "Sharpen",
                                               "Partial Update"}));
    ini.ReadSection("Remote", keys);
    order.clear();
    for (int i = 0; i < keys.Count(); ++i)
        order.push_back(keys[i]);
    EXPECT_EQ(order, (std::vector<std::string>{"Serve", "Listen", "Port", "Host Names", "Token File", "Allow",
                                               "Upload Limit MiB", "Queue", "MQTT", "Wall ID", "MQTT Settings", "Sync",
                                               "Home Assistant"}));
    EXPECT_EQ(ini.ReadString("System", "Output Rotate Angle", ""), "90");
    EXPECT_EQ(ini.ReadInteger("System", "Slide Show Interval", -1), 7);

    w.LoadFromIniFile(writeFile("empty.ini", "[System]\n"));
    EXPECT_NE(state(), changed) << "an empty file gives the defaults";
    EXPECT_FALSE(w.RemoteServing());
    w.LoadFromIniFile(dir_.file("all.ini"));
    EXPECT_EQ(state(), changed);
    EXPECT_TRUE(w.RemoteServing()) << "the file's Serve=1 serves";
}

// The picture's look as the controls hold it, for comparing two windows.
std::string LookOf(TfmMain::TControls& c) {
    // Stays -1 if none of the five buttons is checked, so a lost selection shows up in the text
    // instead of passing for mode 0.
    int fit = -1;
    for (int i = 0; i < 5; ++i)
        if (c.RGrpProcessingMode[i]->isChecked())
            fit = i;
    // Each number follows its name, which lets a test look for a single pair such as "gamma 10".
    // The dither is the entry's stored number and not its position, so "Per panel" appears as -1;
    // switches appear as 0 or 1.
    return QString("fit %1 dither %2 serpentine %3 levels %4 gamma %5 brightness %6 contrast %7 sharpen %8")
        .arg(fit)
        .arg(c.CmBWallDither->currentData().toInt())
        .arg(c.CkBSerpentine->isChecked())
        .arg(c.CkBAutoLevels->isChecked())
        .arg(c.SpEGamma->value())
        .arg(c.SpEBrightness->value())
        .arg(c.SpEContrast->value())
        .arg(c.SpESharpen->value())
        .toStdString();
}

// Away from every value the rows below set, so that a reading that changes nothing shows.
void Decoy(TfmMain::TControls& c) {
    // The values differ from those the rows expect: fit 1 is in neither table, gamma 3 is neither
    // 1, 2.2 nor 10, and the switches are off where a row turns them on. A new row must keep clear
    // of them, or the values here must change.
    c.RGrpProcessingMode[1]->setChecked(true);
    c.CmBWallDither->setCurrentText("Bayer 8x8");
    c.CkBSerpentine->setChecked(false);
    c.CkBAutoLevels->setChecked(false);
    c.SpEGamma->setValue(3);
    c.SpEBrightness->setValue(77);
    c.SpEContrast->setValue(-77);
    c.SpESharpen->setValue(4);
}

// Each new control: into the wall at once, into the file under its key, and
// back from the file into a fresh window.
TEST_F(Window, LookControlsReachTheWallAndRoundTrip) {
    // The expect function runs twice for each row, once right after the control is set and once
    // after the file was read into a new window. The value is compared as the literal text under
    // the key.
    struct Row {
        const char* name;
        std::function<void(TfmMain::TControls&)> set;
        std::function<void(const TPanoraSettings&)> expect;
        const char* key;
        const char* value;
    };
    // "Nearest level" and "Per panel" have rows of their own because they are easy to confuse: 0
    // is a real dithering method, while -1 leaves the choice to the panels.
    const Row rows[] = {
        {"contain", [](auto& c) { c.RGrpProcessingMode[3]->setChecked(true); },
         [](auto& s) { EXPECT_EQ(s.eProcessMode, pmContain); }, "Process Mode", "3"},
        {"cover", [](auto& c) { c.RGrpProcessingMode[4]->setChecked(true); },
         [](auto& s) { EXPECT_EQ(s.eProcessMode, pmCover); }, "Process Mode", "4"},
        {"auto scale", [](auto& c) { c.RGrpProcessingMode[0]->setChecked(true); },
         [](auto& s) { EXPECT_EQ(s.eProcessMode, pmAutoScale); }, "Process Mode", "0"},
        {"Floyd-Steinberg", [](auto& c) { c.CmBWallDither->setCurrentText("Floyd-Steinberg"); },
         [](auto& s) { EXPECT_EQ(s.i32WallDither, IDA_FLOYD_STEINBERG); }, "Wall Dither", "1"},
        {"blue noise", [](auto& c) { c.CmBWallDither->setCurrentText("Blue noise"); },
         [](auto& s) { EXPECT_EQ(s.i32WallDither, IDA_BLUE_NOISE); }, "Wall Dither", "9"},
        {"nearest level is 0, not per panel", [](auto& c) { c.CmBWallDither->setCurrentText("Nearest level"); },
         [](auto& s) { EXPECT_EQ(s.i32WallDither, IDA_QUANTISE); }, "Wall Dither", "0"},
        {"per panel", [](auto& c) { c.CmBWallDither->setCurrentText("Per panel"); },
         [](auto& s) { EXPECT_EQ(s.i32WallDither, -1); }, "Wall Dither", "-1"},
        {"serpentine", [](auto& c) { c.CkBSerpentine->setChecked(true); }, [](auto& s) { EXPECT_TRUE(s.bSerpentine); },
         "Serpentine", "1"},
        {"gamma", [](auto& c) { c.SpEGamma->setValue(2.2); }, [](auto& s) { EXPECT_DOUBLE_EQ(s.stTone.dbGamma, 2.2); },
         "Gamma", "2.2"},
        {"brightness", [](auto& c) { c.SpEBrightness->setValue(-35); },
         [](auto& s) { EXPECT_EQ(s.stTone.dbBrightness, -35); }, "Brightness", "-35"},
        {"contrast", [](auto& c) { c.SpEContrast->setValue(40); }, [](auto& s) { EXPECT_EQ(s.stTone.dbContrast, 40); },
         "Contrast", "40"},
        {"auto levels", [](auto& c) { c.CkBAutoLevels->setChecked(true); },
         [](auto& s) { EXPECT_TRUE(s.stTone.bAutoLevels); }, "Auto Levels", "1"},
        {"sharpen", [](auto& c) { c.SpESharpen->setValue(1.5); },
         [](auto& s) { EXPECT_DOUBLE_EQ(s.stTone.dbSharpen, 1.5); }, "Sharpen", "1.5"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TfmMain::TControls& c = window().Controls();
        row.set(c);
        // No save or load comes in between: the wall's settings have to follow the control as soon
        // as it changes.
        row.expect(window().Wall()->Settings());
        // Kept as text, because c refers to controls that are destroyed with the window a few
        // lines further down.
        const std::string look = LookOf(c);
        const std::string file = dir_.file("look.ini");
        window().SaveToIniFile(file, false);
        EXPECT_EQ(TIniFile(file).ReadString("System", row.key, ""), row.value);

        window_.reset();
        TfmMain::TControls& fresh = window().Controls();
        // The closed window has left its settings in setting.ini, so the new one may already hold
        // the look that is expected. Overwriting it makes the explicit load do the work. The rows
        // for auto scale and per panel need this too, as a window without a file starts with those
        // values.
        Decoy(fresh);
        window().LoadFromIniFile(file);
        EXPECT_EQ(LookOf(fresh), look);
        row.expect(window().Wall()->Settings());
        // The removal has to follow the closing, since closing writes setting.ini. In the other
        // order the next row would start from the look of this one.
        window_.reset();
        std::filesystem::remove(dir_.file("setting.ini")); // the next row starts from the built-in states
    }
}

// Values the file cannot hold give the key's default; numbers past a range stop at its end.
TEST_F(Window, OddLookValuesGiveDefaults) {
    struct Row {
        const char* line;
        const char* look;
    };
    // Two rules are mixed here. Choices outside their list and text that is no number give the
    // default: mode 5 gives 0, dither 10 gives -1, gamma "nan" gives 1. Real numbers are held to
    // their range: gamma 50 gives 10, sharpen -1 gives 0. A fraction in a whole-number field is
    // rounded, -12.6 to -13.
    const Row rows[] = {
        {"Process Mode=5", "fit 0"},        {"Process Mode=-1", "fit 0"}, {"Wall Dither=10", "dither -1"},
        {"Wall Dither=-2", "dither -1"},    {"Gamma=bright", "gamma 1"},  {"Gamma=nan", "gamma 1"},
        {"Gamma=50", "gamma 10"},           {"Sharpen=-1", "sharpen 0"},  {"Brightness=250", "brightness 100"},
        {"Contrast=-12.6", "contrast -13"},
    };
    TfmMain::TControls& c = window().Controls();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        // Set again for every row, as the row before has left defaults in the controls and a
        // default is often just what the next row expects.
        Decoy(c);
        window().LoadFromIniFile(writeFile("odd.ini", std::string("[System]\n") + row.line + "\n"));
        // The spaces around the text and the searched pair make it match whole: without them
        // "gamma 1" would also be found in "gamma 10", and the last pair would have no space after
        // it.
        const std::string look = " " + LookOf(c) + " ";
        EXPECT_NE(look.find(std::string(" ") + row.look + " "), std::string::npos) << look;
    }
}

// A new user of an installed window starts from the shipped settings and
// saves into a file of their own; a file of theirs wins; a portable copy
// reads only its own folder.
TEST_F(Window, FirstRunTakesTheShippedSettings) {
    namespace fs = std::filesystem;
    // Both folders are moved below the test's own directory, so the settings of whoever runs the
    // test are neither read nor overwritten.
    ScopedEnv config("XDG_CONFIG_HOME", dir_.file("config"));
    ScopedEnv state("XDG_STATE_HOME", dir_.file("state"));
    // usr/bin with usr/share/panora beside it is the shape of an installed program. The portable
    // folder has the update modes next to the program and no shipped settings, so the two cases
    // can be told apart by the folders alone.
    fs::create_directories(dir_.file("usr/bin"));
    fs::create_directories(dir_.file("usr/share/panora"));
    fs::create_directories(dir_.file("portable"));
    const std::string shipped = dir_.file("usr/share/panora/setting.ini");
    fs::copy_file(PANORA_SHIPPED_SETTINGS, shipped);
    fs::copy_file(VELLIN_UPDATE_MODES, dir_.file("usr/share/panora/UpdateMode.INI"));
    fs::copy_file(VELLIN_UPDATE_MODES, dir_.file("portable/UpdateMode.INI"));
    const std::string mine = dir_.file("config/panora/setting.ini");
    struct Row {
        const char* name;
        const char* programFolder;
        const char* userFile; // null: none
        bool rotate, colour;  // rotate: output and source alike
        TProcessMode fit;
        int dither;
        const char* savedTo;
    };
    // The second file has a single key. The others take the reader's defaults and not the shipped
    // values: rotation is on and the dither is -1, where the shipped file gives off and
    // Floyd-Steinberg. Colour is off when a file lacks the key, but on in a window that found no
    // file at all.
    const Row rows[] = {
        {"installed, first run", "usr/bin", nullptr, false, false, pmContain, IDA_FLOYD_STEINBERG,
         "config/panora/setting.ini"},
        {"installed, the user's file wins", "usr/bin", "[System]\nProcess Mode=4\n", true, false, pmCover, -1,
         "config/panora/setting.ini"},
        {"portable copy, built-in states", "portable", nullptr, true, true, pmAutoScale, -1, "portable/setting.ini"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Closing the window in the first row saves to this path, so it is removed before each
        // row; otherwise a case without a user's file would find one.
        fs::remove(mine);
        if (row.userFile) {
            fs::create_directories(dir_.file("config/panora"));
            std::ofstream(mine) << row.userFile;
        }
        // Set before window() is called, because the new window decides at its start which
        // settings file it reads.
        platform::setProgramFolderOverride(dir_.file(row.programFolder));
        TfmMain::TControls& c = window().Controls();
        EXPECT_EQ(c.CkBAutoRotateOutput->isChecked(), row.rotate);
        EXPECT_EQ(c.CkBAutoRotateSrcImage->isChecked(), row.rotate);
        EXPECT_EQ(c.CkBColorEPD->isChecked(), row.colour);
        // The buttons are in the order of the TProcessMode values, so the mode serves directly as
        // the index.
        EXPECT_TRUE(c.RGrpProcessingMode[row.fit]->isChecked());
        EXPECT_EQ(c.CmBWallDither->currentData().toInt(), row.dither);
        const TPanoraSettings& s = window().Wall()->Settings();
        EXPECT_EQ(s.bAutoRotateOutput, row.rotate);
        EXPECT_EQ(s.eProcessMode, row.fit);
        EXPECT_EQ(s.i32WallDither, row.dither);
        EXPECT_EQ(window().IniFile(), dir_.file(row.savedTo));
        // Read before the window closes, as closing is the step that writes. An installed window
        // has to save to the user's folder and leave the shipped file with the value it had.
        const std::string before = TIniFile(shipped).ReadString("System", "Process Mode", "");
        window_.reset();
        EXPECT_EQ(TIniFile(dir_.file(row.savedTo)).ReadInteger("System", "Process Mode", -1), int(row.fit));
        EXPECT_EQ(TIniFile(shipped).ReadString("System", "Process Mode", ""), before) << "the shipped file is kept";
    }
}

TEST_F(Window, FourDoubleClicksRevealTheFlashOperations) {
    auto panels = attach({0, 1}, 64, 32);
    TfmMain& w = window();
    w.show();
    w.Controls().PgCtrlMain->setCurrentIndex(2); // the Log tab
    QWidget* panel2 = w.Controls().Panel2;
    // Three double clicks must not be enough; the check after them pins the threshold at exactly
    // four.
    for (int i = 0; i < 3; ++i)
        QTest::mouseDClick(panel2, Qt::LeftButton);
    EXPECT_FALSE(w.Controls().GrpBFwOperation->isVisibleTo(&w));
    QTest::mouseDClick(panel2, Qt::LeftButton);
    EXPECT_TRUE(w.Controls().GrpBFwOperation->isVisibleTo(&w));

    std::vector<uint8_t> firmware(0x1000, 0x42);
    const std::string file = dir_.file("fw.bin");
    // The stream is a temporary and is closed at the end of this statement, so the file is
    // complete on disk before the flow reads it.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(firmware.data()), 0x1000);
    w.UpgradeFlashFlow(UFM_FW, file);
    for (auto& panel : panels) {
        // The buffer starts as zeros, which differ from the 0x42 of the firmware, so a read that
        // delivered nothing could not match.
        std::vector<uint8_t> flash(0x1000);
        ASSERT_TRUE(panel->readFlash(0, flash.data(), 0x1000));
        EXPECT_EQ(flash, firmware);
    }
    EXPECT_EQ(w.Wall()->GetEPDNodeCount(), 0) << "the flow frees the panels; the operator scans again";
    QCoreApplication::processEvents(); // the memo is fed through the event queue
    EXPECT_TRUE(w.Controls().MemResult->toPlainText().contains("Upgrade Fw Done."));
}

TEST_F(Window, PickerListsThePicturesAndPreviewsThem) {
    TfmMain& w = window();
    TImageViwerDlg* picker = w.ImageViewer();
    ASSERT_TRUE(picker);
    const std::string folder = dir_.file("pictures");
    std::filesystem::create_directory(folder);
    std::vector<uint8_t> grey(40 * 20, 0x80);
    ASSERT_TRUE(sim::writePng(folder + "/b.png", 40, 20, 1, grey.data()));
    std::ofstream(folder + "/A.BMP") << "not really";
    std::ofstream(folder + "/c.txt") << "text";
    picker->SetFilename(folder + "/b.png");
    QAbstractItemModel* model = picker->FileList()->model();
    const QModelIndex root = picker->FileList()->rootIndex();
    ASSERT_EQ(model->rowCount(root), 2);
    QStringList names;
    for (int i = 0; i < model->rowCount(root); ++i)
        names << model->index(i, 0, root).data().toString();
    names.sort();
    EXPECT_EQ(names, (QStringList{"A.BMP", "b.png"})) << "masks match without regard to case";
    for (int i = 0; i < model->rowCount(root); ++i)
        if (model->index(i, 0, root).data().toString() == "b.png")
            picker->FileList()->setCurrentIndex(model->index(i, 0, root));
    EXPECT_EQ(picker->GetFilename(), folder + "/b.png");
    EXPECT_FALSE(picker->Preview()->pixmap().isNull()) << "the preview shows the picture";
    // Opened on a file and closed with OK at once: that file.
    picker->SetFilename(folder + "/A.BMP");
    QTimer::singleShot(0, picker, &QDialog::accept);
    ASSERT_TRUE(picker->Execute());
    EXPECT_EQ(picker->GetFilename(), folder + "/A.BMP");
    EXPECT_NE(memo().find("Mask(*.bmp;*.jpg;*.jpeg;*.png;*.ico)."), std::string::npos);
    // A folder that went away: the nearest one that still exists.
    picker->SetFilename(folder + "/gone/x.png");
    EXPECT_EQ(picker->Folder().toStdString(), folder);
    // A page's address typed in wins over the list; opened on a file again, the field is empty.
    picker->Address()->setText(" https://board.example/clock ");
    EXPECT_EQ(picker->GetFilename(), "https://board.example/clock");
    picker->SetFilename(folder + "/b.png");
    EXPECT_TRUE(picker->Address()->text().isEmpty());
    picker->SetFilename("file:///srv/board.html");
    EXPECT_EQ(picker->Address()->text().toStdString(), "file:///srv/board.html");
}

TEST_F(Window, ThePictureAgainIsNoUpdateUnlessEveryUpdateIsWhole) {
    auto panels = attach({0}, 64, 32);
    TfmMain& w = window();
    w.BtnScanEPDClick();
    const std::string file = picture(64, 32);
    w.LoadImageFile(file);
    w.WaitForPanoraReady();
    const size_t first = panels[0]->updates().size();
    w.LoadImageFile(file);
    w.WaitForPanoraReady();
    EXPECT_EQ(panels[0]->updates().size(), first) << "nothing changed: the panel is left alone";
    w.Controls().CkBPartialUpdate->setChecked(false);
    w.LoadImageFile(file);
    w.WaitForPanoraReady();
    EXPECT_EQ(panels[0]->updates().size(), first + 1) << "every update whole";
}

TEST_F(Window, LoadImageTakesATypedPage) {
    auto panels = attach({0}, 120, 60);
    TfmMain& w = window();
    w.BtnScanEPDClick();
    const std::string page = dir_.file("box.html");
    std::ofstream(page) << "<html><body style='margin:0;background:#fff'><div style='position:absolute;left:40px;"
                           "top:10px;width:40px;height:20px;background:#000'></div></body></html>";
    // Typed into the open picker, then OK.
    QTimer::singleShot(0, w.ImageViewer(), [&] {
        w.ImageViewer()->Address()->setText(QString::fromStdString("file://" + page));
        w.ImageViewer()->accept();
    });
    w.BtnLoadImageClick();
    w.WaitForPanoraReady();
    const std::vector<uint8_t> shown = panels[0]->picture();
    ASSERT_EQ(shown.size(), size_t(120 * 60));
    EXPECT_LT(shown[size_t(20 * 120 + 60)], 128)
        << "inside the box (in the middle: the window's panels may be flipped)";
    EXPECT_EQ(shown[size_t(50 * 120 + 100)], 255) << "the page around it";
}

TEST_F(Window, PlugAndUnplugRescanTheWall) {
    auto panels = attach({0}, 64, 32);
    TfmMain& w = window();
    w.BtnScanEPDClick();
    ASSERT_EQ(w.Wall()->GetEPDNodeCount(), 1);
    // A panel plugged while the window runs joins after the rescan.
    std::string path;
    sim::ControllerConfig config;
    config.width = 64;
    config.height = 32;
    config.multiPanelIndex = 1;
    // The path returned here is the controller's address on the bus and is needed below to unplug
    // exactly this one.
    auto second = sim::Registry::instance().attachUsb(config, &path);
    ASSERT_TRUE(second);
    // The rescan follows from events, so the test has to let the event loop run; a plain sleep
    // would not deliver them. The 5 seconds are a limit, and the wait ends as soon as the second
    // panel appears.
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.Wall()->GetEPDNodeCount() == 2; }, 5000));
    // A notice heard during an action waits for its end.
    ASSERT_TRUE(w.TryToLockPanora("a send"));
    ASSERT_TRUE(sim::Registry::instance().detach(path));
    // The events run here too, so the notice has every chance to arrive. The count must stay at 2
    // all the same, because the lock is held.
    QTest::qWait(100);
    EXPECT_EQ(w.Wall()->GetEPDNodeCount(), 2) << "no rescan while busy";
    w.UnlockPanora();
    // Nothing triggers this rescan but the unlock: the removal was noticed earlier and is not
    // dropped, only put off.
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.Wall()->GetEPDNodeCount() == 1; }, 5000));
    EXPECT_EQ(w.statusBar()->currentMessage(), "1 panel");
    EXPECT_NE(memo().find("Got WinUSB device remove"), std::string::npos) << "the library heard of the removal";
}

TEST_F(Window, WithoutPanelsAVirtualWallIsOffered) {
    TfmMain& w = window();
    w.BtnScanEPDClick();
    // The offer depends on a scan that found nothing, so the scan has to come before the action is
    // looked at.
    ASSERT_EQ(w.Wall()->GetEPDNodeCount(), 0);
    EXPECT_TRUE(w.VirtualWallAction()->isEnabled());
    // Three panels side by side in one row, each 64 x 32. Starting the wall also finds its panels,
    // lays them out and identifies them, without a further call.
    ASSERT_TRUE(w.StartVirtualWall(VirtualWall{3, 1, 64, 32, {}}));
    EXPECT_EQ(w.Wall()->GetEPDNodeCount(), 3);
    EXPECT_FALSE(w.VirtualWallAction()->isEnabled()) << "offered only while no panel is found";
    // Laid out in one row and identified: each panel shows its own number.
    EXPECT_EQ(w.Wall()->Layout().PanelInfos().size(), 3u);
    for (int id = 0; id < 3; ++id) {
        const QImage png(QString::fromStdString(dir_.file("Log/panel" + std::to_string(id) + ".png")));
        // An image that could not be loaded has no size, so this check fails for a missing file as
        // well.
        EXPECT_EQ(png.size(), QSize(64, 32)) << "panel " << id;
    }
}

TEST_F(Window, TheLogTabIsCappedAndNothingIsLost) {
    TfmMain& w = window();
    // Ten lines more than the memo keeps, so the oldest ones must be pushed out whatever else the
    // window has logged.
    const int lines = 20000 + 10;
    for (int i = 0; i < lines; ++i)
        ShowDebugMessageS("line " + std::to_string(i) + "\n\r");
    const std::string text = memo();
    EXPECT_LE(w.Controls().MemResult->blockCount(), 20000);
    EXPECT_EQ(text.substr(text.rfind('\n') + 1), "line " + std::to_string(lines - 1)) << "the newest line last";
    std::ifstream dropped(dir_.file("Log/MainMemo_dropped.log"));
    // The extra parentheses around the first iterator matter: without them this would declare a
    // function instead of a string.
    const std::string early((std::istreambuf_iterator<char>(dropped)), std::istreambuf_iterator<char>());
    EXPECT_NE(early.find("\nline 0\n"), std::string::npos) << "the oldest lines went to the file";
    // Lines are moved and not copied: what went to the file is gone from the memo. The line breaks
    // on both sides make the search match a whole line.
    EXPECT_EQ(text.find("\nline 0\n"), std::string::npos);
    // At the end the whole memo is saved into the Log folder.
    window_.reset();
    bool saved = false;
    // The "2" is the first digit of the time in the name. It picks the memo that was saved at the
    // end and leaves out MainMemo_dropped.log, which lies in the same folder.
    for (const auto& entry : std::filesystem::directory_iterator(dir_.file("Log")))
        if (entry.path().filename().string().rfind("MainMemo_2", 0) == 0) {
            std::ifstream in(entry.path());
            const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            saved = all.find("line " + std::to_string(lines - 1)) != std::string::npos;
        }
    EXPECT_TRUE(saved) << "MainMemo_<time>.log holds the last line";
}

TEST_F(Window, SlideShowPlaysTheListThenStops) {
    auto panels = attach({0}, 64, 32);
    TfmMain& w = window();
    w.BtnScanEPDClick();
    std::vector<std::string> files;
    for (int i = 0; i < 3; ++i) {
        // The greys are 0, 120 and 240, so consecutive pictures differ.
        std::vector<uint8_t> grey(64 * 32, static_cast<uint8_t>(i * 120));
        files.push_back(dir_.file(std::string(1, char('A' + i)) + ".png"));
        ASSERT_TRUE(sim::writePng(files.back(), 64, 32, 1, grey.data()));
    }
    w.SlideShow()->PlayList().Entries() = files;
    w.Controls().CmBIntervalTime->setCurrentIndex(0); // 1 sec
    w.Reseting();
    auto played = [&] { return memo(); };
    const size_t before = panels[0]->updates().size();
    // The play position is 0 at the start and each tick moves it on before it shows, so the show
    // begins with B. A is the entry taken as already shown.
    w.SmPlaySlideShowClick();
    EXPECT_TRUE(w.SlideShowPlaying());
    // The first tick comes after 100 ms whatever interval is chosen; the chosen second applies
    // only from the second tick on.
    EXPECT_EQ(w.SlideShowTimer().interval(), 100) << "the first picture at once";
    // B, then C one interval later, then the end of the list stops the show.
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return played().find("Play File (" + files[1] + ")") != std::string::npos; }, 3000));
    EXPECT_EQ(w.SlideShowTimer().interval(), 1000);
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return played().find("Play File (" + files[2] + ")") != std::string::npos; }, 3000));
    // The tick after C finds no further entry and ends the show by itself, without a click.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !w.SlideShowPlaying(); }, 3000));
    EXPECT_EQ(panels[0]->updates().size(), before + 2) << "B and C, nothing more";
    EXPECT_NE(played().find("Got Play File ()."), std::string::npos) << "the list ended";
    EXPECT_EQ(played().find("Play File (" + files[0] + ")"), std::string::npos);
    // A second Play stops at its first tick.
    w.SmPlaySlideShowClick();
    // The position still stands at the end of the list, so this show has nothing to play, stops at
    // once and leaves the update count as it was.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !w.SlideShowPlaying(); }, 3000));
    EXPECT_EQ(panels[0]->updates().size(), before + 2);

    // A new interval while stopped moves the play position on without showing.
    w.SlideShow()->GetNthFilename(0);
    w.Controls().CmBIntervalTime->setCurrentIndex(0);
    // Setting the index in code does not send activated(), which Qt keeps for a choice made by the
    // user, so the signal is sent by hand.
    emit w.Controls().CmBIntervalTime->activated(0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.SlideShow()->PlayList().fu32PlayIndex == 1; }, 3000));
    // The position has already moved; this pause gives a picture sent by mistake the time to
    // arrive before the count is checked.
    QTest::qWait(100);
    EXPECT_EQ(panels[0]->updates().size(), before + 2);
}

TEST_F(Window, PlayListEditorAddsMovesRemovesAndSaves) {
    TfmMain& w = window();
    TfmSlideShow* editor = w.SlideShow();
    ASSERT_TRUE(editor);
    const std::string folder = dir_.file("pictures");
    std::filesystem::create_directory(folder);
    for (const char* name : {"a.png", "b.JPG", "c.bmp", "d.jpeg", "e.png", "notes.txt"})
        std::ofstream(folder + "/" + name) << "x";
    editor->ShowFolder(QString::fromStdString(folder));
    QListWidget* files = editor->FileList();
    ASSERT_EQ(files->count(), 5) << "the pictures only";
    // Picked in any order, added in the list's order.
    for (int row : {4, 0, 1, 2, 3})
        files->item(row)->setSelected(true);
    QTest::mouseClick(editor->BtnAddFiles, Qt::LeftButton);
    auto names = [&] {
        std::string s;
        for (const std::string& e : editor->PlayList().Entries())
            s += e.substr(e.rfind('/') + 1, 1);
        return s;
    };
    ASSERT_EQ(names(), "abcde");
    EXPECT_EQ(editor->PlayList().Entries()[0], folder + "/a.png");
    QListWidget* list = editor->Entries();
    auto select = [&](const std::vector<int>& rows, int current) {
        list->clearSelection();
        list->setCurrentRow(current, QItemSelectionModel::NoUpdate);
        for (int row : rows)
            list->item(row)->setSelected(true);
    };
    select({2, 3}, 3);
    QTest::mouseClick(editor->BtnMoveToPrevous, Qt::LeftButton);
    EXPECT_EQ(names(), "acdbe");
    EXPECT_TRUE(list->item(1)->isSelected() && list->item(2)->isSelected()) << "still selected";
    QTest::mouseClick(editor->BtnMoveToEnd, Qt::LeftButton);
    EXPECT_EQ(names(), "abecd");
    QTest::mouseClick(editor->BtnMoveToTop, Qt::LeftButton);
    EXPECT_EQ(names(), "cdabe");
    select({0}, 0);
    QTest::mouseClick(editor->BtnRemove, Qt::LeftButton);
    EXPECT_EQ(names(), "dabe");
    EXPECT_EQ(list->count(), 4);
    // The menu's Save and Load use the program folder's SlideShow.lst.
    ASSERT_TRUE(editor->SaveToPlayList(w.PlayListFile()));
    editor->PlayList().Entries().clear();
    editor->LoadFromPlayList(w.PlayListFile());
    EXPECT_EQ(names(), "dabe");
    EXPECT_EQ(list->count(), 4);
    EXPECT_EQ(w.PlayListFile(), dir_.file("SlideShow.lst"));
}

TEST_F(Window, SlideShowKeepsItsHoursAndRefreshesFully) {
    auto panels = attach({0}, 64, 32);
    TfmMain& w = window();
    w.BtnScanEPDClick();
    std::vector<std::string> files;
    for (int i = 0; i < 4; ++i) {
        std::vector<uint8_t> grey(64 * 32, static_cast<uint8_t>(i * 60));
        files.push_back(dir_.file("p" + std::to_string(i) + ".png"));
        ASSERT_TRUE(sim::writePng(files.back(), 64, 32, 1, grey.data()));
    }
    TfmMain::TControls& c = w.Controls();
    c.CmBIntervalTime->setCurrentIndex(0);
    w.Reseting();
    // Outside its hours: the wall blanked once, no picture, the show still on.
    const time_t now = time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char window[32];
    // The show may run from two to three hours from now, so the test stays outside even if the
    // hour changes while it runs. The modulo carries the hours past midnight: at 23 o'clock the
    // text is 01:00-02:00.
    snprintf(window, sizeof(window), "%02d:00-%02d:00", (local.tm_hour + 2) % 24, (local.tm_hour + 3) % 24);
    c.EdtShowBetween->setText(window);
    w.SlideShow()->PlayList().Entries() = files;
    w.SmPlaySlideShowClick();
    EXPECT_TRUE(QTest::qWaitFor([&] { return memo().find("outside its hours") != std::string::npos; }, 3000));
    // Time for several ticks of 100 ms, in which a show that ignored its hours would have played a
    // picture.
    QTest::qWait(300);
    EXPECT_TRUE(w.SlideShowPlaying());
    EXPECT_EQ(memo().find("Play File ("), std::string::npos);
    EXPECT_EQ(w.SlideShow()->PlayList().fu32PlayIndex, 0u) << "the list waits";
    // The click that starts the show also stops it. The end is waited for, or the next click could
    // stop the old show instead of starting a new one.
    w.SmPlaySlideShowClick();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !w.SlideShowPlaying(); }, 3000));

    // Within its hours, a full refresh before every second picture.
    c.EdtShowBetween->clear();
    c.SpEFullRefreshEvery->setValue(2);
    w.SlideShow()->PlayList().fu32PlayIndex = 0;
    const size_t before = panels[0]->updates().size();
    w.SmPlaySlideShowClick();
    // The ticks come after 100 ms and then once a second: three pictures and the tick that finds
    // the end take a little over 3 seconds, well inside the limit of 6.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !w.SlideShowPlaying(); }, 6000)) << "p1, p2, p3, then the end";
    // p1, a clear, p2, p3: more updates than pictures.
    EXPECT_GT(panels[0]->updates().size(), before + 3);
    EXPECT_EQ(memo().find("Play File (" + files[0] + ")"), std::string::npos);
    EXPECT_NE(memo().find("Play File (" + files[3] + ")"), std::string::npos);
}

TEST_F(Window, ALayoutsCanvasIsTheWallAndIsSavedWithIt) {
    attach({0, 1}, 64, 32);
    TfmMain& w = window();
    w.BtnScanEPDClick();
    auto layout = [](const std::string& canvas) {
        return "[SYSTEM]\nPanel No=2\nGroup No=1\n" + canvas +
               "[PANEL_0000]\nPanel ID=0\nLeft=100\nTop=50\n[PANEL_0001]\nPanel ID=1\nLeft=174\nTop=50\n"
               "[GROUP_00]\nPanel No=2\nPanel_0000=0\nPanel_0001=1\n";
    };
    EXPECT_FALSE(w.SavePanelInfoSetting(dir_.file("none.pis"))) << "no layout is loaded";
    w.LoadPanelInfoSetting(writeFile("part.pis", layout("Canvas Width=300\nCanvas Height=120\n")));
    ASSERT_TRUE(w.Wall()->OnCanvas());
    EXPECT_EQ(w.Wall()->ScreenArea().right, 300);
    EXPECT_EQ(w.Wall()->ScreenArea().bottom, 120);
    // The preview is the canvas's shape, the picture fitted to the whole canvas.
    const QPixmap preview = w.Controls().ImgMain->pixmap();
    ASSERT_FALSE(preview.isNull());
    EXPECT_NEAR(double(preview.width()) / preview.height(), 2.5, 0.1);
    w.LoadImageFile(picture(150, 60));
    w.WaitForPanoraReady();
    EXPECT_EQ(w.Wall()->ProcessedBitmap()->Width(), 300);
    EXPECT_EQ(w.Wall()->ProcessedBitmap()->Height(), 120);

    // Saved, the layout keeps its canvas; the copy loads as the original did.
    ASSERT_TRUE(w.SavePanelInfoSetting(dir_.file("saved.pis")));
    EXPECT_EQ(TIniFile(dir_.file("saved.pis")).ReadString("SYSTEM", "Canvas Width", ""), "300");
    w.LoadPanelInfoSetting(writeFile("plain.pis", layout("")));
    EXPECT_FALSE(w.Wall()->OnCanvas());
    w.LoadPanelInfoSetting(dir_.file("saved.pis"));
    EXPECT_TRUE(w.Wall()->OnCanvas());
    EXPECT_EQ(w.Wall()->ScreenArea().right, 300);

    // A canvas the panels do not fit is said; the wall is their bounding box.
    w.LoadPanelInfoSetting(writeFile("small.pis", layout("Canvas Width=200\nCanvas Height=120\n")));
    EXPECT_FALSE(w.Wall()->OnCanvas());
    EXPECT_EQ(w.Wall()->ScreenArea().right, 238);
    EXPECT_EQ(w.statusBar()->currentMessage().toStdString(),
              "Layout: the canvas 200x120 is smaller than the panels' bounding box 238x82: panel 1 reaches (238, 82)");
}
