/*
 * Gives the test process a private home: the constructor creates a temporary folder with its
 * subfolders, points HOME, the XDG variables and TMPDIR into it, and registers itself for
 * current(). environment() then hands children the process environment, which already carries
 * those variables.
 */
#include "NoxTestHome.h"

#include <cstdlib>

#include <QDir>

namespace {
NoxTestHome* g_current = nullptr;
}

NoxTestHome::NoxTestHome()
    : m_dir(QDir::tempPath() + QStringLiteral("/noxdisk-test-XXXXXX"))
{
    const QString root = m_dir.path();
    for (const char* sub : {"config", "data", "cache", "runtime", "tmp", "Documents", "Desktop"})
        QDir(root).mkpath(QLatin1String(sub));
    // Owner-only access, as the XDG base directory rules require of XDG_RUNTIME_DIR.
    QFile::setPermissions(root + QStringLiteral("/runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("HOME", root.toUtf8());
    qputenv("XDG_CONFIG_HOME", (root + QStringLiteral("/config")).toUtf8());
    qputenv("XDG_DATA_HOME", (root + QStringLiteral("/data")).toUtf8());
    qputenv("XDG_CACHE_HOME", (root + QStringLiteral("/cache")).toUtf8());
    qputenv("XDG_RUNTIME_DIR", (root + QStringLiteral("/runtime")).toUtf8());
    qputenv("TMPDIR", (root + QStringLiteral("/tmp")).toUtf8());
    qputenv("NOXDISK_NO_CRASH_DIALOG", "1");
    g_current = this;
}

NoxTestHome& NoxTestHome::current()
{
    // A NoxTestHome must have been constructed first.
    Q_ASSERT(g_current);
    return *g_current;
}

QString NoxTestHome::settingsFile() const
{
    return m_dir.path() + QStringLiteral("/config/Brellwick/NoxDisk.conf");
}

QProcessEnvironment NoxTestHome::environment() const
{
    // qputenv in the constructor changed this process's environment, so the snapshot includes the
    // private paths.
    return QProcessEnvironment::systemEnvironment();
}

QString NoxTestHome::binary(const QString& name)
{
    return QStringLiteral(NOXDISK_BIN_DIR "/") + name;
}
