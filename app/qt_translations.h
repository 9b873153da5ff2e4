// Qt's own translations for the program's language, so the standard buttons and
// the file dialog (是/否/确定/取消/打开) speak Chinese like the program's texts.
// Debian ships them in qt6-translations-l10n; without them the program still
// runs and its own boxes keep their Chinese button texts (dialogs/message_box.h).
#pragma once

#include <QLocale>
#include <QString>
#include <QTranslator>
#include <memory>
#include <vector>

namespace pelmora {

// The program's texts are Simplified Chinese: a Chinese system locale is kept
// (its script and region), any other gives zh_CN.
QLocale ProgramLocale(const QLocale& system);

// Loads Qt's catalogues for `locale` from `folder` (by default Qt's translations
// folder) and installs them in the running application. The translators stay
// installed as long as the returned objects live; none when no catalogue exists.
std::vector<std::unique_ptr<QTranslator>> InstallQtTranslations(const QLocale& locale,
                                                                 const QString& folder = QString());

}  // namespace pelmora
