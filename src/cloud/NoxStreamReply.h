#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QPair>
#include <QSslConfiguration>
#include <QSslError>

class QNetworkCookieJar;
class QSslSocket;

// A POST whose answer is a large body read as it arrives, on a connection of its own.
//
// The network manager decrypts on its own thread into a buffer nothing bounds: when the
// reader falls behind, a fast TLS peer fills memory. Here the socket's read buffer is
// bounded, so a slow reader slows the sender through TCP instead.
//
// It behaves as the manager's replies do for the parts the program uses: status, raw
// headers, Content-Length, readyRead, downloadProgress, errorOccurred and finished; abort()
// finishes at once with OperationCanceledError; cookies come from and go to the given jar.
// The answer may have a Content-Length, be chunked, or end with the connection.
// One request per connection ("Connection: close"); redirects are not followed.
class NoxStreamReply : public QNetworkReply
{
    Q_OBJECT
public:
    NoxStreamReply(const QNetworkRequest& request, const QByteArray& body, QNetworkCookieJar* cookies,
                   QObject* parent = nullptr);
    ~NoxStreamReply() override;

    // Decrypted bytes held before the socket stops reading, and body bytes held for the reader.
    static constexpr qint64 kSocketBufferBytes = 1 << 20;
    static constexpr qint64 kBodyBufferBytes = 1 << 20;
    // A status line and headers longer than this are not an answer.
    static constexpr int kMaxHeadBytes = 64 * 1024;

    void abort() override;
    void close() override;
    qint64 bytesAvailable() const override;
    void setReadBufferSize(qint64 size) override;

signals:
    void sslErrorsSeen(const QList<QSslError>& errors);

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    enum class Stage { Connecting, Head, Body, ChunkSize, ChunkData, ChunkDataEnd, Trailer, Done };

    void start(const QByteArray& body);
    QByteArray requestHead(qint64 bodySize) const;
    void onConnected();
    void onSocketReadyRead();
    void onSocketDisconnected();
    void onSocketError();
    // Moves what the socket holds into the body buffer, as far as the buffer takes it.
    void pump();
    // One step of reading the answer; false when it needs more bytes or room, or ended.
    bool step();
    bool parseHead();
    void applyHead();
    bool readLine(QByteArray* line);
    // Appends at most this many body bytes from the socket; the count taken.
    qint64 readBody(qint64 want);
    void compactBody();
    qint64 heldBody() const;
    void finishBody();
    void fail(NetworkError code, const QString& message);
    // Emits what happened since the last call: metadata, data, progress, the end.
    void notify();
    void scheduleNotify();
    void stopSocket();

    QSslSocket* m_socket = nullptr;
    QNetworkCookieJar* m_cookies = nullptr;
    QByteArray m_pendingBody;
    Stage m_stage = Stage::Connecting;
    QByteArray m_reason;
    QList<QPair<QByteArray, QByteArray>> m_headers;
    int m_status = 0; // 0 until the status line came
    qint64 m_headBytes = 0;
    QByteArray m_body;
    qint64 m_bodyOffset = 0; // bytes of m_body already read
    qint64 m_bodyLimit = kBodyBufferBytes;
    qint64 m_contentLength = -1; // -1: chunked, or up to the end of the connection
    qint64 m_chunkLeft = 0;
    qint64 m_received = 0;
    bool m_toClose = false; // the body ends with the connection
    bool m_socketClosed = false;
    bool m_headReady = false;
    bool m_headAnnounced = false;
    bool m_dataPending = false;
    bool m_progressPending = false;
    bool m_finishAnnounced = false;
    bool m_notifyScheduled = false;
};
