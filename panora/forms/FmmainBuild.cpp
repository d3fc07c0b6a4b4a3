// The window's construction: its tabs, groups and menus.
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

// Builds the operator window's three tabs and its menu bar and ties their signals to the window's
// actions. The tab builders store the control pointers in fstCtl and append their page to
// PgCtrlMain, which therefore has to exist first, and the order of the calls is the order of the
// tabs. Starting values are set before the signals are connected, so building does not set off an
// action. Handlers read flpWall and flpSlideShow when they run, not when they are connected, so
// the window can be built before either exists. Most changes of a picture setting end in Reseting,
// while menus and buttons call the same action methods that other callers use.
void TfmMain::BuildPanelsTab() {
    auto* tab = new QWidget;
    tab->setObjectName("TabPanels");
    auto* layout = new QVBoxLayout(tab);
    flpPanel1 = new QWidget;
    flpPanel1->setObjectName("Panel1");
    // eventFilter gets the events of this strip, of EdtUpdateMode and of Panel2 on the log tab, so
    // it has to tell them apart by the watched object.
    flpPanel1->installEventFilter(this);
    auto* bar = new QHBoxLayout(flpPanel1);
    // The pointer is taken by reference, so one call fills the field in fstCtl and also places the
    // button. The order of the calls below is the order from left to right.
    auto button = [&](QPushButton*& out, const char* name, const char* caption) {
        out = new QPushButton(caption);
        out->setObjectName(name);
        bar->addWidget(out);
    };
    button(fstCtl.BtnScanEPD, "BtnScanEPD", "Scan EPD");
    button(fstCtl.BtnIdentify, "BtnIdentify", "Identify");
    button(fstCtl.BtnCapture, "BtnCapture", "Capture");
    button(fstCtl.BtnClearBlank, "BtnClearBlank", "Blank");
    button(fstCtl.BtnClearModeBlank, "BtnClearModeBlank", "Blank (mode 0)");
    button(fstCtl.BtnLoadImage, "BtnLoadImage", "Load Image");
    button(fstCtl.BtnRefresh, "BtnRefresh", "Refresh");
    button(fstCtl.BtnCloseAll, "BtnCloseAll", "Close All");
    button(fstCtl.BtnTest, "BtnTest", "Test");
    fstCtl.CmBUpdateMode = new QComboBox;
    fstCtl.CmBUpdateMode->setObjectName("CmBUpdateMode");
    fstCtl.CmBUpdateMode->setMinimumWidth(110);
    bar->addWidget(fstCtl.CmBUpdateMode);
    fstCtl.EdtUpdateMode = new QLineEdit("2");
    fstCtl.EdtUpdateMode->setObjectName("EdtUpdateMode");
    fstCtl.EdtUpdateMode->setMaximumWidth(48);
    bar->addWidget(fstCtl.EdtUpdateMode);
    fstCtl.EdtUpdateMode->installEventFilter(this);
    bar->addStretch();
    layout->addWidget(flpPanel1);

    auto* splitter = new QSplitter;
    fstCtl.ImgPreview = new QLabel;
    fstCtl.ImgPreview->setObjectName("ImgPreview");
    fstCtl.ImgMain = new QLabel;
    fstCtl.ImgMain->setObjectName("ImgMain");
    // With an ignored size policy a label does not ask for the size of its pixmap. Otherwise a
    // large preview would push the splitter and the window wider; as it is, the splitter alone
    // decides the size, down to 64 x 64.
    for (QLabel* l : {fstCtl.ImgPreview, fstCtl.ImgMain}) {
        l->setAlignment(Qt::AlignCenter);
        l->setMinimumSize(64, 64);
        l->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
        splitter->addWidget(l);
    }
    // These are proportions rather than fixed widths: the splitter scales them to the room it has,
    // which leaves the main picture a bit over three quarters.
    splitter->setSizes({208, 680});
    layout->addWidget(splitter, 1);
    // The page was made without a parent. Adding it hands it to PgCtrlMain, which from then on
    // owns it and the widgets laid out in it.
    fstCtl.PgCtrlMain->addTab(tab, "Panels");

    connect(fstCtl.BtnScanEPD, &QPushButton::clicked, this, &TfmMain::BtnScanEPDClick);
    connect(fstCtl.BtnIdentify, &QPushButton::clicked, this, &TfmMain::BtnIdentifyClick);
    connect(fstCtl.BtnCapture, &QPushButton::clicked, this, &TfmMain::BtnCaptureClick);
    connect(fstCtl.BtnClearBlank, &QPushButton::clicked, this, &TfmMain::BtnClearBlankClick);
    connect(fstCtl.BtnClearModeBlank, &QPushButton::clicked, this, &TfmMain::BtnClearModeBlankClick);
    connect(fstCtl.BtnLoadImage, &QPushButton::clicked, this, &TfmMain::BtnLoadImageClick);
    connect(fstCtl.BtnRefresh, &QPushButton::clicked, this, &TfmMain::BtnRefreshClick);
    connect(fstCtl.BtnCloseAll, &QPushButton::clicked, this, &TfmMain::BtnCloseAllClick);
    connect(fstCtl.BtnTest, &QPushButton::clicked, this, &TfmMain::BtnTestClick);
    // VCL's change event fires on the operator's choice only: Qt's activated.
    connect(fstCtl.CmBUpdateMode, &QComboBox::activated, this, [this](int) {
        // The wall translates the entry's text into the mode number, so the position of an entry
        // in the list carries no meaning. Without a wall the choice changes nothing.
        if (flpWall)
            SetUpdateMode(flpWall->APIGetUpdateMode(fstCtl.CmBUpdateMode->currentText().toStdString()));
    });
    // This signal comes on Return and when the field loses the focus, not on each key, so a
    // half-typed number is not applied. An emptied field leaves the mode as it was.
    connect(fstCtl.EdtUpdateMode, &QLineEdit::editingFinished, this, [this] {
        const QString text = fstCtl.EdtUpdateMode->text();
        if (text.isEmpty())
            return;
        bool ok = false;
        const int value = text.toInt(&ok);
        // Text that is no whole number falls back to the default mode: "6" sets 6, while "6a" sets
        // kDefaultMode. The field itself is not rewritten here.
        SetUpdateMode(ok ? static_cast<uint32_t>(value) : kDefaultMode);
    });
}

