/*
 * Draws the province dialog and turns clicks into calls on the model, which holds the ticks and
 * rules. A click first goes to the model, then SyncBoxes copies the model's ticks and label text
 * back into the widgets, and a message, if the step carries one, comes last. OK changes no tick,
 * so it skips the copying and only acts on the returned step: close, show a message or ask. The
 * constructor must create all widgets before SyncBoxes can run, since that method uses their
 * pointers unchecked.
 */
#include "dialogs/dialog_province.h"

#include <QtGui/QPainter>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

#include "dialogs/dialog_font.h"
#include "dialogs/message_box.h"

namespace pelmora {

using namespace province_dialog;

namespace {

QString Text(const std::string& utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }

// Red or green text on a white ground, as the labels and the national box have.
void Colour(QWidget* w, const QColor& text) {
    QPalette palette = w->palette();
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Window, Qt::white);
    w->setPalette(palette);
    // A child widget does not fill its own background by default; without this the white Window
    // colour would go unpainted and the map would show behind the text.
    w->setAutoFillBackground(true);
}

// The label font: Arial, 15 pixels of cell height (about 13 of em), normal weight.
QFont LabelFont() {
    QFont font;
    font.setFamilies(QStringList{QStringLiteral("Arial"), QStringLiteral("Liberation Sans"),
                                 QStringLiteral("Noto Sans CJK SC"), QStringLiteral("DejaVu Sans")});
    font.setPixelSize(13);
    font.setWeight(QFont::Normal);
    font.setStyleHint(QFont::SansSerif);
    return font;
}

}  // namespace

CDialogProvince::CDialogProvince(const QPixmap& background, QWidget* parent)
    : QDialog(parent), background_(background), labelFont_(LabelFont()) {
    setFont(DialogFont(kFontPoints));
    setWindowTitle(QString::fromUtf8(kCaption));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    const DialogBaseUnits base = BaseUnitsOf(font());
    // The base units come from font(), so the dialog font has to be set before this point. With
    // base units of 6 by 13 the client area is 624 * 6 / 4 = 936 by 342 * 13 / 8 = 556 pixels
    // after rounding.
    setFixedSize(DialogXToPixels(kWidthDu, base), DialogYToPixels(kHeightDu, base));

    const auto& names = ProvinceNames();
    for (std::size_t i = 0; i < kProvinceCount; ++i) {
        auto* box = new QCheckBox(QString::fromUtf8(names[i].utf8), this);
        box->setObjectName(QString::number(kProvinceControlIdBase + static_cast<int>(i)));
        box->setGeometry(DialogRectToQRect(kProvinceBoxRects[i], base));
        // Connected to clicked, not toggled: setChecked in SyncBoxes emits toggled but not
        // clicked, so copying the model's state back cannot call this handler again.
        connect(box, &QCheckBox::clicked, this, [this, i](bool ticked) { OnProvince(i, ticked); });
        boxes_[i] = box;
    }

    countLabel_ = new QLabel(Text(model_.LabelText()), this);
    countLabel_->setObjectName(QString::number(kCountLabelId));
    hintLabel_ = new QLabel(QString::fromUtf8(kHintText), this);
    hintLabel_->setObjectName(QString::number(kHintLabelId));
    for (auto [label, rect] : {std::pair{countLabel_, kCountLabelRect}, std::pair{hintLabel_, kHintLabelRect}}) {
        label->setFont(labelFont_);
        Colour(label, QColor(255, 0, 0));
        QRect r = DialogRectToQRect(rect, base);
        // The label font is larger than the dialog's; the text keeps its one line.
        r.setWidth(std::max(r.width(), label->sizeHint().width()));
        r.setHeight(std::max(r.height(), label->sizeHint().height()));
        label->setGeometry(r);
    }

    national_ = new QCheckBox(QString::fromUtf8(kNationalText), this);
    national_->setObjectName(QString::number(kNationalId));
    national_->setGeometry(DialogRectToQRect(kNationalRect, base));
    Colour(national_, QColor(0, 255, 0));
    connect(national_, &QCheckBox::clicked, this, &CDialogProvince::OnNational);

    ok_ = new QPushButton(QString::fromUtf8(kOkText), this);
    ok_->setObjectName(QString::number(kOkId));
    ok_->setGeometry(DialogRectToQRect(kOkRect, base));
    ok_->setDefault(true);
    connect(ok_, &QPushButton::clicked, this, &CDialogProvince::OnOk);
}

CDialogProvince::~CDialogProvince() = default;

void CDialogProvince::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (!background_.isNull()) painter.drawPixmap(rect(), background_);
}

void CDialogProvince::SyncBoxes() {
    // Sets every box, not just the clicked one, because one click can change others: ticking the
    // national box clears the provinces, and ticking a province clears the national box.
    for (std::size_t i = 0; i < kProvinceCount; ++i) boxes_[i]->setChecked(model_.ProvinceTicked(i));
    national_->setChecked(model_.NationalTicked());
    countLabel_->setText(Text(model_.LabelText()));
}

void CDialogProvince::ShowMessage(const QString& text) {
    QMessageBox box(QMessageBox::Warning, QString::fromUtf8(kCaption), text, QMessageBox::Ok, this);
    UseChineseButtonTexts(box);
    FitCaption(box);
    box.exec();
}

void CDialogProvince::OnProvince(std::size_t index, bool ticked) {
    const ProvinceDialogStep step = model_.ClickProvince(index, ticked);
    // Must come before the message, which blocks until answered: a refused 13th tick is then
    // already gone from its box while the text is on screen.
    SyncBoxes();
    if (step.action == ProvinceDialogStep::kMessage) ShowMessage(Text(step.text));
}

void CDialogProvince::OnNational(bool ticked) {
    model_.ClickNational(ticked);
    SyncBoxes();
}

void CDialogProvince::OnOk() {
    const ProvinceDialogStep step = model_.PressOk();
    switch (step.action) {
        case ProvinceDialogStep::kCloseOk:
            done(kDialogOk);
            break;
        case ProvinceDialogStep::kMessage:
            ShowMessage(Text(step.text));
            break;
        case ProvinceDialogStep::kAskYesNo: {
            // PressOk has already filled the selection, so Yes only has to close. No, or closing
            // the question, leaves this dialog open with its ticks, and the next OK fills the
            // selection afresh.
            if (AskYesNo(this, QString::fromUtf8(kCaption), Text(step.text), QMessageBox::Yes) == QMessageBox::Yes)
                done(kDialogOk);
            break;
        }
        case ProvinceDialogStep::kStay:
            break;
    }
}

// QDialog's own reject would end with 0; callers expect kDialogCancel, which is 2.
void CDialogProvince::reject() { done(kDialogCancel); }

}  // namespace pelmora
