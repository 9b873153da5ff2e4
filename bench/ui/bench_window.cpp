// bench_window: figures of the desktop program's window thread.
//
//   bench_window startup
//     Runs the program's own start-up (CPelmoraApp, lock, main window, device
//     open and read, modal run) and prints the time from process start until the
//     window is shown, then closes it.
//   bench_window transfer --package FILE [--seconds N]
//     Shows the main window, updates the emulated device in PELMORA_SIM_DIR with
//     FILE (the province question answered No) and, for N seconds of the transfer,
//     measures how long the window's thread goes without serving a 5 ms probe
//     timer: the longest stall and the 99th percentile.
//
// Both read PELMORA_SIM_DIR; run them from bench/window.sh.
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/pelmora_app.h"
#include "app/pelmora_dlg.h"
#include "app/text_progress_ctrl.h"
#include "dialogs/dialog_font.h"
#include "tests/app/window_test_support.h"

using namespace pelmora;

namespace {

// Seconds since boot at which this process started (/proc/self/stat, field 22).
double ProcessStartSeconds() {
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22 && rest >> field; ++i) {
        if (i == 22) return std::stod(field) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    return 0;
}

double BootSecondsNow() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int Startup(int argc, char** argv) {
    CPelmoraApp app(argc, argv);
    double shownAfterMs = -1;
    bool connected = false;
    // Polls from inside the modal run until the main window is on screen.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* window = qobject_cast<CPelmoraDlg*>(w);
            if (!window || !window->isVisible()) continue;
            shownAfterMs = (BootSecondsNow() - ProcessStartSeconds()) * 1000.0;
            connected = window->deviceLink().IsConnected();
            poll.stop();
            window->reject();
            return;
        }
    });
    poll.start(1);
    app.InitInstance();
    app.ExitInstance();
    std::printf("window shown after %.1f ms (device %s)\n", shownAfterMs, connected ? "connected" : "absent");
    return shownAfterMs >= 0 ? 0 : 1;
}

struct ProbeResult {
    std::size_t ticks = 0;
    double worstMs = 0;
    double p99Ms = 0;
};

// A 5 ms timer on the window's thread; every gap beyond its period is time the
// thread could not serve it.
ProbeResult Probe(int milliseconds) {
    constexpr int kProbeMs = 5;
    std::vector<double> stallsMs;
    QElapsedTimer sinceLast;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const double gap = static_cast<double>(sinceLast.nsecsElapsed()) / 1e6;
        sinceLast.restart();
        stallsMs.push_back(std::max(0.0, gap - kProbeMs));
    });
    sinceLast.start();
    probe.start(kProbeMs);
    QTest::qWait(milliseconds);
    probe.stop();
    std::sort(stallsMs.begin(), stallsMs.end());
    ProbeResult r;
    r.ticks = stallsMs.size();
    r.worstMs = stallsMs.empty() ? 0 : stallsMs.back();
    r.p99Ms = stallsMs.empty() ? 0 : stallsMs[stallsMs.size() * 99 / 100];
    return r;
}

int Transfer(int argc, char** argv, const std::string& package, int seconds) {
    QApplication app(argc, argv);
    app.setFont(DialogFont(9));
    const char* simDir = std::getenv("PELMORA_SIM_DIR");
    if (!simDir) {
        std::fprintf(stderr, "PELMORA_SIM_DIR is not set\n");
        return 2;
    }
    BuildConfig config = test::ConfigWithoutEndpoints();
    CPelmoraDlg window(config, {simDir, true, {}, {}});
    window.OnInitDialog();
    window.show();
    if (!window.deviceLink().IsConnected()) {
        std::fprintf(stderr, "no device in %s\n", simDir);
        return 1;
    }
    const ProbeResult idle = Probe(2000);
    window.OnDropFiles({QString::fromStdString(package)});
    test::ModalAnswerer answerer;
    answerer.Answer(QMessageBox::No);
    window.OnUpdateButton();
    if (!QTest::qWaitFor([&] { return window.deviceLink().transferDone.load() > 0; }, 120000)) {
        std::fprintf(stderr, "the transfer did not start\n");
        return 1;
    }

    const uint32_t doneBefore = window.deviceLink().transferDone.load();
    QElapsedTimer clock;
    clock.start();
    const ProbeResult busy = Probe(seconds * 1000);
    const uint32_t doneAfter = window.deviceLink().transferDone.load();
    const bool stillRunning = window.IsWorkerRunning();
    const uint64_t repaints = window.ProgressBar()->RepaintRequests();

    std::printf("idle probe         %zu ticks in 2 s, longest stall %.2f ms, 99th percentile %.2f ms\n", idle.ticks,
                idle.worstMs, idle.p99Ms);
    std::printf("probe ticks        %zu in %.1f s\n", busy.ticks, clock.elapsed() / 1000.0);
    std::printf("longest stall      %.2f ms\n", busy.worstMs);
    std::printf("99th percentile    %.2f ms\n", busy.p99Ms);
    std::printf("written meanwhile  %.1f KiB (%.1f KiB/s)\n", (doneAfter - doneBefore) / 1024.0,
                (doneAfter - doneBefore) / 1024.0 / (clock.elapsed() / 1000.0));
    std::printf("bar repaints       %llu\n", static_cast<unsigned long long>(repaints));
    std::printf("bar text           %s\n", qPrintable(window.ProgressBar()->WindowText()));
    std::printf("worker still running: %s\n", stillRunning ? "yes" : "no");
    // Closing mid-transfer: bounded by the worker wait.
    QElapsedTimer closing;
    closing.start();
    window.Shutdown();
    std::printf("closing took       %.0f ms\n", static_cast<double>(closing.elapsed()));
    std::fflush(stdout);
    // A worker left running still holds the device link; end here like the program does.
    std::_Exit(0);
}

int Usage() {
    std::fprintf(stderr, "usage: bench_window startup | transfer --package FILE [--seconds N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    const std::string mode = argv[1];
    if (mode == "startup") return Startup(argc, argv);
    if (mode == "transfer") {
        std::string package;
        int seconds = 20;
        for (int i = 2; i + 1 < argc; i += 2) {
            const std::string option = argv[i];
            if (option == "--package") package = argv[i + 1];
            else if (option == "--seconds") seconds = std::atoi(argv[i + 1]);
            else return Usage();
        }
        if (package.empty() || seconds <= 0) return Usage();
        return Transfer(argc, argv, package, seconds);
    }
    return Usage();
}
