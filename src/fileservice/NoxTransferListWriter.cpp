/*
 * Merges change notices into delayed writes of the transfer list. stateChanged and progressed arm
 * one single-shot timer; the timer or flush calls writeNow, which asks the callback for the
 * current records and saves them.
 */
#include "NoxTransferListWriter.h"

NoxTransferListWriter::NoxTransferListWriter(const QString& path, std::function<NoxTransferListFile::Lists()> lists,
                                             QObject* parent)
    : QObject(parent), m_path(path), m_lists(std::move(lists))
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &NoxTransferListWriter::writeNow);
}

void NoxTransferListWriter::stateChanged()
{
    schedule(kStateDelayMs);
}

void NoxTransferListWriter::progressed()
{
    schedule(kProgressDelayMs);
}

void NoxTransferListWriter::schedule(int delayMs)
{
    m_pending = true;
    // An earlier deadline wins; a later change never postpones a write already due.
    if (m_timer.isActive() && m_timer.remainingTime() <= delayMs)
        return;
    m_timer.start(delayMs);
}

bool NoxTransferListWriter::flush()
{
    return m_pending ? writeNow() : true;
}

bool NoxTransferListWriter::writeNow()
{
    m_timer.stop();
    m_pending = false;
    if (NoxTransferListFile::save(m_path, m_lists()))
        return true;
    // After a failure the write stays pending, so flush retries it even without a new change.
    m_pending = true;
    emit writeFailed(m_path);
    return false;
}
