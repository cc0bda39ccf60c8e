#include <httplib.h>

#include "SimCloudRoutes.h"
#include "SimCloudState.h"
#include "SimHttpService.h"

namespace SimCloudRoutes {

// Registers two simulator-only routes that are not wrapped by the switches: a GET ping that names
// this peer "cloud", and a POST that passes a JSON registration to SimCloudState::registerPhone.
// The POST answers code 0, or 400 with the state's reason. The lambda holds state by reference, so
// state must outlive the service.
void addDeviceRoutes(SimHttpService& http, SimCloudState& state)
{
    http.addRoute("GET", "/__sim/ping", [](const httplib::Request&, httplib::Response& response) {
        SimHttp::replyJson(response,
                           QJsonObject{{QStringLiteral("code"), 0}, {QStringLiteral("peer"), QStringLiteral("cloud")}});
    });
    http.addRoute("POST", "/__sim/registerPhone",
                  [&state](const httplib::Request& request, httplib::Response& response) {
                      QJsonObject registration;
                      if (!SimHttp::readJsonBody(request, response, &registration))
                          return;
                      QString error;
                      if (!state.registerPhone(registration, &error)) {
                          SimHttp::replyError(response, 400, error, 400);
                          return;
                      }
                      SimHttp::replyJson(response, QJsonObject{{QStringLiteral("code"), 0}});
                  });
}

} // namespace SimCloudRoutes
