/*
 * Lays out an icon, the version text and a confirm button in one row, all in the constructor; the
 * widgets belong to the dialog, which deletes them with itself.
 */
#include "app/about_dlg.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/resource_images.h"

namespace pelmora {

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
    setObjectName("100");
    setWindowTitle(QStringLiteral("关于 Pelmora"));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    const QIcon icon = IconResource(128);
    setWindowIcon(icon);

    auto* iconLabel = new QLabel(this);
    iconLabel->setObjectName("icon");
    // A null icon leaves this label blank, and the box still opens.
    if (!icon.isNull()) iconLabel->setPixmap(icon.pixmap(32, 32));
    auto* text = new QLabel(QStringLiteral("Pelmora，2.0 版"), this);
    text->setObjectName("version");

    auto* ok = new QPushButton(QStringLiteral("确定"), this);
    ok->setObjectName("IDOK");
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);

    auto* row = new QHBoxLayout;
    row->addWidget(iconLabel);
    row->addSpacing(12);
    row->addWidget(text, 1);
    row->addWidget(ok, 0, Qt::AlignTop);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(row);
    // Comes last because sizeHint() is computed from the filled layout.
    setFixedSize(sizeHint());
}

}  // namespace pelmora
