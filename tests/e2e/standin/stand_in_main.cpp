// qavi-standin: the service stand-in that the end-to-end tests run the installed player against.
// Commands come as JSON lines on stdin and each gets one JSON line on stdout; logs go to stderr.

#include "stand_in_service.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonDocument>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

using qavi::standin::StandInOptions;
using qavi::standin::StandInService;

namespace {

// Compact JSON escapes line breaks inside strings, so one object is exactly one line of output.
// The flush matters because stdout into a pipe is buffered, and a driver waiting for a reply would
// otherwise hang. Replies and events both reach this on the main thread, so their lines do not
// interleave.
void writeLine(const QJsonObject &object)
{
    const QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(line.constData(), 1, std::size_t(line.size()), stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("qavi-standin"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("The service stand-in of the end-to-end tests"));
    parser.addHelpOption();
    const QCommandLineOption apiPort(QStringLiteral("api-port"), QStringLiteral("API port on 127.0.0.1"),
                                     QStringLiteral("port"), QStringLiteral("0"));
    const QCommandLineOption stateDir(QStringLiteral("state-dir"), QStringLiteral("Folder of ca.pem, catalog.json, tracks"),
                                      QStringLiteral("dir"));
    const QCommandLineOption timeZone(QStringLiteral("timezone"),
                                      QStringLiteral("IANA zone of the schedule and station days (default: TZ, else the system's)"),
                                      QStringLiteral("zone"));
    const QCommandLineOption trackSeconds(QStringLiteral("track-seconds"), QStringLiteral("Length of each track (>= 25)"),
                                          QStringLiteral("seconds"), QStringLiteral("30"));
    const QCommandLineOption blockMinutes(QStringLiteral("station-block-minutes"),
                                          QStringLiteral("Length of each station block"), QStringLiteral("minutes"),
                                          QStringLiteral("2"));
    const QCommandLineOption wav(QStringLiteral("wav"), QStringLiteral("Serve WAV instead of MP3"));
    parser.addOptions({apiPort, stateDir, timeZone, trackSeconds, blockMinutes, wav});
    parser.process(app);

    StandInOptions options;
    // toUInt() returns 0 for text that is not a number, and 0 is also the default port, so only
    // this flag tells the two apart.
    bool portOk = false;
    const uint port = parser.value(apiPort).toUInt(&portOk);
    // The cast would turn 70000 into 4464; the range test below therefore looks at the uncast
    // value.
    options.apiPort = quint16(port);
    options.stateDir = parser.value(stateDir);
    // A TZ variable may carry a colon before the zone name, which QTimeZone would not accept. An
    // empty result leaves the choice of zone to the service's constructor.
    options.timeZone = parser.isSet(timeZone) ? parser.value(timeZone) : qEnvironmentVariable("TZ").remove(u':');
    options.trackSeconds = parser.value(trackSeconds).toInt();
    options.stationBlockMinutes = parser.value(blockMinutes).toInt();
    options.encodeMp3 = !parser.isSet(wav);
    // Text that is no number has become 0 by now and fails the minimum tests. Blocks have to fill
    // a day exactly: 2 gives 720 of them, while 7 leaves 5 minutes over and is refused. The test
    // for less than 1 stands before the modulo, so zero never divides.
    if (!portOk || port > 65535 || options.stateDir.isEmpty() || options.trackSeconds < 25
        || options.stationBlockMinutes < 1 || 1440 % options.stationBlockMinutes != 0) {
        std::fputs("usage: qavi-standin --api-port <port> --state-dir <dir> [--timezone <zone>] "
                   "[--track-seconds >=25] [--station-block-minutes <divisor of 1440>] [--wav]\n",
                   stderr);
        return 2;
    }

    StandInService service(options);
    try {
        service.start();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "stand-in: cannot start: %s\n", error.what());
        return 1;
    }
    // Connected after start(), so the ready line is the first one a driver reads.
    QObject::connect(&service, &StandInService::event, &app, [](const QJsonObject &event) { writeLine(event); });
    writeLine(service.readyEvent());

    // stdin is read on a thread of its own; each line is run on the main thread. It is left to
    // end with the process, as a blocking read cannot be interrupted.
    std::thread([&app, &service] {
        // The references to app and service stay valid for as long as this thread lives, because
        // main() leaves through _Exit and does not unwind its stack.
        std::string line;
        while (std::getline(std::cin, line)) {
            const QByteArray bytes = QByteArray::fromStdString(line).trimmed();
            if (bytes.isEmpty())
                continue;
            // The bytes are captured by copy, as the next getline overwrites the line. Queued
            // calls run in the order they were posted, so replies keep the order of the commands.
            QMetaObject::invokeMethod(&app, [&app, &service, bytes] {
                QJsonParseError error;
                const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
                if (!document.isObject()) {
                    writeLine(QJsonObject{{QStringLiteral("reply"), QString()},
                                          {QStringLiteral("ok"), false},
                                          {QStringLiteral("error"), QString(u"not a JSON object: " + error.errorString())}});
                    return;
                }
                // The reply goes out before the quit, so the command that ends the process is
                // answered too.
                writeLine(service.handle(document.object()));
                if (service.quitRequested())
                    app.quit();
            }, Qt::QueuedConnection);
        }
        // A closed stdin ends the process as well. This call queues behind the commands already
        // read, which are therefore run first.
        QMetaObject::invokeMethod(&app, [&app] { app.quit(); }, Qt::QueuedConnection);
    }).detach();

    const int code = app.exec();
    // _Exit runs no destructors and need not flush stdio, so whatever is still buffered is written
    // here.
    std::fflush(stdout);
    // The reading thread may still sit in a read of stdin.
    std::_Exit(code);
}
