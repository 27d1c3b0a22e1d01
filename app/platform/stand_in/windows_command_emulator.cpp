/*
 * Answers reg.exe, net.exe and powershell.exe from a simulated Windows machine kept in a JSON
 * file, and hands other programs to another runner. run recognises a program by its full system
 * path, reads the machine's settings, waits out a set delay, then lets the program's handler read
 * or change the state and adds the command to the history. Each access goes through withState,
 * which loads the file anew under a lock, so objects and processes that use the same file share
 * one machine. An approved elevated start runs for real between two such accesses, outside the
 * lock.
 */
#include "platform/stand_in/windows_command_emulator.h"

#include "platform/administrators_folder.h"

#include "platform/powershell_scripts.h"
#include "platform/system_programs.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLockFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>
#include <QStandardPaths>
#include <QUuid>

#include <limits>
#include <utility>

namespace tavrin {

namespace {

using json::toQString;
using json::toStd;

constexpr int kHistoryLimit = 500;
// A Russian Windows: its console programs write Cyrillic in code page 866.
constexpr unsigned kDefaultOemCodePage = 866;
// The registry member maps a key's full path to an object of its values, each stored as its type
// and data. Keys lie flat side by side, so a subkey is a separate entry whose path merely starts
// with its parent's.
constexpr auto kMachineGuidKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography";
constexpr auto kInternetSettingsKey =
    "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// ---------------------------------------------------------------------------------------------------
// The state file

Json emptyMachine() {
    // These defaults also tell loadState which members the state must have and of what kind. A new
    // member needs its default here, because readers such as elevated() and
    // internetOptionsRefreshCount() take their member without testing its type.
    return Json{{"elevated", false},
                {"elevation_approved", true},
                {"registry", Json::object()},
                {"net_devices", Json::array()},
                {"adapter_marker_folders", Json::array()},
                {"unavailable", Json::array()},
                {"delays_ms", Json::object()},
                {"internet_options_refreshes", 0},
                {"oem_code_page", kDefaultOemCodePage},
                {"history", Json::array()}};
}

constexpr QLatin1StringView kAdapterMarkerFile("tun-adapter.json");

// The marker file of a TUN adapter with that friendly name.
bool adapterMarkerNamed(const QString& path, QLatin1StringView name) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    try {
        const Json marker = json::parse(file.readAll());
        return marker.is_object() && toQString(marker.value("friendly_name", std::string())) == name;
    } catch (const std::exception&) {
        return false;
    }
}

// What a new Windows installation has that the application reads.
Json freshMachine() {
    Json state = emptyMachine();
    const QString guid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // The guid is random, so it stays the same for later commands only because loadState reports
    // the new machine as created and withState then writes it to the file.
    state["registry"][kMachineGuidKey]["MachineGuid"] = Json{{"type", "REG_SZ"}, {"data", toStd(guid)}};
    state["registry"][kInternetSettingsKey]["ProxyEnable"] = Json{{"type", "REG_DWORD"}, {"data", 0}};
    return state;
}

// Integers read back from the file may come as unsigned; any number is the kind of any other.
bool sameKind(const Json& a, const Json& b) {
    // Parsing 3 gives an unsigned number, while the default 0 of internet_options_refreshes is a
    // signed one; comparing the types alone would set that count back to 0 at each load.
    return a.type() == b.type() || (a.is_number() && b.is_number());
}

// Sets created when the result should be written even though nobody changes it: for a missing file
// and for a damaged one. It leaves the flag alone otherwise, so the caller must start it at false.
// A file that exists but cannot be opened gives an empty machine without the flag, so reading
// alone does not try to replace it.
Json loadState(const QString& file, bool* created) {
    QFile in(file);
    if (!in.exists()) {
        *created = true;
        return freshMachine();
    }
    if (!in.open(QIODevice::ReadOnly)) {
        qWarning().noquote() << "windows emulator: cannot read" << file << in.errorString();
        return emptyMachine();
    }
    try {
        Json state = json::parse(in.readAll());
        if (state.is_object()) {
            // Members a hand-written file leaves out take their defaults.
            const Json defaults = emptyMachine();
            for (const auto& [key, value] : defaults.items()) {
                if (!state.contains(key) || !sameKind(state[key], value))
                    state[key] = value;
            }
            return state;
        }
    } catch (const std::exception&) {
    }
    qWarning().noquote() << "windows emulator: damaged state file" << file << "- starting empty";
    *created = true;
    return emptyMachine();
}

// QSaveFile writes to a temporary file and puts it in place at commit, so a failed write leaves
// the old state whole. A failure is only logged: the command's answer still goes out, but its
// change is lost.
void saveState(const QString& file, const Json& state) {
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly) || out.write(QByteArray::fromStdString(state.dump(2))) < 0 ||
        !out.commit())
        qWarning().noquote() << "windows emulator: cannot write" << file << out.errorString();
}

// Runs change on the state under the lock shared by every process using file; change returns whether
// it changed the state, which is then written back.
template <typename Change> void withState(const QString& file, Change&& change) {
    // The lock file lies in this folder, so the folder must exist before the lock is taken.
    QDir().mkpath(QFileInfo(file).absolutePath());
    QLockFile lock(file + QStringLiteral(".lock"));
    // Waits until the file is free. change must not call withState on the same file, since it
    // would wait for the lock its own caller holds, and it should stay short, since other
    // processes wait meanwhile.
    lock.lock();
    bool dirty = false;
    Json state = loadState(file, &dirty);
    if (change(state))
        dirty = true;
    // dirty may already be set by loadState, so a first access that merely reads still creates the
    // file.
    if (dirty)
        saveState(file, state);
}

