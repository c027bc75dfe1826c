// SPDX-License-Identifier: MIT
// Press to line: mouse presses delivered to indicator Re1 of the real window
// over the real serial-line layer on a pseudo-terminal; each is timed from
// delivery until the handler, and so the line request, has returned.
// usage: press_to_line [PRESSES]   prints median and p99 in microseconds.
#include "Prog01.h"
#include "TShape.h"
#include "ui_Prog01.h"

#include <QtGui/QMouseEvent>
#include <QtWidgets/QApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <stdlib.h>
#include <vector>

int main(int argc, char *argv[])
{
    const int presses = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
        return 2;
    qputenv("DRAVELSUND_COM1", ::ptsname(master));
    qputenv("DRAVELSUND_COM2", "/nonexistent/COM2");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    TForm1 form;
    form.FormCreate();  // the window is never shown here
    TShape *shape = form.ui().Shape1;

    std::vector<double> us;
    us.reserve(presses);
    const QPointF at(10, 10);
    for (int i = 0; i < presses; ++i) {
        QMouseEvent press(QEvent::MouseButtonPress, at, shape->mapToGlobal(at), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        const auto t0 = std::chrono::steady_clock::now();
        QApplication::sendEvent(shape, &press);
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    if (us.empty())
        return 0;
    std::sort(us.begin(), us.end());
    std::printf("median_us=%.2f\np99_us=%.2f\n", us[us.size() / 2], us[us.size() * 99 / 100]);
    return 0;
}
