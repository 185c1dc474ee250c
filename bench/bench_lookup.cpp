// Our side of the lookup benchmark: the engine path of one login, repeated.
//   bench_lookup ALIAS COUNT NAME...
// Prints the median time of one lookup in microseconds; in a storm (storm.h), makes one lookup.
// The engine needs no application object, and a login's process is what the storms and the
// morning start by the thousand: it makes none, as the floor makes none.

#include "engine/error.h"
#include "engine/settings.h"
#include "engine/ttable.h"
#include "optimes.h"
#include "storm.h"

#include <QStringList>

#include <cstdio>

int main(int argc, char **argv)
{
    engine::clearLibpqEnvironment();
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    if (args.size() < 4)
        return 2;
    const bool storm = stormStart();
    const QString alias = args[1];
    const int count = storm ? 1 : args[2].toInt();
    const QStringList names = args.mid(3);
    qint64 checksum = 0;
    OpTimes times(count);
    try {
        for (int i = 0; i < count; ++i) {
            times.start();
            engine::lookUp(alias, QStringLiteral("user_info"), QStringLiteral("姓名"), names[i % names.size()],
                           [&](engine::TTable &table) {
                               checksum += table.FieldByName(QStringLiteral("学生证号")).AsString().size();
                               checksum += table.FieldByName(QStringLiteral("等级")).AsInteger();
                           });
            times.stop();
        }
    } catch (const engine::Error &e) {
        std::fprintf(stderr, "%s\n", e.message().toUtf8().constData());
        if (storm)
            stormAnswered(false);
        return 1;
    }
    if (storm)
        stormAnswered(true);
    else
        times.print();
    std::fprintf(stderr, "checksum %lld\n", static_cast<long long>(checksum));
    return 0;
}
