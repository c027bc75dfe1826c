// SPDX-License-Identifier: MIT
#include "ExitSignals.h"
#include "Prog01.h"

#include <QtWidgets/QApplication>

// Qt's notes about its environment are not printed: the program is started
// from desktops and sessions whose journal should hold only its own line
// for each port it cannot reach.
static void discardMessage(QtMsgType, const QMessageLogContext &, const QString &)
{
}

int main(int argc, char *argv[])
{
    qInstallMessageHandler(discardMessage);
    QApplication app(argc, argv);
    QApplication::setPalette(TForm1::buttonFacePalette());
    releaseLinesOnFatalSignals();
    TForm1 Form1;
    closeOnExitSignals(&Form1);
    Form1.show();
    return app.exec();
}
