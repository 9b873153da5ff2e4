// CTextProgressCtrl: the main window's progress bar, which carries its own text
// drawn inside the bar. It repaints only when its text changes or the filled part
// changes its drawn length, so the 166 ms progress timer costs nothing when idle.
#pragma once

#include <QString>
#include <QWidget>
#include <cstdint>

namespace pelmora {

class CTextProgressCtrl : public QWidget {
    Q_OBJECT
public:
    explicit CTextProgressCtrl(QWidget* parent = nullptr);

    // Range and position are unsigned 32-bit, like the byte counts they show.
    void SetRange(uint32_t lower, uint32_t upper);
    void SetPos(uint32_t pos);
    uint32_t Lower() const { return lower_; }
    uint32_t Upper() const { return upper_; }
    uint32_t Pos() const { return pos_; }

    // Setting the text the bar already shows does nothing.
    void SetWindowText(const QString& text);
    const QString& WindowText() const { return text_; }

    // How often a repaint was asked for (tests and benchmarks look at it).
    uint64_t RepaintRequests() const { return repaintRequests_; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // Width of the filled part in device pixels for the current position.
    int FilledDevicePixels() const;
    void RequestRepaint();

    uint32_t lower_ = 0;
    uint32_t upper_ = 100;
    uint32_t pos_ = 0;
    QString text_;
    int drawnFill_ = 0;  // device pixels of the fill as last requested
    uint64_t repaintRequests_ = 0;
};

}  // namespace pelmora