// Paths below the system folder. startedEmulatedName compares the whole path, while emulatedName
// needs the last part alone; that part is also the name under which delays, unavailability and
// history are stored.
const QStringList& emulatedFiles() {
    static const QStringList files{QStringLiteral("reg.exe"), QString::fromLatin1(powershell::kProgram),
                                   QStringLiteral("net.exe")};
    return files;
}

// The lower-case file name ("reg.exe") of an emulated program given by name, with or without a folder
// or ".exe"; empty for any other program.
QString emulatedName(const QString& program) {
    static const QRegularExpression separators(QStringLiteral("[\\\\/]"));
    // For example "C:\Windows\System32\REG" becomes "reg", then "reg.exe".
    QString base = program.section(separators, -1).toLower();
    if (!base.endsWith(QLatin1String(".exe")))
        base += QLatin1String(".exe");
    for (const QString& file : emulatedFiles()) {
        if (file.section(QLatin1Char('\\'), -1) == base)
            return base;
    }
    return {};
}

// The file name of an emulated program started by its full path in the system folder, else empty.
// Another path or a bare name goes to real processes: on Windows it would not be sure to run the
// system's program.
QString startedEmulatedName(const QString& program) {
    for (const QString& file : emulatedFiles()) {
        if (program.compare(systemProgram(file), Qt::CaseInsensitive) == 0)
            return file.section(QLatin1Char('\\'), -1);
    }
    return {};
}

// Windows ignores case in registry key and value names, while a JSON object does not; findKey and
// findValue therefore go through the members with this comparison instead of looking a name up.
bool equalsIgnoringCase(const std::string& a, const QString& b) {
    return QString::compare(toQString(a), b, Qt::CaseInsensitive) == 0;
}

// An answer as composed here, in UTF-8; inCodePage turns it into what the program writes.
CommandResult answer(int exitCode, const QString& out, const QString& err = {}) {
    CommandResult result;
    result.exitCode = exitCode;
    result.standardOutput = out.toUtf8();
    result.standardError = err.toUtf8();
    return result;
}

// Takes UTF-8 as answer leaves it and must run once per result: a second pass would read bytes of
// the code page as UTF-8. The page goes into the result with the bytes, since they cannot be
// decoded without it.
CommandResult inCodePage(CommandResult result, unsigned codePage) {
    result.standardOutput = encodeCodePage(QString::fromUtf8(result.standardOutput), codePage);
    result.standardError = encodeCodePage(QString::fromUtf8(result.standardError), codePage);
    result.codePage = codePage;
    return result;
}

unsigned codePageOf(const Json& state) {
    const Json* page = json::find(state, "oem_code_page");
    // The size is tested before the number is narrowed to unsigned. A file with 70000, -1 or a
    // text here gives 866.
    return page && page->is_number_unsigned() && page->get<std::uint64_t>() <= 65535 ? page->get<unsigned>()
                                                                                     : kDefaultOemCodePage;
}

// ---------------------------------------------------------------------------------------------------
// reg.exe

const QString kNotFound =
    QStringLiteral("ERROR: The system was unable to find the specified registry key or value.\r\n");
const QString kAccessDenied = QStringLiteral("ERROR: Access is denied.\r\n");
const QString kCompleted = QStringLiteral("The operation completed successfully.\r\n");

QString usageHint(const QString& operation) {
    return QStringLiteral("Type \"REG %1 /?\" for usage.\r\n").arg(operation);
}
CommandResult invalidSyntax(const QString& operation) {
    return answer(1, {}, QStringLiteral("ERROR: Invalid syntax.\r\n") + usageHint(operation));
}
CommandResult invalidKeyName(const QString& operation) {
    return answer(1, {}, QStringLiteral("ERROR: Invalid key name.\r\n") + usageHint(operation));
}

// A key split into its root and the part below. An empty rest is the root itself, which regQuery
// accepts, regAdd calls an invalid name and regDelete denies.
struct RegKey {
    QString root; // full root name
    QString rest; // as typed, without surrounding backslashes
    QString path() const { return rest.isEmpty() ? root : root + QLatin1Char('\\') + rest; }
    // Keys other than the current user's need an elevated caller to change.
    bool needsElevation() const { return root != QLatin1String("HKEY_CURRENT_USER"); }
};

// Turns a typed key into full root name and rest: "hkcu\Software\App\" gives HKEY_CURRENT_USER and
// "Software\App". An unknown root, an empty text, a leading backslash or a doubled one inside
// gives nothing.
std::optional<RegKey> parseKey(QString text) {
    while (text.endsWith(QLatin1Char('\\')))
        text.chop(1);
    if (text.isEmpty() || text.startsWith(QLatin1Char('\\')) || text.contains(QLatin1String("\\\\")))
        return std::nullopt; // remote machines are not emulated
    static const QHash<QString, QString> roots{
        {QStringLiteral("HKLM"), QStringLiteral("HKEY_LOCAL_MACHINE")},
        {QStringLiteral("HKCU"), QStringLiteral("HKEY_CURRENT_USER")},
        {QStringLiteral("HKCR"), QStringLiteral("HKEY_CLASSES_ROOT")},
        {QStringLiteral("HKU"), QStringLiteral("HKEY_USERS")},
        {QStringLiteral("HKCC"), QStringLiteral("HKEY_CURRENT_CONFIG")},
    };
    const qsizetype slash = text.indexOf(QLatin1Char('\\'));
    QString root = (slash < 0 ? text : text.left(slash)).toUpper();
    if (roots.contains(root))
        root = roots.value(root);
    else if (!roots.values().contains(root))
        return std::nullopt;
    return RegKey{root, slash < 0 ? QString() : text.mid(slash + 1)};
}

