// The program's pictures and icons, compiled into it with the Qt resource system
// and named by their resource ids: bitmap 144 (banner), bitmap 147 (province map
// and background), icons 128 (window), 129 (close), 130 (update), 131 (open) and
// 142 (settings).
#pragma once

#include <QtCore/QString>

namespace pelmora {

// Makes the pictures reachable; call once before loading one (safe to repeat).
void InitResources();

// ":/pelmora/bitmap_<id>.png" and ":/pelmora/icon_<id>.png".
QString BitmapPath(int id);
QString IconPath(int id);

constexpr int kBannerBitmapId = 144;
constexpr int kBackgroundBitmapId = 147;
constexpr int kWindowIconId = 128;
constexpr int kCloseIconId = 129;
constexpr int kUpdateIconId = 130;
constexpr int kOpenIconId = 131;
constexpr int kSettingsIconId = 142;

}  // namespace pelmora