// Lays the groups out on a grid of two columns: EPD and source in row 0, slide show and tone in
// row 1, the two groups hidden at first in row 2, remote control in row 3. A new group needs a
// free row, and the stretch row at the end has to move down with it.
void TfmMain::BuildSettingTab() {
    auto* tab = new QWidget;
    tab->setObjectName("TabSSetting");
    auto* grid = new QGridLayout(tab);
    // Fills the field in fstCtl and returns the box as well, so that creating it and adding it to
    // a layout fit in one expression.
    auto check = [](QCheckBox*& out, const char* name, const char* caption, bool on) {
        out = new QCheckBox(caption);
        out->setObjectName(name);
        out->setChecked(on);
        return out;
    };
    auto angles = [](QComboBox*& out, const char* name) {
        out = new QComboBox;
        out->setObjectName(name);
        out->addItems({"0", "90", "180", "270"});
        // Index 3 is the entry "270", the starting angle of both lists.
        out->setCurrentIndex(3);
        return out;
    };
    // Items run down `rows` rows, then on in the next column.
    auto radios = [](QGroupBox* box, QRadioButton** out, std::initializer_list<const char*> captions, int checked,
                     int rows = 8) {
        auto* l = new QGridLayout(box);
        // The button ids equal the positions in the caption list. The group is a child of the box
        // and goes away with it.
        auto* group = new QButtonGroup(box);
        int i = 0;
        for (const char* caption : captions) {
            // The array is filled without a bounds check, so it must have at least as many places
            // as there are captions; a further caption means a larger array in TControls.
            out[i] = new QRadioButton(caption);
            out[i]->setChecked(i == checked);
            group->addButton(out[i], i);
            // With five captions and three rows, items 0 to 2 fill column 0, and items 3 and 4
            // land in rows 0 and 1 of column 1. With one row the items stand side by side.
            l->addWidget(out[i], i % rows, i / rows);
            ++i;
        }
    };

    fstCtl.GrpEPDSetting = new QGroupBox("EPD");
    fstCtl.GrpEPDSetting->setObjectName("GrpEPDSetting");
    auto* epd = new QGridLayout(fstCtl.GrpEPDSetting);
    epd->addWidget(check(fstCtl.CkBAnsync, "CkBAnsync", "Ansync", true), 0, 0);
    epd->addWidget(check(fstCtl.CkBAutoPMICCtrl, "CkBAutoPMICCtrl", "Auto PMIC Ctrl", true), 1, 0);
    epd->addWidget(check(fstCtl.CkBAutoRotateOutput, "CkBAutoRotateOutput", "Auto Rotate Output", true), 2, 0);
    epd->addWidget(angles(fstCtl.CmBOutputRotateAngle, "CmBOutputRotateAngle"), 2, 1);
    epd->addWidget(check(fstCtl.CkBColorEPD, "CkBColorEPD", "Is Color EPD", true), 3, 0);
    epd->addWidget(check(fstCtl.CkBFWSyncMode, "CkBFWSyncMode", "FW Sync Mode", true), 4, 0);
    fstCtl.EdtTemperature = new QLineEdit;
    fstCtl.EdtTemperature->setObjectName("EdtTemperature");
    auto* get = new QPushButton("Get");
    auto* set = new QPushButton("Set");
    epd->addWidget(fstCtl.EdtTemperature, 5, 0);
    auto* temperatureButtons = new QHBoxLayout;
    temperatureButtons->addWidget(get);
    temperatureButtons->addWidget(set);
    epd->addLayout(temperatureButtons, 5, 1);
    grid->addWidget(fstCtl.GrpEPDSetting, 0, 0);

    auto* source = new QGroupBox("Source Setting");
    source->setObjectName("GrpBSourceSetting");
    auto* src = new QGridLayout(source);
    src->addWidget(check(fstCtl.CkBAutoRotateSrcImage, "CkBAutoRotateSrcImage", "Auto Rotate Source Image", true), 0,
                   0);
    src->addWidget(angles(fstCtl.CmBSrcImageRotateAngle, "CmBSrcImageRotateAngle"), 0, 1);
    src->addWidget(check(fstCtl.CkBCaptureFullySize, "CkBCaptureFullySize", "Capture Fully Size", true), 1, 0);
    src->addWidget(check(fstCtl.CkBSameImage, "CkBSameImage", "Show Same Image", false), 1, 1);
    // Two columns and a one-row background keep the tab as short as before the aspect-keeping fits.
    auto* processing = new QGroupBox("Processing mode");
    processing->setObjectName("RGrpProcessingMode");
    // The position in this list is the TProcessMode value, so captions must stay in the order of
    // that type. The tooltips below and the connections at the end of this method address the
    // buttons by the same index.
    radios(processing, fstCtl.RGrpProcessingMode,
           {"Auto scale", "Center", "Keep left top area", "Contain (keep aspect)", "Cover (keep aspect)"}, 0, 3);
    fstCtl.RGrpProcessingMode[3]->setToolTip("The whole picture, as large as it fits, centred on the background");
    fstCtl.RGrpProcessingMode[4]->setToolTip("The whole wall filled, centred; what overflows is cut");
    src->addWidget(processing, 2, 0, 1, 2);
    auto* background = new QGroupBox("Background color");
    // The checked index 1 makes white the starting background.
    radios(background, fstCtl.RGrpBGColor, {"Black", "White"}, 1, 1);
    src->addWidget(background, 3, 0, 1, 2);
    src->addWidget(check(fstCtl.CkBPartialUpdate, "CkBPartialUpdate", "Update Only What Changed", true), 4, 0, 1, 2);
    fstCtl.CkBPartialUpdate->setToolTip("Each panel updates only the places that changed, in a fast mode where they "
                                        "turn black or white; off: every update is whole");
    grid->addWidget(source, 0, 1);

    auto* slide = new QGroupBox("Slide Show");
    slide->setObjectName("GrpSlideShow");
    auto* sl = new QVBoxLayout(slide);
    fstCtl.CmBIntervalTime = new QComboBox;
    fstCtl.CmBIntervalTime->setObjectName("CmBIntervalTime");
    fstCtl.CmBIntervalTime->addItems({"1 sec", "3 sec", "5 sec", "10 sec", "15 sec", "30 sec", "60 sec", "1 min 30sec",
                                      "2 min", "3 min", "5 min", "10 min"});
    // Index 2 is "5 sec", which agrees with the 5000 that fu32SlideShowInterval starts with.
    // Putting an entry in front of it would shift this default.
    fstCtl.CmBIntervalTime->setCurrentIndex(2);
    sl->addWidget(fstCtl.CmBIntervalTime);
    // Against ghosting, and opening hours for walls that run unattended.
    auto* extra = new QFormLayout;
    fstCtl.SpEFullRefreshEvery = new QSpinBox;
    fstCtl.SpEFullRefreshEvery->setObjectName("SpEFullRefreshEvery");
    fstCtl.SpEFullRefreshEvery->setRange(0, 10000);
    // A spin box shows its special text in place of its lowest value, so 0 reads "never". This
    // works only while 0 stays the bottom of the range.
    fstCtl.SpEFullRefreshEvery->setSpecialValueText("never");
    extra->addRow("Full refresh every", fstCtl.SpEFullRefreshEvery);
    fstCtl.EdtShowBetween = new QLineEdit;
    fstCtl.EdtShowBetween->setObjectName("EdtShowBetween");
    fstCtl.EdtShowBetween->setPlaceholderText("HH:MM-HH:MM");
    extra->addRow("Between", fstCtl.EdtShowBetween);
    fstCtl.EdtShowDays = new QLineEdit;
    fstCtl.EdtShowDays->setObjectName("EdtShowDays");
    fstCtl.EdtShowDays->setPlaceholderText("mon-fri,sun");
    extra->addRow("Days", fstCtl.EdtShowDays);
    sl->addLayout(extra);
    grid->addWidget(slide, 1, 0);
    // BuildToneGroup connects its own controls, so they are not among the connections made below.
    grid->addWidget(BuildToneGroup(), 1, 1);

    fstCtl.GrpBMisc = new QGroupBox("Misc");
    fstCtl.GrpBMisc->setObjectName("GrpBMisc");
    auto* misc = new QVBoxLayout(fstCtl.GrpBMisc);
    auto* raw = new QGroupBox("RAW data mode");
    radios(raw, fstCtl.RgbForceRAWDataMode, {"None", "Grey", "BW dot "}, 0);
    misc->addWidget(raw);
    misc->addWidget(check(fstCtl.CkbRefreshJustUpdate, "CkbRefreshJustUpdate", "Refresh just update", false));
    misc->addWidget(check(fstCtl.CkBAutoScan, "CkBAutoScan", "Auto Scan", false));
    misc->addWidget(check(fstCtl.CkBEndUSerMode, "CkBEndUSerMode", "User Mode", false));
    // A hidden box keeps its controls alive, so their values can still be read and set; showing
    // the group later needs no further set-up.
    fstCtl.GrpBMisc->setVisible(false);
    grid->addWidget(fstCtl.GrpBMisc, 2, 0);
    fstCtl.GrpAnimationMode = new QGroupBox("Animation Mode");
    fstCtl.GrpAnimationMode->setObjectName("GrpAnimationMode");
    fstCtl.GrpAnimationMode->setVisible(false);
    grid->addWidget(fstCtl.GrpAnimationMode, 2, 1);

    // Settings only the settings file changes: never shown.
    auto* noUse = new QGroupBox(tab);
    noUse->setObjectName("GrpBNoUse");
    auto* nu = new QVBoxLayout(noUse);
    auto* flip = new QGroupBox("Flip Mode");
    // The checked index 1 makes "Horizontal" the starting flip mode.
    radios(flip, fstCtl.RGrpFlipMode, {"None", "Horizontal", "Vertical"}, 1);
    nu->addWidget(flip);
    nu->addWidget(check(fstCtl.CkBOutputBePreprocessed, "CkBOutputBePreprocessed", "Output Be Processed", false));
    nu->addWidget(check(fstCtl.CkBEPDInverseMode, "CkBEPDInverseMode", "EPD inverse order", false));
    nu->addWidget(check(fstCtl.CkBIsTopToDownDisplay, "CkBIsTopToDownDisplay", "Top to down update panel", false));
    // This box has the tab as its parent but is in no layout. Left visible, it would be drawn over
    // the tab's top left corner.
    noUse->setVisible(false);
    BuildRemoteGroup(grid, 3);
    // Row 4 is empty and takes up the spare height, which keeps the groups above together at the
    // top.
    grid->setRowStretch(4, 1);
    fstCtl.PgCtrlMain->addTab(tab, "Setting");

    connect(get, &QPushButton::clicked, this, [this] {
        if (flpWall)
            fstCtl.EdtTemperature->setText(QString::number(flpWall->APIGetTemperature()));
    });
    connect(set, &QPushButton::clicked, this, [this] {
        bool ok = false;
        const int t = fstCtl.EdtTemperature->text().toInt(&ok);
        // Only a whole number reaches the wall: "25" is sent, "25.5" or an empty field is dropped
        // without a message.
        if (ok && flpWall)
            flpWall->APISetTemperature(t);
    });
    // The handler ignores the box's new state and asks ColourWanted, so the choice of the table is
    // made in one place. The table is handed over at once, without Reseting.
    connect(fstCtl.CkBColorEPD, &QCheckBox::toggled, this, [this](bool) {
        if (flpWall)
            flpWall->SetLUTTableBufferf(ColourWanted() ? fstColorLUTFile : std::string());
    });
    connect(fstCtl.CkBAutoPMICCtrl, &QCheckBox::toggled, this, [this](bool on) {
        if (flpWall)
            flpWall->SetAutoPMICCtrl(on);
    });
    connect(fstCtl.CkBFWSyncMode, &QCheckBox::toggled, this, [this](bool on) {
        if (flpWall)
            flpWall->Settings().bFWSyncMode = on;
    });
    connect(fstCtl.CkBSameImage, &QCheckBox::toggled, this, [this](bool) { BtnRefreshClick(); });
    // This signal also comes when code changes the box, so setting it from a program starts or
    // stops the timer just as a click does.
    connect(fstCtl.CkBAutoScan, &QCheckBox::toggled, this, [this](bool on) {
        if (on)
            fstTimAutoScan.start();
        else
            fstTimAutoScan.stop();
    });
    // These boxes share one handler, since Reseting takes no argument that says what changed. It
    // runs for changes made by code as well as by the operator, once for each box that really
    // changes.
    for (QCheckBox* box :
         {fstCtl.CkBAnsync, fstCtl.CkBAutoRotateOutput, fstCtl.CkBAutoRotateSrcImage, fstCtl.CkBCaptureFullySize,
          fstCtl.CkBOutputBePreprocessed, fstCtl.CkBEPDInverseMode, fstCtl.CkBIsTopToDownDisplay})
        connect(box, &QCheckBox::toggled, this, [this](bool) { Reseting(); });
    // Unlike the check boxes, these lists react to the operator's choice only. Code that sets an
    // index has to call Reseting itself if it wants the effect.
    for (QComboBox* list : {fstCtl.CmBOutputRotateAngle, fstCtl.CmBSrcImageRotateAngle})
        connect(list, &QComboBox::activated, this, [this](int) { Reseting(); });
    // A new interval restarts the timer, also while the show is stopped: its
    // tick then only moves the play position on.
    connect(fstCtl.CmBIntervalTime, &QComboBox::activated, this, [this](int) {
        fstTimSlideShow.stop();
        SetSlideShowInterval();
        fstTimSlideShow.start();
    });
    for (QRadioButton* r :
         {fstCtl.RGrpProcessingMode[0], fstCtl.RGrpProcessingMode[1], fstCtl.RGrpProcessingMode[2],
          fstCtl.RGrpProcessingMode[3], fstCtl.RGrpProcessingMode[4], fstCtl.RGrpBGColor[0], fstCtl.RGrpBGColor[1]})
        connect(r, &QRadioButton::toggled, this, [this](bool on) {
            // One choice makes two signals, one from the button that goes off and one from the
            // button that comes on. Taking only the second gives a single Reseting.
            if (on)
                Reseting();
        });
}

