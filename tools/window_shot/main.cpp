// tavrin_window_shot: saves a screenshot of the top-level window with a given title on the X display
// every few seconds, printing the file's path each time; the whole screen while there is no such
// window. Ends on SIGTERM or when the display goes away.
//
//   tavrin_window_shot --out FILE [--title TEXT] [--every SECONDS]

#include <QCommandLineParser>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QSaveFile>
#include <QScreen>
#include <QTimer>

#include <xcb/xcb.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

template <typename T> using Reply = std::unique_ptr<T, decltype(&std::free)>;

// The window's title as X keeps it (the ICCCM name, which Qt sets alongside the EWMH one).
QByteArray windowName(xcb_connection_t* connection, xcb_window_t window) {
    const auto cookie =
        xcb_get_property(connection, 0, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256);
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(connection, cookie, nullptr), &std::free);
    if (!reply)
        return {};
    return QByteArray(static_cast<const char*>(xcb_get_property_value(reply.get())),
                      xcb_get_property_value_length(reply.get()));
}

bool isViewable(xcb_connection_t* connection, xcb_window_t window) {
    Reply<xcb_get_window_attributes_reply_t> reply(
        xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), nullptr),
        &std::free);
    return reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
}

// A viewable child of the root window with the title; 0 when there is none. Without a window manager
// the application's windows are the root's own children.
xcb_window_t findWindow(xcb_connection_t* connection, xcb_window_t root, const QByteArray& title) {
    Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr), &std::free);
    if (!tree)
        return 0;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    // Topmost first: the stacking order puts the highest last.
    for (int i = xcb_query_tree_children_length(tree.get()) - 1; i >= 0; --i) {
        if (windowName(connection, children[i]) == title && isViewable(connection, children[i]))
            return children[i];
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    std::signal(SIGTERM, [](int) { QGuiApplication::quit(); });
    std::signal(SIGINT, [](int) { QGuiApplication::quit(); });

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Screenshots of a window on the X display."));
    parser.addHelpOption();
    const QCommandLineOption outOpt(QStringLiteral("out"), QStringLiteral("The PNG file."),
                                    QStringLiteral("file"));
    const QCommandLineOption titleOpt(QStringLiteral("title"), QStringLiteral("The window's title."),
                                      QStringLiteral("text"), QStringLiteral("Tavrin VPN"));
    const QCommandLineOption everyOpt(QStringLiteral("every"), QStringLiteral("Seconds between two."),
                                      QStringLiteral("seconds"), QStringLiteral("3"));
    parser.addOptions({outOpt, titleOpt, everyOpt});
    parser.process(app);
    const QString out = parser.value(outOpt);
    const int seconds = parser.value(everyOpt).toInt();
    if (out.isEmpty() || seconds <= 0) {
        std::fputs("tavrin_window_shot: --out FILE and a positive --every are needed\n", stderr);
        return 2;
    }
    auto* x11 = app.nativeInterface<QNativeInterface::QX11Application>();
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!x11 || !screen) {
        std::fputs("tavrin_window_shot: no X display\n", stderr);
        return 2;
    }
    xcb_connection_t* connection = x11->connection();
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    const QByteArray title = parser.value(titleOpt).toUtf8();

    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, &app, [&] {
        if (xcb_connection_has_error(connection)) {
            QGuiApplication::exit(0);
            return;
        }
        const QPixmap shot = screen->grabWindow(findWindow(connection, root, title));
        QSaveFile file(out);
        if (shot.isNull() || !file.open(QIODevice::WriteOnly) || !shot.toImage().save(&file, "PNG") ||
            !file.commit())
            return;
        std::printf("screenshot: %s\n", qPrintable(out));
        std::fflush(stdout);
    });
    timer.start(seconds * 1000);
    return app.exec();
}
