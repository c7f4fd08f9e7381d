// The main window's toolbar widget.
#pragma once

#include <QToolBar>

class QPaintEvent;

namespace sorvane {

// Flat toolbar with a gripper that docks on any side or floats; its
// background is filled with the button-face colour.
class CJToolBar : public QToolBar {
public:
    explicit CJToolBar(QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override; // erase background, then the bar
};

} // namespace sorvane