Json::iterator findKey(Json& registry, const QString& path) {
    for (auto it = registry.begin(); it != registry.end(); ++it) {
        if (equalsIgnoringCase(it.key(), path))
            return it;
    }
    return registry.end();
}

Json::iterator findValue(Json& values, const QString& name) {
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (equalsIgnoringCase(it.key(), name))
            return it;
    }
    return values.end();
}

// Points into the loaded state, so it is valid just inside the withState call that found it and
// until that part of the state changes. key is kept so that a caller can erase the value.
struct FoundValue {
    Json* key;         // the key's object of values
    Json::iterator at; // the value in it
};

std::optional<FoundValue> lookupValue(Json& registry, const QString& path, const QString& name) {
    auto key = findKey(registry, path);
    if (key == registry.end())
        return std::nullopt;
    auto value = findValue(*key, name);
    if (value == key->end())
        return std::nullopt;
    return FoundValue{&*key, value};
}

// Sets a value, creating its key; an existing value keeps the case of its name.
void putValue(Json& registry, const QString& path, const QString& name, const QString& type,
              const Json& data) {
    auto key = findKey(registry, path);
    if (key == registry.end()) {
        registry[toStd(path)] = Json::object();
        key = findKey(registry, path);
    }
    auto existing = findValue(*key, name);
    // Writing "proxyenable" where "ProxyEnable" exists must hit that member; a second one
    // differing in case would leave findValue with two matches.
    const std::string storedName = existing != key->end() ? existing.key() : toStd(name);
    (*key)[storedName] = Json{{"type", toStd(type)}, {"data", data}};
}

// The added backslash keeps siblings out: "HKEY_CURRENT_USER\Software" is below
// "HKEY_CURRENT_USER" but not below "HKEY_CURRENT_USER\Soft".
bool isBelow(const std::string& candidate, const QString& path) {
    return toQString(candidate).startsWith(path + QLatin1Char('\\'), Qt::CaseInsensitive);
}

// A key also exists when it is merely a parent. On a fresh machine HKEY_LOCAL_MACHINE\SOFTWARE has
// no entry, yet the Cryptography key below it makes it exist. Roots exist even in an empty
// registry.
bool keyExists(Json& registry, const RegKey& key) {
    if (key.rest.isEmpty())
        return true;
    for (auto it = registry.begin(); it != registry.end(); ++it) {
        if (equalsIgnoringCase(it.key(), key.path()) || isBelow(it.key(), key.path()))
            return true;
    }
    return false;
}

// The types that regAdd and setRegistryValue take; parseData does not check a type against them,
// so both do it themselves.
const QStringList kTypes{QStringLiteral("REG_SZ"), QStringLiteral("REG_EXPAND_SZ"),
                         QStringLiteral("REG_DWORD"), QStringLiteral("REG_QWORD")};

bool isNumberType(const QString& type) {
    return type == QLatin1String("REG_DWORD") || type == QLatin1String("REG_QWORD");
}

// reg add's /d text as stored data; absent when malformed for the type.
std::optional<Json> parseData(const QString& type, const QString& text) {
    if (!isNumberType(type))
        return Json(toStd(text));
    const QString trimmed = text.trimmed();
    // A number without digits counts as 0, so adding a REG_DWORD without /d stores 0.
    if (trimmed.isEmpty())
        return Json(0);
    bool ok = false;
    const bool hex = trimmed.startsWith(QLatin1String("0x"), Qt::CaseInsensitive);
    // Without 0x the base is fixed at 10, so "010" is 10 and not octal. "0x1F" and "31" both give
    // 31; "0x" alone, other characters or a number beyond 64 bits clear ok.
    const qulonglong number = hex ? trimmed.mid(2).toULongLong(&ok, 16) : trimmed.toULongLong(&ok, 10);
    // A REG_DWORD holds 32 bits: 4294967295 is taken, 4294967296 is refused.
    if (!ok || (type == QLatin1String("REG_DWORD") && number > std::numeric_limits<quint32>::max()))
        return std::nullopt;
    return Json(std::uint64_t(number));
}

QString formatData(const Json& value) {
    const QString type = toQString(value.value("type", std::string()));
    const Json& data = value["data"];
    // Numbers print as reg.exe shows them, in hexadecimal: 8080 becomes 0x1f90. Data that is not
    // an unsigned number prints as 0x0, which also covers the signed 0 that parseData and
    // freshMachine store.
    if (isNumberType(type))
        return QStringLiteral("0x") +
               QString::number(data.is_number_unsigned() ? data.get<std::uint64_t>() : 0, 16);
    return data.is_string() ? toQString(data.get<std::string>()) : QString();
}

QString valueLine(const std::string& name, const Json& value) {
    return QStringLiteral("    %1    %2    %3\r\n")
        .arg(toQString(name), toQString(value.value("type", std::string())), formatData(value));
}

