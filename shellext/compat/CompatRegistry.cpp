// The registry as one file per root under the folder the caller chooses.
// File lines: "K<tab>path" for a key, "V<tab>name<tab>type<tab>hex data" for a value of the
// key above it; "%", tab and line breaks inside names are written as %XX.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "CompatText.h"
#include "ShellExtSystem.h"

namespace {

// These are the access bits that would change a key; a handle asking for any of them on a
// read-only machine root is refused.
constexpr REGSAM kChangeAccess = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | 0x00010000 /* DELETE */;

struct Value
{
    std::u16string name;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

// path keeps the spelling the key was first created with. Values keep insertion order, which is
// also their order in the file.
struct Key
{
    std::u16string path;
    std::vector<Value> values;
};

// Keys by folded path; names compare without regard to case, as on Windows.
using Store = std::map<std::u16string, Key>;

// An HKEY for a non-root key points to one of these, allocated by openHandle and freed by
// RegCloseKey. Since it holds no data, every call reloads the file, and a key deleted while open
// is noticed at its next use.
struct OpenKey
{
    int root = 0;
    std::u16string path;
    REGSAM access = 0;
};

// One lock covers all registry calls, so a load, change and save never interleave within this
// process; other processes sharing the file are not covered.
std::mutex g_mutex;

// The user root is 1 and the machine root is 2. Any other handle gives 0 and is then taken to be
// an OpenKey.
int rootOf(HKEY key)
{
    if (key == HKEY_CURRENT_USER)
        return 1;
    if (key == HKEY_LOCAL_MACHINE)
        return 2;
    return 0;
}

std::string fileOf(int root)
{
    // With the variable unset or empty, every file path is empty and resolve rejects every handle.
    const char* dir = std::getenv("NOXSHELLEXT_REGISTRY_DIR");
    if (!dir || !*dir)
        return std::string();
    return std::string(dir) + (root == 2 ? "/HKEY_LOCAL_MACHINE" : "/HKEY_CURRENT_USER");
}

bool readOnly(int root)
{
    // Only the machine root can be made read-only, and only by the exact value "1".
    const char* flag = std::getenv("NOXSHELLEXT_HKLM_READONLY");
    return root == 2 && flag && std::strcmp(flag, "1") == 0;
}

std::string escape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        // These four characters would break the tab-separated line format, so each becomes % plus
        // two hex digits; for example, a tab becomes %09.
        if (c == '%' || c == '\t' || c == '\n' || c == '\r') {
            char buffer[4];
            std::snprintf(buffer, sizeof(buffer), "%%%02X", unsigned(static_cast<unsigned char>(c)));
            out += buffer;
        } else {
            out += c;
        }
    }
    return out;
}

