// The image picker: drives, a folder tree and the pictures of the folder,
// with a preview decoded by the library's image object.
#pragma once

#include "vellin/api/Vellinapis.h"

#include "common/Vclbitmap.h"

#include <QComboBox>
#include <QDialog>
#include <QFileSystemModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QStringListModel>
#include <QTreeView>

#include <string>

namespace panora {

extern const char* const gstDefaultImageFilter;
extern const char* const gstDefaultEPDRAWImageFilter;

// The picker's and the play-list editor's folder browsing: the mounted
// volumes, a tree of folders, and the nearest folder that still exists.
QComboBox* MakeDriveList(const char* name);
QTreeView* MakeFolderTree(QFileSystemModel* model, const char* name);
QString ExistingFolder(const QString& folder);

// A picture opened by the library's image object, scaled into the label.
class TPicturePreview : public QLabel {
public:
    TPicturePreview();
    ~TPicturePreview() override;
    // False (the preview unchanged) when the file is no picture the library opens.
    bool Show(const QString& file);

private:
    IMGHANDLE flpImage = nullptr;
    TBitmap fstBitmap;
};

class TImageViwerDlg : public QDialog {
    Q_OBJECT

public:
    explicit TImageViwerDlg(QWidget* owner = nullptr);
    ~TImageViwerDlg() override;

    // "label | *.a;*.b": the list shows the files of the folder that match a mask.
    void SetFilter(const std::string& filter);
    // Moves the tree and the list to the folder of `name` (selecting it when it is a file).
    void SetFilename(const std::string& name);
    // What is typed in (a page's address or a path), else the selected file's full name; empty when neither.
    std::string GetFilename() const;
    bool Execute();

    QListView* FileList() const { return flpFileList; }
    QLabel* Preview() const { return flpPreview; }
    QLineEdit* Address() const { return flpAddress; }
    QString Folder() const;

private:
    void ShowFolder(const QString& folder);
    void FLBFileListClick(const QModelIndex& index);
    void LogMask();

    QComboBox* flpDrives;
    QTreeView* flpFolders;
    QListView* flpFileList;
    QComboBox* flpFilter;
    QLineEdit* flpAddress; // a page instead of a file
    TPicturePreview* flpPreview;
    QFileSystemModel* flpFolderModel;
    QStringListModel* flpFileModel; // the matching files of fstFolder, read when the folder is shown
    QString fstFolder;
    QStringList fstMasks;
};

} // namespace panora
