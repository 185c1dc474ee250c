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

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define LOGINGATE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LOGINGATE_ASAN 1
#endif
#endif

#ifdef LOGINGATE_ASAN
// AddressSanitizer's count of the bytes the program holds allocated (sanitizer/allocator_interface.h).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

#ifdef __linux__
int openDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
}

#ifndef LOGINGATE_ASAN
qint64 residentKiB()
{
    QFile f(QStringLiteral("/proc/self/statm"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = f.readAll().split(' ');
    return fields.value(1).toLongLong() * (sysconf(_SC_PAGESIZE) / 1024);
}
#endif

// The memory the program holds. Under AddressSanitizer, whose quarantine keeps freed memory
// resident by design (hundreds of MiB over these lookups), that is the heap the program has
// allocated and not freed, by the sanitizer's own count, and LeakSanitizer judges the rest at
// exit; otherwise it is the resident set.
qint64 memoryKiB()
{
#ifdef LOGINGATE_ASAN
    return qint64(__sanitizer_get_current_allocated_bytes() / 1024);
#else
    return residentKiB();
#endif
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
    // A refused lookup shows its box: answered, it fails the count below rather than waiting
    // for the test's timeout.
    BoxAnswerer answerer;
    const auto lookups = [&](int n) {
        int accepted = 0;
        for (int i = 0; i < n; ++i)
            accepted += form.checkuser(QStringLiteral("张三"), QStringLiteral("20230001")) == 3;
        return accepted;
    };
    // Warm up: caches, lazily loaded libraries, the allocator's pools.
    ASSERT_EQ(lookups(200), 200);
    const int descriptors = openDescriptors();
    const qint64 memory = memoryKiB();

    EXPECT_EQ(lookups(10000), 10000);
    EXPECT_EQ(answerer.seen, std::vector<SeenBox>{});
    EXPECT_EQ(openDescriptors(), descriptors);
    EXPECT_LE(memoryKiB() - memory, 1024) << "memory grew from " << memory << " KiB";
    if (auto *pg = dynamic_cast<PgFixture *>(fixture.get())) {
        EXPECT_EQ(pg->engineConnections(), 0);
    }
#endif
}

INSTANTIATE_TEST_SUITE_P(Drivers, LongUse, ::testing::Values("sqlite", "postgresql"));

} // namespace
