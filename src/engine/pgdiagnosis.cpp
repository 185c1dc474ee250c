#include "engine/pgdiagnosis.h"

#include <QRegularExpression>

#include <algorithm>

namespace engine::detail {

QStringList sqlStates(const QString &text)
{
    QStringList codes;
    for (qsizetype at = text.indexOf(QStringLiteral(":  ")); at >= 0; at = text.indexOf(QStringLiteral(":  "), at + 1)) {
        const QStringView code = QStringView(text).mid(at + 3, 6);
        if (code.size() == 6 && code[5] == u':'
            && std::all_of(code.begin(), code.begin() + 5, [](QChar c) { return c.isDigit() || (c >= u'A' && c <= u'Z'); }))
            codes << code.left(5).toString();
    }
    return codes;
}

QString plainText(const QString &text)
{
    QStringList lines;
    for (QString line : text.split(u'\n')) {
        if (line.startsWith(QStringLiteral("LOCATION:  ")) || line.isEmpty())
            continue;
        const qsizetype at = line.indexOf(QStringLiteral(":  "));
        if (at >= 0 && sqlStates(line.mid(at, 9)).size() == 1)
            line.remove(at + 3, 7);
        lines << line;
    }
    return lines.join(u'\n');
}

namespace {

bool isBusy(const QString &code) { return code == u"53300" || code == u"57P03"; }

// The classes of SQLSTATE that are the database's verdict on what was asked, which every host
// of the list would give: authorization (a wrong password, no such role), no such database or
// schema, a statement the database refuses (no such table or column, a permission refused),
// data, integrity, transaction state, a feature it lacks.
bool isVerdict(const QString &code)
{
    static const QStringList classes = {
        QStringLiteral("0A"), QStringLiteral("22"), QStringLiteral("23"), QStringLiteral("25"),
        QStringLiteral("28"), QStringLiteral("3D"), QStringLiteral("3F"), QStringLiteral("42"),
    };
    return classes.contains(code.left(2));
}

} // namespace

Error::Cause causeOf(const QString &text, const QStringList &codes, bool writing)
{
    const auto says = [&](const char *words) { return text.contains(QLatin1StringView(words)); };
    if (says("unsupported startup parameter"))
        return Error::Cause::StartupParameter;
    if (says("definition of service") && says("not found"))
        return Error::Cause::NoService;
    if (says("root certificate file") && says("does not exist"))
        return Error::Cause::NoRootCertificate;
    // Where the hosts of a list failed each in its own way, a certificate that does not verify
    // says more than a host without TLS.
    if (says("certificate verify failed"))
        return Error::Cause::CertificateAuthority;
    if (says("does not match host name"))
        return Error::Cause::CertificateName;
    if (says("server does not support SSL, but SSL was required"))
        return Error::Cause::NoTls;
    if (says("no password supplied"))
        return Error::Cause::NoPassword;
    // PgBouncer's own login to its server refused, in the server's words after its own: the
    // pooler holds a secret the server does not take. Its server is up; the pooler cannot use it.
    if (says("server login failed"))
        return Error::Cause::PoolerLogin;
    // PgBouncer checks the password itself, against its auth_file or what its auth_query reads,
    // and refuses with 08P01 where PostgreSQL says 28P01.
    if (codes.contains(QStringLiteral("08P01"))
        && (says("SASL authentication failed") || says("password authentication failed") || poolerAuthQueryFailed(text)))
        return Error::Cause::PoolerRefused;
    if (codes.contains(QStringLiteral("28P01")) || says("SASL authentication failed")
        || says("password authentication failed"))
        return Error::Cause::PasswordRefused;
    if (codes.contains(QStringLiteral("3D000")))
        return Error::Cause::NoDatabase;
    // libpq's words for a host that answered, but not as target_session_attrs asks.
    if (says("session is read-only") || says("server is in hot standby mode"))
        return writing ? Error::Cause::ReadOnlyServer : Error::Cause::SessionAttrs;
    if (says("session is not read-only") || says("server is not in hot standby mode"))
        return Error::Cause::SessionAttrs;
    return Error::Cause::Other;
}

bool poolerLoginFailing(const QString &text)
{
    return text.contains(QLatin1StringView("server login has been failing"));
}

bool poolerAuthQueryFailed(const QString &text)
{
    return text.contains(QLatin1StringView("bouncer config error"));
}

bool busyFailure(const QString &text, const QStringList &codes)
{
    if (text.contains(QLatin1StringView("no more connections allowed")))
        return true;
    if (codes.isEmpty())
        return false;
    // A refusal of another kind (a wrong password) is final, whatever came before it.
    return isBusy(codes.back());
}

HostFailure connectionFailure(const QString &text, const QStringList &codes)
{
    if (busyFailure(text, codes))
        return HostFailure::Busy;
    switch (causeOf(text, codes, false)) {
    case Error::Cause::Other:
    case Error::Cause::SessionAttrs:
    case Error::Cause::ReadOnlyServer:
    // TLS, and a certificate, are each host's own: the next host may have them right.
    case Error::Cause::NoTls:
    case Error::Cause::CertificateAuthority:
    case Error::Cause::CertificateName:
    // A pooler that cannot log in to its server: a host after it, the server itself, may serve.
    case Error::Cause::PoolerLogin:
        break;
    default:
        // A missing authority file, a password, the database: the settings ask what no host gives.
        return HostFailure::Verdict;
    }
    // PgBouncer answers everything with 08P01: a pooler that knows no such database or user
    // says so in words.
    if (text.contains(QLatin1StringView("no such database")) || text.contains(QLatin1StringView("no such user")))
        return HostFailure::Verdict;
    return !codes.isEmpty() && isVerdict(codes.back()) ? HostFailure::Verdict : HostFailure::CannotServe;
}

HostFailure hostFailure(const Error &e)
{
    if (e.details().verdict)
        return HostFailure::Verdict;
    if (isBusy(e.sqlState()))
        return HostFailure::Busy;
    return isVerdict(e.sqlState()) ? HostFailure::Verdict : HostFailure::CannotServe;
}

QString hostWords(const Error &e)
{
    QString line = e.message().section(u'\n', 0, 0);
    line.remove(QStringLiteral("cannot connect to PostgreSQL: "));
    static const QRegularExpression server(QStringLiteral("^connection to server at \"[^\"]*\"( \\([^)]*\\))?, port \\d+ failed: "));
    return line.remove(server);
}

QString notServingWords(const Error &e)
{
    const QString message = e.message();
    const qsizetype at = message.indexOf(QStringLiteral(" could not serve: "));
    static const QRegularExpression severity(QStringLiteral("^(FATAL|ERROR):  "));
    return message.mid(at + 18).section(u'\n', 0, 0).remove(severity);
}

QString poolerLoginWords(const Error &e)
{
    for (const QString &line : e.message().split(u'\n')) {
        if (const qsizetype at = line.indexOf(QStringLiteral("server login failed")); at >= 0)
            return line.mid(at);
    }
    return hostWords(e);
}

bool hostCouldNotServe(const QString &sqlState, bool lost)
{
    return sqlState.isEmpty() ? lost : !isVerdict(sqlState);
}

bool outcomeUnknown(const QString &sqlState, bool lost)
{
    return lost || sqlState.isEmpty() || sqlState.startsWith(QStringLiteral("08")) || sqlState.startsWith(QStringLiteral("57P"))
        || sqlState == u"40003";
}

QString maskSecret(const QString &text, const QString &secret, const QStringList &shown)
{
    if (secret.size() < MaskedLength || shown.contains(secret))
        return text;
    const auto word = [](QChar c) { return c.isLetterOrNumber() || c == u'_'; };
    QString out;
    qsizetype from = 0;
    for (qsizetype at = text.indexOf(secret); at >= 0; at = text.indexOf(secret, at + 1)) {
        const qsizetype end = at + secret.size();
        if ((at > 0 && word(text[at - 1])) || (end < text.size() && word(text[end])) || at < from)
            continue;
        out += QStringView(text).mid(from, at - from);
        out += QStringLiteral("********");
        from = end;
    }
    if (from == 0)
        return text;
    out += QStringView(text).mid(from);
    return out;
}

} // namespace engine::detail