// Returns the box without a parent: the caller has to put it in a layout, which then takes
// ownership.
QGroupBox* TfmMain::BuildToneGroup() {
    auto* box = new QGroupBox("Dither and tone");
    box->setObjectName("GrpBTone");
    // The dither on the left, the tone on the right, as the remote control's two columns.
    auto* columns = new QHBoxLayout(box);
    auto* left = new QFormLayout;
    auto* right = new QFormLayout;
    columns->addLayout(left);
    columns->addLayout(right);

    fstCtl.CmBWallDither = new QComboBox;
    fstCtl.CmBWallDither->setObjectName("CmBWallDither");
    struct Dither {
        const char* caption;
        int algorithm;
    };
    // Each entry carries its algorithm as item data, so its place in the list need not follow the
    // IDA_ values. The -1 stands beside them as the choice of no wall-wide algorithm.
    for (Dither d :
         {Dither{"Per panel", -1}, Dither{"Floyd-Steinberg", IDA_FLOYD_STEINBERG}, Dither{"Atkinson", IDA_ATKINSON},
          Dither{"Burkes", IDA_BURKES}, Dither{"Stucki", IDA_STUCKI}, Dither{"Sierra Lite", IDA_SIERRA_LITE},
          Dither{"Bayer 4x4", IDA_BAYER4}, Dither{"Bayer 8x8", IDA_BAYER8}, Dither{"Bayer 16x16", IDA_BAYER16},
          Dither{"Blue noise", IDA_BLUE_NOISE}, Dither{"Nearest level", IDA_QUANTISE}})
        fstCtl.CmBWallDither->addItem(d.caption, d.algorithm);
    fstCtl.CmBWallDither->setToolTip("Per panel: each panel dithers its own part; else the whole wall at once");
    left->addRow("Dither", fstCtl.CmBWallDither);
    fstCtl.CkBSerpentine = new QCheckBox("Serpentine");
    fstCtl.CkBSerpentine->setObjectName("CkBSerpentine");
    left->addRow(fstCtl.CkBSerpentine);
    fstCtl.CkBAutoLevels = new QCheckBox("Auto levels");
    fstCtl.CkBAutoLevels->setObjectName("CkBAutoLevels");
    left->addRow(fstCtl.CkBAutoLevels);

    // A default-made TToneParams gives gamma and sharpen their starting values, so the controls
    // follow if those defaults change.
    const TToneParams neutral;
    auto real = [right](QDoubleSpinBox*& out, const char* name, const char* label, double low, double high,
                        double value) {
        out = new QDoubleSpinBox;
        out->setObjectName(name);
        // Range and decimals come before the value, because a spin box clamps and rounds what it
        // is given. Set the other way round, the value would be cut to the box's built-in range
        // first.
        out->setRange(low, high);
        out->setDecimals(2);
        out->setSingleStep(0.1);
        out->setValue(value);
        right->addRow(label, out);
    };
    auto whole = [right](QSpinBox*& out, const char* name, const char* label) {
        out = new QSpinBox;
        out->setObjectName(name);
        out->setRange(-100, 100);
        out->setValue(0);
        right->addRow(label, out);
    };
    // The lower end of 0.1 keeps gamma above zero: an entry of 0 cannot be set. Steps are 0.1, but
    // two decimals allow a typed 1.25.
    real(fstCtl.SpEGamma, "SpEGamma", "Gamma", 0.1, 10, neutral.dbGamma);
    whole(fstCtl.SpEBrightness, "SpEBrightness", "Brightness");
    whole(fstCtl.SpEContrast, "SpEContrast", "Contrast");
    real(fstCtl.SpESharpen, "SpESharpen", "Sharpen", 0, 5, neutral.dbSharpen);

    // This signal, unlike the one used for the angle lists, also comes when code changes the
    // index, so a dither set by a program takes effect by itself.
    connect(fstCtl.CmBWallDither, &QComboBox::currentIndexChanged, this, [this](int) { Reseting(); });
    for (QCheckBox* b : {fstCtl.CkBSerpentine, fstCtl.CkBAutoLevels})
        connect(b, &QCheckBox::toggled, this, [this](bool) { Reseting(); });
    // By default a spin box reports every valid value while it is being typed: entering 1.25 can
    // pass through 1 and 1.2, with a Reseting for each. The handler must therefore bear being
    // called several times in a row.
    for (QDoubleSpinBox* b : {fstCtl.SpEGamma, fstCtl.SpESharpen})
        connect(b, &QDoubleSpinBox::valueChanged, this, [this](double) { Reseting(); });
    for (QSpinBox* b : {fstCtl.SpEBrightness, fstCtl.SpEContrast})
        connect(b, &QSpinBox::valueChanged, this, [this](int) { Reseting(); });
    return box;
}

