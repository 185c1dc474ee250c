// logingate-db: sets up, fills and diagnoses the database behind an alias of the engine.

#include "csv.h"

#include "engine/database.h"
#include "engine/error.h"
#include "engine/settings.h"
#include "engine/ttable.h"

#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QStringDecoder>
#include <QStringList>

#include <cstdio>
#include <map>
#include <optional>

#ifdef _WIN32
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

using engine::Database;

namespace {

enum Exit { Healthy = 0, Problem = 1, Usage = 2 };

const QString DefaultAlias = QStringLiteral("book");

void out(const QString &line)
{
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
}

void err(const QString &line)
{
    std::fputs(line.toUtf8().constData(), stderr);
    std::fputc('\n', stderr);
}

// Text from a file or a database, safe to print on a terminal: control characters are escaped.
QString printable(const QString &text, qsizetype limit = 60)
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

QString listed(const QStringList &names)
{
    QStringList shown = names.mid(0, 5);
    QString s = shown.join(QStringLiteral(", "));
    if (names.size() > 5)
        s += QStringLiteral(" and %1 more").arg(names.size() - 5);
    return s;
}

const char *const MainHelp =
    "usage: logingate-db COMMAND [ARGUMENTS]\n"
    "\n"
    "Sets up, fills and diagnoses the database behind an alias of the logingate engine\n"
    "(default alias: book). The alias is found in the first settings file that exists of\n"
    "$LOGINGATE_ALIASES, ${XDG_CONFIG_HOME:-~/.config}/logingate/aliases.ini and\n"
    "/etc/logingate/aliases.ini.\n"
    "\n"
    "commands:\n"
    "  check [ALIAS]     say whether the login gate can use the database, and what would surprise\n"
    "  init [ALIAS]      create the table user_info (and, for SQLite, the database file)\n"
    "  import FILE [ALIAS] [--encoding utf-8|gbk|gb18030] [--replace]\n"
    "                    load users from a CSV file\n"
    "\n"
    "Run \"logingate-db COMMAND --help\" for the details of a command.\n";

const char *const CheckHelp =
    "usage: logingate-db check [ALIAS]\n"
    "\n"
    "Reports which settings file and database the alias uses (never a password), whether the\n"
    "database can be reached, whether user_info exists with the columns 姓名, 学生证号 and 等级 and\n"
    "a primary key that starts with 姓名, and how many rows it has. Then warns of records the\n"
    "login gate treats in a way that may surprise: an empty student number (logs in with an\n"
    "empty password), a student number longer than 8 characters (can never log in), a level\n"
    "that is not an integer or is -1 (always refused), and an unencrypted server connection.\n"
    "Only reads.\n"
    "\n"
    "exit status: 0 healthy (warnings allowed), 1 a problem, 2 a usage error\n";

const char *const InitHelp =
    "usage: logingate-db init [ALIAS]\n"
    "\n"
    "Creates the table user_info (\"姓名\" text, \"学生证号\" text, \"等级\" integer, primary key\n"
    "\"姓名\") where it does not exist; for SQLite also the database file and its folder.\n"
    "An existing table is left untouched.\n"
    "\n"
    "exit status: 0 created or already there, 1 a problem, 2 a usage error\n";

const char *const ImportHelp =
    "usage: logingate-db import FILE [ALIAS] [--encoding utf-8|gbk|gb18030] [--replace]\n"
    "\n"
    "Loads users from a CSV file (RFC 4180: commas, double quotes around fields that hold\n"
    "commas, quotes or line breaks). The first row names the columns 姓名, 学生证号 and 等级, in\n"
    "any order. The file is UTF-8 (with or without a byte-order mark) unless --encoding says\n"
    "gbk or gb18030, as spreadsheet programs in Chinese locales save it.\n"
    "\n"
    "All rows or none: when any row is bad, nothing is written and every bad row is listed with\n"
    "its line and reason. A name already in the table is a bad row, unless --replace is given,\n"
    "which updates that record instead.\n"
    "\n"
    "exit status: 0 imported, 1 a problem (nothing written), 2 a usage error\n";

bool wantsHelp(const QStringList &args)
{
    return args.contains(QStringLiteral("--help")) || args.contains(QStringLiteral("-h"));
}

int usage(const QString &message, const char *help)
{
    err(QStringLiteral("logingate-db: ") + message);
    std::fputs(help, stderr);
    return Usage;
}

// ---- check

class Checker
{
public:
    explicit Checker(QString alias) : m_alias(std::move(alias)) {}

