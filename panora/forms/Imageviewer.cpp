/*
 * Lets the user pick a picture from the mounted volumes or type a page's address, with a preview
 * beside the list. ShowFolder is the centre: the drive box, the folder tree, SetFilter and, for a
 * file or folder, SetFilename go through it, and it refills the list from the masks that SetFilter
 * has stored. A row that becomes current goes on to TPicturePreview, which decodes it with the
 * library's image object. Execute runs the dialog, and GetFilename then gives the result.
 */
#include "panora/forms/Imageviewer.h"

#include "panora/ProjectTools/EPD/Pagerender.h"
#include "panora/ProjectTools/EPD/Vellinbinding.h"

#include <QDialogButtonBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QStorageInfo>
#include <QVBoxLayout>

namespace panora {

// The closing semicolon leaves an empty piece after the split, which SetFilter drops, so five
// masks result.
const char* const gstDefaultImageFilter = "影像檔 | *.bmp;*.jpg;*.jpeg;*.png;*.ico;";
const char* const gstDefaultEPDRAWImageFilter = "影像檔 | *.bmp";

TImageViwerDlg::TImageViwerDlg(QWidget* owner) : QDialog(owner) {
    setWindowTitle("Dialog");
    setObjectName("ImageViwerDlg");
    resize(744, 378);
    flpDrives = MakeDriveList("DriveComboBox1");
    flpFolderModel = new QFileSystemModel(this);
    flpFolders = MakeFolderTree(flpFolderModel, "DirectoryListBox1");
    flpFileModel = new QStringListModel(this);
    flpFileList = new QListView;
    flpFileList->setObjectName("FLBFileList");
    flpFileList->setModel(flpFileModel);
    flpFileList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    flpFilter = new QComboBox;
    flpFilter->setObjectName("FCBFilter");
    flpAddress = new QLineEdit;
    flpAddress->setObjectName("EdtAddress");
    flpAddress->setPlaceholderText("or type a page (https://..., file://..., a .html file) or a picture's path");
    flpAddress->setClearButtonEnabled(true);
    flpPreview = new TPicturePreview;
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);

    // The widgets made without a parent get the dialog as theirs when their layouts are nested in
    // the one made on the dialog, so Qt deletes them with it.
    auto* left = new QVBoxLayout;
    left->addWidget(flpDrives);
    auto* lists = new QHBoxLayout;
    lists->addWidget(flpFolders);
    lists->addWidget(flpFileList);
    left->addLayout(lists, 1);
    left->addWidget(flpFilter);
    left->addWidget(flpAddress);
    auto* top = new QHBoxLayout;
    top->addLayout(left, 3);
    top->addWidget(flpPreview, 2);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top, 1);
    layout->addWidget(buttons);

    connect(flpDrives, &QComboBox::activated, this, [this](int) { ShowFolder(flpDrives->currentText()); });
    connect(flpFolders, &QTreeView::clicked, this,
            [this](const QModelIndex& index) { ShowFolder(flpFolderModel->filePath(index)); });
    // The selection model comes with setModel, so this connection must follow it, and another
    // setModel would need it made again.
    connect(flpFileList->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& index) { FLBFileListClick(index); });
    connect(flpFileList, &QListView::doubleClicked, this, &QDialog::accept);
    connect(flpAddress, &QLineEdit::returnPressed, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(flpFilter, &QComboBox::activated, this, [this](int) { LogMask(); });

    // Must stay last: it fills the filter box and, through ShowFolder, the list and the tree. No
    // folder is set yet, so browsing starts at the home folder.
    SetFilter(gstDefaultImageFilter);
}

TImageViwerDlg::~TImageViwerDlg() = default;

void TImageViwerDlg::SetFilter(const std::string& filter) {
    const QString text = QString::fromStdString(filter);
    flpFilter->clear();
    flpFilter->addItem(text);
    flpFilter->setCurrentIndex(0);
    // The masks are what follows the first bar: "label | *.a;*.b" gives "*.a" and "*.b". "*.*"
    // becomes "*", as it would leave out names without a dot. A filter without a bar gives no
    // masks, and the list then leaves no file out by name.
    QStringList masks;
    for (const QString& mask : text.section('|', 1).split(';'))
        if (!mask.trimmed().isEmpty())
            masks << (mask.trimmed() == "*.*" ? "*" : mask.trimmed());
    fstMasks = masks;
    ShowFolder(Folder().isEmpty() ? QDir::homePath() : Folder());
}

QString TImageViwerDlg::Folder() const {
    return fstFolder;
}

QComboBox* MakeDriveList(const char* name) {
    auto* drives = new QComboBox;
    drives->setObjectName(name);
    // The drives are the mounted volumes.
    for (const QStorageInfo& volume : QStorageInfo::mountedVolumes())
        if (volume.isValid() && volume.isReady())
            drives->addItem(volume.rootPath());
    return drives;
}

QTreeView* MakeFolderTree(QFileSystemModel* model, const char* name) {
    model->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot);
    model->setRootPath("/");
    auto* tree = new QTreeView;
    tree->setObjectName(name);
    tree->setModel(model);
    // Column 0 is the folder's name; the model's other columns are hidden, which works only once
    // the tree has its model.
    for (int column = 1; column < model->columnCount(); ++column)
        tree->hideColumn(column);
    tree->setHeaderHidden(true);
    return tree;
}

