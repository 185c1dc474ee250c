#pragma once

namespace toolkit {

// The desktop's message buses, as the toolkit reaches them.
//
// With no session bus named in the environment, libdbus starts one of its own the first time
// the toolkit asks for it ("autolaunch"): it writes ~/.dbus and leaves a bus daemon running
// after the program has ended. Call before the application object is created; without a
// session bus the toolkit then has none, and starts none.
void refuseSessionBusAutolaunch();

// Call after the application object is created and before the first window. Without a session
// bus to ask, the accessibility (AT-SPI) bus is the one the desktop announces on the X root
// window; either way, the toolkit's accessibility bridge comes up on a bus so named, so that a
// screen reader reaches the window.
void connectAccessibilityBus();

} // namespace toolkit
