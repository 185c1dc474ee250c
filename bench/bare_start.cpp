// A bare start: a program that links the engine's libraries, as the lookup's helper does, and
// ends at once. What a process of the helper's size costs before it does any work.
//   bare_start
// The engine's lookup, which never runs, keeps the engine and every library it links in the
// program (a linker that drops unused libraries would otherwise drop SQLite's).

#include "engine/ttable.h"

#include <QString>

#include <cstring>

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--never") == 0)
        return engine::lookUp(QString(), QString(), QString(), QString(), {}) ? 0 : 1;
    return 0;
}
