#pragma once

#include <QString>
#include <stdexcept>

namespace engine {

// The one error type that crosses the engine's boundary. Its message is the driver's own text
// (or the engine's, for settings and table rules); it never carries a password, nor a value of
// a row that the server refused.
class Error : public std::runtime_error
{
public:
    // Why it failed, where the engine can tell: what the administration tool names in plain
    // words. The message holds the whole account.
    enum class Cause {
        Other,
        Deadline,               // the server did not answer within the bound
        Busy,                   // every connection slot taken, or the server starting up, until the deadline
        WriteLocked,            // another program held a SQLite file locked for its write until the deadline
        ReadLocked,             // other programs read a SQLite file until the deadline, and a write waited for them
        StartupParameter,       // a connection pooler refused a startup parameter
        NoTls,                  // TLS asked for by sslmode, and the server offers none
        CertificateAuthority,   // the server's certificate is not signed by the authority of sslrootcert
        CertificateName,        // the server's certificate is issued for another host name
        NoRootCertificate,      // sslmode verifies the certificate, and no authority is named or found
        NoPassword,             // the server asked for a password, and the password file has no line for it
        NoPasswordFile,         // the server asked for a password, and there is no password file
        PasswordFileUnreadable, // the server asked for a password, and this user cannot read the file
        PasswordFileOpen,       // the server asked for a password, and libpq passed over a file others may read
        PasswordRefused,        // the server refused the password
        PoolerRefused,          // a connection pooler refused the login: the role is not in its auth_file, its
                                // auth_query failed or found none, or the password differs from what they hold
        NoDatabase,             // the server has no database of that name
        NoService,              // the settings name a service that no service file defines
        ReadOnlyServer,         // a standby, or a read-only session, where a write was asked for
        SessionAttrs,           // no host of the list answered as target_session_attrs asks
        RowRefused,             // the server refused a row of a load; row() and column() say where
        CommitUnknown,          // the server did not confirm a commit: whether it was written is not known
        NotListening,           // no host of the list took the connection: nothing listens at its address and
                                // port (refused at once), or the address cannot be reached
        PoolerLogin,            // a connection pooler took the login and cannot log in to its own server: the
                                // server refuses the secret it holds for the role (a wrong password type, an
                                // md5 secret where the server wants SCRAM), the role or the database
        ConnectionLost,         // the connection ended in the middle of the work: the server stopped, crashed or
                                // ended the session, or the network between dropped it; nothing a row held
        NoSettingsFile,         // none of the settings files of the search order exists (a first run)
        NoClientLibrary,        // libpq cannot be loaded, or lacks a function the engine calls
    };

    // What the connector found of the hosts of a list on its way to a connection's error, which
    // its cause does not say: each host's account in the message, as the engine read it. None of
    // it is set for an error of any other kind.
    struct Details
    {
        bool unresolved = false;           // a host name of the list did not resolve
        bool couldNotServe = false;        // a host took the connection and could not serve what was asked
        bool heldToBound = false;          // such a host held what was asked until its bound
        bool poolerLoginFailing = false;   // a pooler refused as its own logins to its server have been
                                           // failing, which it keeps saying for a while after that server is back
        bool poolerAuthQuery = false;      // a pooler could not find the role's password: its auth_query failed
                                           // or found no row for the role
        bool verdict = false;              // the attempt ended on a host's answer that every host would give
                                           // (a wrong password, no such database or role), not on the hosts
    };

    explicit Error(const QString &message, Cause cause = Cause::Other, QString sqlState = {})
        : std::runtime_error(message.toStdString()), m_message(message), m_cause(cause),
          m_sqlState(std::move(sqlState))
    {
    }

    QString message() const { return m_message; }
    Cause cause() const { return m_cause; }
    // The server's SQLSTATE ("53300"), when the server gave one.
    QString sqlState() const { return m_sqlState; }

    // For RowRefused: the row, by its 1-based position among those loaded or, from an import, by
    // its line in the file (0 when the server did not say), and the column the server named
    // (empty when it named none).
    qint64 row() const { return m_row; }
    QString column() const { return m_column; }
    Error &at(qint64 row, const QString &column)
    {
        m_row = row;
        m_column = column;
        return *this;
    }

    // The file the error is about, where the engine names one: the system's settings file
    // (systemSettingsFile()), which every user reads first, when reading it failed; the SQLite
    // database another program holds locked (ReadLocked, WriteLocked). Empty otherwise.
    const QString &file() const { return m_file; }
    Error &about(const QString &file)
    {
        m_file = file;
        return *this;
    }

    const Details &details() const { return m_details; }
    Error &with(const Details &details)
    {
        m_details = details;
        return *this;
    }

private:
    QString m_message;
    Cause m_cause;
    QString m_sqlState;
    qint64 m_row = 0;
    QString m_column;
    Details m_details;
    QString m_file;
};

} // namespace engine
