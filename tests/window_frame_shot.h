// Screenshots of top-level windows as the screen shows them: the window manager's
// frame and title bar included. Used by the screenshot tools, which run under
// Xvfb with openbox (scripts/run_on_xvfb.sh --wm).
#pragma once

#include <QtCore/QRect>
#include <QtGui/QImage>
#include <QtGui/QScreen>
#include <QtTest/QTest>
#include <QtWidgets/QWidget>

namespace pelmora::test {

// Waits until the window manager has framed `window` and drawn it, then grabs
// the frame's rectangle from the screen. Without a window manager (no frame
// comes) the window's own area is grabbed.
inline QImage GrabWithFrame(QWidget& window) {
    window.raise();
    window.activateWindow();
    (void)QTest::qWaitFor([&] { return window.frameGeometry() != window.geometry(); }, 3000);
    QTest::qWait(400);  // the frame's and the window's last paint
    const QRect frame = window.frameGeometry();
    QScreen* screen = window.screen();
    return screen->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height()).toImage();
}

}  // namespace pelmora::test
