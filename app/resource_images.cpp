#include "app/resource_images.h"

#include <QFile>
#include <QString>
#include <QStringList>

namespace pelmora {
namespace {

QString FindResource(const QStringList& folders, int id, const QStringList& suffixes) {
    for (const QString& folder : folders)
        for (const QString& suffix : suffixes) {
            const QString path = QStringLiteral(":/%1/%2.%3").arg(folder).arg(id).arg(suffix);
            if (QFile::exists(path)) return path;
        }
    return QString();
}

}  // namespace

QIcon IconResource(int id) {
    const QString path = FindResource({"icons", "icon", "resources/icons"}, id, {"svg", "png", "ico"});
    return path.isEmpty() ? QIcon() : QIcon(path);
}

QPixmap BitmapResource(int id) {
    const QString path = FindResource({"bitmaps", "bitmap", "resources/bitmaps"}, id, {"png", "bmp"});
    return path.isEmpty() ? QPixmap() : QPixmap(path);
}

}  // namespace pelmora
