#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

// A private home for one test process: HOME, the XDG folders and TMPDIR point into a
// temporary folder, so settings, the data directory and shared-memory keys never touch the
// real user's. Must be set up before the first QSettings or QStandardPaths use, which
// NOX_TEST_MAIN does.
class NoxTestHome
{
public:
    NoxTestHome();
    static NoxTestHome& current();

    QString path() const { return m_dir.path(); }
    QString documentsDir() const { return m_dir.path() + QStringLiteral("/Documents"); }
    QString dataDir() const { return documentsDir() + QStringLiteral("/NoxDisk"); }
    QString desktopDir() const { return m_dir.path() + QStringLiteral("/Desktop"); }
    QString settingsFile() const;
    // Environment for child processes that must share this home.
    QProcessEnvironment environment() const;

    static QString binary(const QString& name);

private:
    QTemporaryDir m_dir;
};

#define NOX_TEST_MAIN_IMPL(TestObject, AppType)                                                                        \
    int main(int argc, char* argv[])                                                                                   \
    {                                                                                                                  \
        NoxTestHome home;                                                                                              \
        AppType app(argc, argv);                                                                                       \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                                       \
        TestObject tc;                                                                                                 \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                     \
        return QTest::qExec(&tc, argc, argv);                                                                          \
    }

// Like QTEST_MAIN / QTEST_GUILESS_MAIN, with a private home.
#define NOX_TEST_MAIN(TestObject) NOX_TEST_MAIN_IMPL(TestObject, QGuiApplication)
#define NOX_TEST_GUILESS_MAIN(TestObject) NOX_TEST_MAIN_IMPL(TestObject, QCoreApplication)
