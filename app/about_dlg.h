// CAboutDlg: the small about box of the program, opened from the window's menu.
#pragma once

#include <QDialog>

namespace pelmora {

class CAboutDlg : public QDialog {
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget* parent = nullptr);
};

}  // namespace pelmora
