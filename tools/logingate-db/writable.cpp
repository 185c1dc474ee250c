/*
 * Answers whether a SQLite database can be written or read, by asking the file system afresh on
 * each call and wording the result as text for the user. On the write side sqliteWriteRefusal goes
 * from the path itself to its folder and then to the file, stopping at the first obstacle;
 * cannotWrite supplies the errno and refusal turns it into a problem and a hint. On the read side
 * unreadableBecause goes down the folders from the root, and deskUsersCannotRead adds the
 * consequence to what it finds. An empty result means that no obstacle was found. Outside Unix the
 * permission checks find nothing, and only the test for a path that names a folder still works.
 */
#include "writable.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace admin {

QString userName(unsigned uid)
{
#ifdef Q_OS_UNIX
    // The entry lives in storage that the next lookup may overwrite, so the name is copied out at
    // once.
    if (const passwd *pw = ::getpwuid(uid_t(uid)))
        return QString::fromLocal8Bit(pw->pw_name);
#endif
    return QString::number(uid);
}

QString groupName(unsigned gid)
{
#ifdef Q_OS_UNIX
    if (const group *gr = ::getgrgid(gid_t(gid)))
        return QString::fromLocal8Bit(gr->gr_name);
#endif
    return QString::number(gid);
}

namespace {

#ifdef Q_OS_UNIX
// Whether this user may write the file or folder (and enter the folder); the errno when not.
std::optional<int> cannotWrite(const QString &path, bool folder)
{
    const QByteArray name = QFile::encodeName(path);
    // Making or removing an entry in a folder takes both w and x on it; a file needs w alone.
    if (::access(name.constData(), folder ? W_OK | X_OK : W_OK) == 0)
        return std::nullopt;
    return errno;
}

// Expects the errno from cannotWrite. The two errors that a chmod cannot cure are handled first;
// any other is explained by owner and mode. The text in what is appended to that last message
// only, so it brings its own leading comma.
WriteRefusal refusal(const QString &path, bool folder, const QString &what, int error)
{
    struct stat st = {};
    const QByteArray name = QFile::encodeName(path);
    ::stat(name.constData(), &st);
    const QString me = userName(::geteuid());
    const QString owner = userName(st.st_uid);
    WriteRefusal r;
    if (error == EROFS) {
        r.problem = QStringLiteral("%1 is on a read-only file system").arg(path);
        r.hint = QStringLiteral("put the database on a file system that may be written, and change path in the settings");
        return r;
    }
    if (error == EPERM) {
        // Not even its owner or root may write it: it is marked immutable or append-only.
        r.problem = QStringLiteral("%1 may not be written by anyone, not even root (lsattr %1 shows i or a)").arg(path);
        r.hint = QStringLiteral("as root, run chattr -i -a %1").arg(path);
        return r;
    }
    // One arg call with all the values fills the places in a single pass, so a % sequence inside a
    // path is not taken for a place.
    r.problem = QStringLiteral("user %1 may not write %2 (owner %3, mode %4)%5").arg(me, path, owner, modeText(path), what);
    if (st.st_uid == ::geteuid())
        r.hint = QStringLiteral("give its owner the right to write it: chmod u+%1 %2").arg(folder ? QStringLiteral("wx") : QStringLiteral("w"), path);
    else
        // Not a chown: the shared database is not to be given to whoever ran this (a desk user,
        // as a rule).
        r.hint = QStringLiteral("run this as the administrator (%1)")
                     .arg(st.st_uid == 0 ? QStringLiteral("root, who owns it") : QStringLiteral("%1, who owns it, or root").arg(owner));
    return r;
}
#endif

} // namespace

QString modeText(unsigned mode)
{
    QString text = (mode & 0170000) == 0040000 ? QStringLiteral("d") : QStringLiteral("-");
    const char letters[] = "rwxrwxrwx";
    // Bit 0400 is the owner's r, and each shift moves one letter to the right: 0640 gives
    // rw-r-----.
    for (int i = 0; i < 9; ++i)
        text += (mode & (0400u >> i)) ? QChar::fromLatin1(letters[i]) : u'-';
    // Set-user-id, set-group-id and sticky take the place of the x they go with, as ls shows
    // them: lower case where that x is set too, upper case where it is not.
    const struct
    {
        // Index 0 of the text is the type letter, so the three x places are 3, 6 and 9. Mode 04755
        // gives -rwsr-xr-x, while 02644, with no x for the group, gives -rw-r-Sr--.
        unsigned bit;
        qsizetype at;
        char letter;
    } special[] = {{04000, 3, 's'}, {02000, 6, 's'}, {01000, 9, 't'}};
    for (const auto &s : special) {
        if (mode & s.bit)
            text[s.at] = QChar::fromLatin1(text[s.at] == u'x' ? s.letter : char(s.letter - 'a' + 'A'));
    }
    return text;
}

