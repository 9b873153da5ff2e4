#include "resources/resources.h"

#include <QtCore/QtGlobal>

// Q_INIT_RESOURCE must be used outside any namespace. Resources linked from a
// static library are registered only when something calls this.
static void RegisterPelmoraResources() { Q_INIT_RESOURCE(resources); }

namespace pelmora {

void InitResources() {
    static const bool registered = [] {
        RegisterPelmoraResources();
        return true;
    }();
    (void)registered;
}

QString BitmapPath(int id) { return QStringLiteral(":/pelmora/bitmap_%1.png").arg(id); }

QString IconPath(int id) { return QStringLiteral(":/pelmora/icon_%1.png").arg(id); }

}  // namespace pelmora
