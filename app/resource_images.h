// The program's pictures by their resource ids: icons 128 to 131 and 142, bitmaps
// 144 (banner) and 147 (background). A picture missing from the resources gives a
// null icon or pixmap; the window still works without it.
#pragma once

#include <QIcon>
#include <QPixmap>

namespace pelmora {

QIcon IconResource(int id);
QPixmap BitmapResource(int id);

}  // namespace pelmora
