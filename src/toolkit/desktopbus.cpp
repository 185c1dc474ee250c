#include "toolkit/desktopbus.h"

#include <QByteArray>
#include <QtGlobal>

#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN)
#include <QGuiApplication>
#include <QtGui/private/qtguiglobal_p.h>
#if QT_CONFIG(accessibility_atspi_bridge)
#include <QtGui/private/qspiaccessiblebridge_p.h>
#endif
#if QT_CONFIG(xcb)
#include <xcb/xcb.h>
#endif

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#endif

namespace toolkit {

#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN)

namespace {

bool noSessionBus = false;

// Where libdbus looks for the session bus before it autolaunches one: the environment, then the
// user's bus socket in the runtime folder.
bool sessionBusNamed()
{
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return true;
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    struct stat st;
    return !runtime.isEmpty() && ::stat((runtime + "/bus").constData(), &st) == 0 && S_ISSOCK(st.st_mode);
}

#if QT_CONFIG(xcb)
// The address that the AT-SPI bus launcher puts in the property AT_SPI_BUS of the root window of
// $DISPLAY's screen, or nothing.
QByteArray atSpiBusOfDisplay()
{
    // Only on X itself: the offscreen platform answers as an X application too, without a
    // connection when there is no display.
    const auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || QGuiApplication::platformName() != u"xcb")
        return {};
    xcb_connection_t *c = x11->connection();
    if (!c || xcb_connection_has_error(c))
        return {};
    char *host = nullptr;
    int display = 0;
    int screenNumber = 0;
    if (xcb_parse_display(nullptr, &host, &display, &screenNumber))
        std::free(host);
    else
        screenNumber = 0;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber && screens.rem > 1; ++i)
        xcb_screen_next(&screens);

    const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, 10, "AT_SPI_BUS"), nullptr), &std::free);
    if (!atom || atom->atom == XCB_ATOM_NONE)
        return {};
    const std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> property(
        xcb_get_property_reply(c, xcb_get_property(c, 0, screens.data->root, atom->atom, XCB_ATOM_STRING, 0, 1024),
                               nullptr),
        &std::free);
    if (!property || property->format != 8)
        return {};
    return QByteArray(static_cast<const char *>(xcb_get_property_value(property.get())),
                      xcb_get_property_value_length(property.get()));
}
#endif

} // namespace

void refuseSessionBusAutolaunch()
{
    if (sessionBusNamed())
        return;
    // An address of no transport libdbus knows: asked for the session bus, it fails at once.
    noSessionBus = true;
    qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
}

void connectAccessibilityBus()
{
#if QT_CONFIG(accessibility_atspi_bridge)
#if QT_CONFIG(xcb)
    // The root window names the bus for programs outside the desktop's session (the way AT-SPI's
    // own client library finds it), where the session bus' org.a11y.Bus cannot be asked.
    if (noSessionBus && qEnvironmentVariableIsEmpty("AT_SPI_BUS_ADDRESS")) {
        const QByteArray address = atSpiBusOfDisplay();
        if (!address.isEmpty())
            qputenv("AT_SPI_BUS_ADDRESS", address);
    }
#endif
    if (qEnvironmentVariableIsEmpty("AT_SPI_BUS_ADDRESS"))
        return;
    // Given a bus by AT_SPI_BUS_ADDRESS, Qt's bridge connects to it and announces itself enabled
    // before it listens to that announcement (Qt 6.4), so it never comes up: bring it up here.
    if (QSpiAccessibleBridge *bridge = QSpiAccessibleBridge::instance()) {
        if (!bridge->isActive() && bridge->dBusConnection().isConnected())
            bridge->enabledChanged(true);
    }
#endif
}

#else

void refuseSessionBusAutolaunch() {}
void connectAccessibilityBus() {}

#endif

} // namespace toolkit
