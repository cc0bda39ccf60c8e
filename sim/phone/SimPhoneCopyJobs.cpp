/*
 * Runs copy jobs on their own threads: each job copies a list of entries (files or whole trees) to
 * targets, throttled to a shared byte rate, with per-entry progress readable at any time. One
 * mutex guards the job map, the order list, the rate and the stop flag. A single condition
 * variable wakes pacing threads on a rate change or cancel, and wakes cancel() when a job ends.
 * start() registers and launches a job; run() walks its entries through copyEntry() and
 * copyFile(), and pace() sleeps between chunks. Ended jobs stay queryable until more than
 * kKeptJobs are held.
 */
#include "SimPhoneCopyJobs.h"

#include <algorithm>
#include <chrono>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

namespace {

// Bounds in bytes for one read/write step in copyFile.
constexpr qint64 kMaxChunk = 64 * 1024;
constexpr qint64 kMinChunk = 1024;

qint64 steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Links are neither followed nor copied: they could lead anywhere.
QDirIterator treeIterator(const QString& folder)
{
    // Hidden and system entries are included so a tree is copied whole.
    return QDirIterator(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
}

} // namespace

SimPhoneCopyJobs::~SimPhoneCopyJobs()
{
    // Joins every job thread before the members they use are destroyed.
    stop();
}

QString SimPhoneCopyJobs::stateName(State state)
{
    switch (state) {
    case State::Running:
        return QStringLiteral("running");
    case State::Finished:
        return QStringLiteral("finished");
    case State::Cancelled:
        return QStringLiteral("cancelled");
    case State::Failed:
        return QStringLiteral("failed");
    }
    return QString();
}

// The "size" shown in progress. A folder sums the regular files beneath it and a link counts as 0,
// matching what copyEntry copies.
qint64 SimPhoneCopyJobs::entrySize(const QString& localPath)
{
    const QFileInfo info(localPath);
    if (info.isSymLink())
        return 0;
    if (!info.isDir())
        return info.size();
    qint64 total = 0;
    QDirIterator it = treeIterator(localPath);
    while (it.hasNext()) {
        it.next();
        const QFileInfo entry = it.fileInfo();
        if (entry.isFile() && !entry.isSymLink())
            total += entry.size();
    }
    return total;
}

bool SimPhoneCopyJobs::start(const QString& taskId, const std::vector<Entry>& entries)
{
    // Sizes are measured before taking the lock, so walking a large tree does not block progress
    // queries or pacing threads.
    auto job = std::make_unique<Job>(entries.size());
    job->id = taskId;
    job->entries = entries;
    for (const Entry& entry : entries)
        job->sizes.push_back(entrySize(entry.source));
    job->startedAt = steadyMs();

    std::unique_lock<std::mutex> lock(m_mutex);
    // While stopping, new jobs are refused. A task id is reused only once its previous job has
    // ended.
    if (m_stopping)
        return false;
    const auto found = m_jobs.find(taskId);
    if (found != m_jobs.end()) {
        if (found->second->state == State::Running)
            return false;
        // The thread of an ended job has nothing left to do under the lock.
        if (found->second->thread.joinable())
            found->second->thread.join();
        m_jobs.erase(found);
        m_order.erase(std::remove(m_order.begin(), m_order.end(), taskId), m_order.end());
    }
    // The raw pointer stays valid: the map owns the job and erases it only after joining its
    // thread.
    Job* raw = job.get();
    m_jobs.emplace(taskId, std::move(job));
    m_order.push_back(taskId);
    // The thread may start before the lock is released; it then waits on m_mutex in
    // bytesPerSecond() or pace().
    raw->thread = std::thread([this, raw] { run(raw); });
    // Called with the lock held.
    forgetOldJobs();
    return true;
}

void SimPhoneCopyJobs::forgetOldJobs()
{
    auto it = m_order.begin();
    // Drops the oldest ended jobs first. Running ones are skipped, so m_order can stay above
    // kKeptJobs while they run, and ids without a map entry are simply removed.
    while (m_order.size() > size_t(kKeptJobs) && it != m_order.end()) {
        const auto found = m_jobs.find(*it);
        if (found != m_jobs.end() && found->second->state == State::Running) {
            ++it;
            continue;
        }
        if (found != m_jobs.end()) {
            if (found->second->thread.joinable())
                found->second->thread.join();
            m_jobs.erase(found);
        }
        it = m_order.erase(it);
    }
}

void SimPhoneCopyJobs::run(Job* job)
{
    qint64 jobBytes = 0;
    bool ok = true;
    // Stops at the first failing entry; later entries keep progress 0.
    for (size_t i = 0; i < job->entries.size() && ok; ++i)
        ok = copyEntry(job, i, &jobBytes);
    std::lock_guard<std::mutex> lock(m_mutex);
    // Cancel wins over the failure it causes, since a stopped pace() makes copyFile return false.
    if (job->cancelled)
        job->state = State::Cancelled;
    else
        job->state = ok ? State::Finished : State::Failed;
    // Wakes cancel(), which waits for the state to leave Running.
    m_wake.notify_all();
}

bool SimPhoneCopyJobs::copyEntry(Job* job, size_t index, qint64* jobBytes)
{
    const Entry& entry = job->entries[index];
    const QFileInfo source(entry.source);
    // A link given as an entry is counted as done with nothing copied.
    if (source.isSymLink())
        return true;
    if (!source.isDir())
        return copyFile(job, index, entry.source, entry.target, jobBytes);
    // mkdir, not mkpath: this fails if the target already exists, so a tree never merges into an
    // existing folder; the parent must exist.
    if (!QDir().mkdir(entry.target))
        return false;
    QDirIterator it = treeIterator(entry.source);
    while (it.hasNext()) {
        const QString from = it.next();
        const QFileInfo info = it.fileInfo();
        if (info.isSymLink())
            continue;
        // Example: source "/s/a" and from "/s/a/b/c.txt" give target + "/b/c.txt".
        const QString to = entry.target + from.mid(entry.source.size());
        if (info.isDir()) {
            if (!QDir().mkpath(to))
                return false;
            continue;
        }
        if (!QDir().mkpath(QFileInfo(to).absolutePath()) || !copyFile(job, index, from, to, jobBytes))
            return false;
    }
    // A cancel seen only after the last file, e.g. when only folders remained, still reports
    // failure here.
    return !job->cancelled;
}

bool SimPhoneCopyJobs::copyFile(Job* job, size_t index, const QString& from, const QString& to, qint64* jobBytes)
{
    QFile in(from);
    QFile out(to);
    // Never over an existing file, even one that appeared after the job was checked.
    if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return false;
    const qint64 rate = bytesPerSecond();
    // About a twentieth of a second of data at the current rate, kept within 1 KiB..64 KiB. For
    // example, 100000 B/s gives 5000-byte chunks, 10000 B/s gives 1024, and no limit gives 65536.
    // The rate is read once per file.
    const qint64 chunk = rate > 0 ? std::clamp(rate / 20, kMinChunk, kMaxChunk) : kMaxChunk;
    QByteArray buffer;
    for (;;) {
        buffer = in.read(chunk);
        if (buffer.isEmpty())
            break;
        if (out.write(buffer) != buffer.size()) {
            out.close();
            out.remove();
            return false;
        }
        // Written outside the lock; the counter is read with load() by progress() and status()
        // while this thread writes it.
        job->copied[index] += buffer.size();
        *jobBytes += buffer.size();
        // Pushes the chunk to the file before it is paced as copied.
        out.flush();
        if (!pace(job, *jobBytes)) {
            // Half a file is worse than none.
            out.close();
            out.remove();
            return false;
        }
    }
    // A read error ends the loop just like end of file, so it is checked here, and the partial
    // target is removed.
    const bool readOk = in.error() == QFileDevice::NoError;
    out.close();
    if (!readOk)
        out.remove();
    return readOk;
}

bool SimPhoneCopyJobs::pace(Job* job, qint64 jobBytes)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto stopped = [this, job] { return job->cancelled || m_stopping; };
    // A rate of 0 means no limit; only a stop or cancel is checked.
    if (m_bytesPerSecond <= 0)
        return !stopped();
    // Due time is measured from the job's start. Example: at 1000 B/s, after 5000 bytes the chunk
    // is due at start + 5000 ms; a copy running ahead sleeps until then, one running behind goes
    // on at once.
    const qint64 dueMs = job->startedAt + jobBytes * 1000 / m_bytesPerSecond;
    const auto due = std::chrono::steady_clock::time_point(std::chrono::milliseconds(dueMs));
    // A cancel or stop ends the wait early. A rate change also wakes it, but the predicate stays
    // false, so the old due time still applies to this chunk.
    m_wake.wait_until(lock, due, stopped);
    return !stopped();
}

