// SPDX-License-Identifier: MIT
#pragma once

#include <QtWidgets/QRadioButton>

// A radio button that reports only becoming the selected one, by mouse or
// keyboard, and is a tab stop only while selected. Shift+F10 asks for a
// context menu, as the Menu key does.
class TRadioButton : public QRadioButton
{
    Q_OBJECT

public:
    explicit TRadioButton(QWidget *parent = nullptr);

    // Shows whether its COM is the one in use, without reporting a click.
    void setSelected(bool selected);

signals:
    void Click();

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    void onToggled(bool checked);

    bool m_shown = false;  // a selection shown, not made
};
