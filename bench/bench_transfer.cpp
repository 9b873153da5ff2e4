// bench_transfer: writes a sample package into an emulated device served by a
// separate pelmora-devsim process and prints the link and host figures of that
// one transfer: reports moved, link time they occupy at the emulator's report
// time, wall time, the host's CPU time (getrusage) and throughput.
//
//   bench_transfer --sim-dir DIR [--size max|small] [--report-us N]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/build_config.h"
#include "device/device_link.h"
#include "device/transfer_plan.h"
#include "package/sample_package.h"
#include "package/update_package.h"

namespace {

// User plus system time of this whole process, every thread included; the emulator runs in a
// process of its own and is not counted. 2 s and 500000 us give 2.5.
double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int Usage() {
    std::fprintf(stderr, "usage: bench_transfer --sim-dir DIR [--size max|small] [--report-us N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace pelmora;
    std::string simDir;
    std::string size = "max";
    // Only feeds the link time arithmetic below and does not change the emulator's pace, so it has
    // to match the report time the emulator runs with. Text that is no number parses as 0, which
    // drops the link lines.
    unsigned long reportUs = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Each option takes a value, so a last argument standing alone ends in the usage text;
        // this also keeps every ++i below inside argv.
        if (i + 1 >= argc) return Usage();
        if (a == "--sim-dir") simDir = argv[++i];
        else if (a == "--size") size = argv[++i];
        else if (a == "--report-us") reportUs = std::strtoul(argv[++i], nullptr, 10);
        else return Usage();
    }
    if (simDir.empty() || (size != "max" && size != "small")) return Usage();

    const BuildConfig& config = DefaultBuildConfig();
    SampleOptions options;
    options.size = size == "max" ? SampleSize::kMax : SampleSize::kSmall;
    const std::vector<uint8_t> bytes = BuildSamplePackage(options, config);
    UpdatePackage package;
    if (!LoadPackageFromBuffer(package, bytes.data(), bytes.size(), config)) {
        std::fprintf(stderr, "the sample package does not load\n");
        return 1;
    }

    DeviceLink link(config);
    link.SetSimDir(simDir);
    std::string error;
    if (!ConnectDevice(link, &error)) {
        std::fprintf(stderr, "no device: %s\n", error.c_str());
        return 1;
    }

    // The counters are running totals that may already hold reports from connecting, so the
    // transfer's share is the difference from these values.
    const uint64_t readBefore = link.ReportsRead();
    const uint64_t writtenBefore = link.ReportsWritten();
    const double cpuBefore = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    TransferSchedule schedule;
    const int result = SendPackage(link, package, &schedule);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = CpuSeconds() - cpuBefore;
    // Taken before EndSession, so that reports sent while closing do not count towards the
    // transfer.
    const uint64_t reports = link.ReportsRead() - readBefore + link.ReportsWritten() - writtenBefore;
    // Comes before the result check, so a failed transfer ends its session too.
    link.EndSession();
    if (result != kTransferWritten) {
        std::fprintf(stderr, "transfer failed: result %d\n", result);
        return 1;
    }

    uint64_t regionBytes = 0;
    for (const RegionWrite& r : schedule.regions) regionBytes += r.size;
    // Reports times microseconds each: 20000 reports at 1000 us occupy 20 s.
    const double linkSeconds = static_cast<double>(reports) * static_cast<double>(reportUs) / 1e6;
    std::printf("package           %s, %llu bytes in %zu regions\n", size.c_str(),
                static_cast<unsigned long long>(regionBytes), schedule.regions.size());
    std::printf("reports           %llu (both directions)\n", static_cast<unsigned long long>(reports));
    std::printf("wall time         %.3f s\n", wall);
    // Without a report time linkSeconds is 0, and the ratio would divide by it. A ratio of 1.05
    // means the transfer took 5 % longer than its reports occupy the link.
    if (reportUs > 0) {
        std::printf("link time         %.3f s (%lu us per report)\n", linkSeconds, reportUs);
        std::printf("wall / link       %.4f\n", wall / linkSeconds);
    }
    // Can pass 100 % when several threads are busy at once.
    std::printf("host cpu          %.3f s (%.2f %% of one core)\n", cpu, 100.0 * cpu / wall);
    std::printf("throughput        %.2f MB/s wall, %.2f MB/s per host cpu second\n", regionBytes / wall / 1e6,
                cpu > 0 ? regionBytes / cpu / 1e6 : 0.0);
    return 0;
}
