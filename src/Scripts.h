// SPDX-License-Identifier: MIT
#pragma once

#include <QtCore/QObject>

class TForm1;

// The running window's way in for scripts (dravelsundctl): on Linux an object
// on the session bus, on Windows a named pipe that only the same user can
// open, from this computer only. A request calls the window's own slots, as
// a press does; every change the window shows is told to those watching.
// Nothing listens on a network.
class Scripts : public QObject
{
    Q_OBJECT

public:
    explicit Scripts(TForm1 *window);
    ~Scripts() override;

private:
    struct Link;
    Link *m_link = nullptr;
};
