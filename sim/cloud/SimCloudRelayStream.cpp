#include "SimCloudRelayStream.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <httplib.h>

#include "SimHttpService.h"
#include "SimJournal.h"

namespace {

constexpr int kPhoneConnectTimeoutSec = 3;
// Longer than the client waits: a slow phone's silence reaches the PC as its own time-out.
constexpr int kPhoneReadTimeoutSec = 30;
// Bytes held between the two connections at most.
constexpr size_t kPipeBytes = 4 * 1024 * 1024;
constexpr size_t kWriteBytes = 256 * 1024;
constexpr int kCodeDeviceUnreachable = 503;

// Bytes from one thread to another, bounded, with an end that says whether all arrived.
// The sending side hands over small pieces (httplib reads 4 KiB at a time); they are packed
// into blocks of one write, and the blocks are used again, so that a transfer neither
// allocates nor wakes the other thread per piece.
class Pipe
{
public:
    // False once the reading side gave up.
    bool push(const char* data, size_t length)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_bytes >= kPipeBytes && !m_cancelled) {
            m_writerWaiting = true;
            m_wake.wait(lock, [this] { return m_bytes < kPipeBytes || m_cancelled; });
            m_writerWaiting = false;
        }
        if (m_cancelled)
            return false;
        if (m_blocks.empty() || m_blocks.back().size() + length > kWriteBytes) {
            std::string block;
            if (!m_spare.empty()) {
                block = std::move(m_spare.back());
                m_spare.pop_back();
            }
            block.reserve(std::max(kWriteBytes, length));
            m_blocks.push_back(std::move(block));
        }
        const bool first = m_bytes == 0;
        m_blocks.back().append(data, length);
        m_bytes += length;
        // The reader wakes for the first bytes and again once a whole write is ready.
        if (m_readerWaiting && (first || wholeWrite()))
            m_wake.notify_all();
        return true;
    }
    void close(bool complete)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
        m_complete = complete;
        m_wake.notify_all();
    }
    void cancel()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cancelled = true;
        m_wake.notify_all();
    }
    // The next bytes (valid until the next pop); false at the end, with *complete telling
    // whether everything came. Only one thread reads.
    bool pop(const std::string** piece, bool* complete)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_out.empty()) {
            m_out.clear();
            m_spare.push_back(std::move(m_out));
            m_out = std::string();
        }
        m_readerWaiting = true;
        m_wake.wait(lock, [this] { return m_bytes > 0 || m_closed || m_cancelled; });
        // Less than one write waits a moment for more: a phone that sends fast fills the
        // block at once, one that sends slowly loses no more than the moment.
        if (!wholeWrite() && !m_closed && !m_cancelled)
            m_wake.wait_for(lock, kGatherTime, [this] { return wholeWrite() || m_closed || m_cancelled; });
        m_readerWaiting = false;
        if (!m_blocks.empty() && !m_cancelled) {
            m_out = std::move(m_blocks.front());
            m_blocks.pop_front();
            m_bytes -= m_out.size();
            if (m_writerWaiting)
                m_wake.notify_all();
            *piece = &m_out;
            return true;
        }
        *complete = m_closed && m_complete && !m_cancelled;
        return false;
    }

private:
    static constexpr std::chrono::milliseconds kGatherTime{1};

    // The first block is as full as it gets.
    bool wholeWrite() const
    {
        return m_blocks.size() > 1 || (!m_blocks.empty() && m_blocks.front().size() >= kWriteBytes);
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::string> m_blocks;
    std::vector<std::string> m_spare; // emptied blocks, kept with their capacity
    std::string m_out;                // what the reader has in hand
    size_t m_bytes = 0;
    bool m_readerWaiting = false;
    bool m_writerWaiting = false;
    bool m_closed = false;
    bool m_complete = false;
    bool m_cancelled = false;
};

// What the phone answered before its body.
struct Head
{
    std::mutex mutex;
    std::condition_variable wake;
    bool ready = false;
    int status = 0; // 0: no answer
    httplib::Headers headers;
    std::string error;
};

bool isOwnHeader(const std::string& name)
{
    // Hop-by-hop headers and the framing are the relay's own.
    static const QSet<QString> own{QStringLiteral("content-length"), QStringLiteral("content-type"),
                                   QStringLiteral("transfer-encoding"), QStringLiteral("connection"),
                                   QStringLiteral("keep-alive")};
    return own.contains(QString::fromStdString(name).toLower());
}

void journalRelayed(SimJournal& journal, const SimCloudRelayStream::Hop& hop, int status)
{
    journal.append(QJsonObject{{QStringLiteral("transport"), QStringLiteral("event")},
                               {QStringLiteral("event"), QStringLiteral("relayed")},
                               {QStringLiteral("cmd"), hop.what},
                               {QStringLiteral("toUid"), hop.toUid},
                               {QStringLiteral("toDeviceId"), hop.toDeviceId},
                               {QStringLiteral("status"), status}});
}

void replyUnreachable(httplib::Response& response, const std::string& why)
{
    response.status = 200;
    const QJsonObject body{{QStringLiteral("code"), kCodeDeviceUnreachable},
                           {QStringLiteral("msg"), QStringLiteral("the device did not answer: %1")
                                                       .arg(QString::fromStdString(why))}};
    response.set_content(QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(),
                         "application/json;charset=UTF-8");
}

} // namespace

