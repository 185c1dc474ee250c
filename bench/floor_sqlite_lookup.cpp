// The floor of the SQLite lookup: the SQLite C API alone.
//   floor_sqlite_lookup DBFILE COUNT NAME...

#include <sqlite3.h>

#include "optimes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc < 4)
        return 2;
    const int count = std::atoi(argv[2]);
    const int names = argc - 3;
    long long checksum = 0;
    OpTimes times(count);
    for (int i = 0; i < count; ++i) {
        times.start();
        sqlite3 *db = nullptr;
        if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
            return 1;
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT \"学生证号\", \"等级\" FROM user_info WHERE \"姓名\" = ?1", -1, &stmt, nullptr) != SQLITE_OK)
            return 1;
        const char *name = argv[3 + i % names];
        sqlite3_bind_text(stmt, 1, name, int(std::strlen(name)), SQLITE_STATIC);
        if (sqlite3_step(stmt) == SQLITE_ROW) {
            checksum += sqlite3_column_bytes(stmt, 0);
            checksum += sqlite3_column_int(stmt, 1);
        }
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        times.stop();
    }
    std::printf("%.3f\n", times.median());
    std::fprintf(stderr, "checksum %lld\n", checksum);
    return 0;
}
