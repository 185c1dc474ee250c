/*
 * Judges from owner, group and mode bits who may read the files holding the desks' secrets, and
 * words the answer together with the shell command that changes it. deskGroupId() is the pivot:
 * readableBeyondGroup() looks for access that is too wide, helperCannotRead() for access that is
 * too narrow, and guardFile() sets group and mode itself. For a desk user, guardedForThisUser()
 * narrows secretFiles() to those the process may not read, and guardedRefusal() turns a non-empty
 * result into a refusal. Nothing is cached, so a change of group or mode shows at the next call.
 * Outside Unix the permission checks come back empty and deskUser() is false.
 */
#include "deskguard.h"

#include "output.h"
#include "writable.h"

#include "engine/error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <vector>

#ifndef LOGINGATE_VERIFY_PATH
// Applies only where the build has not defined a path of its own.
#define LOGINGATE_VERIFY_PATH "/usr/libexec/logingate/logingate-verify"
#endif

namespace admin {

namespace {

// The same name as DeskGroup, as a QString for the messages; the C lookups take the char array.
const QString Group = QString::fromLatin1(DeskGroup);

} // namespace

QString lookupHelperPath()
{
    return QStringLiteral(LOGINGATE_VERIFY_PATH);
}

std::optional<unsigned> deskGroupId()
{
#ifdef Q_OS_UNIX
    // The id is copied out at once, because getgrnam() returns storage that a later lookup may
    // overwrite.
    if (const group *gr = ::getgrnam(DeskGroup))
        return unsigned(gr->gr_gid);
#endif
    return std::nullopt;
}

bool systemAlias(const engine::AliasSettings &settings)
{
    return settings.file == engine::systemSettingsFile();
}

std::vector<SecretFile> secretFiles(const engine::AliasSettings &settings)
{
    std::vector<SecretFile> files;
    const auto add = [&](const QString &key, const QString &path) {
        // An unset path or a missing file is dropped here, so callers get only files that were
        // there to be examined.
        if (!path.isEmpty() && QFileInfo::exists(path))
            files.push_back({key, path});
    };
    if (settings.hasFile()) {
        add(QStringLiteral("path"), settings.databasePath());
    } else {
        // A server's alias adds a key only when its settings name it; a password file used by
        // default is not listed.
        for (const char *name : {"passfile", "sslkey"}) {
            const QString key = QString::fromLatin1(name);
            if (settings.value(key))
                add(key, settings.filePath(key));
        }
    }
    return files;
}

// Empty when stat fails. The mask drops the file type bits: a regular file's 0100640 becomes 0640,
// padded to four octal digits.
QString ownerAndMode(const QString &path)
{
#ifdef Q_OS_UNIX
    struct stat st = {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    return QStringLiteral("%1:%2 %3 (%4)")
        .arg(userName(st.st_uid), groupName(st.st_gid))
        .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'))
        .arg(modeText(path));
#else
    Q_UNUSED(path);
    return {};
#endif
}

// Tests the widest access first, so a file of mode 0644 is reported for every user and not for its
// group. A file root:logingate 0640 passes all three tests and gives an empty string, as does one
// of mode 0600.
QString readableBeyondGroup(const QString &path)
{
#ifdef Q_OS_UNIX
    struct stat st = {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    const std::optional<unsigned> desks = deskGroupId();
    // Without the group there is no helper to give the file to: the package comes first.
    const QString mend = QStringLiteral("%1as root, run: chgrp %2 %3 && chmod 640 %3")
                             .arg(desks ? QString() : QStringLiteral("once the logingate package is installed, "), Group, path);
    if (st.st_mode & S_IROTH)
        return QStringLiteral("%1 (%2) may be read by every user, so every desk user may read it: %3")
            .arg(path, ownerAndMode(path), mend);
    if ((st.st_mode & S_IRGRP) && !desks)
        return QStringLiteral("%1 (%2) may be read by the group %3: %4").arg(path, ownerAndMode(path), groupName(st.st_gid), mend);
    // The group id can be dereferenced here because a group-readable file without a desks' group
    // has already returned above.
    if ((st.st_mode & S_IRGRP) && st.st_gid != *desks)
        return QStringLiteral("%1 (%2) may be read by the group %3, not only by %4 and root: %5")
            .arg(path, ownerAndMode(path), groupName(st.st_gid), Group, mend);
#else
    Q_UNUSED(path);
#endif
    return {};
}

QString helperCannotRead(const QString &path)
{
#ifdef Q_OS_UNIX
    const std::optional<unsigned> gid = deskGroupId();
    if (!gid)
        return {};
    // The helper is setuid to the user of the package's own where there is one, and setgid
    // to its group: the owner's bits, else the group's, else the others' decide, as the kernel
    // decides for it (the caller's supplementary groups, which it keeps, are no one's to count on).
    std::optional<unsigned> uid;
    if (const passwd *pw = ::getpwnam(DeskGroup))
        uid = unsigned(pw->pw_uid);
    // The first class that matches decides alone, with no fall through to the next. For
    // root:logingate 0640 the group matches and 0040 is set, so reading is allowed; for a file of
    // mode 0040 owned by the helper's user the owner's bits refuse it, whatever the group may do.
    const auto may = [&](const struct stat &st, mode_t owner, mode_t group, mode_t others) {
        if (uid && st.st_uid == *uid)
            return (st.st_mode & owner) != 0;
        if (st.st_gid == *gid)
            return (st.st_mode & group) != 0;
        return (st.st_mode & others) != 0;
    };
    // Links are resolved first, so that the folders checked are those of the real file. A path
    // that does not resolve gives an empty result.
    const QString real = QFileInfo(path).canonicalFilePath();
    if (real.isEmpty())
        return {};
    const QString helper = QStringLiteral("the lookup helper, which runs as the user and the group %1,").arg(Group);
    QStringList folders;
    for (QDir d = QFileInfo(real).absoluteDir();;) {
        // Prepending puts the root folder first, so the message names the topmost folder that
        // blocks the way.
        folders.prepend(d.absolutePath());
        if (d.isRoot() || !d.cdUp())
            break;
    }
    struct stat st = {};
    for (const QString &folder : folders) {
        if (::stat(QFile::encodeName(folder).constData(), &st) != 0)
            return {};
        // Passing through a folder needs its execute bit; its read bit would only allow listing
        // it.
        if (!may(st, S_IXUSR, S_IXGRP, S_IXOTH))
            return QStringLiteral("%1 may not enter the folder %2 (%3) on the way to %4: as root, run: chmod o+x %2")
                .arg(helper, folder, ownerAndMode(folder), path);
    }
    if (::stat(QFile::encodeName(real).constData(), &st) != 0)
        return {};
    if (!may(st, S_IRUSR, S_IRGRP, S_IROTH))
        return QStringLiteral("%1 may not read %2 (%3): as root, run: chgrp %4 %2 && chmod 0640 %2")
            .arg(helper, path, ownerAndMode(path), Group);
#else
    Q_UNUSED(path);
#endif
    return {};
}

QString guardFile(const QString &path, bool rootOwner)
{
#ifdef Q_OS_UNIX
    const std::optional<unsigned> desks = deskGroupId();
    if (!desks)
        return QStringLiteral("there is no group %1").arg(Group);
    const QByteArray name = QFile::encodeName(path);
    // An owner of -1 leaves the owner as it is. The group changes before the mode, and a failed
    // chown skips the chmod, so group reading is not opened to the file's former group. errno then
    // belongs to the call that failed.
    if (::chown(name.constData(), rootOwner ? 0 : uid_t(-1), gid_t(*desks)) != 0 || ::chmod(name.constData(), 0640) != 0)
        return QString::fromLocal8Bit(std::strerror(errno));
#else
    Q_UNUSED(path);
    Q_UNUSED(rootOwner);
#endif
    return {};
}

bool deskUser()
{
#ifdef Q_OS_UNIX
    if (::geteuid() == 0)
        return false;
    const std::optional<unsigned> desks = deskGroupId();
    // Without the group there is no membership to find, so everyone but root counts as a desk
    // user.
    if (!desks)
        return true;
    // Checked apart from the list below, since getgroups() need not include the effective group.
    if (::getegid() == gid_t(*desks))
        return false;
    const int n = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(size_t(n > 0 ? n : 0));
    // The first call only counts the groups. If the second returns another number, the list is not
    // used and the user counts as a desk user.
    if (n > 0 && ::getgroups(n, groups.data()) == n) {
        for (const gid_t g : groups) {
            if (g == gid_t(*desks))
                return false;
        }
    }
    return true;
#else
    return false;
#endif
}

QString helperState()
{
#ifdef Q_OS_UNIX
    const QString helper = lookupHelperPath();
    const std::optional<unsigned> desks = deskGroupId();
    struct stat st = {};
    if (::stat(QFile::encodeName(helper).constData(), &st) != 0)
        return QStringLiteral("%1 is not there%2: no lookup helper is installed, so the login window looks up with "
                              "each desk user's own rights, and where the user may not read the database it says "
                              "连接数据库出错！; install the logingate package")
            .arg(helper, desks ? QString() : QStringLiteral(", and there is no group %1").arg(Group));
    const passwd *owner = ::getpwnam(DeskGroup);
    // The mode must match exactly: 06755 is setuid (04000) and setgid (02000) over 0755, so 02755
    // is reported as wrong. The owner is compared before any further user lookup can overwrite
    // what getpwnam() returned.
    const bool right = owner && st.st_uid == owner->pw_uid && desks && st.st_gid == *desks
        && (st.st_mode & 07777) == 06755;
    if (right)
        return QStringLiteral("%1 is installed as the window needs it, %2").arg(helper, ownerAndMode(helper));
    return QStringLiteral("%1 is installed as %2, not %3:%3 6755: it cannot read the database, and the login window "
                          "says 连接数据库出错！ (as root: dpkg-statoverride --update --add %3 %3 6755 %1, or reinstall "
                          "the package)")
        .arg(helper, ownerAndMode(helper), Group);
#else
    return {};
#endif
}

QStringList guardedForThisUser(const engine::AliasSettings &settings)
{
#ifdef Q_OS_UNIX
    // An alias from another settings file, or a user who is root or in the group, ends here before
    // any file is tested.
    if (!systemAlias(settings) || !deskUser())
        return {};
    QStringList closed;
    for (const SecretFile &f : secretFiles(settings)) {
        if (::access(QFile::encodeName(f.path).constData(), R_OK) != 0)
            closed << QStringLiteral("%1 (%2, %3)").arg(f.path, f.key, ownerAndMode(f.path));
    }
    if (closed.isEmpty())
        return {};
    const QString me = userName(::geteuid());
    const QString what = settings.hasFile() ? QStringLiteral("the roster") : QStringLiteral("the desks' secrets");
    return {
        itemLine(QStringLiteral("guarded"),
                 deskGroupId()
                     ? QStringLiteral("%1: only root and the group %2 may read %3, and the login window reads it through "
                                      "the lookup helper alone")
                           .arg(closed.join(QStringLiteral(", ")), Group, what)
                     : QStringLiteral("%1: this user may not read %2").arg(closed.join(QStringLiteral(", ")), what)),
        itemLine(QStringLiteral("helper"), helperState()),
        QStringLiteral("problem: the user %1 cannot check the database of this alias: it is guarded from desk users").arg(me),
    };
#else
    Q_UNUSED(settings);
    return {};
#endif
}

std::optional<std::pair<QString, QString>> guardedRefusal(const engine::AliasSettings &settings, const QString &command)
{
    // A server's alias has no database file to refuse, so it gives nothing even where its passfile
    // or sslkey is closed to the user.
    if (!settings.hasFile())
        return std::nullopt;
    const QStringList guarded = guardedForThisUser(settings);
    if (guarded.isEmpty())
        return std::nullopt;
    const QString path = settings.databasePath();
    return std::make_pair(
        QStringLiteral("the user %1 cannot %2 the database %3 (%4): it is guarded from desk users, only root and the group "
                       "%5 may read the roster, and the login window reads it through the lookup helper alone")
            .arg(userName(::geteuid()), command == u"export" ? QStringLiteral("read") : QStringLiteral("write"), path,
                 ownerAndMode(path), Group),
        QStringLiteral("run \"logingate-db %1\" as the administrator (root), who may read and write it").arg(command));
}

QStringList passwordsInSystemSettings()
{
    const QString file = engine::systemSettingsFile();
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        return {};
    QStringList found;
    try {
        for (const engine::IniSection &s : engine::parseIni(in.readAll(), file)) {
            for (size_t i = 0; i < s.entries.size(); ++i) {
                // Entries and line numbers are parallel lists, so the same index gives the line of
                // the entry. The password itself is left out of the result.
                if (s.entries[i].first == u"password")
                    found << QStringLiteral("%1:%2 [%3]").arg(file).arg(s.lines[i]).arg(s.name);
            }
        }
    } catch (const engine::Error &) {
        // Said where the alias is read.
    }
    return found;
}

} // namespace admin
