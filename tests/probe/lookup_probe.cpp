// One lookup of a name through the engine, as the gate makes it, in a process of its own: the
// cluster tests start many at once. Prints "found LEVEL", "not found", or "error CAUSE MESSAGE"
// and the time it took in milliseconds.
//   lookup_probe NAME

#include "engine/error.h"
#include "engine/settings.h"
#include "engine/ttable.h"

#include <QElapsedTimer>
#include <QString>

#include <cstdio>

int main(int argc, char **argv)
{
    engine::clearLibpqEnvironment();
    if (argc != 2)
        return 2;
    QElapsedTimer timer;
    timer.start();
    try {
        int level = 0;
        const bool found = engine::lookUp(QStringLiteral("book"), QStringLiteral("user_info"), QStringLiteral("姓名"),
                                          QString::fromLocal8Bit(argv[1]), [&](engine::TTable &table) {
                                              level = table.FieldByName(QStringLiteral("等级")).AsInteger();
                                          });
        if (found)
            std::printf("found %d %lld\n", level, static_cast<long long>(timer.elapsed()));
        else
            std::printf("not found %lld\n", static_cast<long long>(timer.elapsed()));
        return 0;
    } catch (const engine::Error &e) {
        std::printf("error %d %lld %s\n", static_cast<int>(e.cause()), static_cast<long long>(timer.elapsed()),
                    e.message().toUtf8().constData());
        return 1;
    }
}
