/*
 * Publishes each channel's version page as plain text on its own GET path; the text is read from
 * the state on every request, so setVersion shows on the next fetch.
 */
#include <httplib.h>

#include "SimCloudRoutes.h"
#include "SimCloudState.h"
#include "SimHttpService.h"

namespace SimCloudRoutes {

void addWebRoutes(SimHttpService& http, SimCloudState& state)
{
    const auto page = [&state](SimCloudState::Channel channel) {
        return [&state, channel](const httplib::Request&, httplib::Response& response) {
            response.set_content(state.versionPage(channel).toStdString(), "text/plain;charset=UTF-8");
        };
    };
    http.addRoute("GET", "/download/check/disk_pc_release", page(SimCloudState::Channel::Release));
    http.addRoute("GET", "/download/check/disk_pc_release_test", page(SimCloudState::Channel::Test));
}

} // namespace SimCloudRoutes
