#include "ExitSignals.h"
#include "Prog01.h"

#include <QtWidgets/QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    TForm1 Form1;
    closeOnExitSignals(&Form1);
    Form1.show();
    return app.exec();
}