// For example, add HKCU\App /v Port /d 8080 /f gives the operation ADD, the key as typed, the
// options v and d and the flag f.
struct RegArguments {
    QString operation;
    QString key;
    QHash<QString, QString> options; // switch name (lower case) to its value
    QSet<QString> flags;
};

// reg's switches are case-insensitive and written with "/" or "-"; each may appear once.
std::optional<RegArguments> parseRegArguments(const QStringList& args, const QStringList& withValue,
                                              const QStringList& plainFlags) {
    if (args.size() < 2)
        return std::nullopt;
    RegArguments parsed{args[0].toUpper(), args[1], {}, {}};
    for (int i = 2; i < args.size(); ++i) {
        const QString& arg = args[i];
        if (arg.size() < 2 || (arg[0] != QLatin1Char('/') && arg[0] != QLatin1Char('-')))
            return std::nullopt;
        const QString name = arg.mid(1).toLower();
        if (withValue.contains(name)) {
            if (parsed.options.contains(name) || i + 1 >= args.size())
                return std::nullopt;
            // Taking the next argument whole lets a value start with a switch character: in "/d
            // /f" the data is "/f" and no flag is set.
            parsed.options.insert(name, args[++i]);
        } else if (plainFlags.contains(name) && !parsed.flags.contains(name)) {
            parsed.flags.insert(name);
        } else {
            return std::nullopt;
        }
    }
    return parsed;
}

// With /v the answer is that one value's line; without it, the key's own values and then the paths
// of its direct subkeys. Arguments are checked first, then the key's name, then whether it exists.
CommandResult regQuery(Json& registry, const QStringList& args) {
    const auto parsed = parseRegArguments(args, {QStringLiteral("v")}, {});
    if (!parsed)
        return invalidSyntax(QStringLiteral("QUERY"));
    const auto key = parseKey(parsed->key);
    if (!key)
        return invalidKeyName(QStringLiteral("QUERY"));
    if (!keyExists(registry, *key))
        return answer(1, {}, kNotFound);
    QString out = QStringLiteral("\r\n") + key->path() + QStringLiteral("\r\n");
    if (parsed->options.contains(QStringLiteral("v"))) {
        const auto found = lookupValue(registry, key->path(), parsed->options.value(QStringLiteral("v")));
        if (!found)
            return answer(1, {}, kNotFound);
        return answer(0, out + valueLine(found->at.key(), *found->at) + QStringLiteral("\r\n"));
    }
    auto entry = findKey(registry, key->path());
    // A key that is just a parent has no entry, and so no values to list.
    if (entry != registry.end()) {
        for (auto it = entry->begin(); it != entry->end(); ++it)
            out += valueLine(it.key(), *it);
    }
    out += QStringLiteral("\r\n");
    QStringList children;
    for (auto it = registry.begin(); it != registry.end(); ++it) {
        if (!isBelow(it.key(), key->path()))
            continue;
        // For HKEY_CURRENT_USER\Software an entry HKEY_CURRENT_USER\Software\Microsoft\Windows
        // leaves "Microsoft\Windows", of which the first part is the child. Several entries may
        // share that child, hence the test below.
        const QString child =
            toQString(it.key()).mid(key->path().size() + 1).section(QLatin1Char('\\'), 0, 0);
        if (!children.contains(child, Qt::CaseInsensitive))
            children << child;
    }
    for (const QString& child : children)
        out += key->path() + QLatin1Char('\\') + child + QStringLiteral("\r\n");
    return answer(0, out);
}

// Checks run from syntax over the key's name to the rights, so a malformed command to a protected
// key reports its syntax and not denied access.
CommandResult regAdd(Json& registry, bool elevated, const QStringList& args) {
    const auto parsed = parseRegArguments(
        args, {QStringLiteral("v"), QStringLiteral("t"), QStringLiteral("d")}, {QStringLiteral("f")});
    if (!parsed)
        return invalidSyntax(QStringLiteral("ADD"));
    const auto key = parseKey(parsed->key);
    if (!key || key->rest.isEmpty())
        return invalidKeyName(QStringLiteral("ADD"));
    // As with reg.exe, a missing /t means REG_SZ; a missing /d gives an empty text or 0.
    const QString type = parsed->options.value(QStringLiteral("t"), QStringLiteral("REG_SZ")).toUpper();
    const auto data = parseData(type, parsed->options.value(QStringLiteral("d")));
    if (!kTypes.contains(type) || !data)
        return invalidSyntax(QStringLiteral("ADD"));
    if (key->needsElevation() && !elevated)
        return answer(1, {}, kAccessDenied);
    // Without /v just the key is made. The entry is added when absent and otherwise left alone, so
    // the values of an existing key stay.
    if (!parsed->options.contains(QStringLiteral("v"))) {
        if (findKey(registry, key->path()) == registry.end())
            registry[toStd(key->path())] = Json::object();
        return answer(0, kCompleted);
    }
    const QString name = parsed->options.value(QStringLiteral("v"));
    if (const auto existing = lookupValue(registry, key->path(), name);
        existing && !parsed->flags.contains(QStringLiteral("f"))) {
        // The confirmation finds standard input closed: nothing is changed.
        return answer(
            1, QStringLiteral("Value %1 exists, overwrite(Yes/No)? ").arg(toQString(existing->at.key())));
    }
    putValue(registry, key->path(), name, type, *data);
    return answer(0, kCompleted);
}