namespace SimCloudRelayStream {

void forwardAnswer(SimJournal& journal, const Hop& hop, const std::string& body,
                   const httplib::Headers& headers, httplib::Response& response)
{
    auto pipe = std::make_shared<Pipe>();
    auto head = std::make_shared<Head>();
    // Whoever lets go of the hop last ends it: the phone's side never outlives the answer.
    auto upstream = std::shared_ptr<std::thread>(new std::thread([hop, body, headers, pipe, head] {
        httplib::Client client(hop.ip.toStdString(), hop.port);
        client.set_connection_timeout(kPhoneConnectTimeoutSec);
        client.set_read_timeout(kPhoneReadTimeoutSec);
        httplib::Request request;
        request.method = "POST";
        request.path = hop.phonePath;
        request.headers = headers;
        request.headers.emplace("Content-Type", "application/json");
        request.body = body;
        request.response_handler = [head](const httplib::Response& answer) {
            std::lock_guard<std::mutex> lock(head->mutex);
            head->status = answer.status;
            head->headers = answer.headers;
            head->ready = true;
            head->wake.notify_all();
            return true;
        };
        request.content_receiver = [pipe](const char* data, size_t length, uint64_t, uint64_t) {
            return pipe->push(data, length);
        };
        httplib::Response answer;
        httplib::Error error = httplib::Error::Success;
        const bool ok = client.send(request, answer, error);
        {
            std::lock_guard<std::mutex> lock(head->mutex);
            if (!head->ready)
                head->error = httplib::to_string(error);
            head->ready = true;
            head->wake.notify_all();
        }
        pipe->close(ok);
    }), [pipe](std::thread* thread) {
        pipe->cancel();
        if (thread->joinable())
            thread->join();
        delete thread;
    });
    {
        std::unique_lock<std::mutex> lock(head->mutex);
        head->wake.wait(lock, [&head] { return head->ready; });
    }
    journalRelayed(journal, hop, head->status);
    if (head->status == 0) {
        upstream->join();
        replyUnreachable(response, head->error);
        return;
    }
    response.status = head->status;
    for (const auto& [name, value] : head->headers) {
        if (!isOwnHeader(name))
            response.set_header(name.c_str(), value);
    }
    const auto type = head->headers.find("Content-Type");
    const std::string contentType = type == head->headers.end() ? std::string() : type->second;
    const auto length = head->headers.find("Content-Length");
    const auto encoding = head->headers.find("Transfer-Encoding");
    const bool chunked = encoding != head->headers.end() && encoding->second.find("chunked") != std::string::npos;
    const auto releaser = [pipe, upstream](bool) {
        pipe->cancel();
        if (upstream->joinable())
            upstream->join();
    };
    if (!chunked && length != head->headers.end()) {
        const size_t announced = size_t(std::strtoull(length->second.c_str(), nullptr, 10));
        if (announced == 0) {
            releaser(true);
            response.set_header("Content-Length", "0");
            if (!contentType.empty())
                response.set_header("Content-Type", contentType);
            return;
        }
        response.set_content_provider(
            announced, contentType.empty() ? "application/octet-stream" : contentType,
            [pipe](size_t, size_t, httplib::DataSink& sink) {
                const std::string* piece = nullptr;
                bool complete = false;
                if (pipe->pop(&piece, &complete))
                    return sink.write(piece->data(), piece->size());
                return false; // the phone broke off: so does the PC's connection
            },
            releaser);
        return;
    }
    response.set_chunked_content_provider(
        contentType.empty() ? "application/octet-stream" : contentType,
        [pipe](size_t, httplib::DataSink& sink) {
            const std::string* piece = nullptr;
            bool complete = false;
            if (pipe->pop(&piece, &complete))
                return sink.write(piece->data(), piece->size());
            if (!complete)
                return false;
            sink.done();
            return true;
        },
        releaser);
}

void forwardUpload(SimJournal& journal, const Hop& hop, const httplib::Request& request,
                   const httplib::ContentReader& reader, const httplib::Headers& headers,
                   httplib::Response& response)
{
    const std::string contentType = request.get_header_value(SimHttpService::kRawContentType);
    const size_t length = size_t(std::strtoull(request.get_header_value("Content-Length").c_str(), nullptr, 10));
    auto pipe = std::make_shared<Pipe>();
    httplib::Result result{nullptr, httplib::Error::Unknown};
    std::thread upstream([&] {
        httplib::Client client(hop.ip.toStdString(), hop.port);
        client.set_connection_timeout(kPhoneConnectTimeoutSec);
        client.set_read_timeout(kPhoneReadTimeoutSec);
        result = client.Post(
            hop.phonePath.c_str(), headers, length,
            [pipe](size_t, size_t, httplib::DataSink& sink) {
                const std::string* piece = nullptr;
                bool complete = false;
                if (pipe->pop(&piece, &complete))
                    return sink.write(piece->data(), piece->size());
                return false; // the PC broke off: so does the phone's connection
            },
            contentType);
        // A phone that answered early reads no more.
        pipe->cancel();
    });
    bool complete = false;
    try {
        complete = reader([pipe](const char* data, size_t size) { return pipe->push(data, size); });
    } catch (...) {
        complete = false;
    }
    pipe->close(complete);
    upstream.join();
    journalRelayed(journal, hop, result ? result->status : 0);
    if (!result) {
        replyUnreachable(response, httplib::to_string(result.error()));
        return;
    }
    for (const auto& [name, value] : result->headers) {
        if (!isOwnHeader(name))
            response.set_header(name.c_str(), value);
    }
    response.status = result->status;
    const std::string answerType = result->get_header_value("Content-Type");
    response.set_content(result->body, answerType.empty() ? "application/octet-stream" : answerType.c_str());
}

} // namespace SimCloudRelayStream
