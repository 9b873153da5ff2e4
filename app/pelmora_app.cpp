#include "app/pelmora_app.h"


#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDialog>
#include <QDir>
#include <QUrl>

#include "app/pelmora_dlg.h"
#include "app/qt_translations.h"
#include "dialogs/dialog_font.h"
#include "session/update_journal.h"

namespace pelmora {
namespace {

// Write end of the self-pipe the signal handler uses: a handler can reach nothing
// else. Set once before the handler is installed, never changed afterwards.
int signalWriteFd = -1;

void OnSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(signalWriteFd, &byte, 1);
}

}  // namespace

std::vector<std::unique_ptr<QTranslator>> ConfigureApplication(QApplication& app) {
    QApplication::setApplicationName("pelmora");
    QApplication::setDesktopFileName("pelmora");
    // Every text of the program is Chinese: a CJK face of the dialogs' size, and
    // Qt's own widgets (standard buttons, the file dialog) in the same language.
    app.setFont(DialogFont(9));
    const QLocale locale = ProgramLocale(QLocale::system());
    QLocale::setDefault(locale);
    return InstallQtTranslations(locale);
}

QString PackagePathArgument(const QStringList& arguments, const QString& workingFolder) {
    if (arguments.size() < 2 || arguments.at(1).isEmpty()) return QString();
    QString path = arguments.at(1);
    if (path.startsWith(QStringLiteral("file:"), Qt::CaseInsensitive)) {
        const QUrl url(path);
        if (!url.isLocalFile()) return QString();
        path = url.toLocalFile();
    }
    return QDir::cleanPath(QDir(workingFolder).absoluteFilePath(path));
}

CPelmoraApp::CPelmoraApp(int& argc, char** argv) : QApplication(argc, argv) {
    translators_ = ConfigureApplication(*this);
    WatchTerminationSignals();
}

CPelmoraApp::~CPelmoraApp() = default;

void CPelmoraApp::WatchTerminationSignals() {
    int fds[2] = {-1, -1};
    if (signalWriteFd >= 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) return;
    signalWriteFd = fds[1];
    signalNotifier_ = std::make_unique<QSocketNotifier>(fds[0], QSocketNotifier::Read);
    connect(signalNotifier_.get(), &QSocketNotifier::activated, this, &CPelmoraApp::OnTerminationSignal);
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

void CPelmoraApp::OnTerminationSignal() {
    char bytes[16];
    while (::read(static_cast<int>(signalNotifier_->socket()), bytes, sizeof bytes) > 0) {
    }
    if (window_) window_->OnTerminationRequest();
}

bool CPelmoraApp::InitInstance() {
    const QString packagePath = PackagePathArgument(arguments(), QDir::currentPath());
    instance_ = std::make_unique<SingleInstance>();
    if (!instance_->TryLock() && instance_->HeldElsewhere()) {
        // Another copy runs: bring its window (or a sibling tool's) to the front,
        // with the package to open.
        instance_->RaiseRunningWindow(RaiseTargetClassList(), 1000, packagePath);
        instance_.reset();
        return false;
    }
    // Also when no lock can be made at all: the window runs, as without the rule.

    CPelmoraDlg::Options options;
    options.simDir = qEnvironmentVariable("PELMORA_SIM_DIR").toStdString();
    options.packagePath = packagePath;
    options.journalPath = UpdateJournal::DefaultPath();
    {
        auto window = std::make_unique<CPelmoraDlg>(DefaultBuildConfig(), options);
        // The window class name is what a later start finds us by.
        instance_->Listen(kWindowClassName);
        connect(instance_.get(), &SingleInstance::RaiseRequested, window.get(), &CPelmoraDlg::BringToFront);
        connect(instance_.get(), &SingleInstance::OpenRequested, window.get(), &CPelmoraDlg::OpenPackagePath);
        window_ = window.get();
        window->RunModal();
        window_ = nullptr;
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
