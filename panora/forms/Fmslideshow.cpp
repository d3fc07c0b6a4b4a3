/*
 * Lets the user browse folders and build an ordered list of picture files. Changes of folder or
 * mask go through ShowFolder, which refills the upper file list. Adding, removing and moving
 * change fstList first and then have Fill rebuild the lower list from it, so row n of that widget
 * stands for entry n of fstList. Selected turns the widget's selection into those indexes. Both
 * lists feed the same preview.
 */
#include "panora/forms/Fmslideshow.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <algorithm>

namespace panora {

namespace {

// The button starts without a parent; the dialog becomes its owner once the layouts are attached
// to it.
QPushButton* Button(const char* name, const char* caption) {
    auto* button = new QPushButton(caption);
    button->setObjectName(name);
    return button;
}

} // namespace

TfmSlideShow::TfmSlideShow(QWidget* owner) : QDialog(owner) {
    setWindowTitle("Slide Show");
    setObjectName("fmSlideShow");
    resize(919, 646);
    DrvCmbPlayList = MakeDriveList("DrvCmbPlayList");
    // The tree view does not own its model, so the dialog is made the parent.
    flpFolderModel = new QFileSystemModel(this);
    DirLstBPlayList = MakeFolderTree(flpFolderModel, "DirLstBPlayList");
    FLstBPlayList = new QListWidget;
    FLstBPlayList->setObjectName("FLstBPlayList");
    FLstBPlayList->setSelectionMode(QAbstractItemView::ExtendedSelection);
    FilterCmbPlayList = new QComboBox;
    FilterCmbPlayList->setObjectName("FilterCmbPlayList");
    // Each filter carries its masks as item data, which ShowFolder hands straight to entryList.
    // The first item added becomes the current one, so masks are already there when the
    // constructor lists its first folder.
    FilterCmbPlayList->addItem("Image Files", QStringList{"*.jpeg", "*.jpg", "*.bmp", "*.png"});
    FilterCmbPlayList->addItem("All files (*.*)", QStringList{"*"});
    ImgPreview = new TPicturePreview;
    BtnAddFiles = Button("BtnAddFiles", "Add Files");
    auto* buttons = new QDialogButtonBox;
    buttons->addButton("Ok", QDialogButtonBox::AcceptRole);
    buttons->addButton("Cancel", QDialogButtonBox::RejectRole);
    LstBFileList = new QListWidget;
    LstBFileList->setObjectName("LstBFileList");
    LstBFileList->setSelectionMode(QAbstractItemView::ExtendedSelection);
    BtnMoveToTop = Button("BtnMoveToTop", "Top");
    BtnMoveToPrevous = Button("BtnMoveToPrevous", "Previous");
    BtnMoveToNext = Button("BtnMoveToNext", "Next");
    BtnMoveToEnd = Button("BtnMoveToEnd", "End");
    BtnRemove = Button("BtnRemove", "Remove");

    auto* browse = new QVBoxLayout;
    browse->addWidget(DrvCmbPlayList);
    auto* lists = new QHBoxLayout;
    lists->addWidget(DirLstBPlayList);
    lists->addWidget(FLstBPlayList);
    browse->addLayout(lists, 1);
    browse->addWidget(FilterCmbPlayList);
    auto* side = new QVBoxLayout;
    side->addWidget(BtnAddFiles);
    side->addStretch();
    side->addWidget(buttons);
    auto* upper = new QHBoxLayout;
    upper->addLayout(browse, 3);
    upper->addWidget(ImgPreview, 2);
    upper->addLayout(side);
    auto* moves = new QVBoxLayout;
    for (QPushButton* b : {BtnMoveToTop, BtnMoveToPrevous, BtnMoveToNext, BtnMoveToEnd, BtnRemove})
        moves->addWidget(b);
    moves->addStretch();
    auto* lower = new QHBoxLayout;
    lower->addWidget(LstBFileList, 1);
    lower->addLayout(moves);
    // Attaching this layout to the dialog gives the nested layouts' widgets their parent, and with
    // it their owner.
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(upper, 1);
    layout->addLayout(lower, 1);

    // The signal `activated` comes from a user's choice only, so setting a combo box from code
    // does not list the folder again.
    connect(DrvCmbPlayList, &QComboBox::activated, this, [this](int) { ShowFolder(DrvCmbPlayList->currentText()); });
    connect(DirLstBPlayList, &QTreeView::clicked, this,
            [this](const QModelIndex& index) { ShowFolder(flpFolderModel->filePath(index)); });
    // The folder stays the same; listing it again applies the newly chosen masks.
    connect(FilterCmbPlayList, &QComboBox::activated, this, [this](int) { ShowFolder(fstFolder); });
    connect(FLstBPlayList, &QListWidget::itemSelectionChanged, this, [this] {
        const QList<QListWidgetItem*> chosen = FLstBPlayList->selectedItems();
        // With none or several files selected there is no single picture to show, so the preview
        // keeps the last one.
        if (chosen.size() != 1)
            return;
        const std::string file = GetFileFullyName(chosen.front()->text().toStdString());
        if (file != fstPreviewFile)
            AssignImageViewer(file);
        fstPreviewFile = file;
    });
    connect(LstBFileList, &QListWidget::itemSelectionChanged, this, [this] {
        if (LstBFileList->selectedItems().size() == 1 && LstBFileList->currentItem())
            AssignImageViewer(LstBFileList->currentItem()->text().toStdString());
    });
    connect(BtnAddFiles, &QPushButton::clicked, this, &TfmSlideShow::BtnAddFilesClick);
    connect(BtnRemove, &QPushButton::clicked, this, &TfmSlideShow::BtnRemoveClick);
    connect(BtnMoveToPrevous, &QPushButton::clicked, this, [this] { MoveSelected(-1); });
    connect(BtnMoveToNext, &QPushButton::clicked, this, [this] { MoveSelected(+1); });
    // Top and End are ordinary moves with a longer step, worked out from the selected rows at the
    // moment of the click.
    connect(BtnMoveToTop, &QPushButton::clicked, this, [this] { MoveSelected(TPlayList::StepToTop(Selected())); });
    connect(BtnMoveToEnd, &QPushButton::clicked, this, [this] { MoveSelected(fstList.StepToEnd(Selected())); });
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Comes last because it uses the filter's masks, the file list and the tree made above. It
    // also gives fstFolder its first value.
    ShowFolder(QDir::homePath());
}

void TfmSlideShow::ShowFolder(const QString& folder) {
    // Everything below uses the folder that was really found, which may be a parent of the one
    // asked for or the home folder.
    fstFolder = ExistingFolder(folder);
    FLstBPlayList->clear();
    FLstBPlayList->addItems(QDir(fstFolder).entryList(FilterCmbPlayList->currentData().toStringList(),
                                                      QDir::Files | QDir::Readable, QDir::Name | QDir::IgnoreCase));
    const QModelIndex tree = flpFolderModel->index(fstFolder);
    // Setting the current index does not emit `clicked`, so the tree follows the folder without
    // calling back into ShowFolder.
    DirLstBPlayList->setCurrentIndex(tree);
    DirLstBPlayList->scrollTo(tree);
}

std::string TfmSlideShow::GetFileFullyName(const std::string& name) const {
    QString folder = fstFolder;
    // Only a root such as "/" already ends in a separator: "/" and "a.png" give "/a.png", while
    // "/pics" gives "/pics/a.png".
    if (!folder.endsWith('/'))
        folder += '/';
    return folder.toStdString() + name;
}

void TfmSlideShow::AssignImageViewer(const std::string& file) {
    ImgPreview->Show(QString::fromStdString(file));
}

void TfmSlideShow::LoadFromPlayList(const std::string& file) {
    // When loading fails the widget is not rebuilt, so its rows and selection stay as they were.
    if (fstList.LoadFromPlayList(file))
        Fill({});
}

bool TfmSlideShow::SaveToPlayList(const std::string& file) const {
    return fstList.SaveToPlayList(file);
}

// Rebuilds the lower list from fstList and selects the given rows. Each row must be a valid index
// into the entries just added, since item() returns null outside the list.
void TfmSlideShow::Fill(const std::vector<int>& selected) {
    // Clearing and selecting would otherwise emit itemSelectionChanged for half-built states and
    // load pictures for them.
    LstBFileList->blockSignals(true);
    LstBFileList->clear();
    for (const std::string& entry : fstList.Entries())
        LstBFileList->addItem(QString::fromStdString(entry));
    for (int row : selected)
        LstBFileList->item(row)->setSelected(true);
    // The current row is set without touching the selection; a plain setCurrentRow would reduce a
    // selection of several rows to one. MoveSelected reads this row on the next click.
    if (!selected.empty())
        LstBFileList->setCurrentRow(selected.front(), QItemSelectionModel::NoUpdate);
    LstBFileList->blockSignals(false);
}

// The rows come out in ascending order, whatever order they were clicked in; BtnRemoveClick
// depends on that.
std::vector<int> TfmSlideShow::Selected() const {
    std::vector<int> rows;
    for (int row = 0; row < LstBFileList->count(); ++row)
        if (LstBFileList->item(row)->isSelected())
            rows.push_back(row);
    return rows;
}

void TfmSlideShow::MoveSelected(int step) {
    // Move changes fstList and returns the rows where the selection now lies. An empty result
    // leaves the widget alone.
    const std::vector<int> moved = fstList.Move(Selected(), LstBFileList->currentRow(), step);
    if (!moved.empty())
        Fill(moved);
}

void TfmSlideShow::BtnAddFilesClick() {
    // In the list's order, whatever order they were picked in.
    for (int row = 0; row < FLstBPlayList->count(); ++row)
        if (FLstBPlayList->item(row)->isSelected())
            fstList.Entries().push_back(GetFileFullyName(FLstBPlayList->item(row)->text().toStdString()));
    // Selected still reads the old widget here. Its rows remain right because new entries were
    // only appended, so the earlier selection survives the rebuild.
    Fill(Selected());
}

void TfmSlideShow::BtnRemoveClick() {
    std::vector<int> rows = Selected();
    // Goes from the last row to the first, so an erase cannot shift a row still to be removed.
    // With rows 1 and 3, erasing 3 first leaves 1 in place; the other way round, old entry 3 would
    // have moved to 2.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
        fstList.Entries().erase(fstList.Entries().begin() + *it);
    Fill({});
}

} // namespace panora
