/*
 * Turns a command line into a NoxCliOptions in two stages. A single pass over argv sorts words
 * from options, taking a value for --phone and --to-category either from "=" or from the next
 * word. The first word is then the command, which is checked in turn against its argument count,
 * the options it accepts, its category argument and, when it talks to a phone, the phone address.
 * The first problem found fills error and returns at once, so fields after it keep their defaults.
 * Category names in the arguments are replaced by their numbers, so later code can call toInt on
 * them.
 */
#include "NoxCliOptions.h"

#include <QHash>

#include "NoxUtils.h"

namespace {

// How many words may follow a command word; parse rejects any count outside minArgs..maxArgs.
struct CommandShape
{
    int minArgs;
    int maxArgs; // -1: no limit
};

// Built once, on the first call. For example, download is {3, -1}: a category, at least one phone
// path and the local folder, with no upper bound.
const QHash<QString, CommandShape>& commands()
{
    static const QHash<QString, CommandShape> table{
        {QStringLiteral("categories"), {0, 0}}, {QStringLiteral("ls"), {1, 2}},
        {QStringLiteral("download"), {3, -1}},  {QStringLiteral("upload"), {3, -1}},
        {QStringLiteral("mkdir"), {2, 2}},      {QStringLiteral("rename"), {3, 3}},
        {QStringLiteral("rm"), {2, -1}},        {QStringLiteral("mv"), {3, -1}},
        {QStringLiteral("transfers"), {0, 0}},  {QStringLiteral("resume"), {0, 0}},
    };
    return table;
}

// Which options each command takes besides --phone, --quiet and --help.
bool takesOption(const QString& command, const QString& option)
{
    // Only --json, --overwrite and --to-category reach this check, because parse collects only
    // those three. Every other option is allowed with any command.
    if (option == QLatin1String("--json"))
        return command == QLatin1String("categories") || command == QLatin1String("ls") ||
               command == QLatin1String("transfers");
    if (option == QLatin1String("--overwrite"))
        return command == QLatin1String("download");
    if (option == QLatin1String("--to-category"))
        return command == QLatin1String("mv");
    return false;
}

} // namespace

