// logingate-db why: what the login gate does with one name, and why.

#include "causes.h"
#include "commands.h"
#include "deskguard.h"
#include "output.h"
#include "records.h"
#include "waits.h"

#include "engine/database.h"
#include "engine/error.h"
#include "engine/settings.h"
#include "engine/ttable.h"

#include <cstdio>
#include <optional>

namespace admin {

using engine::Database;

namespace {

const char *const WhyHelp =
    "usage: logingate-db why NAME [ALIAS] [--wait SECONDS]\n"
    "\n"
    "Says in plain words what the login gate does with the user name NAME. Run it as the desk user\n"
    "whose gate it is: it reads the settings as the gate does for that user. It names the settings\n"
    "file read and every other settings file that is not read, then looks NAME up exactly as the\n"
    "gate does, and lists the other names of the table that a person would take for it and the\n"
    "lookup does not: blanks, zero-width and other invisible characters, letter case, full-width\n"
    "against half-width characters, composed against decomposed letters (NFC against NFD). When\n"
    "it finds the name, it says how long the student number is and whether it can be typed in the\n"
    "password box (at most 8 characters of printable ASCII: no full-width digits, line breaks or\n"
    "scientific notation that a spreadsheet made of it), and what the level makes the window do.\n"
    "It never shows a student number or a password. Only reads.\n"
    "\n"
    "%1"
    "\n"
    "exit status: 0 the name finds a record that can log in, 1 it does not or the lookup fails,\n"
    "2 a usage error\n";

// Answers for one name in the order a person would ask: which settings apply, which database the
// alias means, whether this user may read it, whether the name is there, and whether its record
// can log in. run() drives the steps, and each prints its own lines as it goes, so whatever was
// learnt before a failure is already out. An object serves one run: it keeps the settings and the
// last scan error for the later steps.
class Why
{
public:
    Why(QString name, QString alias, int waitSeconds)
        : m_name(std::move(name)), m_alias(std::move(alias)), m_waitSeconds(waitSeconds)
    {
    }

    int run()
    {
        // Said before the alias is resolved, so that the settings are reported even when resolving
        // it fails.
        saySettings();
        try {
            // Until this succeeds m_settings is empty, which failed() takes as the sign that it
            // can only give the general hint.
            m_settings = engine::resolveAlias(m_alias);
        } catch (const engine::Error &e) {
            return failed(e);
        }
        out(itemLine(QStringLiteral("alias"), QStringLiteral("%1, driver %2").arg(m_alias, m_settings->driver.name())));
        // Asked before the lookup, so that a user who is not meant to read the database gets that
        // explanation and not an error from opening it.
        if (saidGuarded())
            return Problem;
        Record record;
        bool found = false;
        try {
            found = readRecord(record);
        } catch (const engine::Error &e) {
            return failed(e);
        }
        if (!found)
            return notFound();
        out(itemLine(QStringLiteral("lookup"), QStringLiteral("%1 found").arg(printable(m_name))));
        saySimilarNames();
        QStringList against;   // why the record cannot log in
        // Both checks run whatever the first one finds, so the result names every obstacle. A
        // number that is too long with a level of -1 ends as "its student number cannot be typed,
        // and its level is -1". An empty list is what makes the exit status Healthy.
        sayNumber(record, against);
        sayLevel(record, against);
        out(itemLine(QStringLiteral("result"),
                     against.isEmpty() ? QStringLiteral("%1 can log in, with the student number as the password").arg(printable(m_name))
                                       : QStringLiteral("%1 cannot log in: %2").arg(printable(m_name), against.join(QStringLiteral(", and ")))));
        return against.isEmpty() ? Healthy : Problem;
    }

private:
    // What checkuser reads of the record, read as it reads it: each field, or why it does not
    // read.
    struct Record
    {
        // Where this is empty after a lookup that found the name, numberError holds the reason;
        // level and levelError pair up in the same way.
        std::optional<QString> number;
        QString numberError;
        std::optional<qint32> level;
        QString levelError;
        // Stays null when the level did read, or when it could not be read as text either.
        QString levelText;   // where the level is text that does not read as an integer
    };

