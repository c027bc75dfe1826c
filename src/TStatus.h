// SPDX-License-Identifier: MIT
#pragma once

#include <QtWidgets/QLabel>

// Why the relays cannot be reached, shown only while they cannot. Screen
// readers see a notification named with the whole text, announced when it
// appears or changes.
class TStatus : public QLabel
{
    Q_OBJECT

public:
    explicit TStatus(QWidget *parent = nullptr);

    // Shows `text`; an empty one hides the status.
    void say(const QString &text);
    QString said() const { return m_text; }

private:
    QString m_text;
};
