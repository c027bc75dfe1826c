// SPDX-License-Identifier: MIT
#pragma once

#include "SerialPorts.h"

#include <QtCore/QPoint>
#include <QtCore/QString>

#include <functional>

class QMenu;
class QWidget;

// The chooser of the device behind COM1 and COM2, shown at `at` (global): for
// each COM the serial devices `present`, the system's own ("Podrazumevano")
// and any other by name ("Drugi uređaj…"), the current choice checked, and a
// note where $DRAVELSUND_COM<n> goes first. The system's console is marked,
// and cannot be chosen. `chosen` gets the COM and the device (empty: the
// system's own) once the user has picked one.
QMenu *openDeviceMenu(QWidget *parent, QPoint at, std::function<void(int com, const QString &device)> chosen,
                      const QList<SerialPortInfo> &present = serialPorts());
