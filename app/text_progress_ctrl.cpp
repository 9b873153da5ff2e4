/*
 * Turns a 32-bit range and position into a filled length in whole device pixels and paints frame,
 * fill and text from it. SetRange and SetPos compare the new length with drawnFill_, the length at
 * the last request, and ask for a repaint only when it differs.
 */
#include "app/text_progress_ctrl.h"

#include <QPainter>
#include <QPaintEvent>
#include <QStyleOptionFrame>
#include <algorithm>

namespace pelmora {

CTextProgressCtrl::CTextProgressCtrl(QWidget* parent) : QWidget(parent) {
    // paintEvent fills the whole rectangle, so Qt need not erase the background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize CTextProgressCtrl::sizeHint() const { return QSize(200, fontMetrics().height() + 6); }

void CTextProgressCtrl::SetRange(uint32_t lower, uint32_t upper) {
    lower_ = lower;
    upper_ = upper;
    if (FilledDevicePixels() != drawnFill_) RequestRepaint();
}

void CTextProgressCtrl::SetPos(uint32_t pos) {
    pos_ = pos;
    if (FilledDevicePixels() != drawnFill_) RequestRepaint();
}

void CTextProgressCtrl::SetWindowText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    RequestRepaint();
}

int CTextProgressCtrl::FilledDevicePixels() const {
    const double ratio = devicePixelRatioF();
    const int inner = std::max(0, static_cast<int>((width() - 2) * ratio));
    // An empty or reversed range, or a position at or below the lower end, gives an empty bar.
    // This also keeps the span below from being zero.
    if (upper_ <= lower_ || pos_ <= lower_) return 0;
    const uint64_t span = static_cast<uint64_t>(upper_) - lower_;
    const uint64_t done = std::min<uint64_t>(static_cast<uint64_t>(pos_) - lower_, span);
    // Width 202 at ratio 1.5 gives inner = 300. With range 0 to 1000, position 334 gives 300 * 334
    // / 1000 = 100 after truncation, and 336 gives 100 too, so that step needs no repaint. The
    // product is taken in 64 bits because it can exceed 32.
    return static_cast<int>(static_cast<uint64_t>(inner) * done / span);
}

void CTextProgressCtrl::RequestRepaint() {
    drawnFill_ = FilledDevicePixels();
    ++repaintRequests_;
    update();
}

void CTextProgressCtrl::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // No request is made here, as Qt repaints after a resize; only the remembered length has to
    // follow the new width.
    drawnFill_ = FilledDevicePixels();
}

void CTextProgressCtrl::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect outer = rect();
    const QPalette& pal = palette();

    painter.fillRect(outer, pal.color(QPalette::Base));
    painter.setPen(pal.color(QPalette::Mid));
    painter.drawRect(outer.adjusted(0, 0, -1, -1));

    const QRect inner = outer.adjusted(1, 1, -1, -1);
    const double ratio = devicePixelRatioF();
    // The painter works in logical units, so the device length is divided by the ratio again.
    const double fillLogical = ratio > 0 ? FilledDevicePixels() / ratio : 0.0;
    const QRectF filled(inner.left(), inner.top(), fillLogical, inner.height());
    painter.fillRect(filled, pal.color(QPalette::Highlight));

    if (text_.isEmpty()) return;
    // The text changes colour where the fill passes under it, so it stays legible.
    painter.save();
    painter.setClipRect(filled);
    painter.setPen(pal.color(QPalette::HighlightedText));
    painter.drawText(inner, Qt::AlignCenter | Qt::TextSingleLine, text_);
    painter.restore();

    // The same text goes into the same rectangle a second time, clipped to the unfilled part, so
    // both halves line up.
    QRegion rest(inner);
    rest -= QRegion(filled.toAlignedRect());
    painter.setClipRegion(rest);
    painter.setPen(pal.color(QPalette::Text));
    painter.drawText(inner, Qt::AlignCenter | Qt::TextSingleLine, text_);
}

}  // namespace pelmora
