// CDialogProvince: the province selection dialog (template 145). A thin Qt view
// over ProvinceDialogModel: the map drawn stretched behind 34 check boxes that
// stand on their provinces, the count label, the national box and OK. A new
// dialog is made for every question, so each opening starts with nothing ticked.
// Controls carry their ids as objectName ("2000".."2033", "1039", "1040", "1042", "1").
#pragma once

#include <QtGui/QPixmap>
#include <QtWidgets/QDialog>

#include <array>

#include "dialogs/province_dialog_model.h"

class QCheckBox;
class QLabel;
class QPushButton;

namespace pelmora {

class CDialogProvince : public QDialog {
    Q_OBJECT

public:
    // `background`: the main window's picture (bitmap 147), drawn over the whole
    // client area. The dialog only draws it.
    explicit CDialogProvince(const QPixmap& background, QWidget* parent = nullptr);
    ~CDialogProvince() override;

    // Filled when the dialog closed with OK (kDialogOk); exec() gives kDialogOk
    // only through the OK rules, kDialogCancel for the close box and Escape.
    const ProvinceSelection& Selection() const { return model_.Selection(); }

public slots:
    void reject() override;

protected:
    void paintEvent(QPaintEvent* event) override;

private slots:
    void OnOk();
    void OnNational(bool ticked);

private:
    void OnProvince(std::size_t index, bool ticked);
    void SyncBoxes();
    void ShowMessage(const QString& text);

    QPixmap background_;
    QFont labelFont_;
    ProvinceDialogModel model_;
    std::array<QCheckBox*, kProvinceCount> boxes_{};
    QLabel* countLabel_ = nullptr;
    QLabel* hintLabel_ = nullptr;
    QCheckBox* national_ = nullptr;
    QPushButton* ok_ = nullptr;
};

}  // namespace pelmora
