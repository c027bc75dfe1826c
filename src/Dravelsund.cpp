// SPDX-License-Identifier: MIT
#include "ExitSignals.h"
#include "Prog01.h"

#include <QtWidgets/QApplication>

// The program prints nothing, not even Qt's notes about its environment: it is
// started from desktops and sessions where stray output only gets in the way.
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
