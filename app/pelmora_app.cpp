#include "app/pelmora_app.h"

#include <QFont>
#include <QFontDatabase>

#include "app/pelmora_dlg.h"

namespace pelmora {

CPelmoraApp::CPelmoraApp(int& argc, char** argv) : QApplication(argc, argv) {
    setApplicationName("pelmora");
    setApplicationDisplayName(QString::fromUtf8("数据更新服务"));
    setDesktopFileName("pelmora");
    UseDialogFont();
}

CPelmoraApp::~CPelmoraApp() = default;

void CPelmoraApp::UseDialogFont() {
    // Every text of the program is Chinese: prefer a CJK face when one is installed.
    const QStringList families = QFontDatabase::families();
    for (const char* name : {"Noto Sans CJK SC", "Noto Sans SC", "Source Han Sans SC", "WenQuanYi Micro Hei",
                             "Droid Sans Fallback"}) {
        if (families.contains(QString::fromLatin1(name))) {
            QFont font(QString::fromLatin1(name));
            font.setPointSize(9);
            setFont(font);
            return;
        }
    }
}

bool CPelmoraApp::InitInstance() {
    instance_ = std::make_unique<SingleInstance>();
    if (!instance_->TryLock()) {
        // Another copy runs: bring its window (or a sibling tool's) to the front.
        instance_->RaiseRunningWindow();
        instance_.reset();
        return false;
    }

    CPelmoraDlg::Options options;
    options.simDir = qEnvironmentVariable("PELMORA_SIM_DIR").toStdString();
    {
        auto window = std::make_unique<CPelmoraDlg>(DefaultBuildConfig(), options);
        // The window class name is what a later start finds us by.
        instance_->Listen(kWindowClassName);
        connect(instance_.get(), &SingleInstance::RaiseRequested, window.get(), [w = window.get()] {
            w->showNormal();
            w->raise();
            w->activateWindow();
        });
        window->RunModal();
        instance_->StopListening();
        leftWorker_ = window->LeftWorkerRunning();
    }
    return false;
}

int CPelmoraApp::ExitInstance() {
    if (instance_) instance_->Unlock();
    instance_.reset();
    return 0;
}

}  // namespace pelmora