    // A desk user on a database that only the lookup helper may read: what can be told
    // without it, instead of the failure to open it. Whether it is so.
    bool saidGuarded() const
    {
        // An empty list means that nothing stands in the way and the lookup goes ahead; otherwise
        // its lines are printed as they come.
        const QStringList guarded = guardedForThisUser(*m_settings);
        if (guarded.isEmpty())
            return false;
        for (const QString &line : guarded)
            out(line);
        out(QStringLiteral("hint: ask the administrator to run logingate-db why %1 %2 as root, who may read it")
                .arg(printable(m_name), m_alias));
        out(itemLine(QStringLiteral("result"),
                     QStringLiteral("not looked up: this user may not read the database, as a desk user should not")));
        return true;
    }

    // Looks the name up as the gate does, into `record`: whether a record has it.
    bool readRecord(Record &record) const
    {
        // Each field has its own try, so a number that does not read still leaves the level to be
        // reported. Only errors of the fields are kept in the record: one thrown by the lookup
        // itself passes through to run(), which reports that the lookup fails.
        return engine::lookUp(m_alias, Database::UserTable, Database::NameColumn, m_name, [&](engine::TTable &t) {
            try {
                record.number = t.FieldByName(Database::NumberColumn).AsString();
            } catch (const engine::Error &e) {
                record.numberError = e.message();
            }
            try {
                record.level = t.FieldByName(Database::LevelColumn).AsInteger();
            } catch (const engine::Error &e) {
                record.levelError = e.message();
                try {
                    // A second attempt at the same field, as text, to give levelHint() something
                    // to explain. If this fails too, the error already kept in levelError is
                    // enough.
                    record.levelText = t.FieldByName(Database::LevelColumn).AsString();
                } catch (const engine::Error &) {
                }
            }
        });
    }

    // Another record that a person takes for this one: its student, typing the name as they
    // see it, may find this one.
    void saySimilarNames()
    {
        // A scan that fails here is only mentioned: the name was found, so the result still
        // depends on the record alone.
        if (const auto similar = similarNames()) {
            for (const QString &s : similar->shown)
                out(itemLine(QStringLiteral("similar"), s + QStringLiteral(": another record, which a person would take "
                                                                           "for this one")));
            // The count covers all matches while the list stops at Shown, so 13 matches print ten
            // lines and "and 3 more".
            if (similar->count > Shown)
                out(itemLine(QStringLiteral("similar"), QStringLiteral("and %1 more").arg(similar->count - Shown)));
        } else {
            out(itemLine(QStringLiteral("similar"), QStringLiteral("the other names could not be read: ")
                                                        + m_scanError->message()));
        }
    }

    // Whether the student number can be typed in the password box, never the number itself;
    // why not, added to `against`.
    static void sayNumber(const Record &record, QStringList &against)
    {
        // Without a readable number there is nothing to measure, so the checks below, which
        // dereference it, are skipped.
        if (!record.number) {
            against << QStringLiteral("its student number does not read as text");
            out(itemLine(QStringLiteral("number"), QStringLiteral("does not read as text (%1): the window says 连接数据库出错！ "
                                                                  "for any password")
                                                       .arg(record.numberError)));
            return;
        }
        const QByteArray utf8 = record.number->toUtf8();
        // QString counts UTF-16 units, so a character outside the Basic Multilingual Plane counts
        // as two.
        const qsizetype length = record.number->size();   // as the password box counts
        QString said;
        // The cases go from empty to too long to untypeable, and the first that fits is the one
        // said: a number that is both too long and full-width is reported for its length. An empty
        // number adds nothing to `against`, since it can still be used to log in.
        if (length == 0)
            said = QStringLiteral("empty: the password box is left empty to log in");
        else if (length > RecordWarnings::MaxNumberLength) {
            against << QStringLiteral("its student number cannot be typed");
            said = QStringLiteral("%1 characters, not shown: it cannot be typed, as the password box takes at most %2")
                       .arg(length)
                       .arg(RecordWarnings::MaxNumberLength);
        } else if (const QString untyped = untypeable(utf8); !untyped.isNull()) {
            // untypeable() answers with a null string when it has no objection, and otherwise with
            // the reason, which is quoted in the message.
            against << QStringLiteral("its student number cannot be typed");
            said = QStringLiteral("%1, not shown: it cannot be typed in the password box, which takes printable ASCII "
                                  "only (the input method is off there): %2")
                       .arg(counted(length, "character", "characters"), untyped);
        } else {
            said = QStringLiteral("%1, not shown: it can be typed in the password box, which takes at most %2")
                       .arg(counted(length, "character", "characters"))
                       .arg(RecordWarnings::MaxNumberLength);
        }
        // Added to whichever sentence was chosen above. It is advice and not an obstacle, so
        // `against` is left alone; the empty number is left out because it has its own
        // instruction.
        if (length > 0 && RecordWarnings::hasEdgeBlank(utf8))
            said += QStringLiteral("; it starts or ends with a blank, which must be typed too");
        out(itemLine(QStringLiteral("number"), said));
    }

