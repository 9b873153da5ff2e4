// pelmora-cli update FILE.dpq: load and check a package, choose the provinces,
// write it into the device with a progress line, and end as the update worker
// does (erase the settings block, send the finish command).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "device/device_link.h"
#include "device/report_trace.h"
#include "device/transfer_plan.h"
#include "package/province_names.h"
#include "package/update_package.h"
#include "text/gbk.h"
#include "tools/cli/cli_context.h"

namespace pelmora::cli {
namespace {

using Clock = std::chrono::steady_clock;

struct UpdateOptions {
    std::string file;
    bool national = false;
    std::vector<std::string> provinces;
    bool yes = false;
    bool verify = false;
    bool dryRun = false;
};

const char* ResultText(int result) {
    switch (result) {
    case kTransferWritten: return "更新成功！";
    case kTransferFailed: return "更新失败！";
    case kTransferNoSoundSet: return "程序使用不压缩声音，但数据中没有找到！";
    case kTransferTooLarge: return "数据已超过长度！";
    default: return "";
    }
}

// Province names (UTF-8, as ProvinceNames gives them) to a selection. Empty on success.
std::string BuildSelection(const std::vector<std::string>& names, ProvinceSelection& selection) {
    selection.mode = 1;
    selection.selected.fill(0);
    std::size_t chosen = 0;
    for (const std::string& name : names) {
        bool found = false;
        for (std::size_t i = 0; i < kProvinceCount; ++i) {
            if (name == ProvinceNames()[i].utf8) {
                if (!selection.selected[i]) ++chosen;
                selection.selected[i] = 1;
                found = true;
                break;
            }
        }
        if (!found) return "unknown province: " + name;
    }
    if (chosen == 0) return "no province chosen";
    if (chosen > kMaxChosenProvinces) return "at most 12 provinces can be chosen";
    return std::string();
}

class ProgressLine final : public TransferListener {
public:
    void OnTransferStart(uint32_t total) override {
        total_ = total;
        start_ = Clock::now();
        std::fprintf(stderr, "writing %u bytes\n", total);
    }

