// The desktop around the program's own texts: Qt's standard widgets in Chinese,
// the status line's shortening, and the package path from the command line.
#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFontMetrics>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QPushButton>

#include "app/elided_label.h"
#include "app/pelmora_app.h"
#include "app/qt_translations.h"

namespace pelmora {
namespace {

QString Q(const char* utf8) { return QString::fromUtf8(utf8); }

QStringList ButtonTexts(const QList<QAbstractButton*>& buttons) {
    QStringList texts;
    for (QAbstractButton* b : buttons) texts << b->text();
    texts.sort();
    return texts;
}

TEST(QtTranslationsTest, ProgramLocaleIsChineseWhateverTheSystemSays) {
    const std::pair<const char*, const char*> cases[] = {
        {"en_US", "zh_CN"}, {"de_DE", "zh_CN"}, {"C", "zh_CN"}, {"zh_CN", "zh_CN"}, {"zh_TW", "zh_TW"},
    };
    for (const auto& [system, program] : cases) EXPECT_EQ(ProgramLocale(QLocale(system)).name(), program) << system;
}

// Qt's own catalogue (Debian: qt6-translations-l10n) turns the standard buttons
// and the file dialog Chinese, also on an English system.
TEST(QtTranslationsTest, StandardButtonsAndFileDialogReadChinese) {
    {
        const auto installed = InstallQtTranslations(ProgramLocale(QLocale("en_US")));
        ASSERT_FALSE(installed.empty()) << "no zh_CN catalogue in "
                                        << QLibraryInfo::path(QLibraryInfo::TranslationsPath).toStdString();
        QMessageBox box(QMessageBox::Question, "", "", QMessageBox::Yes | QMessageBox::No | QMessageBox::Ok |
                                                           QMessageBox::Cancel);
        EXPECT_EQ(ButtonTexts(box.buttons()), (QStringList{Q("取消"), Q("否(&N)"), Q("是(&Y)"), Q("确定")}));

        QFileDialog dialog;
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        auto* buttons = dialog.findChild<QDialogButtonBox*>();
        ASSERT_NE(buttons, nullptr);
        EXPECT_EQ(ButtonTexts(buttons->buttons()), (QStringList{Q("取消"), Q("打开(&O)")}));
    }
    // Gone with the translators: the other tests see Qt's untranslated texts.
    QMessageBox box(QMessageBox::Question, "", "", QMessageBox::Yes);
    EXPECT_EQ(box.button(QMessageBox::Yes)->text(), "&Yes");
    // A folder without catalogues loads nothing and breaks nothing.
    EXPECT_TRUE(InstallQtTranslations(QLocale("zh_CN"), "/nonexistent").empty());
}

TEST(ElidedLabelTest, LongTextsAreShortenedInTheMiddleKeepingTheFileName) {
    ElidedLabel label;
    label.setFrameStyle(QFrame::Panel | QFrame::Sunken);
    label.resize(300, 24);
    label.show();
    const QFontMetrics metrics(label.font());
    const QString longFolders = Q("/home/owner/下载/雷达测速预警仪数据/二〇二六年十二月全国数据更新包/再来一层很长的文件夹");
    struct Case {
        const char* name;
        QString text;
        QString keptEnd;  // what the shown text ends with; empty: the text is shown whole
    };
    const Case cases[] = {
        {"short text", Q("请选择更新文件"), QString()},
        {"long path", longFolders + Q("/PELMORA_20261201_全国.dpq"), Q("/PELMORA_20261201_全国.dpq")},
        {"long address", Q("http://update.example.org/downloads/2026/12/packages/national/PELMORA_20261201.7z"),
         Q("/PELMORA_20261201.7z")},
        {"file name alone too long", Q("/tmp/") + QString(80, QChar(0x6570)) + Q(".dpq"), Q(".dpq")},
        {"long text without folders", QString(80, QChar(0x6570)), QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        label.SetFullText(c.text);
        const QString shown = label.text();
        EXPECT_EQ(label.FullText(), c.text);
        EXPECT_LE(metrics.horizontalAdvance(shown), label.contentsRect().width());
        const bool whole = metrics.horizontalAdvance(c.text) <= label.contentsRect().width() - 10;
        if (whole) {
            EXPECT_EQ(shown, c.text);
            EXPECT_TRUE(label.toolTip().isEmpty());
            continue;
        }
        EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
        EXPECT_EQ(label.toolTip(), c.text);
        if (!c.keptEnd.isEmpty()) {
            EXPECT_TRUE(shown.endsWith(c.keptEnd)) << shown.toStdString();
        }
    }
    // Wider again: the whole path comes back.
    label.SetFullText(cases[1].text);
    label.resize(metrics.horizontalAdvance(cases[1].text) + 40, 24);
    EXPECT_EQ(label.text(), cases[1].text);
    EXPECT_TRUE(label.toolTip().isEmpty());

    // A tooltip the window gives the text survives a resize, not the next text.
    label.SetFullText(Q("网络检查失败"));
    label.setToolTip(Q("网络检查失败\nHTTP 404"));
    label.resize(200, 24);
    EXPECT_EQ(label.toolTip(), Q("网络检查失败\nHTTP 404"));
    label.SetFullText(Q("请选择更新文件"));
    EXPECT_TRUE(label.toolTip().isEmpty());
}

TEST(PackagePathArgumentTest, FirstArgumentMadeAbsolute) {
    struct Case {
        QStringList arguments;
        QString path;
    };
    const Case cases[] = {
        {{"pelmora"}, QString()},
        {{"pelmora", ""}, QString()},
        {{"pelmora", "/data/a.dpq"}, "/data/a.dpq"},
        {{"pelmora", "pkgs/../a.dpq"}, "/home/owner/a.dpq"},
        {{"pelmora", Q("数据 包.dpq"), "ignored"}, Q("/home/owner/数据 包.dpq")},
        {{"pelmora", Q("file:///data/%E6%95%B0%E6%8D%AE.dpq")}, Q("/data/数据.dpq")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PackagePathArgument(c.arguments, "/home/owner"), c.path) << c.arguments.join(' ').toStdString();
}

}  // namespace
}  // namespace pelmora