NoxCliOptions NoxCliOptions::parse(const QStringList& argv, const QString& phoneFromEnvironment)
{
    NoxCliOptions o;
    // The environment value comes first, so a later --phone replaces it.
    o.phone = phoneFromEnvironment;
    QStringList words;
    QStringList options;
    // Set by "--": every word after it is a word, even one that starts with '-'.
    bool onlyWords = false;
    for (int i = 0; i < argv.size(); ++i) {
        const QString& a = argv.at(i);
        // A lone "-" is a word, not an option.
        if (onlyWords || !a.startsWith(QLatin1Char('-')) || a == QLatin1String("-")) {
            words << a;
            continue;
        }
        if (a == QLatin1String("--")) {
            onlyWords = true;
            continue;
        }
        QString name = a;
        QString value;
        bool hasValue = false;
        const int eq = a.indexOf(QLatin1Char('='));
        // Only long options are split at "=". A word like "-q=1" keeps its whole text as the name
        // and then fails as an unknown option.
        if (a.startsWith(QLatin1String("--")) && eq > 0) {
            name = a.left(eq);
            value = a.mid(eq + 1);
            hasValue = true;
        }
        const bool needsValue = name == QLatin1String("--phone") || name == QLatin1String("--to-category");
        if (needsValue && !hasValue) {
            if (i + 1 >= argv.size()) {
                o.error = QStringLiteral("option %1 needs a value").arg(name);
                return o;
            }
            value = argv.at(++i);
            hasValue = true;
        } else if (!needsValue && hasValue) {
            o.error = QStringLiteral("option %1 takes no value").arg(name);
            return o;
        }
        // A flag given twice just sets its field again, so repeats are harmless.
        if (name == QLatin1String("--help") || name == QLatin1String("-h")) {
            o.help = true;
        } else if (name == QLatin1String("--version")) {
            o.version = true;
        } else if (name == QLatin1String("--phone")) {
            o.phone = value;
        } else if (name == QLatin1String("--quiet") || name == QLatin1String("-q")) {
            o.quiet = true;
        } else if (name == QLatin1String("--json")) {
            o.json = true;
            // Only the per-command options go into options. --phone, --quiet, --help and --version
            // are allowed with every command.
            options << name;
        } else if (name == QLatin1String("--overwrite")) {
            o.overwrite = true;
            options << name;
        } else if (name == QLatin1String("--to-category")) {
            // Checked at once, and stored as a number. For example, "--to-category sd" gives 11.
            o.toCategory = categoryOf(value);
            if (o.toCategory < 0) {
                o.error = QStringLiteral("unknown category: %1").arg(value);
                return o;
            }
            options << name;
        } else {
            o.error = QStringLiteral("unknown option: %1").arg(a);
            return o;
        }
    }
    // help and version win over everything else: no command is needed, and command errors are not
    // reported.
    if (o.help || o.version)
        return o;
    if (words.isEmpty()) {
        o.error = QStringLiteral("no command given");
        return o;
    }
    // The command's own arguments keep their order.
    o.command = words.takeFirst();
    o.arguments = words;
    const auto shape = commands().constFind(o.command);
    if (shape == commands().constEnd()) {
        o.error = QStringLiteral("unknown command: %1").arg(o.command);
        return o;
    }
    // Checked only now because options may come before the command word.
    for (const QString& option : qAsConst(options)) {
        if (!takesOption(o.command, option)) {
            o.error = QStringLiteral("%1 does not take %2").arg(o.command, option);
            return o;
        }
    }
    // For example, "rename 9 /a" has 2 arguments but rename needs 3, so it is refused.
    if (o.arguments.size() < shape->minArgs || (shape->maxArgs >= 0 && o.arguments.size() > shape->maxArgs)) {
        o.error = QStringLiteral("wrong number of arguments for %1").arg(o.command);
        return o;
    }
    // The category is the first argument, except for upload where it comes after the local paths.
    const bool categoryFirst = o.command != QLatin1String("upload") && o.command != QLatin1String("categories") &&
                               o.command != QLatin1String("transfers") && o.command != QLatin1String("resume");
    // For upload the category is second to last. For example, "upload a.txt b/ 9 /Docs" gives
    // arguments [a.txt, b/, 9, /Docs], so the index is 2. With upload's minimum of 3 arguments the
    // index is at least 1. The categories, transfers and resume commands take no category (-1).
    const int categoryIndex = categoryFirst ? 0 : (o.command == QLatin1String("upload") ? o.arguments.size() - 2 : -1);
    if (categoryIndex >= 0) {
        const int category = categoryOf(o.arguments.at(categoryIndex));
        if (category < 0) {
            o.error = QStringLiteral("unknown category: %1").arg(o.arguments.at(categoryIndex));
            return o;
        }
        // The name becomes its number text, so "phone" becomes "9".
        o.arguments[categoryIndex] = QString::number(category);
    }
    // The phone is checked last, and only for commands that talk to it. host and port are used
    // only to validate; the runner splits the address again.
    if (o.needsPhone()) {
        QString host;
        int port = 0;
        if (o.phone.isEmpty()) {
            o.error = QStringLiteral("no phone given: use --phone HOST:PORT or set NOXDISK_PHONE");
            return o;
        }
        if (!splitPhone(o.phone, &host, &port)) {
            o.error = QStringLiteral("not a phone address (IPv4 address and port, e.g. 192.168.1.20:8888): %1")
                          .arg(o.phone);
            return o;
        }
    }
    return o;
}

bool NoxCliOptions::needsPhone() const
{
    // Decided by the command word alone.
    return command != QLatin1String("transfers");
}

bool NoxCliOptions::isTransfer() const
{
    return command == QLatin1String("download") || command == QLatin1String("upload") ||
           command == QLatin1String("resume");
}

int NoxCliOptions::categoryOf(const QString& text)
{
    static const QHash<QString, int> names{
        {QStringLiteral("udisk"), 1}, {QStringLiteral("album"), 2}, {QStringLiteral("photos"), 3},
        {QStringLiteral("phone"), 9}, {QStringLiteral("sd"), 11},   {QStringLiteral("usb"), 12},
    };
    bool ok = false;
    const int number = text.toInt(&ok);
    // Numbers go to the phone as they are: an app may know categories this list does not.
    if (ok)
        return number >= 0 ? number : -1;
    // Names are matched in lower case, so "SD" and "sd" both give 11. Any other text, or a
    // negative number, gives -1.
    return names.value(text.toLower(), -1);
}

