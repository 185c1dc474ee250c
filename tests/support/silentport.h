#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// A port on 127.0.0.1 with a listening socket that never accepts or answers: the connection is
// made, and the server says nothing. Or, not listening (closed at once), a port where nothing
// listens.
class SilentPort
{
public:
    explicit SilentPort(bool listening = true)
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(m_fd, reinterpret_cast<sockaddr *>(&a), &len);
        m_port = ntohs(a.sin_port);
        if (listening) {
            listen(m_fd, 16);
        } else {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~SilentPort()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    SilentPort(const SilentPort &) = delete;
    SilentPort &operator=(const SilentPort &) = delete;
    int port() const { return m_port; }
    // Whether a connection came, waiting to be accepted, within `ms`.
    bool waitForConnection(int ms) const
    {
        pollfd p{m_fd, POLLIN, 0};
        return m_fd >= 0 && ::poll(&p, 1, ms) == 1;
    }
    // How many connections came since the last call: each is taken and closed.
    int takeConnections() const
    {
        int n = 0;
        for (pollfd p{m_fd, POLLIN, 0}; m_fd >= 0 && ::poll(&p, 1, 0) == 1; p.revents = 0) {
            const int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                break;
            ::close(c);
            ++n;
        }
        return n;
    }

private:
    int m_fd = -1;
    int m_port = 0;
};
