// SPDX-License-Identifier: MIT
#include "TShape.h"

#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>

TShape::TShape(QWidget *parent)
    : QWidget(parent)
{
    // Paints every pixel itself; nothing behind it needs drawing first.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void TShape::setPenColor(TColor colour)
{
    if (colour != m_pen) {
        m_pen = colour;
        update();
    }
}

void TShape::setBrushColor(TColor colour)
{
    if (colour != m_brush) {
        m_brush = colour;
        update();
    }
}

void TShape::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), toQColor(m_pen));
    painter.fillRect(rect().adjusted(penWidth, penWidth, -penWidth, -penWidth), toQColor(m_brush));
}

void TShape::mousePressEvent(QMouseEvent *event)
{
    reportPress(event);
}

// Qt delivers a double-click's second press as this event instead of a press.
void TShape::mouseDoubleClickEvent(QMouseEvent *event)
{
    reportPress(event);
}

void TShape::reportPress(QMouseEvent *event)
{
    switch (event->button()) {
    case Qt::LeftButton:
    case Qt::RightButton:
    case Qt::MiddleButton:
        emit mouseDown(event->button(), event->modifiers(), event->position().toPoint());
        event->accept();
        break;
    default:
        event->ignore();
    }
}
