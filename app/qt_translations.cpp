#include "app/qt_translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>

namespace pelmora {

QLocale ProgramLocale(const QLocale& system) {
    if (system.language() == QLocale::Chinese) return system;
    return QLocale(QLocale::Chinese, QLocale::SimplifiedChineseScript, QLocale::China);
}

std::vector<std::unique_ptr<QTranslator>> InstallQtTranslations(const QLocale& locale, const QString& folder) {
    const QString path = folder.isEmpty() ? QLibraryInfo::path(QLibraryInfo::TranslationsPath) : folder;
    std::vector<std::unique_ptr<QTranslator>> installed;
    // "qt" is the meta catalogue (qtbase and the other modules); "qtbase" alone is
    // tried when a distribution ships only that one.
    for (const char* name : {"qt", "qtbase"}) {
        auto translator = std::make_unique<QTranslator>();
        if (!translator->load(locale, QString::fromLatin1(name), QStringLiteral("_"), path)) continue;
        if (!QCoreApplication::installTranslator(translator.get())) continue;
        installed.push_back(std::move(translator));
        break;
    }
    return installed;
}

}  // namespace pelmora
