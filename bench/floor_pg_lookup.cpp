// The floor of the PostgreSQL lookup: libpq alone, connecting and looking the name up.
//   floor_pg_lookup [-r] HOST PORT DBNAME USER COUNT NAME...
// Like the engine, it loads libpq when its first lookup starts. The password comes from
// PGPASSWORD, as libpq reads it, never from the command line; so do the other settings libpq
// takes from its environment (PGCONNECT_TIMEOUT, PGTARGETSESSIONATTRS). HOST may be a list
// ("a,b,c"); with -r each lookup tries it in a random order of its own, as libpq 16's
// load_balance_hosts = random does (the libpq 15 of this system has no such key; each host here
// is one address). Prints the median wall time and processor time of one lookup in
// microseconds; in a storm (storm.h), makes one lookup.

#include <libpq-fe.h>

#include "optimes.h"
#include "storm.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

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

// The list in a random order.
std::string shuffled(const char *list, std::mt19937 &random)
{
    std::vector<std::string> hosts;
    for (const char *p = list;;) {
        const char *comma = std::strchr(p, ',');
        hosts.emplace_back(p, comma ? comma : p + std::strlen(p));
        if (!comma)
            break;
        p = comma + 1;
    }
    std::shuffle(hosts.begin(), hosts.end(), random);
    std::string joined;
    for (const std::string &h : hosts)
        joined += (joined.empty() ? "" : ",") + h;
    return joined;
}

} // namespace

int main(int argc, char **argv)
{
    const bool random = argc > 1 && std::strcmp(argv[1], "-r") == 0;
    if (random) {
        --argc;
        ++argv;
    }
    if (argc < 7)
        return 2;
    const bool storm = stormStart();
    std::mt19937 generator(std::random_device{}() ^ unsigned(getpid()));
    std::string hosts = argv[1];
    const char *keys[] = {"host", "port", "dbname", "user", "sslmode", nullptr};
    const char *values[] = {hosts.c_str(), argv[2], argv[3], argv[4], "disable", nullptr};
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
        if (random) {
            hosts = shuffled(argv[1], generator);
            values[0] = hosts.c_str();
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
        times.print();
    std::fprintf(stderr, "checksum %lld\n", checksum);
    return 0;
}
