#pragma once

// Where the window system is missing (a server without a desktop), the program still runs:
// it falls back to Qt's offscreen platform instead of aborting at start. Call before the
// application object is built.
namespace NoxDisplay {

void ensureUsablePlatform();

} // namespace NoxDisplay
