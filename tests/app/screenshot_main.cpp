// pelmora-app-screenshots: shows the main window against the device emulator in
// three states (disconnected, connected, mid-transfer) and saves each as a PNG in
// the folder given as the only argument. Run by scripts/screenshots_app.sh.
#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <fstream>

#include "app/pelmora_dlg.h"
#include "app/text_progress_ctrl.h"
#include "dialogs/dialog_font.h"
#include "emulator/device_profile.h"
#include "emulator/emulated_device.h"
#include "emulator/sim_link_server.h"
#include "package/sample_package.h"
#include "tests/app/window_test_support.h"

using namespace pelmora;

namespace {

// The window's client area under a plain title bar carrying its icon and title
// (Xvfb has no window manager to draw one), so the state the title shows is seen.
QImage WithTitleBar(QWidget& window) {
    const QPixmap client = window.grab();
    const qreal ratio = client.devicePixelRatio();
    const int barHeight = 30;
    QImage image(client.width(), client.height() + static_cast<int>(barHeight * ratio), QImage::Format_RGB32);
    image.setDevicePixelRatio(ratio);
    image.fill(QColor(0x2f, 0x34, 0x3f));
    QPainter painter(&image);
    const QSize logical = client.deviceIndependentSize().toSize();
    window.windowIcon().paint(&painter, QRect(6, 5, 20, 20));
    QFont font = window.font();
    font.setPointSize(10);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRect(34, 0, logical.width() - 40, barHeight), Qt::AlignVCenter | Qt::AlignLeft,
                     window.windowTitle());
    painter.drawPixmap(0, barHeight, client);
    return image;
}

bool Save(QWidget& window, const QString& folder, const char* name) {
    QTest::qWait(300);
    const QString path = QDir(folder).filePath(QString::fromLatin1(name));
    const bool ok = WithTitleBar(window).save(path, "PNG");
    std::printf("%s %s\n", ok ? "saved" : "FAILED", qPrintable(path));
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setFont(DialogFont(9));
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);
    QTemporaryDir work;
    qputenv("TMPDIR", work.path().toLocal8Bit());
    const std::string simDir = (work.path() + "/sim").toStdString();
    QDir().mkpath(QString::fromStdString(simDir));

    const BuildConfig config = test::ConfigWithoutEndpoints();
    bool ok = true;

    CPelmoraDlg window(config, {simDir, true, {}});
    window.OnInitDialog();
    window.show();
    ok &= Save(window, out, "main_disconnected.png");

    // The emulated device arrives; the connect timer opens it.
    DeviceProfile profile = *MakeProfile("kind3", config);
    EmulatedDevice device(profile, config);
    device.Timing().reportUs = kFullSpeedReportUs;
    SimLinkServer server(simDir, "screenshot", std::move(device));
    if (!server.Start()) return 1;
    if (!QTest::qWaitFor([&] { return window.deviceLink().IsConnected(); }, 10000)) return 1;
    ok &= Save(window, out, "main_connected.png");

    // A local package, update pressed, the province question answered No.
    const std::string package = work.path().toStdString() + "/sample.dpq";
    {
        SampleOptions options;
        options.size = SampleSize::kMax;
        const std::vector<uint8_t> bytes = BuildSamplePackage(options, config);
        std::ofstream(package, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                      static_cast<std::streamsize>(bytes.size()));
    }
    window.OnDropFiles({QString::fromStdString(package)});
    test::ModalAnswerer answerer;
    answerer.Answer(QMessageBox::No);
    window.OnUpdateButton();
    if (!QTest::qWaitFor([&] { return window.deviceLink().transferDone.load() > 200 * 1024; }, 60000)) return 1;
    ok &= Save(window, out, "main_transfer.png");

    window.Shutdown();
    return ok ? 0 : 1;
}