CommandResult regDelete(Json& registry, bool elevated, const QStringList& args) {
    const auto parsed = parseRegArguments(args, {QStringLiteral("v")}, {QStringLiteral("f")});
    if (!parsed)
        return invalidSyntax(QStringLiteral("DELETE"));
    const auto key = parseKey(parsed->key);
    if (!key)
        return invalidKeyName(QStringLiteral("DELETE"));
    // Existence comes before rights: a missing protected key answers "not found" even to a caller
    // that is not elevated.
    if (!keyExists(registry, *key))
        return answer(1, {}, kNotFound);
    // A root is refused even to an elevated caller; the loop at the end would otherwise remove
    // everything below it.
    if ((key->needsElevation() && !elevated) || key->rest.isEmpty())
        return answer(1, {}, kAccessDenied);
    const bool force = parsed->flags.contains(QStringLiteral("f"));
    if (parsed->options.contains(QStringLiteral("v"))) {
        const QString name = parsed->options.value(QStringLiteral("v"));
        const auto found = lookupValue(registry, key->path(), name);
        if (!found)
            return answer(1, {}, kNotFound);
        // Without /f the confirmation gets no reply, as in regAdd, so the prompt is printed and
        // nothing is deleted.
        if (!force)
            return answer(1, QStringLiteral("Delete the registry value %1 (Yes/No)? ").arg(name));
        // The key's entry stays, so the key still exists after its last value is gone.
        found->key->erase(found->at);
        return answer(0, kCompleted);
    }
    if (!force)
        return answer(1,
                      QStringLiteral("Permanently delete the registry key %1 (Yes/No)? ").arg(key->path()));
    // Subkeys are entries of their own and must go too. erase returns the next entry, so the loop
    // steps forward itself only past those it keeps.
    for (auto it = registry.begin(); it != registry.end();) {
        if (equalsIgnoringCase(it.key(), key->path()) || isBelow(it.key(), key->path()))
            it = registry.erase(it);
        else
            ++it;
    }
    return answer(0, kCompleted);
}

CommandResult regCommand(Json& state, const QStringList& args) {
    const QString operation = args.value(0).toUpper();
    Json& registry = state["registry"];
    const bool elevated = state["elevated"].is_boolean() && state["elevated"].get<bool>();
    if (operation == QLatin1String("QUERY"))
        return regQuery(registry, args);
    if (operation == QLatin1String("ADD"))
        return regAdd(registry, elevated, args);
    if (operation == QLatin1String("DELETE"))
        return regDelete(registry, elevated, args);
    return answer(1, {}, QStringLiteral("ERROR: Invalid syntax.\r\nType \"REG /?\" for usage.\r\n"));
}

// ---------------------------------------------------------------------------------------------------
// net.exe

CommandResult netCommand(const Json& state, const QStringList& args) {
    if (args.size() != 1 || args[0].compare(QLatin1String("session"), Qt::CaseInsensitive) != 0)
        return answer(1, {}, QStringLiteral("The syntax of this command is:\r\n\r\nNET SESSION\r\n\r\n"));
    // Listing sessions needs administrator rights on Windows, so this command's exit code tells a
    // caller whether it is elevated: 0 when it is, 2 otherwise.
    if (state["elevated"].is_boolean() && state["elevated"].get<bool>())
        return answer(0, QStringLiteral("There are no entries in the list.\r\n\r\n"));
    return answer(2, {}, QStringLiteral("System error 5 has occurred.\r\n\r\nAccess is denied.\r\n\r\n"));
}

// ---------------------------------------------------------------------------------------------------
// powershell.exe

struct ElevatedStart {
    QString program;
    QString argumentList;
};

// A PowerShell single-quoted string at the start of text, read as PowerShell reads it: any of its single
// quotes opens and closes it, and two in a row stand for the second. rest is what follows it.
std::optional<QString> singleQuoted(QStringView text, QStringView* rest) {
    if (text.isEmpty() || !powershell::isSingleQuote(text.front()))
        return std::nullopt;
    QString value;
    for (qsizetype i = 1; i < text.size(); ++i) {
        if (!powershell::isSingleQuote(text[i])) {
            value += text[i];
            continue;
        }
        // The text 'D’’Angelo' gives D’Angelo: the first of the pair is skipped and the second
        // kept. This undoes the doubling of elevatedStartScript.
        if (i + 1 < text.size() && powershell::isSingleQuote(text[i + 1])) {
            value += text[++i];
            continue;
        }
        *rest = text.mid(i + 1);
        return value;
    }
    return std::nullopt;
}

// "$p = Start-Process -FilePath <string> -ArgumentList <string> -Verb RunAs -Wait -PassThru
// -ErrorAction Stop; exit $p.ExitCode".
std::optional<ElevatedStart> parseElevatedStart(QStringView script) {
    const auto expect = [&script](QLatin1StringView word) {
        if (!script.startsWith(word))
            return false;
        script = script.mid(word.size());
        return true;
    };
    // The fixed pieces must stay equal to the text that elevatedStartScript builds; a change in
    // one alone makes the script unrecognised.
    if (!expect(QLatin1StringView("$p = Start-Process -FilePath ")))
        return std::nullopt;
    // singleQuoted takes its text by value, so script may be both what it reads and where it puts
    // the rest.
    const auto program = singleQuoted(script, &script);
    if (!program || !expect(QLatin1StringView(" -ArgumentList ")))
        return std::nullopt;
    const auto argumentList = singleQuoted(script, &script);
    if (!argumentList ||
        script != QLatin1StringView(" -Verb RunAs -Wait -PassThru -ErrorAction Stop; exit $p.ExitCode"))
        return std::nullopt;
    return ElevatedStart{*program, *argumentList};
}

