// SPDX-License-Identifier: MIT
#include "TShape.h"

#include <QtCore/QCoreApplication>
#include <QtGui/QAccessible>
#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QAccessibleWidget>
#include <QtWidgets/QStyle>
#include <QtWidgets/QStyleOptionFocusRect>

namespace {

// What assistive technology sees of an indicator: a check box named by its
// caption (the label whose buddy it is), checked while the relay shows on,
// with a toggle action that presses it.
class AccessibleShape : public QAccessibleWidget
{
public:
    explicit AccessibleShape(TShape *shape)
        : QAccessibleWidget(shape, QAccessible::CheckBox)
    {
    }

    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.checkable = true;
        s.checked = shape()->isOn();
        return s;
    }

    QStringList actionNames() const override
    {
        return QStringList{toggleAction()} + QAccessibleWidget::actionNames();
    }

    void doAction(const QString &actionName) override
    {
        if (actionName == toggleAction() || actionName == pressAction())
            shape()->press();
        else
            QAccessibleWidget::doAction(actionName);
    }

    QStringList keyBindingsForAction(const QString &actionName) const override
    {
        if (actionName == toggleAction())
            return {QStringLiteral("Space")};
        return QAccessibleWidget::keyBindingsForAction(actionName);
    }

private:
    TShape *shape() const { return static_cast<TShape *>(widget()); }
};

QAccessibleInterface *accessibleShape(const QString &className, QObject *object)
{
    if (className == QLatin1String("TShape") && object && object->isWidgetType())
        return new AccessibleShape(static_cast<TShape *>(object));
    return nullptr;
}

} // namespace

TShape::TShape(QWidget *parent)
    : QWidget(parent)
{
    static const bool factoryInstalled = (QAccessible::installFactory(accessibleShape), true);
    Q_UNUSED(factoryInstalled);
    // Paints every pixel itself; nothing behind it needs drawing first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // The keyboard reaches it by Tab only: a mouse press switches the relay
    // and leaves the focus where it was.
    setFocusPolicy(Qt::TabFocus);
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
    if (colour == m_brush)
        return;
    const bool wasOn = isOn();
    m_brush = colour;
    update();
    // Announced only while an assistive tool listens, as the whole
    // accessibility machinery then is.
    if (wasOn != isOn() && QAccessible::isActive()) {
        QAccessible::State changed;
        changed.checked = true;
        QAccessibleStateChangeEvent event(this, changed);
        QAccessible::updateAccessibility(&event);
    }
}

void TShape::press()
{
    emit mouseDown(Qt::NoButton, Qt::NoModifier, rect().center());
}

void TShape::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QRect inside = rect().adjusted(penWidth, penWidth, -penWidth, -penWidth);
    painter.fillRect(rect(), toQColor(m_pen));
    painter.fillRect(inside, toQColor(m_brush));
    if (hasFocus()) {
        // The style decides what a focus mark looks like, and shows it only
        // after the focus came by keyboard.
        QStyleOptionFocusRect mark;
        mark.initFrom(this);
        mark.rect = inside.adjusted(2, 2, -2, -2);
        mark.backgroundColor = toQColor(m_brush);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &mark, &painter, this);
    }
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

void TShape::keyPressEvent(QKeyEvent *event)
{
    // A held key would chatter the relay: one switch per key press.
    if (event->key() == Qt::Key_Space && event->modifiers() == Qt::NoModifier) {
        if (!event->isAutoRepeat())
            press();
        event->accept();
        return;
    }
    // The Menu key comes as a context-menu event by itself; Shift+F10 does so
    // only on Windows.
    if (event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier) {
        QContextMenuEvent request(QContextMenuEvent::Keyboard, rect().center(), mapToGlobal(rect().center()));
        QCoreApplication::sendEvent(this, &request);
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

// A right press has switched the relay already: the context-menu event the
// window system makes of it asks for nothing more.
void TShape::contextMenuEvent(QContextMenuEvent *event)
{
    if (event->reason() == QContextMenuEvent::Keyboard)
        emit menuKey(event->pos());
    event->accept();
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
