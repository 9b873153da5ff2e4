// Takes the screenshots of the settings dialog (one per settings layout) and of
// the province dialog with some provinces ticked, as PNGs with the window
// manager's frame (run under Xvfb with openbox by scripts/screenshots_dialogs.sh).
// Usage: dialog_screenshots OUTPUT_DIR
#include <QtCore/QDir>
#include <QtCore/QTimer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QPushButton>

#include <cstdio>
#include <functional>

#include "config/build_config.h"
#include "device/command_frame.h"
#include "dialogs/config_dialog.h"
#include "dialogs/dialog_font.h"
#include "dialogs/dialog_province.h"
#include "emulator/device_profile.h"
#include "resources/resources.h"
#include "tests/window_frame_shot.h"

namespace pelmora {
namespace {

using namespace settings;

// Opens the settings dialog for several device set-ups and then the province dialog, saves a
// framed picture of each and reports through the exit code. Settings() and Provinces() work alike:
// a timer is queued, the dialog call blocks, and the callback saves the picture through Save() and
// rejects the dialog so that the call returns. A failed picture does not stop the later ones, but
// it makes the exit code 1.
bool Save(QWidget& dialog, const QString& path) {
    const bool ok = test::GrabWithFrame(dialog).save(path);
    std::printf("%s %s\n", ok ? "wrote" : "could not write", qPrintable(path));
    return ok;
}

bool Settings(const QDir& out, const QString& name, const char* profile, const std::function<void(DeviceProfile&)>& change) {
    const BuildConfig config = BrandedBuildConfig();
    DeviceProfile d = *MakeProfile(profile, config);
    change(d);
    // Stamped after `change`, which may have rewritten the settings bytes.
    StampSettings(d.defaultSettings.data(), d.settingsKind);
    DeviceSettings working{d.defaultSettings};
    CConfigDialog dialog(config);
    bool ok = false;
    // The delay gives the window time to be shown and framed before it is grabbed.
    QTimer::singleShot(200, &dialog, [&] {
        ok = Save(dialog, out.filePath(name));
        // Ends the blocking call below; without it the program would wait here for a user.
        dialog.reject();
    });
    dialog.ShowSettingsDialog(QStringLiteral("配置"), d.bootVersion, d.settingsKind, d.brandBlock.data(),
                              d.layout ? &*d.layout : nullptr, &working);
    return ok;
}

bool Provinces(const QDir& out) {
    InitResources();
    CDialogProvince dialog(QPixmap(BitmapPath(kBackgroundBitmapId)));
    bool ok = false;
    QTimer::singleShot(200, &dialog, [&] {
        // Eight provinces stay under the limit of twelve, so no message box gets in the way of the
        // picture.
        for (int id : {2000, 2002, 2008, 2011, 2017, 2018, 2027, 2033})
            dialog.findChild<QCheckBox*>(QString::number(id))->click();
        ok = Save(dialog, out.filePath(QStringLiteral("provinces.png")));
        dialog.reject();
    });
    dialog.exec();
    return ok;
}

int Main(const QDir& out) {
    bool ok = true;
    // The call stands to the left of `&& ok`, so it runs even after an earlier failure; the other
    // way round, the remaining pictures would be skipped.
    ok = Settings(out, QStringLiteral("settings_kind1_entries.png"), "old",
                  [](DeviceProfile& d) { d.brandBlock = MakeBrandBlock("OTHER BRAND"); }) && ok;
    ok = Settings(out, QStringLiteral("settings_kind1_five_boxes.png"), "old",
                  [](DeviceProfile& d) { d.brandBlock = MakeBrandBlock(BrandedBuildConfig().settingsBrandPrefix5); }) && ok;
    ok = Settings(out, QStringLiteral("settings_kind2_p68.png"), "p68", [](DeviceProfile& d) {
        FlashLayout layout;
        // Writes the four characters P, 6, 8 and space, without the terminating zero.
        for (int i = 0; i < 4; ++i) layout.SetByte(layout::kModelId + i, static_cast<uint8_t>("P68 "[i]));
        layout.SetWord(layout::kFirmwareVersion, 310);
        layout.SetWord(layout::kMarker, kRecordMarker);
        d.layout = layout;
    }) && ok;
    ok = Settings(out, QStringLiteral("settings_kind3_five_boxes.png"), "kind3", [](DeviceProfile&) {}) && ok;
    ok = Settings(out, QStringLiteral("settings_kind3_entries.png"), "kind3", [](DeviceProfile& d) {
        uint8_t* b = d.defaultSettings.data();
        const int8_t counts[5] = {1, 2, 3, 1, 2};
        const uint16_t ranges[9][2] = {{10475, 10575}, {13400, 13450}, {13450, 13500}, {24050, 24150},
                                       {24150, 24250}, {24250, 24350}, {34000, 34300}, {0, 0}, {0, 0}};
        // The counts add up to nine, one for each band byte and each range pair written below.
        for (int i = 0; i < 5; ++i) b[kK3BandCounts + i] = static_cast<uint8_t>(counts[i]);
        for (int i = 0; i < 9; ++i) {
            // Band 4 is left off, so the picture shows an unticked box among ticked ones.
            b[kK3Bands + i] = i != 4 ? 1 : 0;
            // Each range takes four bytes, lower limit first. For i = 3, 24050 goes to offset 12
            // and 24150 to offset 14.
            WriteLe16(b + kK3Ranges + 4 * i, ranges[i][0]);
            WriteLe16(b + kK3Ranges + 4 * i + 2, ranges[i][1]);
        }
        b[kK3SubVersion] = 5;
        b[kK3RadarStatus] = 1;
    }) && ok;
    ok = Provinces(out) && ok;
    return ok ? 0 : 1;
}

}  // namespace
}  // namespace pelmora

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // Set before any dialog is created, so that they all take this font.
    app.setFont(pelmora::DialogFont(9));
    if (argc != 2) {
        std::fprintf(stderr, "usage: dialog_screenshots OUTPUT_DIR\n");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    // mkpath also creates missing parent directories. Exit code 1 covers a directory that cannot
    // be made as well as a failed picture; 2 is kept for wrong usage.
    if (!out.exists() && !QDir().mkpath(out.path())) return 1;
    return pelmora::Main(out);
}
