// Shows the crash message of a NoxDisk process that has just died. Started by the crash
// handler with the message text as its only argument; it never outlives the user's click.
#include <cstdio>

#include <QApplication>
#include <QMessageBox>

#include "../NoxCrashHandler.h"

int main(int argc, char* argv[])
{
    if (argc < 2)
        return 2;
    QApplication app(argc, argv);
    const QString text = QString::fromUtf8(argv[1]);
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) {
        // Nobody could click a window here.
        std::fprintf(stderr, "%s\n", qUtf8Printable(text));
        return 0;
    }
    QMessageBox::critical(nullptr, NoxCrashHandler::messageTitle(), text, QMessageBox::Ok);
    return 0;
}
