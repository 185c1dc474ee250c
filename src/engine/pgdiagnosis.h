#pragma once

// What libpq's texts and the server's SQLSTATEs say, as pure functions: why a connection failed,
// whether the next host of the list may serve where this one did not, whether a statement's
// outcome is known, and how a secret is kept out of a message.

#include "engine/error.h"

#include <QString>
#include <QStringList>

namespace engine::detail {

// The SQLSTATEs in libpq's verbose text of a failed connection, in order: each server error
// reads "SEVERITY:  CODE: message", whatever the language of the server.
QStringList sqlStates(const QString &text);

// The verbose text as libpq words it by default: without the codes and the server's source lines.
QString plainText(const QString &text);

// Why a connection failed, from libpq's English text and the server's codes. `writing`: the
// connection asked for a host that takes writes, as the administration tool's writes do.
Error::Cause causeOf(const QString &text, const QStringList &codes, bool writing);

// A pooler's refusal because its own logins to its server have been failing (PgBouncer's "server
// login has been failing"), which it keeps giving for server_login_retry after that server is back.
bool poolerLoginFailing(const QString &text);

// A pooler's refusal because it could not find the role's password: its auth_query failed or
// found no row for the role (PgBouncer's "bouncer config error").
bool poolerAuthQueryFailed(const QString &text);

// Too many connections: the server's own limit (53300), the server starting up or not yet
// taking connections (57P03), or a pooler's limit of clients.
bool busyFailure(const QString &text, const QStringList &codes);

// What a failed connection to one host of the list means for the others.
enum class HostFailure {
    Verdict,       // the database's own answer, or the settings' mistake: every host would give it
    CannotServe,   // this host cannot serve now (down, a pooler without a server, shutting down,
                   // the connection dropped, not the kind target_session_attrs asks for, no TLS or
                   // a certificate that does not verify): the next host may
    Busy,          // every slot taken, or starting up: the next host may serve, this one later
};
HostFailure connectionFailure(const QString &text, const QStringList &codes);

// What an error met on one host, in connecting to it or in its first statements, means for the
// others, from what the engine decided as it met it: the connector's verdict (details().verdict),
// else the SQLSTATE's class. Never from the message's words.
HostFailure hostFailure(const Error &e);

// A host's own words in an error met on it, for a line that names the host already: the first
// line, without the engine's "cannot connect to PostgreSQL: " and libpq's "connection to server
// at "…", port N failed: ".
QString hostWords(const Error &e);

// Why the first host that took the connection could not serve (details().couldNotServe), as the
// connector said it, without the server's severity.
QString notServingWords(const Error &e);

// A pooler's words on its own login to its server (Cause::PoolerLogin), as it said them: from
// "server login failed" on; hostWords() where it said none such.
QString poolerLoginWords(const Error &e);

// Whether a statement that failed with the server's `sqlState`, or without one (empty) on a
// connection that is `lost` or not, failed because the host could not serve it then, so that
// another host of the list may: not the database's verdict on the statement, nor a failure of
// this side's own.
bool hostCouldNotServe(const QString &sqlState, bool lost);

// Whether a statement that failed so may still have done its work: the server did not say it
// failed (no SQLSTATE, the connection lost) or ended the session as it ran.
bool outcomeUnknown(const QString &sqlState, bool lost);

// The text with each whole-token occurrence of `secret` (bounded by the text's ends or by
// characters that are not letters, digits or '_') replaced by asterisks. A secret shorter than
// MaskedLength, or one that is also a value the text shows anyway (`shown`: a user or database
// name), is left as it is: masking a common word or such a value would give the secret away.
QString maskSecret(const QString &text, const QString &secret, const QStringList &shown = {});
inline constexpr qsizetype MaskedLength = 10;

// The settings' password (and those of a password file the engine reads), kept out of the
// messages of one connection.
class Secret
{
public:
    Secret() = default;
    Secret(QString value, QStringList shown) : m_shown(std::move(shown)) { add(std::move(value)); }
    void add(QString value)
    {
        if (!value.isEmpty() && !m_values.contains(value))
            m_values << std::move(value);
    }
    void setShown(QStringList shown) { m_shown = std::move(shown); }
    QString masked(QString text) const
    {
        for (const QString &value : m_values)
            text = maskSecret(text, value, m_shown);
        return text;
    }

private:
    QStringList m_values;
    QStringList m_shown;
};

} // namespace engine::detail
