#pragma once

// Every wait of the engine on a socket goes through a Waiter: the connector's for a server to
// connect, and a connection's for its sends and answers. The system's is poll(); a test hands
// its own to the bounds (Bounds::waitingWith), so that it decides when a socket is ready and
// when a wait runs out, and moves its clock to the wait's end.

#include "engine/clock.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

namespace engine::detail {

class Waiter
{
public:
    virtual ~Waiter() = default;
    // Waits until one of the `count` sockets is ready for its events (its revents set), or the
    // wait ends: at `until`, or `sliceMs` from now if that is sooner. Returns how many sockets are
    // ready, 0 when the wait ended first, or -1 with errno set when waiting failed (EINTR: a
    // signal came, and the caller looks again).
    virtual int wait(pollfd *sockets, int count, const Deadline &until, int sliceMs) = 0;

    // poll() by the system's clock.
    static Waiter &system();
};

} // namespace engine::detail
