// CConfigDialog: the device settings dialog (template 141). A thin Qt view over
// SettingsDialogModel: it builds the band check boxes at run time, shows the
// controls the model keeps visible, and on OK lets the model check and store the
// answers into the working settings block. One instance lives with the main
// window and is reused for every opening. Controls carry their ids as objectName.
#pragma once

#include <QtWidgets/QDialog>

#include <cstdint>
#include <memory>
#include <vector>

#include "config/build_config.h"
#include "device/device_settings.h"
#include "device/flash_layout.h"
#include "dialogs/settings_dialog_model.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace pelmora {

class CConfigDialog : public QDialog {
    Q_OBJECT

public:
    explicit CConfigDialog(BuildConfig config, QWidget* parent = nullptr);
    ~CConfigDialog() override;

    // Runs the dialog modally on `working`, which OK changes in place. Returns
    // kDialogOk or kDialogCancel; without a working block it returns
    // kDialogCancel at once and shows nothing. brandBlock: 256 bytes or null;
    // layout: the layout record, or null when the device has none.
    int ShowSettingsDialog(const QString& titleBase, int32_t bootVersion, int32_t settingsKind,
                           const uint8_t* brandBlock, const FlashLayout* layout, DeviceSettings* working);

    const SettingsDialogModel& Model() const { return model_; }
    // The band boxes of the current opening (ids 100, 101, ...); empty when closed.
    std::vector<QCheckBox*> BandBoxes() const;

public slots:
    void reject() override;  // Cancel, Escape and the close box

private slots:
    void OnOk();

private:
    void InitControls();
    void BuildBandBoxes();
    void DestroyBandBoxes();
    void ShowError(const QString& text);

    BuildConfig config_;
    SettingsDialogModel model_;
    DeviceSettings* working_ = nullptr;
    std::vector<std::unique_ptr<QCheckBox>> bandBoxes_;  // children of the dialog while it is open

    QPushButton* ok_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QCheckBox* bandColumn1_ = nullptr;
    QCheckBox* bandColumn2_ = nullptr;
    QLineEdit* timeZoneEdit_ = nullptr;
    QLabel* timeZoneLabel_ = nullptr;
    QLabel* brightStartLabel_ = nullptr;
    QLineEdit* brightStartEdit_ = nullptr;
    QLabel* brightEndLabel_ = nullptr;
    QLineEdit* brightEndEdit_ = nullptr;
    QCheckBox* twelveHour_ = nullptr;
    QCheckBox* showFrequency_ = nullptr;
};

}  // namespace pelmora
