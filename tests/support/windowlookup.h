#pragma once

// One login through the window's own check, as the fault and cluster tests make it, and a port
// that takes connections and never answers. Header only: the programs that use it link the
// login window.

#include "boxes.h"

#include "login/loginfrm.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ostream>
#include <vector>

inline const QString DbError = QStringLiteral("连接数据库出错！");

struct Outcome
{
    int result;
    std::vector<SeenBox> boxes;
    double seconds;
};

inline void PrintTo(const Outcome &o, std::ostream *os)
{
    *os << "result " << o.result << " after " << o.seconds << " s, " << o.boxes.size() << " box(es)";
}

// The check the login button makes, timed, with the boxes it showed.
inline Outcome lookUp(const QString &name = QStringLiteral("alice"), const QString &password = QStringLiteral("Pass01"))
{
    Tloginfrm form;
    BoxAnswerer answerer;
    QElapsedTimer timer;
    timer.start();
    const int result = form.checkuser(name, password);
    return {result, answerer.seen, timer.elapsed() / 1000.0};
}

inline void expectRefused(const Outcome &o)
{
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.boxes, std::vector<SeenBox>{errorBox(DbError)});
}

// A port on 127.0.0.1 with a listening socket that never accepts or answers: the connection is
// made, and the server says nothing. Or, not listening (closed at once), a port where nothing
// listens.
class SilentPort
{
public:
    explicit SilentPort(bool listening = true)
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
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

private:
    int m_fd = -1;
    int m_port = 0;
};
