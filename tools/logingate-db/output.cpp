/*
 * Builds the texts that commands show and writes them: results go to standard output, failures and
 * usage errors to standard error. The functions that build text return it without printing, while
 * failure() and usage() print through err() and hand back the exit status for the command to
 * return. The privilege texts work from the list of missing privileges that the caller passes in;
 * writeGrantHint() also asks the database, to tell a role that lacks one privilege from one that
 * may not write at all.
 */
#include "output.h"

#include "causes.h"

#include "engine/database.h"
#include "engine/error.h"
#include "engine/settings.h"

#include <QRegularExpression>

#include <cctype>
#include <cstdio>

namespace admin {

const QString DefaultAlias = QStringLiteral("book");

void out(const QString &line)
{
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
}

void err(const QString &line)
{
    // Standard output is buffered, standard error is not: what was said before comes first
    // where both go to one pipe.
    std::fflush(stdout);
    std::fputs(line.toUtf8().constData(), stderr);
    std::fputc('\n', stderr);
}

QString itemLine(const QString &what, const QString &value)
{
    // The label is padded to nine places: "settings" and "not read" have eight characters each, so
    // both values start in the same column. The value is filled in last, so a "%1" inside a path
    // is not taken for a place to fill.
    return QStringLiteral("%1 %2").arg(what, -9).arg(value);
}

QStringList settingsLines()
{
    engine::SettingsSources sources;
    try {
        sources = engine::settingsSources();
    } catch (const engine::Error &) {
        return {};
    }
    const QString system = engine::systemSettingsFile();
    // The lock is tested before the variable, so a file to which both apply is explained by its
    // lock. A file that is neither gets no note.
    QStringList lines = {itemLine(QStringLiteral("settings"),
                                  sources.file
                                      + (sources.locked ? QStringLiteral(" (alone: its [logingate] section says user_settings = "
                                                                         "ignore, so no other settings file counts)")
                                         : sources.fromVariable ? QStringLiteral(" (named by LOGINGATE_ALIASES)")
                                                                : QString()))};
    for (const QString &other : sources.unread)
        lines << itemLine(QStringLiteral("not read"),
                          other + (sources.locked ? QStringLiteral(" (ignored: user_settings = ignore in %1)").arg(system)
                                                  : QStringLiteral(" (the file above comes first for this user)")));
    return lines;
}

void saySettings()
{
    for (const QString &line : settingsLines())
        out(line);
}

QString printable(const QString &text, qsizetype limit)
{
    QString s;
    for (QChar c : text.left(limit)) {
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            s += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else
            s += c;
    }
    if (text.size() > limit)
        s += QChar(0x2026);
    return u'"' + s + u'"';
}

QString counted(qint64 n, const char *one, const char *many)
{
    // Zero takes the plural: "0 names".
    return QStringLiteral("%1 %2").arg(n).arg(QLatin1StringView(n == 1 ? one : many));
}

QString grant(const QStringList &privileges, const QString &table, const QString &role)
{
    // A name that the server would fold to lower case, or that holds other characters, is quoted.
    static const QRegularExpression plain(QStringLiteral("^[a-z_][a-z0-9_$]*$"));
    // A quote inside a quoted name is doubled, as SQL wants it: a"b gives "a""b". Gate is quoted
    // for its capital, gate is not.
    const auto name = [](const QString &n) {
        return plain.match(n).hasMatch() ? n : u'"' + QString(n).replace(u'"', QStringLiteral("\"\"")) + u'"';
    };
    return QStringLiteral("as the owner of %1 or a superuser, run: GRANT %2 ON %1 TO %3")
        .arg(name(table), privileges.join(QStringLiteral(", ")), name(role));
}

QString privilegesRefused(const QString &role, const QStringList &missing)
{
    // This table, not the order of `missing`, sets the order of the verbs. With INSERT, UPDATE and
    // DELETE missing the list reads "add to, update, remove from", and its last comma then becomes
    // " and ".
    static const std::pair<const char *, const char *> verbs[] = {
        {"SELECT", "read"}, {"INSERT", "add to"}, {"UPDATE", "update"}, {"DELETE", "remove from"}};
    QStringList refused;
    for (const auto &[privilege, verb] : verbs) {
        if (missing.contains(QLatin1String(privilege)))
            refused << QString::fromLatin1(verb);
    }
    QString what = refused.join(QStringLiteral(", "));
    if (refused.size() > 1)
        what.replace(what.lastIndexOf(QStringLiteral(", ")), 2, QStringLiteral(" and "));
    const QString table = engine::Database::UserTable;
    if (!missing.contains(QStringLiteral("SELECT")))
        return QStringLiteral("the role %1 may read %2, but not %3 it (it lacks %4)")
            .arg(role, table, what, missing.join(QStringLiteral(", ")));
    return QStringLiteral("the role %1 may not %2 %3 (it lacks %4)").arg(role, what, table, missing.join(QStringLiteral(", ")));
}

QString writeGrantHint(engine::Database &db, const QStringList &missing, const engine::AliasSettings &settings,
                       const QString &writer)
{
    if (const QString desks = desksRoleWriteHint(settings, db.role(), writer); !desks.isEmpty())
        return desks;
    const QString table = engine::Database::UserTable;
    // `missing` only tells here whether the role can read. Whether it can write at all is asked
    // again for the three writes together: as many missing as were asked about means that it holds
    // none of them. A role that holds even one goes on to the GRANT below.
    const QStringList writes = {QStringLiteral("INSERT"), QStringLiteral("UPDATE"), QStringLiteral("DELETE")};
    // A role that reads and writes nothing is, as a rule, the desks' own: it is not to be given
    // the table. Whoever runs this, root too, writes through a role that may.
    if (!missing.contains(QStringLiteral("SELECT")) && db.missingPrivileges(table, writes).size() == writes.size()) {
        if (const QString admin = administratorAlias(settings, writer); !admin.isEmpty())
            return QStringLiteral("%1 may only read %2, whoever runs this%3").arg(db.role(), table, admin);
        return QStringLiteral("%1 may only read %2: if it is the desks' read-only role, run this as the administrator "
                              "with an alias whose user may write")
            .arg(db.role(), table);
    }
    return grant(QStringList{QStringLiteral("SELECT")} + writes, table, db.role());
}

void leaveWriteAheadLog(engine::Database &db)
{
    if (db.leaveWriteAheadLog())
        out(QStringLiteral("switched %1 from write-ahead-log mode to a rollback journal, which the login gate "
                           "reads without files of its own").arg(db.description()));
}

int failure(const char *command, const QString &why, const QStringList &hints, const QString &untouched)
{
    const QString prefix = QStringLiteral("logingate-db %1: ").arg(QLatin1StringView(command));
    err(prefix + why);
    // Holds the last hint that was not empty, so an empty one between two equal hints does not
    // make the second print again: A, "", A prints A once, but A, B, A prints all three.
    QString said;
    for (const QString &hint : hints) {
        if (!hint.isEmpty() && hint != said)
            err(prefix + QStringLiteral("hint: ") + hint);
        if (!hint.isEmpty())
            said = hint;
    }
    if (!untouched.isEmpty())
        err(prefix + untouched);
    return Problem;
}

int usage(const QString &message, const char *help)
{
    err(QStringLiteral("logingate-db: ") + message);
    // The help's first paragraph is its usage line (wrapped where it is long); the rest is for
    // the reader who asks for it.
    const QByteArrayView text(help);
    const qsizetype end = text.indexOf("\n\n");
    const QByteArray line = (end < 0 ? text : text.first(end)).toByteArray();
    // The part before the blank line has no line end of its own; the newline that starts the
    // fprintf() below closes it.
    std::fputs(line.constData(), stderr);
    // "usage: logingate-db import FILE ..." is import's; "usage: logingate-db COMMAND ..." the tool's.
    const QList<QByteArray> words = line.simplified().split(' ');
    // simplified() has turned the line breaks of a wrapped usage line into single blanks, so the
    // third word is the command wherever the line was broken. front() may only be asked of a word
    // that is not empty, hence the test before it.
    const bool command = words.size() > 2 && !words[2].isEmpty() && std::islower(uchar(words[2].front()));
    std::fprintf(stderr, "\nsee logingate-db %s--help\n", command ? (words[2] + ' ').constData() : "");
    return Usage;
}

} // namespace admin
