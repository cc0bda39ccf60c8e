#pragma once

class QCoreApplication;

// Turns a request to end the process from outside (SIGTERM, SIGINT, SIGHUP on Linux) into
// a normal quit of the event loop, so that the services shut down in order and the
// identity and settings are saved.
namespace NoxTermination {

void install(QCoreApplication* app);

} // namespace NoxTermination