    // What the level makes the window do after the right password; why it refuses, added to
    // `against`.
    static void sayLevel(const Record &record, QStringList &against)
    {
        // Three outcomes: a level that did not read, exactly -1, and every other integer. Only -1
        // is refused by value, so 0 and -2 both count as accepted.
        if (!record.level) {
            against << QStringLiteral("its level does not read as an integer");
            // The hint needs the text of the level; with neither text nor hint the message ends
            // after the window's words.
            const QString hint = record.levelText.isNull() ? QString() : levelHint(record.levelText);
            out(itemLine(QStringLiteral("level"), QStringLiteral("does not read as a 32-bit integer (%1): after the right "
                                                                 "password the window says 连接数据库出错！%2")
                                                      .arg(record.levelError, hint.isNull() ? QString() : QStringLiteral("; ") + hint)));
        } else if (*record.level == -1) {
            against << QStringLiteral("its level is -1");
            out(itemLine(QStringLiteral("level"), QStringLiteral("-1: refused without a message; after the right password "
                                                                 "the window shows nothing and counts a failed attempt")));
        } else {
            out(itemLine(QStringLiteral("level"), QStringLiteral("%1: accepted; after the right password the window says "
                                                                 "您是合法用户！")
                                                      .arg(*record.level)));
        }
    }

    // Ends a run that an error cut short: problem, hint, result, and the status Problem. The
    // default result is for errors that stop the lookup itself; notFound() passes its own, because
    // there the lookup worked and only the scan for similar names failed.
    int failed(const engine::Error &e,
               const QString &result = QStringLiteral("the lookup fails: the window says 连接数据库出错！ to every user"))
    {
        out(QStringLiteral("problem: ") + e.message());
        // The error may come from resolving the alias, before there are any settings to ask about;
        // the hint then falls back to naming the check command, as it does when askedHint() has
        // nothing to say.
        const QString hint = m_settings ? askedHint(e, *m_settings) : QString();
        out(QStringLiteral("hint: ") + (hint.isEmpty() ? QStringLiteral("\"logingate-db check %1\" says what to change").arg(m_alias) : hint));
        out(itemLine(QStringLiteral("result"), result));
        return Problem;
    }

