/*
 * Both functions call InitResources before testing the path for the id; the test is needed because
 * a QIcon built from a missing file name is not null.
 */
#include "app/resource_images.h"

#include <QFile>

#include "resources/resources.h"

namespace pelmora {

QIcon IconResource(int id) {
    InitResources();
    const QString path = IconPath(id);
    return QFile::exists(path) ? QIcon(path) : QIcon();
}

QPixmap BitmapResource(int id) {
    InitResources();
    const QString path = BitmapPath(id);
    return QFile::exists(path) ? QPixmap(path) : QPixmap();
}

}  // namespace pelmora
