// Our side of the lookup benchmark: the engine path of one login, repeated.
//   bench_lookup ALIAS COUNT NAME...
// Prints the median time of one lookup in microseconds.

#include "engine/ttable.h"
#include "optimes.h"

#include <QCoreApplication>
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
    OpTimes times(count);
    for (int i = 0; i < count; ++i) {
        times.start();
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
        times.stop();
    }
    std::printf("%.3f\n", times.median());
    std::fprintf(stderr, "checksum %lld\n", static_cast<long long>(checksum));
    return 0;
}