QString NoxCliOptions::remotePath(const QString& text)
{
    // For example, "//DCIM//Camera/" gives "/DCIM/Camera", and both "" and "/" give "/".
    const QStringList parts = text.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return QLatin1Char('/') + parts.join(QLatin1Char('/'));
}

bool NoxCliOptions::splitPhone(const QString& text, QString* host, int* port)
{
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0)
        return false;
    bool ok = false;
    const int number = text.mid(colon + 1).toInt(&ok);
    const QString address = text.left(colon);
    if (!ok || !NoxUtils::isUsablePort(number) || !NoxUtils::isIpv4Literal(address))
        return false;
    *host = address;
    *port = number;
    return true;
}

QString NoxCliOptions::usage()
{
    // Plain text only. parse does not read it: the command table, takesOption and categoryOf
    // decide what is accepted.
    return QStringLiteral(
        "Usage: noxdisk-cli [--phone HOST:PORT] [options] <command> [arguments]\n"
        "\n"
        "Works with a phone's storage on the LAN, the way NoxDisk does, without a window.\n"
        "The phone is given by --phone or the environment variable NOXDISK_PHONE: the\n"
        "address and port its app shows for connecting from a PC.\n"
        "\n"
        "Commands:\n"
        "  categories                               the phone's storage categories\n"
        "  ls <category> [path]                     a folder's contents (default /)\n"
        "  download <category> <path>... <folder>   files or folders into a local folder\n"
        "  upload <local path>... <category> <folder>  files or folders into a phone folder\n"
        "  mkdir <category> <path>                  a new folder\n"
        "  rename <category> <path> <new name>      rename a file or folder\n"
        "  rm <category> <path>...                  delete files or folders\n"
        "  mv <category> <path>... <folder>         move into a folder (--to-category N: of\n"
        "                                           another category)\n"
        "  transfers                                the transfer list (no phone needed)\n"
        "  resume                                   go on with every unfinished transfer of\n"
        "                                           the phone\n"
        "\n"
        "Categories: 1 (udisk, my U-disk), 2 (album), 3 (photos, phone album), 9 (phone, phone\n"
        "storage), 11 (sd, SD card), 12 (usb, U-disk).\n"
        "\n"
        "Options:\n"
        "  --phone HOST:PORT   the phone (IPv4 address and port)\n"
        "  --json              categories, ls, transfers: one JSON document on stdout\n"
        "  --overwrite         download: fetch files that are already there again\n"
        "                      (default: keep them)\n"
        "  --to-category N     mv: the destination folder is in category N\n"
        "  -q, --quiet         no progress on stderr\n"
        "  -h, --help          this text\n"
        "  --version           the version\n"
        "  --                  the end of the options: later words starting with - are paths\n"
        "\n"
        "Transfers use NoxDisk's transfer list and temporary files: a download or upload that\n"
        "was cut off goes on where it stopped when the same command runs again (or with\n"
        "resume). While NoxDisk runs it owns that list, so download, upload and resume refuse\n"
        "to run; the other commands work beside it.\n"
        "\n"
        "Exit status: 0 done; 1 the phone refused or a transfer failed; 2 usage error;\n"
        "3 phone unreachable or hand-shake failed; 4 busy (NoxDisk or another transfer runs).\n"
        "\n"
        "Examples:\n"
        "  export NOXDISK_PHONE=192.168.1.20:8888\n"
        "  noxdisk-cli categories\n"
        "  noxdisk-cli --json ls phone /DCIM\n"
        "  noxdisk-cli download 9 /DCIM/Camera ~/Pictures\n"
        "  noxdisk-cli upload report.pdf photos/ 9 /Documents\n"
        "  noxdisk-cli mkdir 9 /Documents/2026\n"
        "  noxdisk-cli rename 9 /Documents/old.txt new.txt\n"
        "  noxdisk-cli mv 9 /Documents/a.txt /Documents/b.txt /Archive\n"
        "  noxdisk-cli mv --to-category 11 9 /Movies/film.mp4 /Movies\n"
        "  noxdisk-cli rm 9 /Documents/draft.txt\n"
        "  noxdisk-cli transfers --json\n"
        "  noxdisk-cli --phone 192.168.1.20:8888 resume\n");
}