    // The names of the table that fold as the name does, read once.
    int notFound()
    {
        out(itemLine(QStringLiteral("lookup"), QStringLiteral("%1 not found: the window says %2")
                                                   .arg(printable(m_name), printable(QStringLiteral("用户名") + m_name
                                                                                     + QStringLiteral("错误!")))));
        // The verdict is already certain here, and the scan only looks for an explanation. If it
        // fails, the result still says that the name cannot log in, but makes no claim about
        // similar names.
        const auto similar = similarNames();
        if (!similar)
            return failed(*m_scanError, QStringLiteral("%1 cannot log in: no record has that name exactly; the names that a "
                                                       "person would take for it could not be read")
                                            .arg(printable(m_name)));
        const qsizetype count = similar->count;
        for (const QString &s : similar->shown)
            out(itemLine(QStringLiteral("similar"), s));
        if (count > Shown)
            out(itemLine(QStringLiteral("similar"), QStringLiteral("and %1 more").arg(count - Shown)));
        // Both values go into one arg() call, which fills the places in a single pass, so a name
        // that contains "%2" is not taken for a place itself. The ending depends on the count:
        // advice when there are similar names, else which differences were ruled out.
        out(itemLine(QStringLiteral("result"),
                     QStringLiteral("%1 cannot log in: no record has that name exactly, and the gate compares names "
                                    "character for character%2")
                         .arg(printable(m_name),
                              count ? QStringLiteral(" (type the name as the table holds it, or correct it there)")
                                    : QStringLiteral("; no name of the table differs from it only in blanks at the start "
                                                     "or end, letter case, width or composition"))));
        return Problem;
    }

    // The other names of the table that look like the name (lookAlikeKey), read once; nullopt,
    // with the error kept, when they cannot be read.
    struct Similar
    {
        // Holds at most Shown entries, in the order the scan met them.
        QStringList shown;   // the first few, each with how it differs
        qsizetype count = 0;
    };
    std::optional<Similar> similarNames()
    {
        // Folded once, outside the scan; each row's name is folded in the same way and the two
        // keys are compared.
        const QByteArray key = lookAlikeKey(m_name.toUtf8());
        Similar similar;
        try {
            // A read-only connection of its own, bounded by --wait. It is opened inside the try,
            // so a failure to connect is kept in m_scanError just like a failure of the scan.
            Database db(*m_settings, engine::Access::ReadOnly, m_waitSeconds);
            db.scan(Database::UserTable, {Database::NameColumn}, [&](const std::vector<engine::Value> &row) {
                // A null or a blob is passed over as no name a person could read, so it is neither
                // listed nor counted.
                if (row[0].isNull() || row[0].type() == engine::Value::Type::Blob)
                    return;
                const QString name = row[0].toText();
                // The exact name is not a look-alike of itself. Comparing it first also spares
                // folding it.
                if (name == m_name || lookAlikeKey(name.toUtf8()) != key)
                    return;
                // The count goes up before the comparison, so the tenth match is still listed and
                // the eleventh only counted. The scan goes on to the end to get the full number.
                if (++similar.count <= Shown)
                    similar.shown << QStringLiteral("%1 (%2)").arg(printable(name), nameDifferences(m_name, name).join(QStringLiteral(", ")));
            });
        } catch (const engine::Error &e) {
            // Must be set whenever nullopt is returned: both callers dereference it without
            // asking.
            m_scanError = e;
            return std::nullopt;
        }
        return similar;
    }

    static constexpr qsizetype Shown = 10;
    std::optional<engine::Error> m_scanError;
    QString m_name;
    QString m_alias;
    int m_waitSeconds;
    // Dereferenced by saidGuarded() and similarNames(), so neither may be called before run() has
    // resolved the alias.
    std::optional<engine::AliasSettings> m_settings;
};

} // namespace

// A name that starts with "-" is a name, and after "--" one that starts with "--" too.
const CommandLine WhyLine = {.name = "why",
                             .help = WhyHelp,
                             .options = {WaitOption},
                             .positional = {"NAME", "[ALIAS]"},
                             .wrongCount = "why takes a name and at most one alias",
                             .dashes = CommandLine::Dashes::LongOption,
                             .doubleDash = true,
                             .helpInOrder = true};

int why(const QStringList &arguments)
{
    const Arguments a = parse(WhyLine, arguments);
    // Leaves before the positional arguments are touched, as there may be no name among them when
    // help was asked for or the line was wrong.
    if (a.exit)
        return *a.exit;
    // The name is taken by index because it is required; the alias may be absent, and value() then
    // supplies DefaultAlias.
    return Why(a.positional[0], a.positional.value(1, DefaultAlias), a.waitSeconds).run();
}

} // namespace admin