const QString kStartProcessFailure =
    QStringLiteral("Start-Process : This command cannot be run due to the error: ");

// Answers the scripts of powershell_scripts.h; an elevated start that may go ahead is left in start.
CommandResult powerShellCommand(Json& state, const QStringList& args, std::optional<ElevatedStart>& start) {
    QString script;
    for (int i = 0; i < args.size(); ++i) {
        const QString option = args[i].toLower();
        if (option == QLatin1String("-noprofile") || option == QLatin1String("-noninteractive") ||
            option == QLatin1String("-nologo"))
            continue;
        if (option == QLatin1String("-command")) {
            // Like PowerShell, takes everything after -Command as the script, joined with spaces;
            // options after it belong to the script.
            script = args.mid(i + 1).join(QLatin1Char(' ')).trimmed();
            break;
        }
        return answer(1, {},
                      QStringLiteral("emulator: unsupported powershell.exe option %1\r\n").arg(args[i]));
    }
    // The texts come from the functions the callers use, so a script changed there is still
    // recognised here, though its effect below does not change with it.
    if (script == powershell::internetOptionsRefreshScript()) {
        state["internet_options_refreshes"] = state["internet_options_refreshes"].get<int>() + 1;
        return answer(0, {});
    }
    if (script == powershell::staleAdapterRemovalScript()) {
        QString out;
        Json kept = Json::array();
        for (const Json& device : state["net_devices"]) {
            if (device.value("friendly_name", std::string()) != powershell::kTunAdapterFriendlyName) {
                kept.push_back(device);
                continue;
            }
            out += QStringLiteral("Microsoft PnP Utility\r\n\r\nRemoving device:         %1\r\n"
                                  "Device removed successfully.\r\n\r\n")
                       .arg(toQString(device.value("instance_id", std::string())));
        }
        state["net_devices"] = kept;
        // The adapter a TUN core left behind here is the marker file in its working folder.
        for (const Json& folder : state["adapter_marker_folders"]) {
            const QString marker = QDir(toQString(folder.get<std::string>())).filePath(kAdapterMarkerFile);
            if (!adapterMarkerNamed(marker, QLatin1StringView(powershell::kTunAdapterFriendlyName)))
                continue;
            // Removes a real file, unlike the devices above, which exist just in the state. The
            // folder stays listed, so a later marker in it is found too.
            QFile::remove(marker);
            out += QStringLiteral("Microsoft PnP Utility\r\n\r\nRemoving device:         %1\r\n"
                                  "Device removed successfully.\r\n\r\n")
                       .arg(QDir::toNativeSeparators(marker));
        }
        return answer(0, out);
    }
    if (auto elevated = parseElevatedStart(script)) {
        // An elevated caller gets no prompt, so a declined approval counts just for a caller that
        // is not elevated.
        const bool approved = state["elevated"].get<bool>() || state["elevation_approved"].get<bool>();
        if (!approved)
            return answer(
                1, {}, kStartProcessFailure + QStringLiteral("The operation was canceled by the user.\r\n"));
        if (!QFileInfo(elevated->program).isFile())
            return answer(1, {},
                          kStartProcessFailure +
                              QStringLiteral("The system cannot find the file specified.\r\n"));
        // The start is left to run, since this function works under the state's lock, which a long
        // program would hold for its whole duration. The exit code 0 is provisional and run
        // replaces it.
        start = std::move(elevated);
        return answer(0, {});
    }
    return answer(
        1, {},
        QStringLiteral("emulator: powershell.exe script not recognised: %1\r\n").arg(script.left(120)));
}

void record(Json& state, const QString& program, const QStringList& arguments, int exitCode) {
    Json args = Json::array();
    for (const QString& arg : arguments)
        args.push_back(toStd(arg));
    Json& history = state["history"];
    history.push_back(Json{{"program", toStd(program)}, {"arguments", args}, {"exit_code", exitCode}});
    while (history.size() > std::size_t(kHistoryLimit))
        history.erase(history.begin());
}

bool jsonListHas(const Json& list, const QString& text) {
    for (const Json& item : list) {
        if (item.is_string() && toQString(item.get<std::string>()) == text)
            return true;
    }
    return false;
}

} // namespace

// -------------------------------------------------------------------------------------------------------

WindowsCommandEmulator::WindowsCommandEmulator(QString stateFile, Scheduler& scheduler,
                                               CommandRunner* passThrough)
    : _stateFile(std::move(stateFile)), _scheduler(scheduler),
      _ownProcesses(passThrough ? nullptr : std::make_unique<ProcessCommandRunner>(scheduler)),
      _passThrough(passThrough ? passThrough : _ownProcesses.get()) {}

QString WindowsCommandEmulator::defaultStateFile() {
    const QString configured = qEnvironmentVariable("TAVRIN_WINDOWS_EMULATOR_STATE");
    if (!configured.trimmed().isEmpty())
        return configured;
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/tavrin-windows-emulator/state.json");
}