std::optional<QJsonArray> SimPhoneCopyJobs::progress(const QString& taskId, State* state) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_jobs.find(taskId);
    if (found == m_jobs.end())
        return std::nullopt;
    const Job& job = *found->second;
    QJsonArray files;
    for (size_t i = 0; i < job.entries.size(); ++i) {
        files.append(QJsonObject{{QStringLiteral("path"), job.entries[i].phonePath},
                                 {QStringLiteral("size"), job.sizes[i]},
                                 {QStringLiteral("progress"), job.copied[i].load()}});
    }
    // state is optional; pass null to get the files only.
    if (state)
        *state = job.state;
    return files;
}

bool SimPhoneCopyJobs::cancel(const QString& taskId)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto found = m_jobs.find(taskId);
    if (found == m_jobs.end())
        return false;
    Job* job = found->second.get();
    // A job that has already ended is left as it is, and the call still reports success.
    if (job->state != State::Running)
        return true;
    job->cancelled = true;
    m_wake.notify_all();
    // Answer once the job has stopped, so that what the PC hears is what the storage holds.
    m_wake.wait(lock, [job] { return job->state != State::Running; });
    return true;
}

void SimPhoneCopyJobs::setBytesPerSecond(qint64 rate)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A negative rate is clamped to 0, which pace and copyFile treat as no limit.
    m_bytesPerSecond = std::max<qint64>(0, rate);
    m_wake.notify_all();
}

