// Long use: many lookups in one process leave descriptors, server connections and memory where
// they started. (Qt warnings fail the test through the test main's message handler.)

#include "boxes.h"
#include "faults.h"
#include "fixtures.h"

#include "login/loginfrm.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include <unistd.h>

namespace {

#ifdef __linux__
int openDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
}

qint64 residentKiB()
{
    QFile f(QStringLiteral("/proc/self/statm"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = f.readAll().split(' ');
    return fields.value(1).toLongLong() * (sysconf(_SC_PAGESIZE) / 1024);
}
#endif

class LongUse : public ::testing::TestWithParam<std::string>
{
};

TEST_P(LongUse, TenThousandLookups)
{
#ifndef __linux__
    GTEST_SKIP() << "reads /proc";
#else
    const auto fixture = DbFixture::make(GetParam());
    if (!fixture)
        GTEST_SKIP() << "no test PostgreSQL server";
    fixture->exec(UserTable + "INSERT INTO user_info VALUES ('张三', '20230001', 3);");
    Tloginfrm form;
    const auto lookups = [&](int n) {
        int accepted = 0;
        for (int i = 0; i < n; ++i)
            accepted += form.checkuser(QStringLiteral("张三"), QStringLiteral("20230001")) == 3;
        return accepted;
    };
    // Warm up: caches, lazily loaded libraries, the allocator's pools.
    ASSERT_EQ(lookups(200), 200);
    const int descriptors = openDescriptors();
    const qint64 resident = residentKiB();

    EXPECT_EQ(lookups(10000), 10000);
    EXPECT_EQ(openDescriptors(), descriptors);
    EXPECT_LE(residentKiB() - resident, 1024) << "resident memory grew from " << resident << " KiB";
    if (auto *pg = dynamic_cast<PgFixture *>(fixture.get())) {
        EXPECT_EQ(pg->engineConnections(), 0);
    }
#endif
}

INSTANTIATE_TEST_SUITE_P(Drivers, LongUse, ::testing::Values("sqlite", "postgresql"));

} // namespace
