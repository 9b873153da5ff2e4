// CPelmoraApp: the process entry of the desktop program. It applies the
// single-instance rule (a later start raises the running window and ends), then
// runs the main update window modally; the process ends when that run ends.
#pragma once

#include <QApplication>
#include <QSocketNotifier>
#include <memory>

#include "app/single_instance.h"
#include "config/build_config.h"

namespace pelmora {

class CPelmoraDlg;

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
    void UseDialogFont();
    // SIGTERM and SIGINT (logout, Ctrl+C) close the window the ordinary way, so
    // the destruction sequence runs and the lock is freed.
    void WatchTerminationSignals();
    void OnTerminationSignal();

    std::unique_ptr<SingleInstance> instance_;
    std::unique_ptr<QSocketNotifier> signalNotifier_;
    CPelmoraDlg* window_ = nullptr;  // during the modal run
    bool leftWorker_ = false;
};

}  // namespace pelmora