    int run()
    {
        try {
            runSteps();
        } catch (const engine::Error &e) {
            problem(e.message(), m_hint);
        }
        for (const QString &w : m_warnings)
            out(QStringLiteral("warning: ") + w);
        if (m_problem) {
            out(QStringLiteral("result: a problem: the login gate refuses every user with 连接数据库出错！"));
            return Problem;
        }
        out(m_warnings.isEmpty() ? QStringLiteral("result: healthy")
                                 : QStringLiteral("result: healthy, with %1 warning(s)").arg(m_warnings.size()));
        return Healthy;
    }

private:
    void item(const QString &what, const QString &value)
    {
        out(QStringLiteral("%1 %2").arg(what, -9).arg(value));
    }

    void problem(const QString &message, const QString &hint)
    {
        m_problem = true;
        out(QStringLiteral("problem: ") + message);
        if (!hint.isEmpty())
            out(QStringLiteral("hint: ") + hint);
    }

    void runSteps()
    {
        m_hint = QStringLiteral("create %1 with a [%2] section, or point LOGINGATE_ALIASES at a "
                                "settings file (see the README)")
                     .arg(QStringLiteral("~/.config/logingate/aliases.ini"), m_alias);
        const QString file = engine::settingsFile();
        item(QStringLiteral("settings"), file);
        m_hint = QStringLiteral("fix the [%1] section of %2").arg(m_alias, file);
        const engine::AliasSettings settings = engine::aliasFromFile(file, m_alias);
        item(QStringLiteral("alias"), QStringLiteral("%1, driver %2").arg(m_alias, settings.driver));

        const bool sqlite = settings.driver == u"sqlite";
        if (sqlite) {
            item(QStringLiteral("database"), QStringLiteral("SQLite file %1").arg(settings.databasePath()));
            m_hint = QStringLiteral("check the path in %1; \"logingate-db init %2\" creates a new database")
                         .arg(file, m_alias);
        } else {
            QStringList where;
            for (const char *key : {"service", "host", "port", "dbname", "user", "sslmode"}) {
                if (const auto v = settings.value(QString::fromLatin1(key)); v && !v->isEmpty())
                    where << QStringLiteral("%1=%2").arg(QString::fromLatin1(key), *v);
            }
            if (settings.value(QStringLiteral("password")))
                where << QStringLiteral("password set (not shown)");
            item(QStringLiteral("database"), QStringLiteral("PostgreSQL %1").arg(where.join(u' ')));
            m_hint = QStringLiteral("check host, port, dbname, user and the password (or ~/.pgpass) in "
                                    "%1, and that the server accepts this client (pg_hba.conf)")
                         .arg(file);
        }

        Database db(settings, engine::Access::ReadOnly);
        item(QStringLiteral("connect"), QStringLiteral("ok, ") + db.description());
        if (const auto encrypted = db.encrypted(); encrypted && !*encrypted)
            m_warnings << QStringLiteral("the connection to the server is not encrypted: passwords "
                                         "and student numbers cross the network in the clear (use "
                                         "sslmode = verify-full)");

        m_hint = QStringLiteral("run \"logingate-db init %1\" to create it").arg(m_alias);
        const auto columns = db.columns(Database::UserTable);
        if (!columns)
            throw engine::Error(QStringLiteral("table user_info does not exist"));
        item(QStringLiteral("table"), QStringLiteral("user_info exists"));

        QStringList described, missing, key;
        std::map<int, QString> keyColumns;
        for (const QString &name : {Database::NameColumn, Database::NumberColumn, Database::LevelColumn}) {
            const auto c = std::find_if(columns->begin(), columns->end(),
                                        [&](const engine::ColumnInfo &ci) { return ci.name == name; });
            if (c == columns->end())
                missing << name;
            else
                described << QStringLiteral("%1 %2").arg(name, c->type.isEmpty() ? QStringLiteral("(no type)") : c->type);
        }
        for (const engine::ColumnInfo &c : *columns) {
            if (c.keyPosition > 0)
                keyColumns[c.keyPosition] = c.name;
        }
        for (const auto &[position, name] : keyColumns)
            key << name;
        if (!described.isEmpty())
            item(QStringLiteral("columns"), described.join(QStringLiteral(", ")));
        if (!missing.isEmpty())
            problem(QStringLiteral("user_info has no column %1").arg(missing.join(QStringLiteral(", "))),
                    QStringLiteral("the table needs the columns 姓名 (text), 学生证号 (text) and 等级 (integer)"));
        if (key.isEmpty()) {
            problem(QStringLiteral("user_info has no primary key"),
                    QStringLiteral("the gate looks names up by the primary key: make 姓名 its first column"));
        } else {
            item(QStringLiteral("key"), QStringLiteral("primary key (%1)").arg(key.join(QStringLiteral(", "))));
            if (key.front() != Database::NameColumn)
                problem(QStringLiteral("the primary key of user_info starts with %1, not 姓名").arg(key.front()),
                        QStringLiteral("make 姓名 the first column of the primary key"));
        }
        item(QStringLiteral("rows"), QString::number(db.rowCount(Database::UserTable)));
        if (m_problem || !missing.isEmpty())
            return;

        QStringList emptyNumber, longNumber, badLevel, minusLevel, badNumber;
        QString sample;
        db.scan(Database::UserTable, {Database::NameColumn, Database::NumberColumn, Database::LevelColumn},
                [&](const std::vector<engine::Value> &row) {
                    QString name;
                    try {
                        name = row[0].toText();
                    } catch (const engine::Error &) {
                        name = QStringLiteral("(binary)");
                    }
                    if (sample.isNull() && !row[0].isNull())
                        sample = name;
                    const QString shown = printable(name, 30);
                    try {
                        const QString number = row[1].toText();
                        if (number.isEmpty())
                            emptyNumber << shown;
                        else if (number.size() > 8)
                            longNumber << shown;
                    } catch (const engine::Error &) {
                        badNumber << shown;
                    }
                    try {
                        if (row[2].toInt32() == -1)
                            minusLevel << shown;
                    } catch (const engine::Error &) {
                        badLevel << shown;
                    }
                });
        const auto warn = [this](const QStringList &names, const QString &what) {
            if (!names.isEmpty())
                m_warnings << QStringLiteral("%1 record(s) %2: %3").arg(names.size()).arg(what, listed(names));
        };
        warn(emptyNumber, QStringLiteral("with an empty student number log in with an empty password"));
        warn(longNumber, QStringLiteral("with a student number longer than 8 characters can never log in"));
        warn(badNumber, QStringLiteral("with a student number that does not read as text are always refused"));
        warn(badLevel, QStringLiteral("with a level that does not read as a 32-bit integer are always refused"));
        warn(minusLevel, QStringLiteral("with level -1 are always refused"));

        // The gate's own path, end to end: the same alias, the same lookup.
        m_hint = QString();
        engine::TTable table;
        table.setDatabaseName(m_alias);
        table.setTableName(Database::UserTable);
        table.Open();
        table.SetKey();
        table.FieldByName(Database::NameColumn).setAsString(sample.isNull() ? QStringLiteral("?") : sample);
        const bool found = table.GotoKey();
        table.Close();
        item(QStringLiteral("lookup"), sample.isNull() ? QStringLiteral("ok (the table is empty)")
                                       : found          ? QStringLiteral("ok, found %1").arg(printable(sample, 30))
                                                        : QStringLiteral("ok"));
    }

