// ElidedLabel: the main window's status line. A text too long for the line is
// shortened in the middle with "…"; for a path the file name is kept whole and
// the folders give way, so the owner still sees which package was chosen. The
// whole text is then the line's tooltip, unless the window gave the line a
// tooltip of its own for this text.
#pragma once

#include <QLabel>
#include <QString>

namespace pelmora {

class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget* parent = nullptr);

    // The text as given; what the line shows may be shorter. Clears any tooltip
    // (a tooltip for the new text is set after this call).
    void SetFullText(const QString& text);
    const QString& FullText() const { return fullText_; }

    // `text` shortened to fit `width` pixels of `metrics`.
    static QString Elide(const QString& text, const QFontMetrics& metrics, int width);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void Refresh();

    QString fullText_;
    bool ownToolTip_ = false;  // the tooltip is the whole text, set by Refresh
};

}  // namespace pelmora