qint64 SimPhoneCopyJobs::bytesPerSecond() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bytesPerSecond;
}

void SimPhoneCopyJobs::stop()
{
    // Thread pointers are collected under the lock but joined outside it, because run() and pace()
    // need the mutex to finish.
    std::vector<std::thread*> threads;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        for (auto& entry : m_jobs) {
            entry.second->cancelled = true;
            threads.push_back(&entry.second->thread);
        }
        m_wake.notify_all();
    }
    // Jobs are only erased under the lock by start() and reset(), neither of which runs
    // while stopping.
    for (std::thread* thread : threads) {
        if (thread->joinable())
            thread->join();
    }
}

void SimPhoneCopyJobs::reset()
{
    // Stops first so that no thread still uses a job while the map is cleared.
    stop();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_jobs.clear();
    m_order.clear();
    m_bytesPerSecond = kDefaultBytesPerSecond;
    // Clearing the flag lets start() accept jobs again.
    m_stopping = false;
}

QJsonObject SimPhoneCopyJobs::status() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    QJsonObject jobs;
    for (const auto& [id, job] : m_jobs) {
        QJsonArray files;
        for (size_t i = 0; i < job->entries.size(); ++i) {
            files.append(QJsonObject{{QStringLiteral("path"), job->entries[i].phonePath},
                                     {QStringLiteral("size"), job->sizes[i]},
                                     {QStringLiteral("progress"), job->copied[i].load()}});
        }
        jobs.insert(id,
                    QJsonObject{{QStringLiteral("state"), stateName(job->state)}, {QStringLiteral("files"), files}});
    }
    // Lists every kept job, ended ones included, with the current rate.
    return QJsonObject{{QStringLiteral("copyJobs"), jobs}, {QStringLiteral("copyBytesPerSecond"), m_bytesPerSecond}};
}
