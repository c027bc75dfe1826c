// SPDX-License-Identifier: MIT
// The floor: a plain Qt Widgets window of the program's size with the same
// kinds of widgets and no logic.
#include <QtWidgets/QApplication>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QRadioButton>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QWidget window;
    window.resize(347, 319);
    for (auto [text, x, y] : {std::tuple{"DRAVELSUND INTERFJS NA", 32, 8}, {"SERIJSKOM PORTU", 72, 32},
                              {"Re1", 264, 192}, {"Re2", 152, 192}, {"Re3", 48, 192}})
        (new QLabel(text, &window))->move(x, y);
    for (int x : {232, 120, 16}) {
        auto *shape = new QWidget(&window);
        shape->setGeometry(x, 72, 89, 113);
        shape->setAutoFillBackground(true);
        shape->setPalette(QPalette(Qt::white));
    }
    auto *group = new QGroupBox("Izaberi COM", &window);
    group->setGeometry(16, 216, 89, 65);
    (new QLabel("COM1", group))->move(32, 16);
    (new QLabel("COM2", group))->move(32, 40);
    auto *one = new QRadioButton(group);
    one->setGeometry(8, 16, 17, 17);
    one->setChecked(true);
    (new QRadioButton(group))->setGeometry(8, 40, 17, 17);
    window.show();
    return app.exec();
}
