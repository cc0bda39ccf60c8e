#pragma once

#include <QString>
#include <QStringList>

// What the command line asked for. parse() knows every command and option; a line it cannot
// use gives an error text and nothing else.
class NoxCliOptions
{
public:
    QString command;
    QStringList arguments; // the command's own arguments, options removed
    QString phone;         // "HOST:PORT" from --phone or NOXDISK_PHONE
    bool json = false;
    bool quiet = false;
    bool overwrite = false;
    int toCategory = -1; // mv --to-category; -1: the source category
    bool help = false;
    bool version = false;

    // Empty when the line is usable; else what is wrong with it.
    QString error;

    static NoxCliOptions parse(const QStringList& argv, const QString& phoneFromEnvironment);
    static QString usage();

    // Whether the command talks to a phone (all but "transfers").
    bool needsPhone() const;
    // Whether the command moves file contents and so owns the transfer list.
    bool isTransfer() const;

    // A category by number or by one of its names ("phone", "sd", ...); -1 when unknown.
    static int categoryOf(const QString& text);
    // A phone path as the phone wants it: leading "/", no trailing or doubled "/".
    static QString remotePath(const QString& text);
    // "HOST:PORT" with an IPv4 address and a usable port; false otherwise.
    static bool splitPhone(const QString& text, QString* host, int* port);
};
