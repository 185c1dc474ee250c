// The floor of the PostgreSQL lookup: libpq alone, connecting and looking the name up.
//   floor_pg_lookup HOST PORT DBNAME USER COUNT NAME...
// Like the engine, it loads libpq when its first lookup starts. The password comes from
// PGPASSWORD, as libpq reads it, never from the command line. Prints the median time of one
// lookup in microseconds; in a storm (storm.h), makes one lookup.

#include <libpq-fe.h>

#include "optimes.h"
#include "storm.h"

#include <cstdio>
#include <cstdlib>

#include <dlfcn.h>

namespace {

#define FLOOR_LIBPQ(X) X(PQclear) X(PQconnectdbParams) X(PQerrorMessage) X(PQexecParams) X(PQfinish) X(PQgetlength) X(PQgetvalue) X(PQntuples) X(PQresultStatus) X(PQstatus)
#define FLOOR_MEMBER(name) decltype(&::name) name;
struct LibPq
{
    FLOOR_LIBPQ(FLOOR_MEMBER)
};

bool load(LibPq &pq)
{
    void *library = dlopen("libpq.so.5", RTLD_LAZY | RTLD_LOCAL);
    if (!library)
        return false;
#define FLOOR_RESOLVE(name) pq.name = reinterpret_cast<decltype(&::name)>(dlsym(library, #name)); if (!pq.name) return false;
    FLOOR_LIBPQ(FLOOR_RESOLVE)
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 7)
        return 2;
    const bool storm = stormStart();
    const char *keys[] = {"host", "port", "dbname", "user", "sslmode", nullptr};
    const char *values[] = {argv[1], argv[2], argv[3], argv[4], "disable", nullptr};
    const int count = storm ? 1 : std::atoi(argv[5]);
    const int names = argc - 6;
    long long checksum = 0;
    LibPq pq{};
    OpTimes times(count);
    for (int i = 0; i < count; ++i) {
        times.start();
        if (i == 0 && !load(pq)) {
            std::fprintf(stderr, "cannot load libpq: %s\n", dlerror());
            return 1;
        }
        PGconn *conn = pq.PQconnectdbParams(keys, values, 0);
        if (pq.PQstatus(conn) != CONNECTION_OK) {
            std::fprintf(stderr, "%s", pq.PQerrorMessage(conn));
            if (storm)
                stormAnswered(false);
            return 1;
        }
        const char *params[] = {argv[6 + i % names]};
        PGresult *r = pq.PQexecParams(conn, "SELECT \"学生证号\", \"等级\" FROM user_info WHERE \"姓名\" = $1", 1,
                                      nullptr, params, nullptr, nullptr, 0);
        if (pq.PQresultStatus(r) != PGRES_TUPLES_OK) {
            std::fprintf(stderr, "%s", pq.PQerrorMessage(conn));
            if (storm)
                stormAnswered(false);
            return 1;
        }
        if (pq.PQntuples(r) > 0)
            checksum += pq.PQgetlength(r, 0, 0) + std::atoi(pq.PQgetvalue(r, 0, 1));
        pq.PQclear(r);
        pq.PQfinish(conn);
        times.stop();
    }
    if (storm)
        stormAnswered(true);
    else
        std::printf("%.3f\n", times.median());
    std::fprintf(stderr, "checksum %lld\n", checksum);
    return 0;
}