std::string unescape(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A % without two characters after it is copied as it stands.
        if (text[i] == '%' && i + 2 < text.size()) {
            out += char(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::vector<std::string> split(const std::string& line)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(line);
    // Consecutive tabs give empty parts, but a trailing tab gives none, so an empty hex field may
    // be absent from the parts.
    while (std::getline(in, part, '\t'))
        parts.push_back(part);
    return parts;
}

void addKey(Store& store, const std::u16string& path)
{
    // Every key's parents exist too.
    size_t pos = 0;
    while (true) {
        // Each backslash marks a prefix that is added; for A\B\C that ensures A, A\B and A\B\C
        // exist.
        const size_t next = path.find(u'\\', pos);
        const std::u16string prefix = path.substr(0, next);
        const std::u16string folded = CompatText::folded(prefix);
        // An existing key keeps its spelling; only new prefixes take the spelling given here.
        if (!store.count(folded))
            store[folded].path = prefix;
        if (next == std::u16string::npos)
            break;
        pos = next + 1;
    }
}

// A root nobody wrote yet looks like a fresh Windows one.
Store load(int root)
{
    Store store;
    // The root itself is the key with the empty path, present in every store.
    store[u""].path = u"";
    std::ifstream in(fileOf(root));
    if (!in) {
        // Without a file the store holds the root, Software and Software\Classes, so the
        // registration code can open Classes.
        addKey(store, u"Software\\Classes");
        return store;
    }
    std::string line;
    Key* current = nullptr;
    while (std::getline(in, line)) {
        const std::vector<std::string> parts = split(line);
        if (parts.size() >= 2 && parts[0] == "K") {
            const std::u16string path = CompatText::fromUtf8(unescape(parts[1]));
            addKey(store, path);
            // The V lines that follow attach to this key until the next K line.
            current = &store[CompatText::folded(path)];
        } else if (parts[0] == "K") {
            current = &store[u""];
        } else if (parts.size() >= 3 && parts[0] == "V" && current) {
            Value value;
            value.name = CompatText::fromUtf8(unescape(parts[1]));
            value.type = DWORD(std::strtoul(parts[2].c_str(), nullptr, 10));
            const std::string hex = parts.size() >= 4 ? parts[3] : std::string();
            for (size_t i = 0; i + 1 < hex.size(); i += 2)
                value.data.push_back(BYTE(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
            current->values.push_back(value);
        }
    }
    return store;
}

bool save(int root, const Store& store)
{
    const std::string file = fileOf(root);
    // The file is written as .new and then renamed over the old one, so a reader never sees a
    // partly written file.
    const std::string temporary = file + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        if (!out)
            return false;
        // The map is ordered by folded path, so a parent is always written before its children.
        for (const auto& entry : store) {
            out << "K\t" << escape(CompatText::toUtf8(entry.second.path.c_str())) << "\n";
            for (const Value& value : entry.second.values) {
                out << "V\t" << escape(CompatText::toUtf8(value.name.c_str())) << "\t" << value.type << "\t";
                for (BYTE b : value.data) {
                    char buffer[3];
                    std::snprintf(buffer, sizeof(buffer), "%02x", b);
                    out << buffer;
                }
                out << "\n";
            }
        }
        if (!out.flush())
            return false;
    }
    return std::rename(temporary.c_str(), file.c_str()) == 0;
}

// The root, path and access of a handle; false for a handle that is none.
bool resolve(HKEY key, int* root, std::u16string* path, REGSAM* access)
{
    if (!key)
        return false;
    if (const int predefined = rootOf(key)) {
        *root = predefined;
        path->clear();
        *access = KEY_ALL_ACCESS;
    } else {
        const OpenKey* open = reinterpret_cast<const OpenKey*>(key);
        *root = open->root;
        *path = open->path;
        *access = open->access;
    }
    // Fails when no storage folder is set, so without one every call returns ERROR_INVALID_HANDLE.
    return !fileOf(*root).empty();
}

std::u16string join(const std::u16string& base, LPCWSTR sub)
{
    // An empty sub key leaves the base unchanged. For example, the root plus A gives A, and key A
    // plus B gives A\B.
    const std::u16string tail = CompatText::fromWide(sub);
    if (base.empty())
        return tail;
    if (tail.empty())
        return base;
    return base + u"\\" + tail;
}

HKEY openHandle(int root, const std::u16string& path, REGSAM access)
{
    OpenKey* open = new OpenKey;
    open->root = root;
    open->path = path;
    open->access = access;
    return reinterpret_cast<HKEY>(open);
}

Value* findValue(Key& key, LPCWSTR name)
{
    const std::u16string wanted = CompatText::folded(CompatText::fromWide(name));
    for (Value& value : key.values) {
        if (CompatText::folded(value.name) == wanted)
            return &value;
    }
    return nullptr;
}

// A sub key may not start with a backslash; null is allowed and means the key itself.
bool validSubKey(LPCWSTR sub)
{
    return !sub || (*sub != u'\\');
}

} // namespace

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM access, PHKEY result)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!result)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    int root = 0;
    std::u16string base;
    REGSAM granted = 0;
    if (!resolve(key, &root, &base, &granted))
        return ERROR_INVALID_HANDLE;
    if (!validSubKey(subKey))
        return ERROR_INVALID_PARAMETER;
    const std::u16string path = join(base, subKey);
    Store store = load(root);
    // Opening never creates a key: a missing path fails before the access check.
    if (!store.count(CompatText::folded(path)))
        return ERROR_FILE_NOT_FOUND;
    // The read-only check comes after the existence check, so a missing key reports not found even
    // on a read-only root.
    if ((access & kChangeAccess) && readOnly(root))
        return ERROR_ACCESS_DENIED;
    *result = openHandle(root, store[CompatText::folded(path)].path, access);
    return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD, LPWSTR, DWORD, REGSAM access, void*, PHKEY result,
                        DWORD* disposition)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!result)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    int root = 0;
    std::u16string base;
    REGSAM granted = 0;
    if (!resolve(key, &root, &base, &granted))
        return ERROR_INVALID_HANDLE;
    if (!validSubKey(subKey))
        return ERROR_INVALID_PARAMETER;
    const std::u16string path = join(base, subKey);
    Store store = load(root);
    const bool exists = store.count(CompatText::folded(path)) != 0;
    // On a read-only root an existing key may still be opened for reading, but creating a key or
    // asking for change access is refused.
    if (readOnly(root) && (!exists || (access & kChangeAccess)))
        return ERROR_ACCESS_DENIED;
    if (!exists) {
        // Creation needs KEY_CREATE_SUB_KEY on the parent handle (granted), not on the access
        // requested for the new key.
        if (!(granted & KEY_CREATE_SUB_KEY))
            return ERROR_ACCESS_DENIED;
        addKey(store, path);
        // A failed save is reported as access denied, as on the other write paths.
        if (!save(root, store))
            return ERROR_ACCESS_DENIED;
    }
    if (disposition)
        *disposition = exists ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
    *result = openHandle(root, store[CompatText::folded(path)].path, access);
    return ERROR_SUCCESS;
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD, DWORD type, const BYTE* data, DWORD size)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    int root = 0;
    std::u16string path;
    REGSAM granted = 0;
    if (!resolve(key, &root, &path, &granted))
        return ERROR_INVALID_HANDLE;
    // The handle's own access is checked, so a key opened with KEY_READ alone cannot take values.
    if (!(granted & KEY_SET_VALUE) || readOnly(root))
        return ERROR_ACCESS_DENIED;
    if (!data && size)
        return ERROR_INVALID_PARAMETER;
    Store store = load(root);
    auto it = store.find(CompatText::folded(path));
    if (it == store.end())
        return ERROR_FILE_NOT_FOUND; // deleted while open
    Value* value = findValue(it->second, valueName);
    // A new value is appended, which keeps file order. An existing value keeps its stored name and
    // takes the new type and data.
    if (!value) {
        it->second.values.push_back(Value());
        value = &it->second.values.back();
        value->name = CompatText::fromWide(valueName);
    }
    value->type = type;
    value->data.assign(data, data + size);
    return save(root, store) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, DWORD*, DWORD* type, BYTE* data, DWORD* size)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    int root = 0;
    std::u16string path;
    REGSAM granted = 0;
    if (!resolve(key, &root, &path, &granted))
        return ERROR_INVALID_HANDLE;
    if (data && !size)
        return ERROR_INVALID_PARAMETER;
    Store store = load(root);
    auto it = store.find(CompatText::folded(path));
    if (it == store.end())
        return ERROR_FILE_NOT_FOUND;
    const Value* value = findValue(it->second, valueName);
    if (!value)
        return ERROR_FILE_NOT_FOUND;
    if (type)
        *type = value->type;
    if (!size)
        return ERROR_SUCCESS;
    const DWORD needed = DWORD(value->data.size());
    // A buffer too small gets the needed size back along with ERROR_MORE_DATA. A null buffer with
    // a size pointer only reports the size; for a 6-byte value, *size becomes 6.
    if (data && *size < needed) {
        *size = needed;
        return ERROR_MORE_DATA;
    }
    if (data && needed)
        std::memcpy(data, value->data.data(), needed);
    *size = needed;
    return ERROR_SUCCESS;
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    int root = 0;
    std::u16string path;
    REGSAM granted = 0;
    if (!resolve(key, &root, &path, &granted))
        return ERROR_INVALID_HANDLE;
    if (!(granted & KEY_SET_VALUE) || readOnly(root))
        return ERROR_ACCESS_DENIED;
    Store store = load(root);
    auto it = store.find(CompatText::folded(path));
    if (it == store.end())
        return ERROR_FILE_NOT_FOUND;
    Value* value = findValue(it->second, valueName);
    if (!value)
        return ERROR_FILE_NOT_FOUND;
    // value points into the vector, so its distance from data() gives the index to erase.
    it->second.values.erase(it->second.values.begin() + (value - it->second.values.data()));
    return save(root, store) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    int root = 0;
    std::u16string base;
    REGSAM granted = 0;
    if (!resolve(key, &root, &base, &granted))
        return ERROR_INVALID_HANDLE;
    // A null or empty sub key is refused, so this call never deletes the handle's own key.
    if (!subKey || !*subKey || !validSubKey(subKey))
        return ERROR_INVALID_PARAMETER;
    if (readOnly(root))
        return ERROR_ACCESS_DENIED;
    const std::u16string folded = CompatText::folded(join(base, subKey));
    Store store = load(root);
    if (!store.count(folded))
        return ERROR_FILE_NOT_FOUND;
    // As on Windows, a key with subkeys is not deleted.
    const std::u16string childPrefix = folded + u"\\";
    // Children sort right after the prefix, so the first key at or after folded plus a backslash
    // shows whether any child exists. For a\b, a\b\c would be found but a\bc would not match.
    auto child = store.lower_bound(childPrefix);
    if (child != store.end() && child->first.compare(0, childPrefix.size(), childPrefix) == 0)
        return ERROR_ACCESS_DENIED;
    store.erase(folded);
    return save(root, store) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR, DWORD*, DWORD*, DWORD* subKeys, DWORD* maxSubKeyLength,
                         DWORD* maxClassLength, DWORD* values, DWORD* maxValueNameLength, DWORD* maxValueLength,
                         DWORD* securityDescriptor, void*)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    int root = 0;
    std::u16string path;
    REGSAM granted = 0;
    if (!resolve(key, &root, &path, &granted))
        return ERROR_INVALID_HANDLE;
    Store store = load(root);
    const std::u16string folded = CompatText::folded(path);
    auto it = store.find(folded);
    if (it == store.end())
        return ERROR_FILE_NOT_FOUND;
    DWORD children = 0;
    // For the root, every non-empty key matches the empty prefix, so only keys without a backslash
    // count as its children.
    const std::u16string childPrefix = folded.empty() ? folded : folded + u"\\";
    for (const auto& entry : store) {
        if (entry.first.empty() || entry.first == folded)
            continue;
        // Only direct children count, meaning no further backslash after the prefix; for a, a\b
        // counts but a\b\c does not.
        if (entry.first.compare(0, childPrefix.size(), childPrefix) == 0 &&
            entry.first.find(u'\\', childPrefix.size()) == std::u16string::npos)
            ++children;
    }
    if (subKeys)
        *subKeys = children;
    if (values)
        *values = DWORD(it->second.values.size());
    // Lengths and the descriptor size are not tracked and read as 0.
    for (DWORD* unused : {maxSubKeyLength, maxClassLength, maxValueNameLength, maxValueLength, securityDescriptor}) {
        if (unused)
            *unused = 0;
    }
    return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key)
{
    if (!key)
        return ERROR_INVALID_HANDLE;
    // Predefined roots are not heap objects and are never freed.
    if (!rootOf(key))
        delete reinterpret_cast<OpenKey*>(key);
    return ERROR_SUCCESS;
}
