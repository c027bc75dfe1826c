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

signals:
    void Click();

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    void onToggled(bool checked);
};
