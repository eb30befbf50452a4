#include "tform1.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Velmora Device Manager"));
    QApplication::setApplicationDisplayName(QStringLiteral("Velmora Device Manager"));
    TForm1 form;
    form.show();
    return app.exec();
}
