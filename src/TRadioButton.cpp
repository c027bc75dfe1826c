// SPDX-License-Identifier: MIT
#include "TRadioButton.h"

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
    if (checked)
        emit Click();
}
