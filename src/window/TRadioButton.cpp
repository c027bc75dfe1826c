// SPDX-License-Identifier: MIT
#include "TRadioButton.h"

#include <QtCore/QCoreApplication>
#include <QtGui/QKeyEvent>

TRadioButton::TRadioButton(QWidget *parent)
    : QRadioButton(parent)
{
    setFocusPolicy(Qt::ClickFocus);
    connect(this, &QAbstractButton::toggled, this, &TRadioButton::onToggled);
}

void TRadioButton::onToggled(bool checked)
{
    // Tab reaches the group through its selected button only; the arrow keys
    // move the selection inside it.
    setFocusPolicy(checked ? Qt::StrongFocus : Qt::ClickFocus);
    if (checked && !m_shown)
        emit Click();
}

void TRadioButton::setSelected(bool selected)
{
    if (selected == isChecked())
        return;
    m_shown = true;
    setChecked(selected);
    m_shown = false;
}

void TRadioButton::keyPressEvent(QKeyEvent *event)
{
    // The Menu key comes as a context-menu event by itself; Shift+F10 does so
    // only on Windows.
    if (event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier) {
        QContextMenuEvent request(QContextMenuEvent::Keyboard, rect().center(), mapToGlobal(rect().center()));
        QCoreApplication::sendEvent(this, &request);
        event->accept();
        return;
    }
    QRadioButton::keyPressEvent(event);
}
