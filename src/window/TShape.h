// SPDX-License-Identifier: MIT
#pragma once

#include "TColor.h"

#include <QtWidgets/QWidget>

// A relay indicator: a rectangle filling the control, drawn with a 3 px
// outline in its pen colour around a solid inside in its brush colour. A
// white inside means off. Tab reaches it, Space presses it, the Menu key or
// Shift+F10 asks for its menu, and assistive technology sees a check box,
// checked while it shows a colour.
class TShape : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(TColor penColor READ penColor WRITE setPenColor)
    Q_PROPERTY(TColor brushColor READ brushColor WRITE setBrushColor)

public:
    static constexpr int penWidth = 3;

    explicit TShape(QWidget *parent = nullptr);

    TColor penColor() const { return m_pen; }
    void setPenColor(TColor colour);
    TColor brushColor() const { return m_brush; }
    void setBrushColor(TColor colour);
    bool isOn() const { return m_brush != clWhite; }

    // A press that is not the mouse's: Space, or an assistive tool's toggle
    // action. It takes the mouse's road, with no button.
    void press();

signals:
    // Every press of the left, right or middle button, the second press of a
    // double-click included, and every press() (Qt::NoButton).
    void mouseDown(Qt::MouseButton button, Qt::KeyboardModifiers shift, QPoint pos);
    // The Menu key or Shift+F10 on it; never the mouse, whose every press
    // switches (a right press too).
    void menuKey(QPoint pos);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    void reportPress(QMouseEvent *event);

    TColor m_pen = 0;
    TColor m_brush = clWhite;
};