void TfmMain::BuildLogTab() {
    auto* tab = new QWidget;
    tab->setObjectName("TabSLog");
    auto* layout = new QVBoxLayout(tab);
    fstCtl.MemResult = new QPlainTextEdit;
    fstCtl.MemResult->setObjectName("MemResult");
    fstCtl.MemResult->setReadOnly(true);
    fstCtl.MemResult->setStyleSheet("QPlainTextEdit { background: black; color: white; }");
    QFont mono("monospace");
    // If no font of that name is installed, the hint makes Qt look for another one of fixed width,
    // so columns in the log stay aligned.
    mono.setStyleHint(QFont::Monospace);
    fstCtl.MemResult->setFont(mono);
    // Each log line stays on one row, and long ones are reached by scrolling sideways.
    fstCtl.MemResult->setLineWrapMode(QPlainTextEdit::NoWrap);
    layout->addWidget(fstCtl.MemResult, 1);
    fstCtl.Panel2 = new QWidget;
    fstCtl.Panel2->setObjectName("Panel2");
    fstCtl.Panel2->installEventFilter(this);
    auto* bottom = new QHBoxLayout(fstCtl.Panel2);
    fstCtl.EdtCmdLine = new QLineEdit;
    fstCtl.EdtCmdLine->setObjectName("EdtCmdLine");
    auto* execute = new QPushButton("Cmd Line");
    auto* scanUsb = new QPushButton("Scan WinUSB");
    bottom->addWidget(fstCtl.EdtCmdLine, 1);
    bottom->addWidget(execute);
    bottom->addWidget(scanUsb);
    fstCtl.GrpBFwOperation = new QGroupBox("Fw Operation");
    fstCtl.GrpBFwOperation->setObjectName("GrpBFwOperation");
    auto* fw = new QHBoxLayout(fstCtl.GrpBFwOperation);
    struct Op {
        const char* caption;
        uint32_t mode;
    };
    // The modes are bit flags: UFM_FW or UFM_LUT names the part, and UFM_COMPARE added to it asks
    // for a comparison in place of an upgrade.
    for (Op op : {Op{"Upgrade Fw", UFM_FW}, Op{"Upgrade LUT", UFM_LUT}, Op{"Compare Fw", UFM_FW | UFM_COMPARE},
                  Op{"Compare LUT", UFM_LUT | UFM_COMPARE}}) {
        auto* b = new QPushButton(op.caption);
        fw->addWidget(b);
        // The entry is captured by value because the loop variable is gone by the time of the
        // click. The file argument is left at its empty default.
        connect(b, &QPushButton::clicked, this, [this, op] { UpgradeFlashFlow(op.mode); });
    }
    fstCtl.GrpBFwOperation->setVisible(false);
    bottom->addWidget(fstCtl.GrpBFwOperation);
    layout->addWidget(fstCtl.Panel2);
    fstCtl.PgCtrlMain->addTab(tab, "Log");

    auto compare = [this] {
        // The name is appended to fstLogPath without a separator, so that path has to end in a
        // slash for Diff.bin to lie inside the folder.
        if (flpWall)
            flpWall->CompareLogFile(fstLogPath + "Diff.bin");
    };
    connect(execute, &QPushButton::clicked, this, compare);
    connect(fstCtl.EdtCmdLine, &QLineEdit::returnPressed, this, compare);
    connect(scanUsb, &QPushButton::clicked, this, [scanUsb] {
        scanUsb->setEnabled(false);
        scanUsb->setEnabled(true);
    });
}