// The parameters are taken by value because a coroutine can outlive the expression that called it
// once it suspends; references to the caller's temporaries could then dangle.
QCoro::Task<CommandResult> WindowsCommandEmulator::run(QString program, QStringList arguments,
                                                       Millis timeLimit, QStringList environment) {
    const QString name = startedEmulatedName(program);
    if (name.isEmpty()) {
        CommandResult passed = co_await _passThrough->run(program, arguments, timeLimit, environment);
        co_return passed;
    }
    if (environment != systemProgramEnvironment())
        throw CommandError(
            CommandError::Kind::FailedToStart,
            QStringLiteral("%1 could not be started: not with the system's environment").arg(program));
    bool unavailable = false;
    bool elevated = false;
    Millis delay{0};
    unsigned codePage = kDefaultOemCodePage;
    // The settings are copied out and the lock is released before the wait below, so a slow
    // command does not hold up others. They are a snapshot: a change made during the delay does
    // not affect the code page or the unavailability of this run.
    withState(_stateFile, [&](Json& state) {
        elevated = state["elevated"].is_boolean() && state["elevated"].get<bool>();
        unavailable = jsonListHas(state["unavailable"], name);
        codePage = codePageOf(state);
        if (const Json* ms = json::find(state["delays_ms"], toStd(name)); ms && ms->is_number_integer())
            delay = Millis(ms->get<std::int64_t>());
        return false;
    });
    // An elevated PowerShell compiles (Add-Type) in its TEMP folder, which must be no folder the user's
    // programs can write.
    if (elevated && name == QLatin1String("powershell.exe") &&
        !environment.contains(QStringLiteral("TEMP=") +
                              QDir::toNativeSeparators(administratorsFolderPath() + QStringLiteral("/temp"))))
        throw CommandError(CommandError::Kind::FailedToStart,
                           QStringLiteral("%1 could not be started: elevated, with a temporary folder of the "
                                          "user's")
                               .arg(program));
    if (unavailable)
        throw CommandError(CommandError::Kind::FailedToStart,
                           QStringLiteral("%1 could not be started: No such file or directory").arg(program));
    if (delay.count() > 0) {
        // With a delay of 5000 and a limit of 3000 this sleeps 3000 ms and then times out; a delay
        // equal to the limit still finishes. A command that times out here never reaches its
        // handler, so it changes neither state nor history.
        co_await _scheduler.sleep(std::min(delay, timeLimit));
        if (delay > timeLimit)
            throw CommandError(CommandError::Kind::TimedOut,
                               QStringLiteral("%1 did not end within %2 ms and was killed")
                                   .arg(program)
                                   .arg(timeLimit.count()));
    }

    CommandResult result;
    std::optional<ElevatedStart> start;
    // The command's change to the state and its history entry are written in one step, so another
    // process sees both or neither.
    withState(_stateFile, [&](Json& state) {
        if (name == QLatin1String("reg.exe"))
            result = regCommand(state, arguments);
        else if (name == QLatin1String("net.exe"))
            result = netCommand(state, arguments);
        else
            result = powerShellCommand(state, arguments, start);
        // An elevated start is not recorded yet, because its exit code is known after the program
        // ends.
        if (!start)
            record(state, name, arguments, result.exitCode);
        return true;
    });
    if (!start)
        co_return inCodePage(std::move(result), codePage);

    // The elevated program runs for real (with this user's rights); -Wait waits for it, and the script
    // exits with its exit code.
    try {
        const CommandResult ran = co_await _passThrough->run(
            start->program, QProcess::splitCommand(start->argumentList), timeLimit);
        result.exitCode = ran.exitCode;
    } catch (const CommandError& error) {
        // A time limit passed is the caller's matter and leaves no history entry. Other failures
        // to run become what PowerShell prints when Start-Process fails, with exit code 1.
        if (error.kind() == CommandError::Kind::TimedOut)
            throw;
        result = answer(1, {}, kStartProcessFailure + error.message() + QStringLiteral("\r\n"));
    }
    // The state is loaded anew, so changes made while the program ran are kept. Entries thus stand
    // in the order of ending, not of starting.
    withState(_stateFile, [&](Json& state) {
        record(state, name, arguments, result.exitCode);
        return true;
    });
    co_return inCodePage(std::move(result), codePage);
}

void WindowsCommandEmulator::resetToEmptyMachine() {
    withState(_stateFile, [](Json& state) {
        // An empty machine lacks even the MachineGuid and ProxyEnable values of a new one, and
        // loses history, delays and elevation too.
        state = emptyMachine();
        return true;
    });
}

bool WindowsCommandEmulator::setRegistryValue(const QString& key, const QString& name, const QString& type,
                                              const QString& data) {
    // Same checks of key, type and data as regAdd, but without the test for rights, the overwrite
    // prompt or a history entry. They run before the lock is taken, so refused input leaves the
    // file alone.
    const auto parsed = parseKey(key);
    const QString upperType = type.toUpper();
    const auto stored = parseData(upperType, data);
    if (!parsed || parsed->rest.isEmpty() || !kTypes.contains(upperType) || !stored)
        return false;
    withState(_stateFile, [&](Json& state) {
        putValue(state["registry"], parsed->path(), name, upperType, *stored);
        return true;
    });
    return true;
}

