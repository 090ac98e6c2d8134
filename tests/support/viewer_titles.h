// Window titles the viewer shows, as the tests look for them. Held once so that every
// suite waits for the same text.
#pragma once

namespace fixture {

// The main window's title from start-up until the first pan.
inline constexpr const char *kFirstTitle = "Mundoscope v1.0 - Use mouse 'click and drag' to pan";

}  // namespace fixture
