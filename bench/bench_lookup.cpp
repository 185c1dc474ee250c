// Our side of the lookup benchmark: the engine path of one login, repeated.
//   bench_lookup ALIAS COUNT NAME...
// Prints the mean time of one lookup in microseconds.

#include "engine/ttable.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() < 4)
        return 2;
    const QString alias = args[1];
    const int count = args[2].toInt();
    const QStringList names = args.mid(3);
    qint64 checksum = 0;
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < count; ++i) {
        engine::TTable table;
        table.setDatabaseName(alias);
        table.setTableName(QStringLiteral("user_info"));
        table.Open();
        table.SetKey();
        table.FieldByName(QStringLiteral("姓名")).setAsString(names[i % names.size()]);
        if (table.GotoKey()) {
            checksum += table.FieldByName(QStringLiteral("学生证号")).AsString().size();
            checksum += table.FieldByName(QStringLiteral("等级")).AsInteger();
        }
        table.Close();
    }
    std::printf("%.3f\n", double(timer.nsecsElapsed()) / 1000.0 / count);
    std::fprintf(stderr, "checksum %lld\n", static_cast<long long>(checksum));
    return 0;
}
