// The tool's hints follow what the engine decided of an error (its cause and details) and what
// the command asked of the server, never the words of its message: no server, no settings file.

#include "causes.h"

#include <gtest/gtest.h>

namespace {

using namespace admin;
using Cause = engine::Error::Cause;
using Details = engine::Error::Details;

// Settings of a PostgreSQL alias, built in memory. The hosts go in unsplit as the value of the
// host key, so "pool1,pool2" stands for a list of two. The user is part of what the cases expect:
// "refused the login of user gate" matches only while it stays gate.
engine::AliasSettings pgSettings(const QString &hosts)
{
    engine::AliasSettings s;
    s.alias = QStringLiteral("roster");
    s.file = QStringLiteral("/tmp/causes-test/aliases.ini");
    s.driver = QStringLiteral("postgresql");
    s.values = {{QStringLiteral("host"), hosts}, {QStringLiteral("port"), QStringLiteral("5432")},
                {QStringLiteral("dbname"), QStringLiteral("book")}, {QStringLiteral("user"), QStringLiteral("gate")}};
    return s;
}

// Lets a row of the table carry details in one expression: the constructor takes only the message
// and the cause, and with() adds the rest. Rows that must have no details call the constructor
// directly.
engine::Error withDetails(const QString &message, Cause cause, const Details &details)
{
    return engine::Error(message, cause).with(details);
}

struct HintCase
{
    const char *name;
    engine::Error error;
    // Empty for the cases about a database file, which get default settings; otherwise the host
    // value handed to pgSettings.
    QString hosts;
    // Empty means that there must be no hint at all, not that any hint will do.
    QString says;      // in the hint
    // Must never be empty: QString::contains finds an empty string in every text, so the case
    // would always fail.
    QString saysNot;   // not in the hint
};

// Each message says the opposite of what the engine decided, in the words the tool once read.
std::vector<HintCase> hintCases()
{
    // One flag to each Details object, so that a case differs from its counterpart in a single
    // decision of the engine.
    Details authQuery;
    authQuery.poolerAuthQuery = true;
    Details loginFailing;
    loginFailing.poolerLoginFailing = true;
    // The pooler cases come in pairs with the same cause, one with the flag and one without. With
    // poolerLoginFailing set, a message about hot standby must still give the hint on the failing
    // login; without it, a message quoting that very failure must give "start the primary".
    return {
        {"readers_hold_the_file", engine::Error(QStringLiteral("the database /srv/book.db is locked: another program "
                                                               "was writing it"),
                                                Cause::ReadLocked)
             .about(QStringLiteral("/srv/book.db")),
         QString(), QStringLiteral("other programs read /srv/book.db"), QStringLiteral("another program is writing")},
        {"a_writer_holds_the_file", engine::Error(QStringLiteral("the database /srv/book.db is locked: a program is "
                                                                 "reading it"),
                                                  Cause::WriteLocked)
             .about(QStringLiteral("/srv/book.db")),
         QString(), QStringLiteral("another program is writing /srv/book.db"), QStringLiteral("other programs read")},
        {"auth_query_failed", withDetails(QStringLiteral("FATAL:  password authentication failed"), Cause::PoolerRefused, authQuery),
         QStringLiteral("pool1"), QStringLiteral("could not find the password of user gate"),
         QStringLiteral("refused the login of user")},
        {"auth_query_words_alone", engine::Error(QStringLiteral("FATAL:  bouncer config error"), Cause::PoolerRefused),
         QStringLiteral("pool1"), QStringLiteral("refused the login of user gate"),
         QStringLiteral("could not find the password")},
        {"pooler_login_failing", withDetails(QStringLiteral("server is in hot standby mode"), Cause::ReadOnlyServer, loginFailing),
         QStringLiteral("pool1,pool2"), QStringLiteral("refused with \"server login has been failing\""),
         QStringLiteral("start the primary")},
        {"pooler_login_failing_words_alone",
         engine::Error(QStringLiteral("FATAL:  server login has been failing, try again later (server_login_retry)"),
                       Cause::ReadOnlyServer),
         QStringLiteral("pool1,pool2"), QStringLiteral("start the primary"), QStringLiteral("server_login_retry")},
        {"no_client_library_is_checks_to_say",
         engine::Error(QStringLiteral("cannot load the PostgreSQL client library: libpq.so.5: no such file"),
                       Cause::NoClientLibrary),
         QStringLiteral("pool1"), QString(), QStringLiteral("libpq")},
    };
}

TEST(CauseHint, FollowsTheCauseAndItsDetailsNotTheMessage)
{
    for (const HintCase &c : hintCases()) {
        SCOPED_TRACE(c.name);
        const engine::AliasSettings s = c.hosts.isEmpty() ? engine::AliasSettings{} : pgSettings(c.hosts);
        // No cause in the table is NoDatabase, so the made-up hosts pool1 and pool2 never need to
        // be reached here.
        const QString hint = causeHint(c.error, s, askServer(c.error, s));
        // The empty case needs its own branch, since contains("") would accept any hint.
        if (c.says.isEmpty())
            EXPECT_TRUE(hint.isEmpty()) << hint.toStdString();
        else
            EXPECT_TRUE(hint.contains(c.says)) << hint.toStdString();
        EXPECT_FALSE(hint.contains(c.saysNot)) << hint.toStdString();
    }
}

// The hint of a database that is not there names what the command found on the server, and
// asks the server nothing itself: nothing listens where the settings point.
TEST(CauseHint, NoDatabaseNamesWhatTheCommandFound)
{
    engine::AliasSettings s = pgSettings(QStringLiteral("127.0.0.1"));
    // Replaces the 5432 of pgSettings, PostgreSQL's usual port, where a developer's own server
    // might answer.
    s.values[QStringLiteral("port")] = QStringLiteral("1");
    const engine::Error e(QStringLiteral("FATAL:  database \"book\" does not exist"), Cause::NoDatabase, QStringLiteral("3D000"));
    const struct
    {
        const char *name;
        // Three states: names found, an empty list when the server was read and has none, and
        // nullopt when the list could not be read. The last two must not be merged, as their hints
        // differ.
        std::optional<QStringList> others;
        QString says;
    } cases[] = {
        {"another_case", QStringList{QStringLiteral("Book"), QStringLiteral("BOOK")},
         QStringLiteral("the server has no database \"book\", but it has \"Book\", \"BOOK\": database names are case-sensitive")},
        {"none_of_another_case", QStringList{}, QStringLiteral(", and it has none of another case): correct dbname in ")},
        {"list_unread", std::nullopt, QStringLiteral("whether it has one of another case could not be read")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The facts are made by hand instead of by askServer, so with the same error and settings
        // each time, only they can change the wording.
        const QString hint = causeHint(e, s, ServerFacts{c.others});
        EXPECT_TRUE(hint.contains(c.says)) << hint.toStdString();
    }
    // Only a database that is not there has the server asked for more.
    EXPECT_FALSE(askServer(engine::Error(QStringLiteral("FATAL:  database \"book\" does not exist"), Cause::Other), s)
                     .otherSpellings);
}

} // namespace