namespace {
// Gives read the stored value while the lock is held, and returns nothing for a malformed key, a
// missing key or a missing value.
template <typename Read>
auto readValue(const QString& file, const QString& key, const QString& name, Read&& read)
    -> std::optional<QString> {
    const auto parsed = parseKey(key);
    std::optional<QString> result;
    if (!parsed)
        return result;
    withState(file, [&](Json& state) {
        if (const auto found = lookupValue(state["registry"], parsed->path(), name))
            result = read(*found->at);
        return false;
    });
    return result;
}
} // namespace

std::optional<QString> WindowsCommandEmulator::registryValue(const QString& key, const QString& name) const {
    // Gives the form reg.exe prints, so a REG_DWORD of 1 reads as "0x1".
    return readValue(_stateFile, key, name, [](const Json& value) { return formatData(value); });
}

void WindowsCommandEmulator::removeRegistryValue(const QString& key, const QString& name) {
    const auto parsed = parseKey(key);
    if (!parsed)
        return;
    withState(_stateFile, [&](Json& state) {
        const auto found = lookupValue(state["registry"], parsed->path(), name);
        if (found)
            found->key->erase(found->at);
        return bool(found);
    });
}

bool WindowsCommandEmulator::elevated() const {
    bool result = false;
    withState(_stateFile, [&](Json& state) {
        // get would throw on another type; loadState has already replaced a value that is not a
        // boolean.
        result = state["elevated"].get<bool>();
        return false;
    });
    return result;
}

// Decides whether reg.exe may change keys outside HKEY_CURRENT_USER, what NET SESSION answers, and
// whether run demands the administrators' TEMP folder for PowerShell.
void WindowsCommandEmulator::setElevated(bool elevated) {
    withState(_stateFile, [&](Json& state) {
        state["elevated"] = elevated;
        return true;
    });
}

// Stands for the user's answer to the elevation prompt; with false, an elevated start fails as
// cancelled unless the machine is already elevated.
void WindowsCommandEmulator::setElevationApproved(bool approved) {
    withState(_stateFile, [&](Json& state) {
        state["elevation_approved"] = approved;
        return true;
    });
}

void WindowsCommandEmulator::addNetDevice(const QString& instanceId, const QString& friendlyName) {
    withState(_stateFile, [&](Json& state) {
        state["net_devices"].push_back(
            Json{{"instance_id", toStd(instanceId)}, {"friendly_name", toStd(friendlyName)}});
        return true;
    });
}

// The folder is just noted; whether it holds an adapter is read from its marker file when the
// removal script runs.
void WindowsCommandEmulator::addAdapterMarkerFolder(const QString& folder) {
    withState(_stateFile, [&](Json& state) {
        state["adapter_marker_folders"].push_back(toStd(folder));
        return true;
    });
}

QList<EmulatedNetDevice> WindowsCommandEmulator::netDevices() const {
    QList<EmulatedNetDevice> devices;
    withState(_stateFile, [&](Json& state) {
        for (const Json& device : state["net_devices"])
            devices.append({toQString(device.value("instance_id", std::string())),
                            toQString(device.value("friendly_name", std::string()))});
        return false;
    });
    return devices;
}

void WindowsCommandEmulator::setUnavailable(const QString& program, bool unavailable) {
    const QString name = emulatedName(program);
    withState(_stateFile, [&](Json& state) {
        // The name is dropped first and then added if wanted, so repeated calls leave one entry
        // and false clears it.
        Json kept = Json::array();
        for (const Json& item : state["unavailable"]) {
            if (!item.is_string() || toQString(item.get<std::string>()) != name)
                kept.push_back(item);
        }
        if (unavailable)
            kept.push_back(toStd(name));
        state["unavailable"] = kept;
        return true;
    });
}

// Counts in milliseconds and replaces an earlier delay; 0 stores an entry that run treats as no
// delay.
void WindowsCommandEmulator::setDelay(const QString& program, Millis delay) {
    const QString name = emulatedName(program);
    withState(_stateFile, [&](Json& state) {
        state["delays_ms"][toStd(name)] = std::int64_t(delay.count());
        return true;
    });
}

// Oldest first. Programs passed on to the other runner are not in it, nor are commands for which
// run threw.
QList<EmulatedCommand> WindowsCommandEmulator::history() const {
    QList<EmulatedCommand> commands;
    withState(_stateFile, [&](Json& state) {
        for (const Json& entry : state["history"]) {
            EmulatedCommand command;
            command.program = toQString(entry.value("program", std::string()));
            for (const Json& arg : entry.value("arguments", Json::array()))
                command.arguments << toQString(arg.get<std::string>());
            command.exitCode = entry.value("exit_code", 0);
            commands.append(command);
        }
        return false;
    });
    return commands;
}

void WindowsCommandEmulator::clearHistory() {
    withState(_stateFile, [](Json& state) {
        state["history"] = Json::array();
        return true;
    });
}

unsigned WindowsCommandEmulator::oemCodePage() const {
    unsigned page = kDefaultOemCodePage;
    withState(_stateFile, [&](Json& state) {
        page = codePageOf(state);
        return false;
    });
    return page;
}

// A number above 65535 is stored but read back as 866.
void WindowsCommandEmulator::setOemCodePage(unsigned codePage) {
    withState(_stateFile, [&](Json& state) {
        state["oem_code_page"] = codePage;
        return true;
    });
}

int WindowsCommandEmulator::internetOptionsRefreshCount() const {
    int count = 0;
    withState(_stateFile, [&](Json& state) {
        count = state["internet_options_refreshes"].get<int>();
        return false;
    });
    return count;
}

} // namespace tavrin
