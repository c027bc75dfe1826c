// SPDX-License-Identifier: MIT
#pragma once

#include <QtWidgets/QRadioButton>

// A radio button that reports only becoming the selected one, by mouse or
// keyboard, and is a tab stop only while selected.
class TRadioButton : public QRadioButton
{
    Q_OBJECT

public:
    explicit TRadioButton(QWidget *parent = nullptr);

signals:
    void Click();

private:
    void onToggled(bool checked);
};
