#include "engine/settings.h"
#include "toolkit/fonts.h"

#include <QApplication>
#include <QStringList>
#include <gtest/gtest.h>

#include <cstdio>

namespace {

// Platform noise that no test can avoid, each with its reason.
const QStringList allowedWarnings = {
    // The offscreen platform cannot pass a fixed-size window's size hints on; Xvfb can.
    QStringLiteral("This plugin does not support propagateSizeHints()"),
    // Only when the tests run outside scripts/test, which sets XDG_RUNTIME_DIR.
    QStringLiteral("QStandardPaths: XDG_RUNTIME_DIR not set"),
};

// A warning fails the test during which it is printed: a leaked resource, a broken connection
// or a misused widget shows up as a warning first.
void failOnWarning(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    std::fprintf(stderr, "%s\n", qUtf8Printable(message));
    if (type == QtDebugMsg || type == QtInfoMsg)
        return;
    for (const QString &allowed : allowedWarnings) {
        if (message.startsWith(allowed))
            return;
    }
    ADD_FAILURE() << "Qt printed a warning: " << message.toStdString();
}

} // namespace

int main(int argc, char **argv)
{
    engine::clearLibpqEnvironment();   // as the programs do at start-up
    ::testing::InitGoogleTest(&argc, argv);
    qInstallMessageHandler(failOnWarning);
    QApplication app(argc, argv);
    toolkit::substituteFonts();   // as the program does at start-up
    return RUN_ALL_TESTS();
}
