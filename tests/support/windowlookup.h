#pragma once

// One login through the window's own check, as the fault and cluster tests make it (and, from
// silentport.h, a port that takes connections and never answers). Header only: the programs
// that use it link the login window.

#include "boxes.h"
#include "silentport.h"

#include "login/loginfrm.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>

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