QString modeText(const QString &path)
{
#ifdef Q_OS_UNIX
    struct stat st = {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    // The cast selects the overload that takes a mode.
    return modeText(unsigned(st.st_mode));
#else
    Q_UNUSED(path);
    return {};
#endif
}

QString unreadableBecause(const QString &path, bool others, bool foldersOnly)
{
#ifdef Q_OS_UNIX
    QStringList folders;
    for (QDir d = QFileInfo(path).absoluteDir();; ) {
        // Prepending puts the root first: /srv/db/book.db gives /, /srv, /srv/db. The order
        // matters, because stat fails below a folder this user may not enter, and the closed
        // folder would then pass for a missing one.
        folders.prepend(d.absolutePath());
        if (d.isRoot() || !d.cdUp())
            break;
    }
    for (const QString &folder : folders) {
        struct stat st;
        const QByteArray name = QFile::encodeName(folder);
        if (::stat(name.constData(), &st) != 0)
            return {};   // missing: said elsewhere
        // For others only the o+x bit counts, so a folder with mode 0750 is reported even when
        // this user can enter it.
        if (others ? !(st.st_mode & S_IXOTH) : ::access(name.constData(), X_OK) != 0)
            return QStringLiteral("the folder %1 may not be entered by %2 (chmod o+x %1)")
                .arg(folder, others ? QStringLiteral("users other than its owner and group") : QStringLiteral("this user"));
    }
    struct stat st;
    const QByteArray name = QFile::encodeName(path);
    if (foldersOnly || ::stat(name.constData(), &st) != 0)
        return {};
    if (others ? !(st.st_mode & S_IROTH) : ::access(name.constData(), R_OK) != 0)
        return QStringLiteral("%1 may not be read by %2 (chmod o+r %1)")
            .arg(path, others ? QStringLiteral("users other than its owner and group") : QStringLiteral("this user"));
    return {};
#else
    Q_UNUSED(path);
    Q_UNUSED(others);
    Q_UNUSED(foldersOnly);
    return {};
#endif
}

QString deskUsersCannotRead(const QString &path)
{
    const QString why = unreadableBecause(path, true);
    if (why.isEmpty())
        return why;
    return why + QStringLiteral(": desk users who are neither cannot log in (the gate says 连接数据库出错！ to every one of them)");
}

std::optional<WriteRefusal> folderAsDatabase(const engine::AliasSettings &settings)
{
    if (!settings.hasFile())
        return std::nullopt;
    const QString path = settings.databasePath();
    // False for a missing path too, so a database yet to be created passes.
    if (!QFileInfo(path).isDir())
        return std::nullopt;
    return WriteRefusal{QStringLiteral("path names the folder %1, and a SQLite database is a file").arg(path),
                        QStringLiteral("check the path in %1: it names the folder %2; name a file in that folder "
                                       "(path = %3), which \"logingate-db init %4\" then creates")
                            .arg(settings.file, path, QDir(path).filePath(QStringLiteral("book.db")), settings.alias)};
}

std::optional<WriteRefusal> sqliteWriteRefusal(const engine::AliasSettings &settings, bool create)
{
    // Stands outside the platform guard, so it applies on every system.
    if (auto folder = folderAsDatabase(settings))
        return folder;
#ifdef Q_OS_UNIX
    if (!settings.hasFile())
        return std::nullopt;
    const QString path = settings.databasePath();
    const QString folder = QFileInfo(path).absolutePath();
    if (!QFileInfo::exists(folder)) {
        if (!create)
            return std::nullopt;
        // The nearest folder above it that is there, in which the first missing one is made.
        QString above = folder;
        // With only /srv present, /srv/a/b climbs to /srv/a and then /srv. The root is its own
        // parent, so without the second test the loop might not end.
        while (!QFileInfo::exists(above) && above != QDir::rootPath())
            above = QFileInfo(above).absolutePath();
        if (!QFileInfo(above).isDir())
            return WriteRefusal{QStringLiteral("cannot create the folder %1: %2 is not a folder").arg(folder, above),
                                QStringLiteral("correct path in %1").arg(settings.file)};
        if (const auto why = cannotWrite(above, true)) {
            // The refusal speaks of the existing folder above, so its problem gets the folder to
            // be made as a prefix, and its hint gives way to one that makes that folder.
            WriteRefusal r = refusal(above, true, QStringLiteral(", in which the folder %1 is to be made").arg(folder), *why);
            r.problem = QStringLiteral("cannot create the folder %1: ").arg(folder) + r.problem;
            r.hint = QStringLiteral("as root, make the folder and give it to the administrator: mkdir -p %1 && chown %2 %1; "
                                    "or run this as a user who may write %3")
                         .arg(folder, userName(::geteuid()), above);
            return r;
        }
        // Where the folder is missing there can be no file in it to check.
        return std::nullopt;
    }
    if (!QFileInfo(folder).isDir())
        return WriteRefusal{QStringLiteral("%1 is not a folder").arg(folder), QStringLiteral("correct path in %1").arg(settings.file)};
    // Comes before the file, since write permission on the file alone does not let SQLite create
    // its journal beside it.
    if (const auto why = cannotWrite(folder, true))
        return refusal(folder, true, QStringLiteral(", the folder in which SQLite keeps its journal while it writes the database"), *why);
    // A missing file is no refusal, whatever create says: making it needs only the folder rights
    // just checked.
    if (QFileInfo::exists(path)) {
        if (const auto why = cannotWrite(path, false))
            return refusal(path, false, QString(), *why);
    }
#else
    Q_UNUSED(settings);
    Q_UNUSED(create);
#endif
    return std::nullopt;
}

} // namespace admin