    void Show(uint32_t done, bool last) {
        if (total_ == 0) return;
        const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
        const uint64_t percent = std::min<uint64_t>(100, uint64_t{done} * 100 / total_);
        const double rate = seconds > 0 ? done / 1024.0 / seconds : 0.0;
        if (isatty(STDERR_FILENO)) {
            std::fprintf(stderr, "\r%3u%%  %6.1f s  %8.1f KB/s", static_cast<unsigned>(percent), seconds, rate);
            if (last) std::fputc('\n', stderr);
        } else if (last || percent >= lastPercent_ + 10) {
            std::fprintf(stderr, "%3u%%  %6.1f s  %8.1f KB/s\n", static_cast<unsigned>(percent), seconds, rate);
            lastPercent_ = percent;
        }
        std::fflush(stderr);
    }

private:
    uint32_t total_ = 0;
    uint64_t lastPercent_ = 0;
    Clock::time_point start_ = Clock::now();
};

void PrintPlan(const DeviceLink& link, const UpdatePackage& package) {
    const FirmwareImage* image = FindImage(package, link.info.ModelIdWord());
    const PlanDecision d = DecideTransferPlan(link.info, package, image);
    std::printf("firmware image    %s\n", image ? "found for this device" : "none for this device");
    const char* layoutText = "older fixed layout";
    if (d.action == PlanDecision::LayoutAction::kStoreNew)
        layoutText = "new computed layout (record stored, reserved zone erased)";
    else if (d.action == PlanDecision::LayoutAction::kReturnToOlder)
        layoutText = "back to the older layout (record erased)";
    else if (d.computedLayout)
        layoutText = "the device's current layout record";
    std::printf("layout            %s\n", layoutText);
    std::printf("memory size       0x%X\n", link.info.memorySize);
    if (d.newLayout)
        std::printf("layout end        0x%X\n", d.layout.Word(layout::kEndAddress));
    if (d.result != kTransferWritten) {
        std::printf("fits              no\n%s\n", ResultText(d.result));
        return;
    }
    const TransferSchedule s = ScheduleTransfer(package, image, d.plan, link.info.brandRewritten);
    std::printf("%-26s %4s %10s %10s %10s\n", "region", "area", "address", "size", "end");
    for (std::size_t i = 0; i < s.regions.size(); ++i) {
        if (s.missingSoundSet && i == s.missingSoundAt) break;
        const RegionWrite& r = s.regions[i];
        std::printf("%-26s %4u %#10x %#10x %#10x\n", r.name.c_str(), static_cast<unsigned>(r.area), r.address, r.size,
                    r.address + r.size);
    }
    if (s.missingSoundSet) std::printf("%s\n", ResultText(kTransferNoSoundSet));
    std::printf("total             %u bytes\nfits              yes\n", s.total);
}

void RunUpdate(CliContext& ctx, const UpdateOptions& opt) {
    const BuildConfig& config = *ctx.config;
    if (opt.national && !opt.provinces.empty()) {
        std::cerr << "choose either --national or --provinces\n";
        ctx.exitCode = kExitBadInput;
        return;
    }
    UpdatePackage package;
    LoadStatus status = LoadStatus::kLoaded;
    if (!LoadPackage(package, opt.file, config, &status) || !MatchesBuildMaker(package, config)) {
        std::cerr << "请选择正确的更新文件！\n";
        if (status != LoadStatus::kLoaded) std::cerr << LoadStatusText(status) << "\n";
        ctx.exitCode = kExitBadInput;
        return;
    }
    if (!opt.provinces.empty()) {
        if (package.provinceBlocks.empty()) {
            std::cerr << "this package carries no province data\n";
            ctx.exitCode = kExitBadInput;
            return;
        }
        ProvinceSelection selection;
        const std::string problem = BuildSelection(opt.provinces, selection);
        if (!problem.empty()) {
            std::cerr << problem << "\n";
            ctx.exitCode = kExitBadInput;
            return;
        }
        if (!ApplyProvinceSelection(package, selection, config)) {
            std::cerr << "请选择正确的更新文件！\n";
            ctx.exitCode = kExitBadInput;
            return;
        }
    }

    ReportTrace trace;
    DeviceLink link(config);
    if (!ctx.tracePath.empty()) {
        if (!trace.Open(ctx.tracePath)) {
            std::cerr << "cannot create the trace file " << ctx.tracePath << "\n";
            ctx.exitCode = kExitBadInput;
            return;
        }
        link.hid.io.SetTrace(&trace);
    }
    link.hid.SetSimDir(ctx.simDir);
    std::string error;
    if (!ConnectDevice(link, &error)) {
        std::cerr << "   未连接硬件！\n" << error << "\n";
        ctx.exitCode = kExitFailed;
        return;
    }

    if (opt.dryRun) {
        PrintPlan(link, package);
        link.EndSession();
        return;
    }
    if (!opt.yes) {
        if (!isatty(STDIN_FILENO)) {
            std::cerr << "writing needs confirmation: add --yes\n";
            ctx.exitCode = kExitBadInput;
            link.EndSession();
            return;
        }
        std::cerr << "write " << opt.file << " into the device? [y/N] ";
        std::string answer;
        std::getline(std::cin, answer);
        if (answer != "y" && answer != "Y" && answer != "yes") {
            link.EndSession();
            return;
        }
    }

    ProgressLine progress;
    link.transferListener = &progress;
    TransferSchedule written;
    std::future<int> job = std::async(std::launch::async, [&] { return SendPackage(link, package, &written); });
    while (job.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready)
        if (link.transferActive.load()) progress.Show(link.transferDone.load(), false);
    const int result = job.get();
    progress.Show(link.transferDone.load(), true);
    link.transferListener = nullptr;

    if (result == kTransferWritten && opt.verify) {
        const auto start = Clock::now();
        for (std::size_t i = 0; i < written.regions.size(); ++i) {
            std::string problem;
            if (!VerifyRegion(link, written.regions[i], &problem)) {
                std::cerr << "verify failed: " << problem << "\n" << ResultText(kTransferFailed) << "\n";
                ctx.exitCode = kExitFailed;
                return;
            }
        }
        std::fprintf(stderr, "verified %zu regions in %.1f s\n", written.regions.size(),
                     std::chrono::duration<double>(Clock::now() - start).count());
    }
    if (result == kTransferWritten) link.EraseSettings();
    if (result == kTransferWritten && link.IsConnected()) link.FinishUpdate();

    std::cout << ResultText(result) << "\n";
    ctx.exitCode = result == kTransferWritten ? kExitOk : kExitFailed;
}

}  // namespace

void AddUpdateCommand(CLI::App& app, CliContext& ctx) {
    auto opt = std::make_shared<UpdateOptions>();
    CLI::App* update = app.add_subcommand("update", "Write an update package (.dpq) into the device");
    update->add_option("file", opt->file, "The package file")->required();
    update->add_flag("--national", opt->national, "Write the national slim package (the default)");
    update->add_option("--provinces", opt->provinces, "Up to 12 provinces, e.g. 北京,上海")->delimiter(',');
    update->add_flag("--yes", opt->yes, "Do not ask before writing");
    update->add_flag("--verify", opt->verify, "Read every written region back and compare");
    update->add_flag("--dry-run", opt->dryRun, "Print the transfer plan without writing");
    update->callback([&ctx, opt] { RunUpdate(ctx, *opt); });
}

}  // namespace pelmora::cli
