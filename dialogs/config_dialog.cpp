#include "dialogs/config_dialog.h"

#include <algorithm>

#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

#include "dialogs/dialog_font.h"
#include "dialogs/message_box.h"

namespace pelmora {

using namespace config_dialog;

namespace {

QString Text(const std::string& utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }

std::string Utf8(const QString& text) { return text.toUtf8().toStdString(); }

// Turns a template rectangle in dialog units into pixels and uses the numeric control id as object
// name, so a control can be looked up by its id.
template <typename Widget>
Widget* MakeControl(QWidget* parent, int id, const DialogRect& rect, const DialogBaseUnits& base) {
    auto* w = new Widget(parent);  // owned by the dialog
    w->setObjectName(QString::number(id));
    w->setGeometry(DialogRectToQRect(rect, base));
    return w;
}

}  // namespace

CConfigDialog::CConfigDialog(BuildConfig config, QWidget* parent) : QDialog(parent), config_(std::move(config)) {
    // The font has to be set before BaseUnitsOf measures it: dialog units scale with the font, and
    // both the window size and the control rectangles below use that measure.
    setFont(DialogFont(kFontPoints));
    setWindowTitle(QString::fromUtf8(kTemplateTitle));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    const DialogBaseUnits base = BaseUnitsOf(font());
    setFixedSize(DialogXToPixels(kWidthDu, base), DialogYToPixels(kHeightDu, base));

    // These two boxes stay hidden; their geometry marks the two columns in which BuildBandBoxes
    // places the real band boxes.
    bandColumn1_ = MakeControl<QCheckBox>(this, kBandColumn1Id, kBandColumn1Rect, base);
    bandColumn1_->setText(QStringLiteral("X频段"));
    bandColumn1_->hide();
    bandColumn2_ = MakeControl<QCheckBox>(this, kBandColumn2Id, kBandColumn2Rect, base);
    bandColumn2_->setText(QStringLiteral("K1"));
    bandColumn2_->hide();

    timeZoneLabel_ = MakeControl<QLabel>(this, kTimeZoneLabelId, kTimeZoneLabelRect, base);
    timeZoneLabel_->setText(QString::fromUtf8(kTemplateTimeZoneLabel));
    timeZoneEdit_ = MakeControl<QLineEdit>(this, kTimeZoneEditId, kTimeZoneEditRect, base);
    brightStartLabel_ = MakeControl<QLabel>(this, kBrightStartLabelId, kBrightStartLabelRect, base);
    brightStartLabel_->setText(QString::fromUtf8(kTemplateBrightStartLabel));
    brightStartEdit_ = MakeControl<QLineEdit>(this, kBrightStartEditId, kBrightStartEditRect, base);
    brightEndLabel_ = MakeControl<QLabel>(this, kBrightEndLabelId, kBrightEndLabelRect, base);
    brightEndLabel_->setText(QString::fromUtf8(kTemplateBrightEndLabel));
    brightEndEdit_ = MakeControl<QLineEdit>(this, kBrightEndEditId, kBrightEndEditRect, base);

    twelveHour_ = MakeControl<QCheckBox>(this, kTwelveHourId, kTwelveHourRect, base);
    twelveHour_->setText(QString::fromUtf8(kTwelveHourText));
    twelveHour_->hide();
    showFrequency_ = MakeControl<QCheckBox>(this, kShowFrequencyId, kShowFrequencyRect, base);
    showFrequency_->setText(QString::fromUtf8(kTemplateShowFrequency));

    ok_ = MakeControl<QPushButton>(this, kOkId, kOkRect, base);
    ok_->setText(QString::fromUtf8(kOkText));
    ok_->setDefault(true);
    cancel_ = MakeControl<QPushButton>(this, kCancelId, kCancelRect, base);
    cancel_->setText(QString::fromUtf8(kCancelText));
    // Push buttons in a QDialog are auto-default unless told otherwise. Turned off here, focus on
    // Cancel does not make it the default button in place of OK.
    cancel_->setAutoDefault(false);

    // OK goes to OnOk and not to accept(), because refused input has to keep the dialog open.
    connect(ok_, &QPushButton::clicked, this, &CConfigDialog::OnOk);
    connect(cancel_, &QPushButton::clicked, this, &CConfigDialog::reject);
}

CConfigDialog::~CConfigDialog() = default;

int CConfigDialog::ShowSettingsDialog(const QString& titleBase, int32_t bootVersion, int32_t settingsKind,
                                      const uint8_t* brandBlock, const FlashLayout* layout,
                                      DeviceSettings* working) {
    // Without settings to work on the dialog is not shown, and the caller gets the same answer as
    // for a cancel.
    if (!working) return kDialogCancel;
    working_ = working;
    model_.Open(config_, Utf8(titleBase), bootVersion, settingsKind, brandBlock, layout, *working);
    InitControls();
    const int result = exec();
    // OnOk and reject() have already cleared the boxes on their way out; a second clear finds an
    // empty list and does nothing.
    DestroyBandBoxes();
    // The pointer belongs to the caller and may not outlive this call; once it is null, OnOk
    // returns at once.
    working_ = nullptr;
    return result == kDialogOk ? kDialogOk : kDialogCancel;
}

void CConfigDialog::InitControls() {
    const QString title = Text(model_.Title());
    setWindowTitle(title);
    // The title carries the model, boot and firmware versions: the dialog grows
    // when the template's width would cut it.
    const DialogBaseUnits base = BaseUnitsOf(font());
    setFixedWidth(std::max(DialogXToPixels(kWidthDu, base), TitleBarWidthFor(title)));
    BuildBandBoxes();

    twelveHour_->setText(Text(model_.ControlText(kTwelveHourId)));
    twelveHour_->setChecked(model_.Form().twelveHour);
    twelveHour_->setVisible(model_.ControlVisible(kTwelveHourId));

    timeZoneLabel_->setText(Text(model_.ControlText(kTimeZoneLabelId)));
    brightStartLabel_->setText(Text(model_.ControlText(kBrightStartLabelId)));
    brightEndLabel_->setText(Text(model_.ControlText(kBrightEndLabelId)));
    // A field is named by the label beside it, so a screen reader says which it is.
    for (auto [label, edit] : {std::pair<QLabel*, QLineEdit*>{timeZoneLabel_, timeZoneEdit_},
                               {brightStartLabel_, brightStartEdit_},
                               {brightEndLabel_, brightEndEdit_}}) {
        label->setBuddy(edit);
        edit->setAccessibleName(label->text());
    }
    for (auto [widget, id] : {std::pair<QWidget*, int>{timeZoneLabel_, kTimeZoneLabelId},
                              {timeZoneEdit_, kTimeZoneEditId},
                              {brightStartLabel_, kBrightStartLabelId},
                              {brightStartEdit_, kBrightStartEditId},
                              {brightEndLabel_, kBrightEndLabelId},
                              {brightEndEdit_, kBrightEndEditId}})
        widget->setVisible(model_.ControlVisible(id));

    showFrequency_->setText(Text(model_.ControlText(kShowFrequencyId)));
    showFrequency_->setChecked(model_.Form().showFrequency);
    showFrequency_->setVisible(model_.ControlVisible(kShowFrequencyId));

    ok_->setText(Text(model_.ControlText(kOkId)));
    cancel_->setText(Text(model_.ControlText(kCancelId)));
    timeZoneEdit_->setText(Text(model_.ControlText(kTimeZoneEditId)));
    brightStartEdit_->setText(Text(model_.ControlText(kBrightStartEditId)));
    brightEndEdit_->setText(Text(model_.ControlText(kBrightEndEditId)));
    ok_->setFocus();
}

// Starts by removing the old boxes, so a second call cannot leave duplicates. Box i belongs to
// bands[i], and OnOk relies on that order when it returns the ticks.
void CConfigDialog::BuildBandBoxes() {
    DestroyBandBoxes();
    const std::vector<SettingsBand>& bands = model_.Form().bands;
    // The loop reads rects[i] for each band, so the placement must return at least one rectangle
    // per band.
    const std::vector<PixelRect> rects = SettingsDialogModel::PlaceBandBoxes(
        bands, QRectToPixelRect(bandColumn1_->geometry()), QRectToPixelRect(bandColumn2_->geometry()));
    for (std::size_t i = 0; i < bands.size(); ++i) {
        // Held by a unique_ptr and also a child of the dialog. That does not delete it twice,
        // since a destroyed QWidget removes itself from its parent.
        auto box = std::make_unique<QCheckBox>(Text(bands[i].label), this);
        // The ids run on from kFirstBandBoxId: the third box gets kFirstBandBoxId + 2.
        box->setObjectName(QString::number(kFirstBandBoxId + static_cast<int>(i)));
        box->setGeometry(PixelRectToQRect(rects[i]));
        box->setChecked(bands[i].checked);
        box->show();
        bandBoxes_.push_back(std::move(box));
    }
}

void CConfigDialog::DestroyBandBoxes() { bandBoxes_.clear(); }

// The pointers are only lent: they dangle after DestroyBandBoxes, so after OK, Cancel or the next
// opening.
std::vector<QCheckBox*> CConfigDialog::BandBoxes() const {
    std::vector<QCheckBox*> boxes;
    for (const auto& box : bandBoxes_) boxes.push_back(box.get());
    return boxes;
}

void CConfigDialog::ShowError(const QString& text) {
    // An error: error icon, the system's caption of an error box, one OK button.
    QMessageBox box(QMessageBox::Critical, QString::fromUtf8(kErrorCaption), text, QMessageBox::Ok, this);
    UseChineseButtonTexts(box);
    FitCaption(box);
    box.exec();
}

void CConfigDialog::OnOk() {
    if (!working_) return;
    SettingsDialogEdits edits;
    edits.timeZone = Utf8(timeZoneEdit_->text());
    edits.brightStart = Utf8(brightStartEdit_->text());
    edits.brightEnd = Utf8(brightEndEdit_->text());
    // Read before DestroyBandBoxes below, as the ticks exist only in the widgets. The position in
    // the vector is what ties a tick to its band.
    std::vector<bool> ticks;
    ticks.reserve(bandBoxes_.size());
    for (const auto& box : bandBoxes_) ticks.push_back(box->isChecked());

    const SettingsOkResult result = model_.PressOk(edits, ticks, showFrequency_->isChecked(), *working_);
    // On a refusal the message is shown and the dialog stays open with the texts and ticks as
    // entered, so the user can correct them.
    if (!result.close) {
        ShowError(Text(result.message));
        return;
    }
    DestroyBandBoxes();
    done(kDialogOk);
}

// Qt also calls this for the Escape key and the window's close button, so each of these ways out
// clears the band boxes. done() is given kDialogCancel so that exec() returns the dialog's own
// code.
void CConfigDialog::reject() {
    DestroyBandBoxes();
    done(kDialogCancel);
}

}  // namespace pelmora
