// What the PostgreSQL driver reads from libpq's texts and the server's SQLSTATEs, and how it
// keeps the settings' password out of a message: pure functions against canned texts, as libpq
// and PgBouncer word them.

#include "engine/error.h"
#include "engine/pgdiagnosis.h"
#include "engine/settings.h"

#include <libpq-fe.h>

#include <gtest/gtest.h>

#include <ostream>

namespace {

using engine::Error;
using engine::detail::HostFailure;

const char *name(HostFailure f)
{
    switch (f) {
    case HostFailure::Verdict: return "Verdict";
    case HostFailure::CannotServe: return "CannotServe";
    case HostFailure::Busy: return "Busy";
    }
    return "?";
}

// A failed connection as libpq words it in its verbose form, for one host.
struct Refusal
{
    const char *label;
    const char *text;
    HostFailure failure;
    Error::Cause cause;   // reading; writing where it differs, below
    Error::Cause writing = cause;
};

void PrintTo(const Refusal &r, std::ostream *os) { *os << r.label; }

std::string at(const char *said)
{
    return std::string("connection to server at \"127.0.0.1\", port 5432 failed: ") + said;
}

const std::vector<Refusal> &refusals()
{
    using C = Error::Cause;
    static const std::vector<Refusal> list = {
        // The host is down, or it takes the connection and cannot serve: the next one may.
        {"down", "connection to server at \"127.0.0.1\", port 5432 failed: Connection refused\n\tIs the server running "
                 "on that host and accepting TCP/IP connections?", HostFailure::CannotServe, C::Other},
        {"pooler_server_login_failing", "FATAL:  08P01: server login has been failing, try again later (server_login_retry)",
         HostFailure::CannotServe, C::Other},
        {"pooler_no_server", "FATAL:  08P01: no server available", HostFailure::CannotServe, C::Other},
        {"pooler_cannot_connect", "FATAL:  08P01: pgbouncer cannot connect to server", HostFailure::CannotServe, C::Other},
        {"pooler_query_wait_timeout", "FATAL:  08P01: query_wait_timeout", HostFailure::CannotServe, C::Other},
        // The pooler's own login to its server refused, its server up: the host after it may serve.
        {"pooler_login_wrong_password_type", "FATAL:  08P01: server login failed: wrong password type",
         HostFailure::CannotServe, C::PoolerLogin},
        {"pooler_login_refused_by_the_server",
         "FATAL:  08P01: server login failed: FATAL password authentication failed for user \"gate\"",
         HostFailure::CannotServe, C::PoolerLogin},
        {"pooler_login_no_database", "FATAL:  08P01: server login failed: FATAL database \"library\" does not exist",
         HostFailure::CannotServe, C::PoolerLogin},
        {"administrator_shutdown", "FATAL:  57P01: terminating connection due to administrator command\nLOCATION:  "
                                   "ProcessInterrupts, postgres.c:3211", HostFailure::CannotServe, C::Other},
        {"crash_shutdown", "FATAL:  57P02: terminating connection because of crash of another server process",
         HostFailure::CannotServe, C::Other},
        {"dropped", "server closed the connection unexpectedly\n\tThis probably means the server terminated abnormally\n"
                    "\tbefore or while processing the request.", HostFailure::CannotServe, C::Other},
        {"dropped_under_tls", "SSL SYSCALL error: EOF detected", HostFailure::CannotServe, C::Other},
        {"a_standby_for_writes", "server is in hot standby mode", HostFailure::CannotServe, C::SessionAttrs,
         C::ReadOnlyServer},
        {"read_only_session", "session is read-only", HostFailure::CannotServe, C::SessionAttrs, C::ReadOnlyServer},
        {"a_primary_for_standby", "server is not in hot standby mode", HostFailure::CannotServe, C::SessionAttrs},
        {"not_read_only", "session is not read-only", HostFailure::CannotServe, C::SessionAttrs},
        // TLS is each host's own: one without it, or with a certificate that does not verify.
        {"no_tls", "server does not support SSL, but SSL was required", HostFailure::CannotServe, C::NoTls},
        {"certificate_authority", "SSL error: certificate verify failed", HostFailure::CannotServe, C::CertificateAuthority},
        {"certificate_name", "server certificate for \"db.example.org\" does not match host name \"localhost\"",
         HostFailure::CannotServe, C::CertificateName},
        // Busy: tried again after a pause, the next host meanwhile.
        {"too_many_clients", "FATAL:  53300: sorry, too many clients already", HostFailure::Busy, C::Other},
        {"reserved_slots", "FATAL:  53300: remaining connection slots are reserved for non-replication superuser "
                           "connections", HostFailure::Busy, C::Other},
        {"role_limit", "FATAL:  53300: too many connections for role \"gate\"", HostFailure::Busy, C::Other},
        {"pooler_clients", "FATAL:  08P01: no more connections allowed (max_client_conn)", HostFailure::Busy, C::Other},
        {"starting_up", "FATAL:  57P03: the database system is starting up", HostFailure::Busy, C::Other},
        {"shutting_down", "FATAL:  57P03: the database system is shutting down", HostFailure::Busy, C::Other},
        {"not_yet_accepting", "FATAL:  57P03: the database system is not yet accepting connections\nDETAIL:  Consistent "
                              "recovery state has not been yet reached.", HostFailure::Busy, C::Other},
        // The database's verdict, or the settings' mistake: every host would say so.
        {"wrong_password", "FATAL:  28P01: password authentication failed for user \"gate\"", HostFailure::Verdict,
         C::PasswordRefused},
        {"wrong_password_at_the_pooler", "FATAL:  08P01: password authentication failed for user \"gate\"",
         HostFailure::Verdict, C::PoolerRefused},
        {"sasl_at_the_pooler", "FATAL:  08P01: SASL authentication failed", HostFailure::Verdict, C::PoolerRefused},
        {"role_unknown_to_the_pooler", "FATAL:  08P01: bouncer config error", HostFailure::Verdict, C::PoolerRefused},
        {"no_database", "FATAL:  3D000: database \"Library\" does not exist", HostFailure::Verdict, C::NoDatabase},
        {"no_role", "FATAL:  28000: role \"gate\" does not exist", HostFailure::Verdict, C::Other},
        {"no_hba_line", "FATAL:  28000: no pg_hba.conf entry for host \"10.0.0.9\", user \"gate\", database \"library\", "
                        "no encryption", HostFailure::Verdict, C::Other},
        {"database_refused", "FATAL:  42501: permission denied for database \"library\"", HostFailure::Verdict, C::Other},
        {"pooler_no_such_database", "FATAL:  08P01: no such database: library", HostFailure::Verdict, C::Other},
        {"startup_parameter", "FATAL:  08P01: unsupported startup parameter: geqo", HostFailure::Verdict,
         C::StartupParameter},
                {"no_root_certificate", "root certificate file \"/home/desk/.postgresql/root.crt\" does not exist\nEither provide "
                                "the file or change sslmode to disable server certificate verification.",
         HostFailure::Verdict, C::NoRootCertificate},
        {"no_password", "fe_sendauth: no password supplied", HostFailure::Verdict, C::NoPassword},
        {"no_service", "definition of service \"schol\" not found", HostFailure::Verdict, C::NoService},
    };
    return list;
}

class ConnectionRefused : public ::testing::TestWithParam<Refusal>
{
};

TEST_P(ConnectionRefused, PassedOverOrFinalWithItsCause)
{
    const Refusal &r = GetParam();
    const QString text = QString::fromStdString(at(r.text));
    const QStringList codes = engine::detail::sqlStates(text);
    EXPECT_STREQ(name(engine::detail::connectionFailure(text, codes)), name(r.failure));
    EXPECT_EQ(int(engine::detail::causeOf(text, codes, false)), int(r.cause));
    EXPECT_EQ(int(engine::detail::causeOf(text, codes, true)), int(r.writing));
}

INSTANTIATE_TEST_SUITE_P(Texts, ConnectionRefused, ::testing::ValuesIn(refusals()),
                         [](const auto &info) { return std::string(info.param.label); });

// A refusal that follows a busy one decides: libpq moves on past a host that starts up, and
// stops at the next server's answer.
TEST(ConnectionRefused, TheLastAnswerDecides)
{
    const QString text = QStringLiteral("FATAL:  57P03: the database system is starting up\n")
        + QString::fromStdString(at("FATAL:  28P01: password authentication failed for user \"gate\""));
    const QStringList codes = engine::detail::sqlStates(text);
    EXPECT_EQ(codes, QStringList({QStringLiteral("57P03"), QStringLiteral("28P01")}));
    EXPECT_STREQ(name(engine::detail::connectionFailure(text, codes)), "Verdict");
}

// An error met on one host, as the tool's check of each host meets it: the connector's own verdict
// decides, else the SQLSTATE's class; the words are never read again (each message here says the
// opposite of its error).
TEST(HostFailure, ComesFromTheVerdictAndTheCodeNotTheWords)
{
    using C = Error::Cause;
    engine::Error::Details verdict;
    verdict.verdict = true;
    const struct
    {
        const char *label;
        engine::Error error;
        HostFailure failure;
    } cases[] = {
        {"connector_verdict", engine::Error(QStringLiteral("connection refused, try the next host"), C::Other, QStringLiteral("08P01")).with(verdict),
         HostFailure::Verdict},
        {"pooler_words_without_the_verdict", engine::Error(QStringLiteral("FATAL:  08P01: no such database: library"), C::Other,
                                                           QStringLiteral("08P01")),
         HostFailure::CannotServe},
        {"statement_refused", engine::Error(QStringLiteral("the server is shutting down"), C::Other, QStringLiteral("42501")),
         HostFailure::Verdict},
        {"shutting_down", engine::Error(QStringLiteral("permission denied for table user_info"), C::Other, QStringLiteral("57P01")),
         HostFailure::CannotServe},
        {"busy", engine::Error(QStringLiteral("password authentication failed"), C::Other, QStringLiteral("53300")),
         HostFailure::Busy},
        {"no_code", engine::Error(QStringLiteral("database \"library\" does not exist"), C::Other), HostFailure::CannotServe},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_STREQ(name(engine::detail::hostFailure(c.error)), name(c.failure));
    }
}

TEST(ConnectionRefused, PlainTextDropsTheCodesAndSourceLines)
{
    EXPECT_EQ(engine::detail::plainText(QStringLiteral("connection to server at \"h\", port 1 failed: FATAL:  57P01: "
                                                       "terminating connection\nLOCATION:  ProcessInterrupts, postgres.c:1\n")),
              QStringLiteral("connection to server at \"h\", port 1 failed: FATAL:  terminating connection"));
}

// A statement that failed: whether another host may serve it, and whether what it did is known.
struct Failed
{
    const char *label;
    const char *sqlState;
    bool lost;
    bool anotherHostMay;
    bool outcomeUnknown;
};

void PrintTo(const Failed &f, std::ostream *os) { *os << f.label; }

class StatementFailed : public ::testing::TestWithParam<Failed>
{
};

TEST_P(StatementFailed, AnotherHostAndTheOutcome)
{
    const Failed &f = GetParam();
    EXPECT_EQ(engine::detail::hostCouldNotServe(QString::fromLatin1(f.sqlState), f.lost), f.anotherHostMay);
    EXPECT_EQ(engine::detail::outcomeUnknown(QString::fromLatin1(f.sqlState), f.lost), f.outcomeUnknown);
}

INSTANTIATE_TEST_SUITE_P(
    States, StatementFailed,
    ::testing::Values(Failed{"connection_dropped", "", true, true, true},
                      Failed{"this_sides_own", "", false, false, true},
                      Failed{"administrator_shutdown", "57P01", true, true, true},
                      Failed{"crash_shutdown", "57P02", true, true, true},
                      Failed{"pooler_lost_its_server", "08P01", true, true, true},
                      Failed{"completion_unknown", "40003", false, true, true},
                      Failed{"recovery_conflict", "40001", false, true, false},
                      Failed{"statement_timeout", "57014", false, true, false},
                      Failed{"no_such_table", "42P01", false, false, false},
                      Failed{"no_such_column", "42703", false, false, false},
                      Failed{"permission_refused", "42501", false, false, false},
                      Failed{"deferred_key_refused", "23505", false, false, false},
                      Failed{"read_only_transaction", "25006", false, false, false}),
    [](const auto &info) { return std::string(info.param.label); });

// The settings' password is masked as a whole token, and only when it is long enough not to be
// a word of the message; a short one, or one that is also the user's name, is left alone, as
// masking it would show where it is.
struct Masking
{
    const char *label;
    const char *secret;
    const char *text;
    const char *masked;
};

void PrintTo(const Masking &m, std::ostream *os) { *os << m.label; }

class Masked : public ::testing::TestWithParam<Masking>
{
};

TEST_P(Masked, AsAWholeTokenOnly)
{
    const Masking &m = GetParam();
    EXPECT_EQ(engine::detail::maskSecret(QString::fromUtf8(m.text), QString::fromUtf8(m.secret), {QStringLiteral("schoolgate01")}),
              QString::fromUtf8(m.masked));
}

INSTANTIATE_TEST_SUITE_P(
    Secrets, Masked,
    ::testing::Values(
        Masking{"whole_token", "Tr0ub4dor&3x", "options \"Tr0ub4dor&3x\" refused", "options \"********\" refused"},
        Masking{"every_occurrence", "correcthorse", "correcthorse, then correcthorse", "********, then ********"},
        Masking{"at_the_ends", "correcthorse", "correcthorse", "********"},
        Masking{"inside_a_longer_word", "correcthorse", "incorrecthorsebattery is not correcthorse_x",
                "incorrecthorsebattery is not correcthorse_x"},
        Masking{"short_password", "e", "database \"library\" does not exist", "database \"library\" does not exist"},
        Masking{"short_word_of_the_message", "database", "database \"library\" does not exist",
                "database \"library\" does not exist"},
        Masking{"the_users_own_name", "schoolgate01", "password authentication failed for user \"schoolgate01\"",
                "password authentication failed for user \"schoolgate01\""},
        Masking{"not_there", "correcthorse", "connection refused", "connection refused"}),
    [](const auto &info) { return std::string(info.param.label); });

// Every variable that libpq reads, those of its connection options and those that set the
// session (PGDATESTYLE, PGTZ, PGGEQO), is gone from the environment once the programs' start-up
// has cleared it, whether or not a key of the settings does its work, and each is told as set.
TEST(LibpqEnvironment, EveryVariableLibpqReadsIsRemoved)
{
    QStringList variables = {QStringLiteral("PGDATESTYLE"), QStringLiteral("PGTZ"), QStringLiteral("PGGEQO"),
                             QStringLiteral("PGSYSCONFDIR"), QStringLiteral("PGSERVICEFILE")};
    PQconninfoOption *options = PQconndefaults();
    ASSERT_NE(options, nullptr);
    for (const PQconninfoOption *o = options; o->keyword; ++o) {
        if (o->envvar && !variables.contains(QLatin1StringView(o->envvar)))
            variables << QString::fromLatin1(o->envvar);
    }
    PQconninfoFree(options);
    ASSERT_TRUE(variables.contains(QStringLiteral("PGOPTIONS")));
    for (const QString &v : variables)
        qputenv(v.toLatin1().constData(), "x");
    engine::clearLibpqEnvironment();
    QStringList told;
    for (const engine::IgnoredVariable &v : engine::libpqVariablesCleared())
        told << QString::fromLatin1(v.variable);
    for (const QString &v : variables) {
        EXPECT_FALSE(qEnvironmentVariableIsSet(v.toLatin1().constData())) << v.toStdString() << " is still set";
        EXPECT_TRUE(told.contains(v)) << v.toStdString() << " was not told as set";
    }
}

} // namespace
