// CPelmoraApp: the process entry of the desktop program. It applies the
// single-instance rule (a later start raises the running window, hands it the
// package named on the command line, and ends), then runs the main update window
// modally; the process ends when that run ends.
#pragma once

#include <QApplication>
#include <QSocketNotifier>
#include <QStringList>
#include <QTranslator>
#include <memory>
#include <vector>

#include "app/single_instance.h"
#include "config/build_config.h"

namespace pelmora {

class CPelmoraDlg;

// What the program sets on its application object: names, the dialogs' font, the
// Chinese locale and Qt's translations for it (kept as long as the result lives).
// No display name is set, so Qt appends nothing to the window titles.
std::vector<std::unique_ptr<QTranslator>> ConfigureApplication(QApplication& app);

// The package path given on the command line (`pelmora FILE`, as the desktop
// entry's "%f" passes it): the first argument after the program's name, made
// absolute against `workingFolder`; a file: URL is taken as its local path. Empty
// when there is none.
QString PackagePathArgument(const QStringList& arguments, const QString& workingFolder);

class CPelmoraApp : public QApplication {
    Q_OBJECT
public:
    CPelmoraApp(int& argc, char** argv);
    ~CPelmoraApp() override;

    // The single-instance rule, then the main window's run. Always false: no
    // message loop follows, the process ends.
    bool InitInstance();
    // Frees the lock; the result is the process exit code.
    int ExitInstance();

    // True when the window left an update worker running at its end; the process
    // must then end without running the destructors that worker may still need.
    bool LeftWorkerRunning() const { return leftWorker_; }

private:
    // SIGTERM and SIGINT (logout, Ctrl+C) close the window the ordinary way, so
    // the destruction sequence runs and the lock is freed.
    void WatchTerminationSignals();
    void OnTerminationSignal();

    std::vector<std::unique_ptr<QTranslator>> translators_;
    std::unique_ptr<SingleInstance> instance_;
    std::unique_ptr<QSocketNotifier> signalNotifier_;
    CPelmoraDlg* window_ = nullptr;  // during the modal run
    bool leftWorker_ = false;
};

}  // namespace pelmora
