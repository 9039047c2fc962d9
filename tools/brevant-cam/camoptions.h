#pragma once
// Command-line options of brevant-cam.
#include <QHostAddress>
#include <QSize>
#include <QString>
#include <QStringList>

struct CamOptions {
    QString name = QStringLiteral("Brevant Cam");
    QString key; // empty: derived from name, address and command port
    QHostAddress bind = QHostAddress(QStringLiteral("127.0.0.1"));
    quint16 commandPort = 2000;
    quint16 mediaPort = 5544; // high definition; standard definition is one above
    QSize size = QSize(1920, 1080);
    int fps = 30;
    int bitrate = 4000000; // bits per second
    int gop = 30;          // frames from one key frame to the next
    QString video;         // Annex B file to loop instead of the live test picture
    int busy = -1;         // connection count to report; -1: the real number of sessions
    QString images;        // folder of stored JPEG images
    enum class Picture { Page, Bars };
    Picture picture = Picture::Page; // a document on a desk, or the moving test pattern
    int maxClients = 32; // command connections, and likewise video connections
    bool console = false; // commands on standard input
    double playAfter = -1; // seconds until the film starts by itself; -1: never

    // Parses arguments (program name first). On false, error holds the message;
    // helpRequested is set when --help was given (and the result is then false).
    bool Parse(const QStringList& arguments, QString& error, bool& helpRequested);
    static QString HelpText();
};