// Climbs from parent to parent: with /media/usb/pics and /media/usb gone, it returns /media. The
// root is its own parent, so that case ends the loop; an empty result becomes the home folder.
QString ExistingFolder(const QString& folder) {
    QString existing = folder;
    while (!existing.isEmpty() && !QFileInfo(existing).isDir())
        existing = QFileInfo(existing).path() == existing ? QString() : QFileInfo(existing).path();
    return existing.isEmpty() ? QDir::homePath() : existing;
}

void TImageViwerDlg::ShowFolder(const QString& folder) {
    // A folder that is gone: the nearest one that still exists.
    const QString existing = ExistingFolder(folder);
    // Changes together with the list, because GetFilename and the preview join this folder with a
    // row's bare name.
    fstFolder = existing;
    // Masks match without regard to case, as the files' names may be written either way.
    flpFileModel->setStringList(
        QDir(existing).entryList(fstMasks, QDir::Files | QDir::Readable, QDir::Name | QDir::IgnoreCase));
    const QModelIndex tree = flpFolderModel->index(existing);
    // Setting the current index does not emit clicked, so ShowFolder is not entered again from
    // here.
    flpFolders->setCurrentIndex(tree);
    flpFolders->scrollTo(tree);
}

void TImageViwerDlg::SetFilename(const std::string& name) {
    // An address that is also a file on disk, such as a saved .html page, is handled as a file.
    if (IsPageAddress(name) && !QFileInfo(QString::fromStdString(name)).isFile()) {
        flpAddress->setText(QString::fromStdString(name));
        return;
    }
    // Typed text wins in GetFilename, so an old address left here would hide the file selected
    // below.
    flpAddress->clear();
    const QFileInfo info(QString::fromStdString(name));
    ShowFolder(info.isDir() ? info.absoluteFilePath() : info.absolutePath());
    if (info.isFile()) {
        // Searched after ShowFolder has refilled the list. A file that the masks leave out gives
        // -1 and no row is selected; otherwise making the row current also shows its preview.
        const int row = flpFileModel->stringList().indexOf(info.fileName());
        if (row >= 0)
            flpFileList->setCurrentIndex(flpFileModel->index(row));
    }
}

std::string TImageViwerDlg::GetFilename() const {
    // What is typed wins: a page, or a picture's path.
    const std::string typed = flpAddress->text().trimmed().toStdString();
    if (!typed.empty())
        return typed;
    const QModelIndex index = flpFileList->currentIndex();
    if (!index.isValid())
        return {};
    return QDir(fstFolder).filePath(index.data().toString()).toStdString();
}

bool TImageViwerDlg::Execute() {
    // The list is read again; the file chosen before stays chosen.
    const std::string chosen = GetFilename();
    // Refilling the list loses its current row, which is why the name was taken first.
    SetFilter(flpFilter->currentText().toStdString());
    if (!chosen.empty())
        SetFilename(chosen);
    LogMask();
    return exec() == QDialog::Accepted;
}

void TImageViwerDlg::LogMask() {
    ShowDebugMessageM("Mask(%s).\n\r", fstMasks.join(";").toStdString().c_str());
}

// An invalid index has no text, so the path is the folder itself, which Show turns down.
void TImageViwerDlg::FLBFileListClick(const QModelIndex& index) {
    flpPreview->Show(QDir(fstFolder).filePath(index.data().toString()));
}

TPicturePreview::TPicturePreview() {
    setObjectName("ImgPreview");
    setAlignment(Qt::AlignCenter);
    setMinimumSize(240, 240);
    // With the size hint ignored, a large pixmap cannot push the dialog's layout wider.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    if (IMGAPICreateImage)
        flpImage = IMGAPICreateImage();
}

TPicturePreview::~TPicturePreview() {
    if (flpImage && IMGAPIReleaseImage)
        IMGAPIReleaseImage(flpImage);
}

bool TPicturePreview::Show(const QString& file) {
    if (!flpImage || !QFileInfo(file).isFile())
        return false;
    IMGAPIOpenImage(flpImage, file.toStdString().c_str());
    const uint32_t w = IMGAPIGetWidth(flpImage);
    if (w == 0 || w == 0xFFFFFFFF)
        return false;
    IMGAPIToBitmap(flpImage, &fstBitmap);
    // The view below reads three bytes per pixel, so other formats are converted by the library
    // and fetched again.
    if (fstBitmap.PixelFormat() != pf24bit) {
        IMGAPIToRGB24(flpImage);
        IMGAPIToBitmap(flpImage, &fstBitmap);
    }
    if (fstBitmap.Empty() || fstBitmap.PixelFormat() != pf24bit)
        return false;
    // Wraps the bitmap's memory without copying it, so the view must not outlive the next change
    // of fstBitmap; the pixmap made from it has its own pixels.
    const QImage view(fstBitmap.ScanLine(0), fstBitmap.Width(), fstBitmap.Height(), fstBitmap.Stride(),
                      QImage::Format_BGR888);
    // Scaled to the label's size at this moment: 800 x 600 in a 240 x 240 label becomes 240 x 180.
    // A later resize does not scale it again.
    setPixmap(QPixmap::fromImage(view.scaled(size(), Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    return true;
}

} // namespace panora
