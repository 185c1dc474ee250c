// logingate: the login gate. Starts the application with the login window as its main window,
// runs it until the login ends, and exits with status 0.

#include "engine/settings.h"
#include "login/loginfrm.h"
#include "toolkit/desktopbus.h"
#include "toolkit/fonts.h"
#include "toolkit/lineedit.h"
#include "toolkit/pictures.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

namespace {

QtMessageHandler defaultHandler = nullptr;
QStringList startupMessages;

// Until the application object stands, the window system's complaints are held back: when it
// cannot start (no display), they become one clear line and a failing exit status instead of
// Qt's abort.
void startupHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type != QtFatalMsg) {
        startupMessages << message;
        return;
    }
    // Set but empty, DISPLAY names no display, and Qt goes on to Wayland's complaint.
    const bool emptyDisplay = qEnvironmentVariableIsSet("DISPLAY") && qEnvironmentVariableIsEmpty("DISPLAY");
    QString reason = emptyDisplay               ? QStringLiteral("DISPLAY is set but empty")
                   : startupMessages.isEmpty() ? message
                                               : startupMessages.front();
    std::fprintf(stderr, "logingate: cannot show the login window: %s\n",
                 reason.trimmed().toLocal8Bit().constData());
    Q_UNUSED(context);
    std::_Exit(EXIT_FAILURE);
}

} // namespace

int main(int argc, char **argv)
{
    // The program reads no command line: the toolkit is given the program's name alone, so none
    // of its own options (-style, -stylesheet, -reverse, -platform, ...) reaches it.
    char name[] = "logingate";
    char *toolkitArgv[] = {argc > 0 && argv[0] ? argv[0] : name, nullptr};
    int toolkitArgc = 1;

    engine::clearLibpqEnvironment();
    toolkit::refuseSessionBusAutolaunch();
    defaultHandler = qInstallMessageHandler(startupHandler);
    QApplication app(toolkitArgc, toolkitArgv);
    qInstallMessageHandler(defaultHandler);
    for (const QString &m : std::as_const(startupMessages))
        qWarning("%s", qUtf8Printable(m));
    toolkit::connectAccessibilityBus();
    toolkit::maskPasswordEvents();

    app.setWindowIcon(toolkit::transparentIcon({QStringLiteral(":/logingate.bmp"), QStringLiteral(":/logingate-48.bmp")}));
    toolkit::substituteFonts();

    {
        Tloginfrm window;
        loginfrm = &window;
        window.show();
        app.exec();
        loginfrm = nullptr;
    }
    username.clear();
    userpwd.clear();
    return 0;
}