void TfmMain::BuildMenus() {
    QMenu* file = menuBar()->addMenu("File");
    connect(file->addAction("Load"), &QAction::triggered, this, [this] {
        const QString name = QFileDialog::getOpenFileName(this, "Load", QString::fromStdString(fstIniFile),
                                                          "Ini Files (*.ini *.INI);;All Files (*)");
        // A cancelled dialog gives an empty name. The second test turns away folders and names
        // that do not exist before the wall is touched.
        if (name.isEmpty() || !platform::regularFileExists(name.toStdString()))
            return;
        // The order matters: the panels are blanked while the old settings still hold, then the
        // new ones are read, and Identify shows the result. Loading first would blank by the new
        // settings and could leave old pictures on panels they no longer cover.
        BtnClearModeBlankClick();
        LoadFromIniFile(name.toStdString());
        BtnIdentifyClick();
    });
    auto saveAs = [this] {
        // The dialog's own overwrite question is switched off because the suffix is added
        // afterwards. It would ask about "wall" when the file written is "wall.ini"; the question
        // below uses the final name.
        QString name = QFileDialog::getSaveFileName(this, "Save As", QString::fromStdString(fstIniFile),
                                                    "Ini Files (*.ini *.INI);;All Files (*)", nullptr,
                                                    QFileDialog::DontConfirmOverwrite);
        if (name.isEmpty())
            return;
        // Only a name without any suffix is extended: "wall" becomes "wall.ini", but "wall.v2"
        // stays as typed.
        if (QFileInfo(name).suffix().isEmpty())
            name += ".ini";
        if (QFileInfo::exists(name) &&
            QMessageBox::warning(this, "Panora", QString("Ini (%1) Exists, Overwrite(Y/N)").arg(name),
                                 QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel) != QMessageBox::Yes)
            return;
        // The chosen file becomes the current one, so the next Save writes to it without a dialog.
        // Every refusal above returns before this and leaves the old name in place.
        fstIniFile = name.toStdString();
        SaveToIniFile(fstIniFile, false);
    };
    connect(file->addAction("Save"), &QAction::triggered, this, [this, saveAs] {
        // While the default file is the current one, Save asks for a name instead of writing over
        // it. Paths that differ only in letter case count as the same file.
        if (strcasecmp(fstIniFile.c_str(), fstDefaultIniFile.c_str()) != 0)
            SaveToIniFile(fstIniFile, false);
        else
            saveAs();
    });
    connect(file->addAction("Save As"), &QAction::triggered, this, saveAs);
    flpVirtualWallAction = file->addAction("Virtual Wall 2 x 2");
    connect(flpVirtualWallAction, &QAction::triggered, this, [this] {
        // The first two numbers have to agree with the "2 x 2" in the menu caption.
        StartVirtualWall(VirtualWall{2, 2, 1872, 1404, {}});
    });
    // Exit goes through close, so closeEvent has its say just as with the window's own close
    // button.
    connect(file->addAction("Exit"), &QAction::triggered, this, &QWidget::close);
    QMenu* panel = menuBar()->addMenu("Panel Info");
    connect(panel->addAction("Load"), &QAction::triggered, this, [this] {
        const QString name = QFileDialog::getOpenFileName(this, "Load", QString::fromStdString(fstPanelLayoutFile),
                                                          "PIS Files (*.pis *.PIS);;All Files (*)");
        if (name.isEmpty() || !platform::regularFileExists(name.toStdString()))
            return;
        // The same order as for a settings file: blank with the old layout, load the new one, then
        // let the panels identify themselves in it.
        BtnClearModeBlankClick();
        LoadPanelInfoSetting(name.toStdString());
        BtnIdentifyClick();
    });
    connect(panel->addAction("Save As"), &QAction::triggered, this, [this] {
        QString name = QFileDialog::getSaveFileName(this, "Save As", QString::fromStdString(fstPanelLayoutFile),
                                                    "PIS Files (*.pis *.PIS);;All Files (*)");
        if (name.isEmpty())
            return;
        if (QFileInfo(name).suffix().isEmpty())
            name += ".pis";
        SavePanelInfoSetting(name.toStdString());
    });
    // Always the program folder's play list; there is no file dialog.
    QMenu* play = menuBar()->addMenu("Play List");
    connect(play->addAction("Load"), &QAction::triggered, this, [this] {
        if (flpSlideShow)
            flpSlideShow->LoadFromPlayList(fstPlayListFile);
    });
    connect(play->addAction("Save"), &QAction::triggered, this, [this] {
        if (flpSlideShow)
            flpSlideShow->SaveToPlayList(fstPlayListFile);
    });
    // Edited in place: OK and Cancel both keep the changes.
    connect(play->addAction("Edit"), &QAction::triggered, this, [this] {
        // exec runs an event loop of its own until the dialog closes, so timers, the slide show's
        // among them, can go on ticking while the list is being edited.
        if (flpSlideShow)
            flpSlideShow->exec();
    });
    flpPlayAction = play->addAction("Play");
    flpPlayAction->setCheckable(true);
    // The triggered signal comes from the operator's choice but not from setChecked. The check
    // mark can therefore be brought in line with the show from code without starting or stopping
    // it again.
    connect(flpPlayAction, &QAction::triggered, this, [this] { SmPlaySlideShowClick(); });
}

} // namespace panora
