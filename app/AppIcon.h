// The program's icon and the toolbar's button images.
#pragma once

#include <QIcon>
#include <QPixmap>

namespace sorvane {

// The program's icon in its 16, 32 and 48 pixel images.
QIcon AppIcon();

// Toolbar button image `index` (0 Load, 1 Save, 2 Background, 3 Filter,
// 4 Preferences), cut from the 80 x 16 strip; 5 Stop, 6 Show Original and
// 7 Split View are drawn.
QIcon ToolbarIcon(int index);

} // namespace sorvane
