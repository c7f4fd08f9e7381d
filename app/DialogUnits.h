// Placing dialog controls in font-relative units.
#pragma once

#include <QFont>
#include <QRect>

namespace sorvane {

// Places controls by dialog units: a quarter of the font's average character
// width horizontally, an eighth of its height vertically, so a dialog keeps
// its proportions whatever the desktop's font.
class DialogUnits {
public:
    explicit DialogUnits(const QFont& font);
    QRect rect(int x, int y, int width, int height) const;
    int x(int units) const { return (units * baseX_ + 2) / 4; }
    int y(int units) const { return (units * baseY_ + 4) / 8; }

private:
    int baseX_;
    int baseY_;
};

} // namespace sorvane