    QString m_alias;
    QString m_hint;
    bool m_problem = false;
    QStringList m_warnings;
};

int check(const QStringList &args)
{
    if (wantsHelp(args)) {
        std::fputs(CheckHelp, stdout);
        return Healthy;
    }
    if (args.size() > 1 || (!args.isEmpty() && args[0].startsWith(u'-')))
        return usage(QStringLiteral("check takes at most one alias"), CheckHelp);
    return Checker(args.value(0, DefaultAlias)).run();
}

// ---- init

int init(const QStringList &args)
{
    if (wantsHelp(args)) {
        std::fputs(InitHelp, stdout);
        return Healthy;
    }
    if (args.size() > 1 || (!args.isEmpty() && args[0].startsWith(u'-')))
        return usage(QStringLiteral("init takes at most one alias"), InitHelp);
    const QString alias = args.value(0, DefaultAlias);
    try {
        const engine::AliasSettings settings = engine::resolveAlias(alias);
        Database db(settings, engine::Access::Create);
        if (db.createUserTable())
            out(QStringLiteral("created user_info in %1").arg(db.description()));
        else
            out(QStringLiteral("user_info already exists in %1; left untouched").arg(db.description()));
        return Healthy;
    } catch (const engine::Error &e) {
        err(QStringLiteral("logingate-db init: ") + e.message());
        return Problem;
    }
}

// ---- import

struct ImportOptions
{
    QString file;
    QString alias = DefaultAlias;
    QString encoding = QStringLiteral("utf-8");
    bool replace = false;
};

class Progress
{
public:
    // `total` bytes; shown on a terminal for files of a megabyte or more.
    explicit Progress(qsizetype total) : m_total(size_t(total)), m_shown(isatty(fileno(stderr)) && total >= (1 << 20)) {}
    ~Progress()
    {
        if (m_shown && m_drawn)
            std::fputs("\r\033[K", stderr);
    }
    void operator()(size_t done)
    {
        if (!m_shown || m_total == 0)
            return;
        const int percent = int(done * 100 / m_total);
        if (percent == m_percent)
            return;
        m_percent = percent;
        m_drawn = true;
        const int bar = percent * 30 / 100;
        std::fprintf(stderr, "\rimporting [%s%s] %3d%%", std::string(bar, '#').c_str(),
                     std::string(30 - bar, ' ').c_str(), percent);
        std::fflush(stderr);
    }

private:
    size_t m_total;
    bool m_shown;
    bool m_drawn = false;
    int m_percent = -1;
};

int import(const QStringList &args)
{
    if (wantsHelp(args)) {
        std::fputs(ImportHelp, stdout);
        return Healthy;
    }
    ImportOptions o;
    QStringList positional;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        if (a == u"--replace") {
            o.replace = true;
        } else if (a == u"--encoding" || a.startsWith(QStringLiteral("--encoding="))) {
            QString value;
            if (a == u"--encoding") {
                if (i + 1 >= args.size())
                    return usage(QStringLiteral("--encoding needs a value"), ImportHelp);
                value = args[++i];
            } else {
                value = a.mid(11);
            }
            o.encoding = value.toLower();
            if (o.encoding != u"utf-8" && o.encoding != u"gbk" && o.encoding != u"gb18030")
                return usage(QStringLiteral("unknown encoding %1 (utf-8, gbk or gb18030)").arg(value), ImportHelp);
        } else if (a.startsWith(u'-') && a != u"-") {
            return usage(QStringLiteral("unknown option %1").arg(a), ImportHelp);
        } else {
            positional << a;
        }
    }
    if (positional.isEmpty() || positional.size() > 2)
        return usage(QStringLiteral("import takes a file and at most one alias"), ImportHelp);
    o.file = positional[0];
    o.alias = positional.value(1, DefaultAlias);

