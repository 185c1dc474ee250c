// The floor of the SQLite lookup: the C library and the SQLite C API alone, doing a lookup's
// work as the engine does it.
//   floor_sqlite_lookup ALIASES_FILE ALIAS COUNT NAME...
// Each lookup reads the settings file with stdio and takes the alias's `path` from it (relative
// to the file's folder), then makes the SQLite calls the engine makes: allocation statistics off
// (once), a read-only open with a busy handler, the file's header read through its handle (the
// journal mode), BEGIN, the table's columns (PRAGMA table_info), the record's statement with
// the name bound, and the close. Prints the median wall time and processor time of one lookup
// in microseconds.

#include <sqlite3.h>

#include "optimes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string trimmed(const char *begin, const char *end)
{
    while (begin < end && (*begin == ' ' || *begin == '\t'))
        ++begin;
    while (end > begin && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\n' || end[-1] == '\r'))
        --end;
    return std::string(begin, end);
}

// The `path` of the alias's section, made absolute against the file's folder; empty when the
// file or the key is missing.
std::string aliasPath(const char *file, const std::string &alias)
{
    FILE *f = std::fopen(file, "re");
    if (!f)
        return {};
    char line[4096];
    bool inSection = false;
    std::string path;
    while (std::fgets(line, sizeof line, f)) {
        const char *end = line + std::strlen(line);
        for (char *c = line; *c; ++c) {
            if ((*c == ';' || *c == '#') && (c == line || c[-1] == ' ' || c[-1] == '\t')) {
                end = c;
                break;
            }
        }
        const std::string text = trimmed(line, end);
        if (text.empty())
            continue;
        if (text.front() == '[') {
            inSection = text == "[" + alias + "]";
            continue;
        }
        const size_t equals = text.find('=');
        if (!inSection || equals == std::string::npos)
            continue;
        if (trimmed(text.data(), text.data() + equals) == "path")
            path = trimmed(text.data() + equals + 1, text.data() + text.size());
    }
    std::fclose(f);
    if (path.empty() || path.front() == '/')
        return path;
    const char *slash = std::strrchr(file, '/');
    return slash ? std::string(file, slash + 1) + path : path;
}

int busy(void *, int count)
{
    return count < 100;
}

bool run(sqlite3 *db, const char *sql)
{
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK)
        return false;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
    }
    return sqlite3_finalize(stmt) == SQLITE_OK;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 5)
        return 2;
    const char *settings = argv[1];
    const std::string alias = argv[2];
    const int count = std::atoi(argv[3]);
    const int names = argc - 4;
    long long checksum = 0;
    OpTimes times(count);
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    for (int i = 0; i < count; ++i) {
        times.start();
        const std::string path = aliasPath(settings, alias);
        sqlite3 *db = nullptr;
        if (path.empty() || sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
            return 1;
        sqlite3_busy_handler(db, busy, nullptr);
        sqlite3_file *file = nullptr;
        unsigned char header[20];
        if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file
            || file->pMethods->xRead(file, header, sizeof header, 0) != SQLITE_OK)
            return 1;
        checksum += header[18];
        if (!run(db, "BEGIN") || !run(db, "PRAGMA main.table_info(\"user_info\")"))
            return 1;
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT \"姓名\", \"学生证号\", \"等级\" FROM \"user_info\" WHERE \"姓名\" = ?1", -1,
                               &stmt, nullptr)
            != SQLITE_OK)
            return 1;
        const char *name = argv[4 + i % names];
        sqlite3_bind_text(stmt, 1, name, int(std::strlen(name)), SQLITE_STATIC);
        if (sqlite3_step(stmt) == SQLITE_ROW) {
            checksum += sqlite3_column_bytes(stmt, 0);
            checksum += sqlite3_column_bytes(stmt, 1);
            checksum += sqlite3_column_int(stmt, 2);
        }
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        times.stop();
    }
    times.print();
    std::fprintf(stderr, "checksum %lld\n", checksum);
    return 0;
}
