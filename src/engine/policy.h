#pragma once

// What a connection is for, as a driver serves it: the choices in which a lookup and an
// administrator's command differ, as values that each driver reads instead of asking which
// of the two it serves.

#include "engine/driver.h"
#include "engine/types.h"

namespace engine::detail {

// A lookup has one deadline, passes over a host that cannot serve its read for the next, and
// only reads. A command has a bound per wait, proves a host serves before it runs, and, when it
// may write, can be interrupted and writes only to a host that takes writes; it takes a lock
// the moment another connection lets it go.
struct Policy
{
    bool oneDeadline;      // the connect_timeout bounds every wait, and the messages name it
    bool passOverOnRead;   // a host that cannot serve a read (no row delivered yet) gives way to the next
    bool readOnly;         // every statement in a read-only transaction of its own, with its timeout
    bool interruptible;    // interrupt() cancels the statement, and every wait ends within its bound
    bool proveServing;     // the host's first answer, before the command's, shows that it serves
    bool primaryOnly;      // a host in recovery is passed over for the next
    bool eagerForLocks;    // a wait for another connection's lock tries again every millisecond

    static constexpr Policy lookup() { return {true, true, true, false, false, false, false}; }
    static constexpr Policy command(Access access)
    {
        const bool reads = access == Access::ReadOnly;
        return {false, false, reads, !reads, true, !reads, true};
    }
    // A lookup's bounds (one deadline, none per wait) make a lookup; a bound per wait, a command.
    static Policy of(Access access, const Bounds &bounds) { return bounds.each() ? command(access) : lookup(); }
};

} // namespace engine::detail
