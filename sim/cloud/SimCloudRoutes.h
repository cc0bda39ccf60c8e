#pragma once

class SimCloudState;
class SimHttpService;

// Each group of the maker's endpoints registers its routes on the listener that serves it.
// New groups (account /zavorir/..., relay /noxdisk/...) get a file and a function here.
namespace SimCloudRoutes {

// The web server: version pages.
void addWebRoutes(SimHttpService& http, SimCloudState& state);
// The peer's own endpoints, outside the maker's paths: /__sim/ping, /__sim/registerPhone.
void addDeviceRoutes(SimHttpService& http, SimCloudState& state);

} // namespace SimCloudRoutes
