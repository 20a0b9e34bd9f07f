// What the view needs of every page of its tab host: a refresh that fills the display from the
// stored values and a layout into a given rectangle.
#pragma once

#include <QRect>
#include <QWidget>

class CPageBase : public QWidget {
  public:
    explicit CPageBase(QWidget* parent) : QWidget(parent) {}
    // Fills the display from the value store (grid and mode pages) or the monitor block.
    virtual void Refresh() = 0;
    // Places the page's controls inside rect (page coordinates).
    virtual void Layout(const QRect& rect) = 0;
    // Only the monitor page has jog buttons; the completion of a write enables them again.
    virtual void EnableJogButtons(bool /*enable*/) {}
    // Pages that show parameter values mark those that differ from the drive's last known value.
    virtual void RefreshDifferenceMarks() {}
};
