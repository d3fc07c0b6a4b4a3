// The play-list editor: folders with a preview above, the ordered list below.
#pragma once

#include "panora/ProjectTools/EPD/Slideshow.h"
#include "panora/forms/Imageviewer.h"

#include <QComboBox>
#include <QDialog>
#include <QFileSystemModel>
#include <QListWidget>
#include <QPushButton>
#include <QTreeView>

#include <string>

namespace panora {

// Holds the play list itself in fstList, with the widgets as a view of it. The calls for the next
// or nth file go straight to fstList and do not depend on what is selected in the dialog.
class TfmSlideShow : public QDialog {
public:
    explicit TfmSlideShow(QWidget* owner = nullptr);

    void LoadFromPlayList(const std::string& file);
    bool SaveToPlayList(const std::string& file) const;
    std::string GetNextFile() { return fstList.GetNextFile(); }
    std::string GetNthFilename(uint32_t n) { return fstList.GetNthFilename(n); }
    // The folder shown in the tree, with a trailing separator, then `name`.
    std::string GetFileFullyName(const std::string& name) const;
    void AssignImageViewer(const std::string& file);
    void ShowFolder(const QString& folder);

    // Gives access to the live list. A change made through it reaches the lower list widget only
    // at the next Fill.
    TPlayList& PlayList() { return fstList; }
    // Lists the files of the current folder by bare name, whereas Entries() shows the play list's
    // own strings.
    QListWidget* FileList() const { return FLstBPlayList; }
    QListWidget* Entries() const { return LstBFileList; }
    QPushButton *BtnAddFiles, *BtnMoveToTop, *BtnMoveToPrevous, *BtnMoveToNext, *BtnMoveToEnd, *BtnRemove;

private:
    void Fill(const std::vector<int>& selected);
    std::vector<int> Selected() const;
    void MoveSelected(int step);
    void BtnAddFilesClick();
    void BtnRemoveClick();

    QComboBox *DrvCmbPlayList, *FilterCmbPlayList;
    QFileSystemModel* flpFolderModel;
    QTreeView* DirLstBPlayList;
    QListWidget *FLstBPlayList, *LstBFileList;
    TPicturePreview* ImgPreview;
    // Set by ShowFolder to a folder found to exist; bare names from the file list are completed
    // with it.
    QString fstFolder;
    std::string fstPreviewFile;
    TPlayList fstList;
};

} // namespace panora
