// The dialogs' font and the dialog-unit conversion for it: dialog templates name
// "MS Shell Dlg"; Pelmora uses a CJK-capable sans face of the same point size so
// the Chinese texts render, and measures that face for the base units.
#pragma once

#include <QtCore/QRect>
#include <QtGui/QFont>

#include "dialogs/dialog_units.h"

namespace pelmora {

// Family list used by every dialog: a CJK face first, plain sans faces after it.
QFont DialogFont(int points);

// Base units of `font` (average width of the 52 letters, font height).
DialogBaseUnits BaseUnitsOf(const QFont& font);

// A template rectangle in client pixels for the given base units.
QRect DialogRectToQRect(const DialogRect& rect, const DialogBaseUnits& base);
QRect PixelRectToQRect(const PixelRect& rect);
PixelRect QRectToPixelRect(const QRect& rect);

// The width a window needs for a window manager's title bar to show `title`
// whole: the text in a bold title face, plus room for the frame's icon and its
// buttons.
int TitleBarWidthFor(const QString& title);

}  // namespace pelmora
