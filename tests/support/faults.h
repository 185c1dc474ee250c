#pragma once

// Faults of the settings or the database that keep the gate from looking anyone up, shared by
// the lookup tests (the user sees "连接数据库出错！") and the admin tool's tests (check names it).

#include "fixtures.h"

#include <functional>
#include <string>
#include <vector>

extern const std::string UserTable;   // CREATE TABLE statement of the standard user table

struct Fault
{
    const char *label;
    std::function<void(DbFixture &)> apply;
    const char *driver = nullptr;   // the one driver it applies to, if not both
    const char *checkSays = "";     // what "logingate-db check" prints for it

    bool appliesTo(const std::string &d) const { return !driver || d == driver; }
};

const std::vector<Fault> &faults();
