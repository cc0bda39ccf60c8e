#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

// Copies that run on the phone in the background, named by the PC's task id. A job copies
// its entries one after the other at a bounded rate, so that the PC can watch the progress
// and cancel it half-way, as on a real phone with slow storage.
class SimPhoneCopyJobs
{
public:
    static constexpr qint64 kDefaultBytesPerSecond = 2 * 1024 * 1024;
    // Finished jobs kept for their last progress answer; the oldest are forgotten first.
    static constexpr int kKeptJobs = 64;

    // One source entry (a file or a folder with all it holds) and where it goes.
    struct Entry
    {
        QString phonePath; // the source as the PC named it
        QString source;    // local paths
        QString target;
    };

    enum class State
    {
        Running,
        Finished,
        Cancelled,
        Failed,
    };

    SimPhoneCopyJobs() = default;
    ~SimPhoneCopyJobs();
    SimPhoneCopyJobs(const SimPhoneCopyJobs&) = delete;
    SimPhoneCopyJobs& operator=(const SimPhoneCopyJobs&) = delete;

    // Starts the job; false when a job of that id is still running.
    bool start(const QString& taskId, const std::vector<Entry>& entries);
    // "path", "size" and "progress" (bytes copied) per entry, and the job's state; nothing
    // for an unknown id.
    std::optional<QJsonArray> progress(const QString& taskId, State* state = nullptr) const;
    // Stops a running job (the file being written is removed; what was finished stays).
    // False for an unknown id; a job that already ended stays as it was.
    bool cancel(const QString& taskId);

    // 0: as fast as the disk goes.
    void setBytesPerSecond(qint64 rate);
    qint64 bytesPerSecond() const;
    // Cancels and forgets every job; the rate goes back to its default.
    void reset();
    // Cancels every job and waits for their threads.
    void stop();
    // Jobs by id with their state and entries, and the rate.
    QJsonObject status() const;

    static QString stateName(State state);

private:
    struct Job
    {
        QString id;
        std::vector<Entry> entries;
        std::vector<qint64> sizes;
        std::vector<std::atomic<qint64>> copied;
        std::atomic<State> state{State::Running};
        std::atomic<bool> cancelled{false};
        qint64 startedAt = 0; // ms, steady clock
        std::thread thread;

        explicit Job(size_t count) : copied(count) {}
    };

    void run(Job* job);
    bool copyEntry(Job* job, size_t index, qint64* jobBytes);
    bool copyFile(Job* job, size_t index, const QString& from, const QString& to, qint64* jobBytes);
    // Waits until the rate allows jobBytes; false when the job is cancelled meanwhile.
    bool pace(Job* job, qint64 jobBytes);
    void forgetOldJobs();
    static qint64 entrySize(const QString& localPath);

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::map<QString, std::unique_ptr<Job>> m_jobs;
    std::vector<QString> m_order; // ids, oldest first
    qint64 m_bytesPerSecond = kDefaultBytesPerSecond;
    bool m_stopping = false;
};
