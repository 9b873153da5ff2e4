// pelmora-app-screenshots: shows the main window against the device emulator in
// three states (disconnected, connected, mid-transfer), the province question,
// and an error box with its detailed text open, and saves each as a PNG with the
// window manager's frame in the folder given as the only argument. Run by
// scripts/screenshots_app.sh (Xvfb with openbox).
#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <fstream>

#include "app/pelmora_app.h"
#include "app/pelmora_dlg.h"
#include "app/text_progress_ctrl.h"
#include "dialogs/dialog_font.h"
#include "emulator/device_profile.h"
#include "emulator/emulated_device.h"
#include "emulator/sim_link_server.h"
#include "package/sample_package.h"
#include "tests/app/window_test_support.h"
#include "tests/window_frame_shot.h"

using namespace pelmora;

namespace {

bool Save(QWidget& window, const QString& folder, const char* name) {
    QTest::qWait(300);
    const QString path = QDir(folder).filePath(QString::fromLatin1(name));
    const bool ok = test::GrabWithFrame(window).save(path, "PNG");
    std::printf("%s %s\n", ok ? "saved" : "FAILED", qPrintable(path));
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // As the program sets itself up: names, font, Qt's Chinese translations.
    const auto translators = ConfigureApplication(app);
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

    CPelmoraDlg window(config, {simDir, true, {}, {}});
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

    // A network update whose package address names no file: refused, with the
    // reason as the box's detailed text, shown open.
    window.versionCheck.packageUrl = "http://update.example.org/downloads/";
    {
        test::ModalAnswerer refusal;
        refusal.Answer(QMessageBox::Ok, [&](const test::SeenBox&) {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) return;
            for (QAbstractButton* b : box->buttons())
                if (box->buttonRole(b) == QMessageBox::ActionRole) b->click();
            ok &= Save(*box, out, "error_detail.png");
        });
        window.OnUpdateButton();
        if (!QTest::qWaitFor([&] { return !window.IsWorkerRunning(); }, 30000)) return 1;
    }
    window.versionCheck.packageUrl.clear();

    // A local package, update pressed, the province question answered No.
    // Deep in the owner's downloads: the status line keeps the file name.
    const QString folder = work.path() + QString::fromUtf8("/下载/雷达测速预警仪数据/二〇二六年十二月全国数据更新包");
    QDir().mkpath(folder);
    const std::string package = (folder + QString::fromUtf8("/PELMORA_20261201_全国.dpq")).toStdString();
    {
        SampleOptions options;
        options.size = SampleSize::kMax;
        const std::vector<uint8_t> bytes = BuildSamplePackage(options, config);
        std::ofstream(package, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                      static_cast<std::streamsize>(bytes.size()));
    }
    window.OnDropFiles({QString::fromStdString(package)});
    test::ModalAnswerer answerer;
    answerer.Answer(QMessageBox::No, [&](const test::SeenBox&) {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
            ok &= Save(*box, out, "province_question.png");
    });
    window.OnUpdateButton();
    if (!QTest::qWaitFor([&] { return window.deviceLink().transferDone.load() > 200 * 1024; }, 60000)) return 1;
    ok &= Save(window, out, "main_transfer.png");
    window.Shutdown();
    return ok ? 0 : 1;
}