    QFile f(o.file);
    if (!f.open(QIODevice::ReadOnly)) {
        err(QStringLiteral("logingate-db import: cannot read %1: %2").arg(o.file, f.errorString()));
        return Problem;
    }
    QByteArray data = f.readAll();
    if (o.encoding == u"utf-8" && data.startsWith("\xEF\xBB\xBF"))
        data.remove(0, 3);

    const bool utf8 = o.encoding == u"utf-8";
    const QByteArray codec = utf8 ? QByteArray("UTF-8") : o.encoding.toUpper().toLatin1();
    QStringDecoder decoder(codec.constData(), QStringDecoder::Flag::Stateless);
    const auto decode = [&](const QByteArray &bytes, bool &ok) {
        decoder.resetState();
        QString text = decoder.decode(bytes);
        ok = !decoder.hasError();
        return text;
    };
    // A field as UTF-8: a UTF-8 file's own bytes once they are checked, others converted.
    const auto toUtf8 = [&](const QByteArray &bytes, bool &ok) {
        if (utf8) {
            ok = bytes.isValidUtf8();
            return bytes;
        }
        return decode(bytes, ok).toUtf8();
    };

    // Connect first: the records go to the database as the file is read.
    std::unique_ptr<Database> db;
    std::unique_ptr<engine::UserImport> importer;
    try {
        db = std::make_unique<Database>(engine::resolveAlias(o.alias), engine::Access::ReadWrite);
        if (!db->columns(Database::UserTable)) {
            err(QStringLiteral("logingate-db import: user_info does not exist in %1; run \"logingate-db init %2\" first")
                    .arg(db->description(), o.alias));
            return Problem;
        }
        importer = std::make_unique<engine::UserImport>(*db, o.replace);
    } catch (const engine::Error &e) {
        err(QStringLiteral("logingate-db import: ") + e.message());
        err(QStringLiteral("logingate-db import: nothing was written"));
        return Problem;
    }
    Progress progress(data.size());

