// The floor of the PostgreSQL lookup: libpq alone.
//   floor_pg_lookup HOST PORT DBNAME USER PASSWORD COUNT NAME...

#include <libpq-fe.h>

#include "optimes.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc < 8)
        return 2;
    const char *keys[] = {"host", "port", "dbname", "user", "password", "sslmode", nullptr};
    const char *values[] = {argv[1], argv[2], argv[3], argv[4], argv[5], "disable", nullptr};
    const int count = std::atoi(argv[6]);
    const int names = argc - 7;
    long long checksum = 0;
    OpTimes times(count);
    for (int i = 0; i < count; ++i) {
        times.start();
        PGconn *conn = PQconnectdbParams(keys, values, 0);
        if (PQstatus(conn) != CONNECTION_OK) {
            std::fprintf(stderr, "%s", PQerrorMessage(conn));
            return 1;
        }
        const char *params[] = {argv[7 + i % names]};
        PGresult *r = PQexecParams(conn, "SELECT \"学生证号\", \"等级\" FROM user_info WHERE \"姓名\" = $1", 1,
                                   nullptr, params, nullptr, nullptr, 0);
        if (PQresultStatus(r) != PGRES_TUPLES_OK)
            return 1;
        if (PQntuples(r) > 0)
            checksum += PQgetlength(r, 0, 0) + std::atoi(PQgetvalue(r, 0, 1));
        PQclear(r);
        PQfinish(conn);
        times.stop();
    }
    std::printf("%.3f\n", times.median());
    std::fprintf(stderr, "checksum %lld\n", checksum);
    return 0;
}
