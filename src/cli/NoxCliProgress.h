#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QString>

class QTextStream;

// Progress of transfers on stderr. On a terminal one line, redrawn in place, sums up every
// transfer; elsewhere (a log, a pipe) plain lines: a start and an end line per transfer and
// at most one progress line a second for each.
class NoxCliProgress
{
public:
    NoxCliProgress(QTextStream& err, bool terminal, bool quiet);

    static constexpr int kPlainIntervalMs = 1000;
    static constexpr int kBarWidth = 24;
    static constexpr int kLineWidth = 79;

    void started(const QString& key, const QString& name, qint64 total);
    void progressed(const QString& key, qint64 done, qint64 total);
    void finished(const QString& key, bool ok);
    // A line of its own (a message), without tearing the bar.
    void message(const QString& text);
    // Clears the bar before the program writes its last words.
    void end();

    // Whether stderr is a terminal.
    static bool stderrIsTerminal();

private:
    struct Item
    {
        QString name;
        qint64 done = 0;
        qint64 total = 0;
        qint64 lastPrinted = -1;
        bool ended = false;
    };
    void redraw();
    void clearBar();

    QTextStream& m_err;
    bool m_terminal;
    bool m_quiet;
    bool m_barShown = false;
    QHash<QString, Item> m_items;
    QString m_current;
    QElapsedTimer m_clock;
};