    const QStringList wanted = {Database::NameColumn, Database::NumberColumn, Database::LevelColumn};
    bool sawHeader = false;
    bool headerBad = false;
    size_t expected = 0;
    size_t column[3] = {};   // where each wanted column is in a record
    std::map<int, QString> bad;   // line -> reason
    size_t imported = 0;
    QString failure;   // the engine's error, if any
    QHash<QByteArray, int> firstLine;   // by the name's UTF-8, which is one per text
    firstLine.reserve(data.size() / 24);

    // One pass over the file, record by record, keeping only what is imported.
    csv::forEachRecord(data, [&](csv::Record &rec) {
        if (!sawHeader) {
            // The header: the three columns, in any order.
            sawHeader = true;
            std::map<QString, size_t> position;
            QStringList unknown;
            for (size_t c = 0; c < rec.fields.size(); ++c) {
                bool ok = true;
                const QString name = decode(rec.fields[c], ok).trimmed();
                if (!wanted.contains(name) || position.count(name))
                    unknown << printable(name, 30);
                else
                    position[name] = c;
            }
            QStringList missing;
            for (const QString &w : wanted) {
                if (!position.count(w))
                    missing << w;
            }
            if (!rec.error.isEmpty() || !unknown.isEmpty() || !missing.isEmpty()) {
                err(QStringLiteral("logingate-db import: line %1: the header must name the columns 姓名, 学生证号 and 等级%2%3")
                        .arg(rec.line)
                        .arg(missing.isEmpty() ? QString() : QStringLiteral("; missing: ") + missing.join(QStringLiteral(", ")))
                        .arg(unknown.isEmpty() ? QString() : QStringLiteral("; unknown or repeated: ") + unknown.join(QStringLiteral(", "))));
                headerBad = true;
                return false;
            }
            for (int c = 0; c < 3; ++c)
                column[c] = position[wanted[c]];
            expected = rec.fields.size();
            return true;
        }
        progress(size_t(rec.offset));
        const auto refuse = [&](const QString &why) {
            bad.emplace(rec.line, why);
            importer->stopWriting();
            return true;
        };
        if (!rec.error.isEmpty())
            return refuse(rec.error);
        if (rec.fields.size() != expected)
            return refuse(QStringLiteral("%1 (expected %2 fields, found %3)")
                              .arg(rec.fields.size() < expected ? QStringLiteral("missing field") : QStringLiteral("too many fields"))
                              .arg(expected)
                              .arg(rec.fields.size()));
        QByteArray values[3];
        bool valid = true;
        for (int c = 0; c < 3 && valid; ++c) {
            values[c] = toUtf8(rec.fields[column[c]], valid);
            if (valid && values[c].contains('\0'))
                valid = false;
        }
        if (!valid)
            return refuse(QStringLiteral("invalid text in the chosen encoding (%1)").arg(o.encoding));
        if (values[0].isEmpty())
            return refuse(QStringLiteral("empty name"));
        const std::optional<qint32> level = engine::parseInt32(values[2]);
        if (!level)
            return refuse(QStringLiteral("level %1 is not a 32-bit integer").arg(printable(QString::fromUtf8(values[2]), 30)));
        if (const auto it = firstLine.constFind(values[0]); it != firstLine.constEnd())
            return refuse(QStringLiteral("name %1 appears twice in the file (first on line %2)")
                              .arg(printable(QString::fromUtf8(values[0]), 30))
                              .arg(*it));
        firstLine.insert(values[0], rec.line);
        try {
            importer->add({rec.line, std::move(values[0]), std::move(values[1]), *level});
            ++imported;
        } catch (const engine::Error &e) {
            failure = e.message();
            return false;
        }
        return true;
    });
    if (!sawHeader) {
        err(QStringLiteral("logingate-db import: %1 is empty: it needs a header row naming 姓名, 学生证号 and 等级").arg(o.file));
        return Problem;
    }
    if (headerBad)
        return Problem;
    firstLine = {};
    try {
        if (failure.isEmpty()) {
            const engine::ImportOutcome outcome = importer->finish(bad.empty());
            if (!o.replace) {
                for (const engine::UserRecord &u : outcome.existing)
                    bad.emplace(u.line, QStringLiteral("name %1 is already in the table (--replace updates it)")
                                            .arg(printable(QString::fromUtf8(u.name), 30)));
            }
            if (bad.empty() && outcome.committed) {
                out(QStringLiteral("imported %1 row(s) into user_info of %2: %3 new, %4 updated")
                        .arg(imported)
                        .arg(db->description())
                        .arg(outcome.inserted)
                        .arg(outcome.updated));
                return Healthy;
            }
        }
    } catch (const engine::Error &e) {
        failure = e.message();
    }
    importer.reset();   // rolls back what is not committed
    if (!failure.isEmpty()) {
        err(QStringLiteral("logingate-db import: ") + failure);
        err(QStringLiteral("logingate-db import: nothing was written"));
        return Problem;
    }
    for (const auto &[line, why] : bad)
        err(QStringLiteral("%1:%2: %3").arg(o.file).arg(line).arg(why));
    err(QStringLiteral("logingate-db import: nothing was written: %1 bad row(s)").arg(bad.size()));
    return Problem;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments().mid(1);
    if (args.isEmpty()) {
        std::fputs(MainHelp, stderr);
        return Usage;
    }
    const QString command = args.takeFirst();
    if (command == u"--help" || command == u"-h" || command == u"help") {
        std::fputs(MainHelp, stdout);
        return Healthy;
    }
    if (command == u"check")
        return check(args);
    if (command == u"init")
        return init(args);
    if (command == u"import")
        return import(args);
    return usage(QStringLiteral("unknown command %1").arg(command), MainHelp);
}
