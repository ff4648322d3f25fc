// The yardstick of the start-up measurement: a bare Qt Widgets window of the client's size,
// built with the same Qt and flags, doing nothing else.

#include <QApplication>
#include <QWidget>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("bare window"));
    window.resize(393, 752);
    window.show();
    return app.exec();
}
