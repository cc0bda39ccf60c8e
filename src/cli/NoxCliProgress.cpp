/*
 * Keeps one Item per transfer key and writes its progress to the given stream. On a terminal, each
 * event redraws one summary line in place with '\r'. Done or failed lines and messages first wipe
 * that line with clearBar, then redraw it while any transfer is still open. Elsewhere each event
 * prints its own line, with progress lines limited per item by kPlainIntervalMs. progressed and
 * finished ignore keys that started never saw. quiet still keeps the table but prints only what
 * message is given.
 */
#include "NoxCliProgress.h"

#include <cstdio>

#include <QTextStream>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

#include "NoxUtils.h"

NoxCliProgress::NoxCliProgress(QTextStream& err, bool terminal, bool quiet)
    : m_err(err), m_terminal(terminal), m_quiet(quiet)
{
    // One clock for all items, so lastPrinted times can be compared with elapsed().
    m_clock.start();
}

bool NoxCliProgress::stderrIsTerminal()
{
#ifdef Q_OS_WIN
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(fileno(stderr)) != 0;
#endif
}

void NoxCliProgress::started(const QString& key, const QString& name, qint64 total)
{
    // operator[] creates the item. Starting an existing key again resets name, total and ended,
    // but keeps done.
    Item& item = m_items[key];
    item.name = name;
    item.total = total;
    item.ended = false;
    m_current = key;
    if (m_quiet)
        return;
    if (m_terminal) {
        redraw();
    } else {
        m_err << "started: " << name << '\n';
        m_err.flush();
        // Set here, so the first progress line comes at least kPlainIntervalMs after the start
        // line.
        item.lastPrinted = m_clock.elapsed();
    }
}

void NoxCliProgress::progressed(const QString& key, qint64 done, qint64 total)
{
    auto it = m_items.find(key);
    if (it == m_items.end())
        return;
    it->done = done;
    // A total of 0 or less from the caller keeps the total given to started.
    if (total > 0)
        it->total = total;
    m_current = key;
    if (m_quiet)
        return;
    if (m_terminal) {
        redraw();
        return;
    }
    const qint64 now = m_clock.elapsed();
    // For example, with the last line printed at 1200 ms, an event at 1900 ms is skipped (700 <
    // 1000) and one at 2300 ms is printed.
    if (it->lastPrinted >= 0 && now - it->lastPrinted < kPlainIntervalMs)
        return;
    it->lastPrinted = now;
    // Clamped to 0..100: 150 done of 100 shows 100%, and a total of 0 shows 0%.
    const int percent = it->total > 0 ? int(qBound<qint64>(0, it->done * 100 / it->total, 100)) : 0;
    m_err << it->name << ": " << percent << "% (" << NoxUtils::formatSize(it->done) << " of "
          << NoxUtils::formatSize(it->total) << ")\n";
    m_err.flush();
}

void NoxCliProgress::finished(const QString& key, bool ok)
{
    auto it = m_items.find(key);
    if (it == m_items.end())
        return;
    it->ended = true;
    // On success the item counts as complete in the summary, even when the last progress event was
    // missed.
    if (ok && it->total > 0)
        it->done = it->total;
    if (m_quiet)
        return;
    if (m_terminal) {
        clearBar();
        m_err << (ok ? "done: " : "failed: ") << it->name << '\n';
        // Redraws only while some item has not ended; after the last one ends, the line stays
        // cleared.
        for (const Item& item : qAsConst(m_items)) {
            if (!item.ended) {
                redraw();
                break;
            }
        }
    } else {
        m_err << (ok ? "done: " : "failed: ") << it->name << '\n';
    }
    m_err.flush();
}

void NoxCliProgress::message(const QString& text)
{
    // Does nothing under quiet or off a terminal, since only redraw sets m_barShown.
    clearBar();
    m_err << text << '\n';
    m_err.flush();
    if (m_terminal && !m_quiet) {
        for (const Item& item : qAsConst(m_items)) {
            if (!item.ended) {
                redraw();
                break;
            }
        }
    }
}

void NoxCliProgress::end()
{
    clearBar();
}

void NoxCliProgress::clearBar()
{
    if (!m_barShown)
        return;
    // Spaces over the whole width, then back to the start, so the next text begins on an empty
    // line.
    m_err << '\r' << QString(kLineWidth, QLatin1Char(' ')) << '\r';
    m_err.flush();
    m_barShown = false;
}

void NoxCliProgress::redraw()
{
    // Sums every item ever started, ended ones included. For example, "3/5" means 3 of 5 have
    // ended.
    qint64 done = 0;
    qint64 total = 0;
    int finished = 0;
    for (const Item& item : qAsConst(m_items)) {
        done += item.done;
        total += item.total;
        finished += item.ended ? 1 : 0;
    }
    const int percent = total > 0 ? int(qBound<qint64>(0, done * 100 / total, 100)) : 0;
    // For example, 50% of kBarWidth 24 gives 12 '#' and 12 '.'.
    const int filled = kBarWidth * percent / 100;
    QString line = QStringLiteral("[%1%2] %3% %4/%5 %6 of %7 ")
                       .arg(QString(filled, QLatin1Char('#')), QString(kBarWidth - filled, QLatin1Char('.')))
                       .arg(percent, 3)
                       .arg(finished)
                       .arg(m_items.size())
                       .arg(NoxUtils::formatSize(done), NoxUtils::formatSize(total));
    // The bar has room for a file name only.
    const QString name = m_items.value(m_current).name.section(QLatin1Char('/'), -1);
    // For example, a line of 50 characters leaves room 29, so a 40-character name becomes "..."
    // plus its last 26 characters.
    const int room = kLineWidth - line.size();
    if (room > 3)
        line += name.size() <= room ? name : QStringLiteral("...") + name.right(room - 3);
    // Cut to kLineWidth, then padded with spaces, so leftovers of a longer earlier line are
    // overwritten.
    line = line.left(kLineWidth);
    m_err << '\r' << line.leftJustified(kLineWidth, QLatin1Char(' '));
    m_err.flush();
    m_barShown = true;
}
