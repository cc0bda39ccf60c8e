#pragma once

#include <string>

#include <QString>

#include <httplib.h>

class SimJournal;

// The relay's hop to a phone, streaming both ways: neither a download's nor an upload's body
// is ever held whole, only a few pieces in flight between the two connections. A phone that
// breaks off breaks the PC's connection at the same byte, and the other way round.
namespace SimCloudRelayStream {

// Where a relayed request goes and who sends it.
struct Hop
{
    QString ip;
    int port = 0;
    std::string phonePath;
    QString what; // "cmd" for the journal event "relayed"
    int toUid = 0;
    QString toDeviceId;
};

// POSTs body (JSON) to the phone and streams its answer back: status, headers (but the
// framing ones) and body, with the phone's Content-Length or chunked as the phone sent it.
void forwardAnswer(SimJournal& journal, const Hop& hop, const std::string& body,
                   const httplib::Headers& headers, httplib::Response& response);

// Streams the PC's request body (as it came, multipart framing included) to the phone and
// passes the phone's answer back. headers: what the phone gets besides Content-Type.
void forwardUpload(SimJournal& journal, const Hop& hop, const httplib::Request& request,
                   const httplib::ContentReader& reader, const httplib::Headers& headers,
                   httplib::Response& response);

} // namespace SimCloudRelayStream
