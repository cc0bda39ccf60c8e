#pragma once

namespace NoxShutdown {

// Deletes the long-lived services in their fixed order (each one's pointer is cleared).
// Services that were never created are skipped.
void destroyServices();

} // namespace NoxShutdown
