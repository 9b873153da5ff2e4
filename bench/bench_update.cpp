// bench_update: what the update worker adds to a transfer. In one run it writes
// the same package file twice into fresh emulated devices (same profile, same
// link timing): once with SendPackage alone, once as a whole local-route update
// through UpdateWorkerThread (read, province answer, transfer, settings erase,
// finish) with a host that refreshes the progress text every 166 ms as the
// window does. Each round runs the two ways as A B B A on fresh devices; prints
// the times and the ratio of their sums (target <= 1.01).
//
//   bench_update [--size max|small] [--report-us N] [--profile NAME] [--rounds N]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "config/build_config.h"
#include "device/device_link.h"
#include "device/transfer_plan.h"
#include "emulator/device_profile.h"
#include "emulator/emulated_device.h"
#include "emulator/sim_link_server.h"
#include "package/sample_package.h"
#include "package/update_package.h"
#include "session/transfer_text_display.h"
#include "session/session_fields_host.h"
#include "session/update_host.h"
#include "session/update_texts.h"
#include "session/update_worker.h"

namespace {

using namespace pelmora;
using Clock = std::chrono::steady_clock;

// A host that answers at once: national package, messages noted, no buttons.
class BenchHost final : public SessionFieldsHost {
public:
    explicit BenchHost(DeviceLink& link) : link_(link) { link_.transferListener = this; }
    ~BenchHost() override { link_.transferListener = nullptr; }

    std::string lastMessage;

    // Runs the worker and plays the window's progress timer; the run's seconds.
    double Run() {
        const auto start = Clock::now();
        RunWorker(link_);
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

    int AskProvinces() override {
        fields.provinceSelection.mode = 0;
        return kProvincesGoOn;
    }
    void ShowMessage(const std::string& text, MessageIcon, const std::string&, const std::string&) override { lastMessage = text; }
    void OpenFolder(const std::string&) override {}
    std::string StateFolderPath() override { return std::string(); }  // the owner's state is left alone
    bool KeepsOwnerState() override { return false; }
    DeviceLink& GetDeviceLink() override { return link_; }
    CHttpDownload& GetDownloader() override { return downloader_; }

private:
    DeviceLink& link_;
    CHttpDownload downloader_;
};

// A fresh emulated device of `profileName` with the given link timing.
std::unique_ptr<SimLinkServer> ServeDevice(const std::string& folder, const std::string& name,
                                           const std::string& profileName, uint32_t reportUs,
                                           const BuildConfig& config) {
    const auto profile = MakeProfile(profileName, config);
    if (!profile) return nullptr;
    EmulatedDevice device(*profile, config);
    device.Timing().reportUs = reportUs;
    auto server = std::make_unique<SimLinkServer>(folder, name, std::move(device));
    std::string error;
    if (!server->Start(&error)) {
        std::fprintf(stderr, "cannot serve the emulated device: %s\n", error.c_str());
        return nullptr;
    }
    return server;
}

bool Connect(DeviceLink& link, const std::string& folder) {
    link.SetSimDir(folder);
    std::string error;
    if (ConnectDevice(link, &error)) return true;
    std::fprintf(stderr, "no device: %s\n", error.c_str());
    return false;
}

int Usage() {
    std::fprintf(stderr, "usage: bench_update [--size max|small] [--report-us N] [--profile NAME] [--rounds N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string size = "max";
    std::string profileName = "kind3";
    uint32_t reportUs = kFullSpeedReportUs;
    int rounds = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return Usage();
        if (a == "--size") size = argv[++i];
        else if (a == "--report-us") reportUs = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        else if (a == "--profile") profileName = argv[++i];
        else if (a == "--rounds") rounds = std::max(1, std::atoi(argv[++i]));
        else return Usage();
    }
    if (size != "max" && size != "small") return Usage();

    const BuildConfig& config = DefaultBuildConfig();
    std::error_code ec;
    std::string root = (std::filesystem::temp_directory_path(ec) / "pelmora-bench-update-XXXXXX").string();
    if (!::mkdtemp(root.data())) {
        std::fprintf(stderr, "cannot make a temporary folder\n");
        return 1;
    }
    struct Cleanup {
        std::string path;
        ~Cleanup() {
            std::error_code e;
            std::filesystem::remove_all(path, e);
        }
    } cleanup{root};

    SampleOptions options;
    options.size = size == "max" ? SampleSize::kMax : SampleSize::kSmall;
    const std::vector<uint8_t> bytes = BuildSamplePackage(options, config);
    const std::string file = root + "/update.dpq";
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", file.c_str());
            return 1;
        }
    }

    // The two ways alternate as A B B A, so that a machine that gets busier or
    // quieter during the run weighs on both alike.
    double transferSeconds = 0;
    double updateSeconds = 0;
    bool allWritten = true;
    int runNumber = 0;
    auto runTransfer = [&]() -> bool {
        const std::string folder = root + "/sim-" + std::to_string(++runNumber);
        std::filesystem::create_directories(folder);
        auto server = ServeDevice(folder, "bench", profileName, reportUs, config);
        if (!server) return false;
        DeviceLink link(config);
        if (!Connect(link, folder)) return false;
        UpdatePackage package;
        if (!LoadPackage(package, file, config)) {
            std::fprintf(stderr, "the sample package does not load\n");
            return false;
        }
        const auto start = Clock::now();
        const int result = SendPackage(link, package);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::printf("  SendPackage alone   %9.3f s (result %d)\n", seconds, result);
        std::fflush(stdout);
        transferSeconds += seconds;
        allWritten = allWritten && result == kTransferWritten;
        return true;
    };
    auto runUpdate = [&]() -> bool {
        const std::string folder = root + "/sim-" + std::to_string(++runNumber);
        std::filesystem::create_directories(folder);
        auto server = ServeDevice(folder, "bench", profileName, reportUs, config);
        if (!server) return false;
        DeviceLink link(config);
        if (!Connect(link, folder)) return false;
        BenchHost host(link);
        host.fields.localPackagePath = file;
        const double seconds = host.Run();
        std::printf("  whole update        %9.3f s (%s)\n", seconds, host.lastMessage.c_str());
        std::fflush(stdout);
        updateSeconds += seconds;
        allWritten = allWritten && host.lastMessage == texts::kUpdateSucceeded;
        return true;
    };
    std::printf("package              %s sample, %zu bytes, profile %s, %u us per report\n", size.c_str(),
                bytes.size(), profileName.c_str(), reportUs);
    for (int round = 0; round < rounds; ++round)
        if (!runTransfer() || !runUpdate() || !runUpdate() || !runTransfer()) return 1;

    std::printf("SendPackage alone    %.3f s in %d runs\n", transferSeconds, 2 * rounds);
    std::printf("whole update         %.3f s in %d runs\n", updateSeconds, 2 * rounds);
    const double ratio = transferSeconds > 0 ? updateSeconds / transferSeconds : 0.0;
    std::printf("update / transfer    %.4f (target <= 1.01)\n", ratio);
    if (!allWritten) {
        std::fprintf(stderr, "an update did not succeed\n");
        return 1;
    }
    return ratio <= 1.01 ? 0 : 3;
}
