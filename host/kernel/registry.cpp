// The registry: keys and values in memory, names compared without regard to case, loaded from
// and saved to REGEDIT4 text. Kernel paths "\Registry\MACHINE\..." are the same keys as
// "HKEY_LOCAL_MACHINE\..." in the file.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "host/kernel/kernel_internal.h"

using namespace nimbra::host;

namespace {

// One stored value. An empty name is the key's default value, written "@" in REGEDIT4 text; data
// holds raw bytes, so a REG_SZ keeps its UTF-16 terminator.
struct Value {
    std::u16string name;  // as written
    ULONG type = REG_NONE;
    std::vector<uint8_t> data;
};

// Both maps are keyed by the lower-cased name and keep the spelling from the first creation in the
// node, so "Foo" and "FOO" reach the same entry. Because std::map orders by that key, saving
// writes subkeys and values sorted by lower-case name.
struct Key {
    std::u16string name;  // as written
    std::map<std::u16string, std::unique_ptr<Key>> subkeys;  // by lower-case name
    std::map<std::u16string, Value> values;                  // by lower-case name
};

// One lock for the whole tree. Functions marked "Registry lock held" expect the caller to hold it.
// Query routines get snapshots and run without it, so they can call back into the registry without
// deadlocking on this non-recursive mutex.
struct Registry {
    std::mutex lock;  // guards the tree
    Key root;         // its subkeys are the hives
};

Registry& TheRegistry()
{
    // Allocated on first use and never destroyed, so the tree stays usable during program exit.
    static Registry* registry = new Registry;
    return *registry;
}

// Folds only ASCII A-Z, so "HKLM" becomes "hklm" while non-ASCII letters keep their case and
// compare exactly.
std::u16string Lower(std::u16string_view text)
{
    std::u16string lower(text);
    for (char16_t& c : lower) {
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    }
    return lower;
}

bool SameName(std::u16string_view a, std::u16string_view b)
{
    return Lower(a) == Lower(b);
}

// ---- Text conversion (file text is UTF-8) ----------------------------------------------------

std::u16string FromUtf8(std::string_view text)
{
    // Decodes each lead byte by its high bits into 1 to 4 bytes. A byte that starts no sequence
    // becomes U+FFFD, and a sequence cut short by the end of the text keeps the bits read so far.
    // Example: E2 82 AC gives 0x2 from the lead byte, then (0x2<<6)|0x02 = 0x82, then
    // (0x82<<6)|0x2C = 0x20AC.
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        auto byte = static_cast<unsigned char>(text[i]);
        char32_t code;
        size_t extra;
        if (byte < 0x80) {
            code = byte;
            extra = 0;
        } else if ((byte >> 5) == 6) {
            code = byte & 0x1F;
            extra = 1;
        } else if ((byte >> 4) == 14) {
            code = byte & 0x0F;
            extra = 2;
        } else if ((byte >> 3) == 30) {
            code = byte & 0x07;
            extra = 3;
        } else {
            code = 0xFFFD;
            extra = 0;
        }
        ++i;
        for (size_t k = 0; k < extra && i < text.size(); ++k, ++i) {
            code = (code << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
        }
        // Code points above the BMP become a surrogate pair. Example: 0x1F600 - 0x10000 = 0xF600,
        // so the high half is 0xD800+0x3D = 0xD83D and the low half is 0xDC00+0x200 = 0xDE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
    }
    return out;
}

std::string ToUtf8(std::u16string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t code = text[i];
        // A high surrogate followed by another unit is combined with it into one code point. A
        // high surrogate at the very end is encoded on its own.
        if (code >= 0xD800 && code < 0xDC00 && i + 1 < text.size()) {
            code = 0x10000 + ((code - 0xD800) << 10) + (text[++i] - 0xDC00);
        }
        // Picks the shortest UTF-8 form by range. Example: 0x20AC is below 0x10000 and becomes E2
        // 82 AC, the inverse of FromUtf8 above.
        if (code < 0x80) {
            out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (code >> 18)));
            out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }
    return out;
}

// ---- Paths -----------------------------------------------------------------------------------

// Splits a backslash-separated path into its names, skipping empty ones.
std::vector<std::u16string> SplitNames(std::u16string_view path)
{
    std::vector<std::u16string> parts;
    size_t start = 0;
    // Uses <= so the text after the last backslash is still taken. Example: "\Registry\MACHINE\X"
    // yields Registry, MACHINE, X. The leading, doubled and trailing separators make empty pieces,
    // and those are dropped.
    while (start <= path.size()) {
        size_t end = path.find(u'\\', start);
        if (end == std::u16string_view::npos) end = path.size();
        if (end > start) parts.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Splits a kernel or REGEDIT path into key names, hive first ("HKEY_LOCAL_MACHINE", ...).
// Returns nothing for a path outside the hives we know.
std::optional<std::vector<std::u16string>> SplitPath(std::u16string_view path)
{
    std::vector<std::u16string> parts = SplitNames(path);
    if (parts.empty()) return std::nullopt;
    // Kernel form: "\Registry\MACHINE\Software" becomes HKEY_LOCAL_MACHINE, Software. Only MACHINE
    // and USER are mapped; "\Registry" alone or any other second name is refused.
    if (SameName(parts[0], u"Registry")) {
        if (parts.size() < 2) return std::nullopt;
        std::u16string hive;
        if (SameName(parts[1], u"MACHINE")) {
            hive = u"HKEY_LOCAL_MACHINE";
        } else if (SameName(parts[1], u"USER")) {
            hive = u"HKEY_USERS";
        } else {
            return std::nullopt;
        }
        parts.erase(parts.begin());
        parts[0] = hive;
        return parts;
    }
    // REGEDIT form. The hive is rewritten to one canonical spelling, so a hive node created
    // through any casing or through HKLM is named the same when saved.
    if (SameName(parts[0], u"HKLM")) parts[0] = u"HKEY_LOCAL_MACHINE";
    std::u16string hive = Lower(parts[0]);
    if (hive == u"hkey_local_machine") {
        parts[0] = u"HKEY_LOCAL_MACHINE";
    } else if (hive == u"hkey_users") {
        parts[0] = u"HKEY_USERS";
    } else if (hive == u"hkey_current_user") {
        parts[0] = u"HKEY_CURRENT_USER";
    } else if (hive == u"hkey_classes_root") {
        parts[0] = u"HKEY_CLASSES_ROOT";
    } else {
        return std::nullopt;
    }
    return parts;
}

// Registry lock held.
Key* FindKey(Registry& registry, const std::vector<std::u16string>& parts)
{
    // Walks from the root one lower-cased name at a time. An empty path returns the root itself,
    // and any missing level returns null.
    Key* key = &registry.root;
    for (const std::u16string& part : parts) {
        auto it = key->subkeys.find(Lower(part));
        if (it == key->subkeys.end()) return nullptr;
        key = it->second.get();
    }
    return key;
}

// The platform's registry nests keys at most this deep (the hive counted). Deeper keys are
// refused where they would be made, so that nothing walking the tree (saving, clearing) recurses
// without bound.
constexpr size_t kMaxKeyDepth = 512;

// Registry lock held. The path is at most kMaxKeyDepth names.
Key* CreateKey(Registry& registry, const std::vector<std::u16string>& parts)
{
    Key* key = &registry.root;
    for (const std::u16string& part : parts) {
        // operator[] inserts an empty pointer for a new name, which is then filled. An existing
        // key keeps its first spelling. The depth limit is not checked here, so every caller
        // checks the length of parts first.
        std::unique_ptr<Key>& child = key->subkeys[Lower(part)];
        if (!child) {
            child = std::make_unique<Key>();
            child->name = part;
        }
        key = child.get();
    }
    return key;
}

// Registry lock held.
void DeleteKey(Registry& registry, const std::vector<std::u16string>& parts)
{
    // A path of one name is a hive, and deleting it does nothing. Erasing the parent's unique_ptr
    // frees the whole subtree with its values. A missing parent or child is ignored.
    if (parts.size() < 2) return;  // hives stay
    std::vector<std::u16string> parentParts(parts.begin(), parts.end() - 1);
    Key* parent = FindKey(registry, parentParts);
    if (parent != nullptr) parent->subkeys.erase(Lower(parts.back()));
}

// Reads up to the first NUL. A null pointer gives the empty string, which as a value name means
// the default value.
std::u16string FromWide(PCWSTR text)
{
    if (text == nullptr) return {};
    size_t length = 0;
    while (text[length] != 0) ++length;
    return std::u16string(text, length);
}

std::vector<uint8_t> StringData(std::u16string_view text)
{
    // The vector is zero-filled, so copying only the characters leaves the two terminator bytes
    // zero. Example: "ab" becomes 6 bytes, ending 00 00.
    std::vector<uint8_t> data((text.size() + 1) * sizeof(char16_t));
    std::memcpy(data.data(), text.data(), text.size() * sizeof(char16_t));
    return data;  // terminator included, as the platform stores REG_SZ
}

// ---- REGEDIT4 reading ------------------------------------------------------------------------

// Parses a quoted string at text[pos] ('"' expected), with \\ and \" escapes.
bool ParseQuoted(std::string_view text, size_t& pos, std::string& out)
{
    // On success pos is left one past the closing quote, so the caller can check what follows. A
    // backslash takes the next character literally, whatever it is. The result is appended to out
    // rather than replacing it. An unclosed quote fails.
    if (pos >= text.size() || text[pos] != '"') return false;
    for (++pos; pos < text.size(); ++pos) {
        char c = text[pos];
        if (c == '"') {
            ++pos;
            return true;
        }
        if (c == '\\' && pos + 1 < text.size()) c = text[++pos];
        out.push_back(c);
    }
    return false;
}

// Accepts comma-separated tokens of one or two hex digits with optional blanks. Example: "01,
// ab,ff" gives 01 AB FF. Empty text or a trailing comma succeeds; a three-digit token or a token
// followed by anything other than a comma fails.
bool ParseHexBytes(std::string_view text, std::vector<uint8_t>& out)
{
    size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == ',')) ++pos;
        if (pos >= text.size()) break;
        size_t end = pos;
        while (end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end]))) ++end;
        if (end == pos || end - pos > 2) return false;
        out.push_back(static_cast<uint8_t>(std::stoul(std::string(text.substr(pos, end - pos)), nullptr, 16)));
        pos = end;
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
        if (pos < text.size() && text[pos] != ',') return false;
    }
    return true;
}

// Parses the right-hand side of a value line into value (or reports a deletion).
bool ParseValueData(std::string_view text, Value& value, bool& remove, std::string& error)
{
    // A lone "-" asks for the value to be deleted and leaves value untouched.
    remove = false;
    if (text == "-") {
        remove = true;
        return true;
    }
    if (!text.empty() && text[0] == '"') {
        size_t pos = 0;
        std::string content;
        // The closing quote must end the text, so trailing characters after the string are an
        // error.
        if (!ParseQuoted(text, pos, content) || pos != text.size()) {
            error = "bad string value";
            return false;
        }
        value.type = REG_SZ;
        value.data = StringData(FromUtf8(content));
        return true;
    }
    // rfind with position 0 tests for a prefix. At most 8 hex digits are allowed, so the number
    // always fits in 32 bits before the cast. Example: "dword:0000002a" stores 42 as 4 bytes in
    // host byte order.
    if (text.rfind("dword:", 0) == 0) {
        std::string_view digits = text.substr(6);
        if (digits.empty() || digits.size() > 8) {
            error = "bad dword value";
            return false;
        }
        for (char c : digits) {
            if (!std::isxdigit(static_cast<unsigned char>(c))) {
                error = "bad dword value";
                return false;
            }
        }
        auto number = static_cast<uint32_t>(std::stoul(std::string(digits), nullptr, 16));
        value.type = REG_DWORD;
        value.data.resize(4);
        std::memcpy(value.data.data(), &number, 4);
        return true;
    }
    if (text.rfind("hex", 0) == 0) {
        size_t colon = text.find(':');
        if (colon == std::string_view::npos) {
            error = "bad hex value";
            return false;
        }
        // The text between "hex" and the colon is either empty, meaning REG_BINARY, or "(n)" with
        // n in hex naming the type. Example: "hex(7):00,00" stores type 7 with two zero bytes.
        // "()" and "(7x)" are refused.
        std::string_view kind = text.substr(3, colon - 3);
        value.type = REG_BINARY;
        if (!kind.empty()) {
            if (kind.size() < 3 || kind.front() != '(' || kind.back() != ')') {
                error = "bad hex value type";
                return false;
            }
            std::string typeDigits(kind.substr(1, kind.size() - 2));
            char* end = nullptr;
            unsigned long type = std::strtoul(typeDigits.c_str(), &end, 16);
            if (typeDigits.empty() || *end != 0) {
                error = "bad hex value type";
                return false;
            }
            value.type = static_cast<ULONG>(type);
        }
        if (!ParseHexBytes(text.substr(colon + 1), value.data)) {
            error = "bad hex bytes";
            return false;
        }
        return true;
    }
    error = "unknown value format";
    return false;
}

// Also strips a trailing '\r', so files with CRLF line ends parse like LF files.
std::string_view Trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// ---- REGEDIT4 writing ------------------------------------------------------------------------

std::string Quote(std::string_view text)
{
    // The inverse of ParseQuoted: only quote and backslash are escaped.
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string FormatValue(const Value& value)
{
    // The default value is written "@", which LoadRegistryFile reads back as the empty name.
    std::string name = value.name.empty() ? "@" : Quote(ToUtf8(value.name));
    char buffer[32];
    if (value.type == REG_DWORD && value.data.size() == 4) {
        uint32_t number;
        std::memcpy(&number, value.data.data(), 4);
        std::snprintf(buffer, sizeof(buffer), "dword:%08x", number);
        return name + "=" + buffer;
    }
    // A REG_SZ is written as a quoted string only if its data is whole UTF-16 units with exactly
    // one NUL, at the end. Any other REG_SZ, such as one with an embedded NUL or no terminator,
    // falls through to the hex(type) form, so its bytes survive a save and reload.
    if (value.type == REG_SZ && value.data.size() % 2 == 0 && value.data.size() >= 2) {
        std::u16string text(value.data.size() / 2, u'\0');
        std::memcpy(text.data(), value.data.data(), value.data.size());
        if (text.back() == u'\0' && text.find(u'\0') == text.size() - 1) {
            text.pop_back();
            return name + "=" + Quote(ToUtf8(text));
        }
    }
    // Bytes are written as comma-separated pairs on one line; saving never produces continuation
    // lines.
    std::string out = name + "=";
    if (value.type == REG_BINARY) {
        out += "hex:";
    } else {
        std::snprintf(buffer, sizeof(buffer), "hex(%x):", static_cast<unsigned>(value.type));
        out += buffer;
    }
    for (size_t i = 0; i < value.data.size(); ++i) {
        std::snprintf(buffer, sizeof(buffer), i == 0 ? "%02x" : ",%02x", value.data[i]);
        out += buffer;
    }
    return out;
}

void WriteKey(std::ostream& out, const Key& key, const std::string& path)
{
    // Recurses once per level, so the depth limit enforced at key creation bounds this recursion.
    // Each key's values are followed by a blank line before its subkeys.
    out << "[" << path << "]\n";
    for (const auto& [name, value] : key.values) out << FormatValue(value) << "\n";
    out << "\n";
    for (const auto& [name, child] : key.subkeys) WriteKey(out, *child, path + "\\" + ToUtf8(child->name));
}

// A snapshot of a value, for query routines that run without the registry lock.
std::optional<Value> ReadValue(const std::vector<std::u16string>& keyParts, std::u16string_view name)
{
    // Returns a copy, so the caller can use it after the lock is released even if the key is
    // changed or deleted meanwhile.
    Registry& registry = TheRegistry();
    std::lock_guard guard(registry.lock);
    Key* key = FindKey(registry, keyParts);
    if (key == nullptr) return std::nullopt;
    auto it = key->values.find(Lower(name));
    if (it == key->values.end()) return std::nullopt;
    return it->second;
}

void CheckRegistryIrql()
{
    // Checked before any lock is taken, using the caller's IRQL as ThreadIrql reports it.
    if (detail::ThreadIrql() > APC_LEVEL) {
        BugCheck("registry accessed above APC_LEVEL", NtCallSite::Current(),
                 "IRQL " + std::to_string(detail::ThreadIrql()));
    }
}

// What a query entry asks of the type of what it reads: with TYPECHECK the high byte of
// DefaultType names the one type it takes, and the rest is the default's own type.
struct TypeRule {
    bool typeCheck;
    ULONG expectedType;  // with typeCheck
    ULONG defaultType;
};

TypeRule TypeRuleOf(const RTL_QUERY_REGISTRY_TABLE& entry)
{
    // Example: with TYPECHECK set, shifting DefaultType right by
    // RTL_QUERY_REGISTRY_TYPECHECK_SHIFT gives the required type, and masking out those bits gives
    // the default's type. Without TYPECHECK the whole field is the default type.
    TypeRule rule;
    rule.typeCheck = (entry.Flags & RTL_QUERY_REGISTRY_TYPECHECK) != 0;
    rule.expectedType = entry.DefaultType >> RTL_QUERY_REGISTRY_TYPECHECK_SHIFT;
    rule.defaultType = rule.typeCheck ? entry.DefaultType & ~RTL_QUERY_REGISTRY_TYPECHECK_MASK : entry.DefaultType;
    return rule;
}

// Stores a value queried DIRECT into the caller's EntryContext. The host stores 4-byte
// REG_DWORDs only. A value of another type is refused with TYPECHECK; without it the platform
// would write the value in its own shape (a string descriptor, a sized blob) through a pointer
// the caller sized for something else, so the verifier stops it.
NTSTATUS StoreDirect(const TypeRule& rule, ULONG type, const void* data, size_t length, PVOID entryContext,
                     std::u16string_view name, const NtCallSite& caller)
{
    // The order matters. A TYPECHECK mismatch returns a status before anything else is checked.
    // Without TYPECHECK, a non-DWORD stops the run. Then a DWORD of the wrong length, or a default
    // with null data, is refused. With TYPECHECK expecting REG_SZ and meeting REG_SZ, the first
    // check passes and the check further down still refuses it, because only DWORDs are stored.
    if (rule.typeCheck && type != rule.expectedType) return STATUS_OBJECT_TYPE_MISMATCH;
    if (type != REG_DWORD && !rule.typeCheck) {
        BugCheck("registry query would write a value of another type through the caller's pointer", caller,
                 "DIRECT query of \"" + ToUtf8(name) + "\" without TYPECHECK meets type " + std::to_string(type));
    }
    if (type != REG_DWORD || length != sizeof(ULONG) || data == nullptr) return STATUS_OBJECT_TYPE_MISMATCH;
    std::memcpy(entryContext, data, sizeof(ULONG));
    return STATUS_SUCCESS;
}

// The length of a default: given, or implied by its type.
ULONG DefaultLength(const RTL_QUERY_REGISTRY_TABLE& entry, ULONG defaultType)
{
    // Example: a REG_SZ default "abc" with DefaultLength 0 gives (3+1)*2 = 8 bytes, terminator
    // included. A type other than DWORD or SZ, given no length, has length 0.
    if (entry.DefaultLength != 0) return entry.DefaultLength;
    if (defaultType == REG_DWORD) return sizeof(ULONG);
    if (defaultType == REG_SZ && entry.DefaultData != nullptr) {
        return static_cast<ULONG>((FromWide(static_cast<PCWSTR>(entry.DefaultData)).size() + 1) * sizeof(WCHAR));
    }
    return 0;
}

NTSTATUS CallRoutine(const RTL_QUERY_REGISTRY_TABLE& entry, const Value& value, PVOID context)
{
    // The routine gets private copies of the name and data, so anything it writes into those
    // buffers leaves the registry and the snapshot alone. name.data() is NUL-terminated by
    // std::u16string, and empty data is passed as null with length 0.
    std::u16string name = value.name;
    std::vector<uint8_t> data = value.data;
    return entry.QueryRoutine(name.data(), value.type, data.empty() ? nullptr : data.data(),
                              static_cast<ULONG>(data.size()), context, entry.EntryContext);
}

// Runs one named entry of a query table against the key.
NTSTATUS QueryNamedEntry(const std::vector<std::u16string>& keyParts, const RTL_QUERY_REGISTRY_TABLE& entry,
                         PVOID context, const NtCallSite& caller)
{
    std::u16string name = FromWide(entry.Name);
    std::optional<Value> value = ReadValue(keyParts, name);
    const bool direct = (entry.Flags & RTL_QUERY_REGISTRY_DIRECT) != 0;
    const TypeRule rule = TypeRuleOf(entry);
    // A value that is present is used in preference to any default, in either DIRECT or routine
    // form.
    if (value) {
        if (direct) {
            return StoreDirect(rule, value->type, value->data.data(), value->data.size(), entry.EntryContext, name,
                               caller);
        }
        return CallRoutine(entry, *value, context);
    }
    // When the value is absent: REQUIRED fails the query, a default of type REG_NONE succeeds
    // silently, and otherwise the default is stored or passed to the routine as if it had been
    // read.
    if (entry.Flags & RTL_QUERY_REGISTRY_REQUIRED) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (rule.defaultType == REG_NONE) return STATUS_SUCCESS;
    ULONG length = DefaultLength(entry, rule.defaultType);
    if (direct) return StoreDirect(rule, rule.defaultType, entry.DefaultData, length, entry.EntryContext, name, caller);
    Value fallback;
    fallback.name = name;
    fallback.type = rule.defaultType;
    if (entry.DefaultData != nullptr) {
        auto* bytes = static_cast<const uint8_t*>(entry.DefaultData);
        fallback.data.assign(bytes, bytes + length);
    }
    return CallRoutine(entry, fallback, context);
}

// Runs an unnamed entry: its routine sees every value of the key.
NTSTATUS QueryAllValues(const std::vector<std::u16string>& keyParts, const RTL_QUERY_REGISTRY_TABLE& entry,
                        PVOID context)
{
    // Values are copied under the lock and the routines run after it is released. The snapshot
    // ignores changes made by the routines, and values come in lower-case name order.
    std::vector<Value> values;
    {
        Registry& registry = TheRegistry();
        std::lock_guard guard(registry.lock);
        Key* key = FindKey(registry, keyParts);
        if (key == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
        for (const auto& [lower, value] : key->values) values.push_back(value);
    }
    if (values.empty()) {
        if (entry.Flags & RTL_QUERY_REGISTRY_REQUIRED) return STATUS_OBJECT_NAME_NOT_FOUND;
        // With NOVALUE and an empty key, the routine is called once with an empty name, type
        // REG_NONE, null data and length 0.
        if (entry.Flags & RTL_QUERY_REGISTRY_NOVALUE) return CallRoutine(entry, Value{}, context);
        return STATUS_SUCCESS;
    }
    // The first failing status stops the walk and is returned; later values are not visited.
    for (const Value& value : values) {
        NTSTATUS status = CallRoutine(entry, value, context);
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

bool KeyExists(const std::vector<std::u16string>& parts)
{
    Registry& registry = TheRegistry();
    std::lock_guard guard(registry.lock);
    return FindKey(registry, parts) != nullptr;
}

}  // namespace

namespace nimbra::host {

bool CreateRegistryKey(std::u16string_view absolutePath)
{
    // Returns false for a path outside the known hives or deeper than kMaxKeyDepth. Creating a key
    // that already exists succeeds and changes nothing.
    auto parts = SplitPath(absolutePath);
    if (!parts || parts->size() > kMaxKeyDepth) return false;
    Registry& registry = TheRegistry();
    std::lock_guard guard(registry.lock);
    CreateKey(registry, *parts);
    return true;
}

bool LoadRegistryFile(const std::string& path, std::string* error)
{
    auto fail = [&](size_t line, const std::string& what) {
        if (error != nullptr) *error = path + ":" + std::to_string(line) + ": " + what;
        return false;
    };
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(0, "cannot open");

    // Join continuation lines (a trailing backslash, as hex values use) first.
    std::vector<std::pair<size_t, std::string>> lines;
    std::string raw;
    size_t number = 0;
    std::string pending;
    size_t pendingLine = 0;
    while (std::getline(in, raw)) {
        ++number;
        if (!raw.empty() && raw.back() == '\r') raw.pop_back();
        // A continued line is trimmed at its start before joining, so indentation is dropped.
        // Example: "\"x\"=hex:01,\" followed by "  02" becomes "\"x\"=hex:01,02", numbered by its
        // first physical line so errors point there.
        std::string_view text = pending.empty() ? std::string_view(raw) : Trim(raw);
        if (pending.empty()) pendingLine = number;
        std::string_view trimmed = Trim(text);
        if (!trimmed.empty() && trimmed.back() == '\\') {
            pending += std::string(trimmed.substr(0, trimmed.size() - 1));
            continue;
        }
        lines.emplace_back(pendingLine, pending + std::string(text));
        pending.clear();
    }
    // A file ending in a continuation keeps what was collected so far.
    if (!pending.empty()) lines.emplace_back(pendingLine, pending);

    size_t index = 0;
    while (index < lines.size() && Trim(lines[index].second).empty()) ++index;
    if (index == lines.size() || Trim(lines[index].second) != "REGEDIT4") {
        return fail(index < lines.size() ? lines[index].first : 1, "missing REGEDIT4 header");
    }

    Registry& registry = TheRegistry();
    // The whole parse runs under one lock, so other threads never see a key between its header and
    // its values.
    std::lock_guard guard(registry.lock);
    Key* key = nullptr;
    for (++index; index < lines.size(); ++index) {
        size_t line = lines[index].first;
        std::string_view text = Trim(lines[index].second);
        if (text.empty() || text[0] == ';') continue;
        if (text[0] == '[') {
            if (text.back() != ']') return fail(line, "bad key line");
            std::string_view name = text.substr(1, text.size() - 2);
            // "[-path]" deletes the key and its subtree. key becomes null, so value lines after it
            // fail until the next key header.
            bool remove = !name.empty() && name[0] == '-';
            if (remove) name.remove_prefix(1);
            auto parts = SplitPath(FromUtf8(name));
            if (!parts) return fail(line, "unknown hive in key " + std::string(name));
            if (parts->size() > kMaxKeyDepth) {
                return fail(line, "key nested " + std::to_string(parts->size()) + " levels deep; the registry allows " +
                                      std::to_string(kMaxKeyDepth));
            }
            if (remove) {
                DeleteKey(registry, *parts);
                key = nullptr;
            } else {
                key = CreateKey(registry, *parts);
            }
            continue;
        }
        if (key == nullptr) return fail(line, "value outside a key");
        Value value;
        size_t pos = 0;
        // "@" names the default value, whose name stays empty.
        if (text[0] == '@') {
            pos = 1;
        } else {
            std::string name;
            if (!ParseQuoted(text, pos, name)) return fail(line, "bad value name");
            value.name = FromUtf8(name);
        }
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
        if (pos >= text.size() || text[pos] != '=') return fail(line, "missing '='");
        bool remove = false;
        std::string what;
        if (!ParseValueData(Trim(text.substr(pos + 1)), value, remove, what)) return fail(line, what);
        if (remove) {
            // Entries are stored by lower-case name, so a later line for the same name, in any
            // case, replaces or deletes the earlier one.
            key->values.erase(Lower(value.name));
        } else {
            key->values[Lower(value.name)] = std::move(value);
        }
    }
    return true;
}

bool SaveRegistryFile(const std::string& path)
{
    // The text is built under the lock and written to disk after the lock is released, so file I/O
    // never holds up other registry users.
    std::ostringstream out;
    out << "REGEDIT4\n\n";
    {
        Registry& registry = TheRegistry();
        std::lock_guard guard(registry.lock);
        for (const auto& [lower, hive] : registry.root.subkeys) {
            std::string hiveName = ToUtf8(hive->name);
            // A hive with values is written whole, its own header included. A hive without values
            // writes only its subtrees, so a hive with no values and no subkeys leaves nothing in
            // the file.
            if (!hive->values.empty()) {
                WriteKey(out, *hive, hiveName);
                continue;
            }
            for (const auto& [childLower, child] : hive->subkeys) {
                WriteKey(out, *child, hiveName + "\\" + ToUtf8(child->name));
            }
        }
    }
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) return false;
    file << out.str();
    // The result is the stream state after flushing, so a failed write shows as false.
    return static_cast<bool>(file.flush());
}

void ClearRegistry()
{
    Registry& registry = TheRegistry();
    std::lock_guard guard(registry.lock);
    // The hives themselves go too; later writes to existing keys fail until the keys are created
    // again.
    registry.root.subkeys.clear();
    registry.root.values.clear();
}

std::optional<uint32_t> ReadRegistryDword(std::u16string_view keyPath, std::u16string_view valueName)
{
    auto parts = SplitPath(keyPath);
    if (!parts) return std::nullopt;
    std::optional<Value> value = ReadValue(*parts, valueName);
    // Only a REG_DWORD of exactly 4 bytes is returned; any other type, size, unknown hive or
    // missing key gives nothing.
    if (!value || value->type != REG_DWORD || value->data.size() != 4) return std::nullopt;
    uint32_t number;
    std::memcpy(&number, value->data.data(), 4);
    return number;
}

}  // namespace nimbra::host

NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context,
                                PVOID /*Environment*/, NtCallSite callSite)
{
    CheckRegistryIrql();
    // The top bit of RelativeTo is masked off before comparing, so only absolute paths are
    // accepted, with or without it.
    constexpr ULONG kOptional = 0x80000000;
    if ((RelativeTo & ~kOptional) != RTL_REGISTRY_ABSOLUTE || Path == nullptr || QueryTable == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    auto top = SplitPath(FromWide(Path));
    if (!top || !KeyExists(*top)) return STATUS_OBJECT_NAME_NOT_FOUND;
    std::vector<std::u16string> current = *top;
    // The table ends at the first entry whose QueryRoutine and Name are both null. Entries run in
    // order, and each one works on the key chosen by the last TOPKEY or SUBKEY entry.
    for (PRTL_QUERY_REGISTRY_TABLE entry = QueryTable; entry->QueryRoutine != nullptr || entry->Name != nullptr;
         ++entry) {
        // TOPKEY or SUBKEY resets to the top key. SUBKEY with a name then descends, and the subkey
        // must exist. Example: a SUBKEY "Params" entry with no routine followed by a DIRECT
        // "Count" entry reads Count from the top key's Params subkey.
        if (entry->Flags & (RTL_QUERY_REGISTRY_TOPKEY | RTL_QUERY_REGISTRY_SUBKEY)) {
            current = *top;
            if ((entry->Flags & RTL_QUERY_REGISTRY_SUBKEY) && entry->Name != nullptr) {
                std::vector<std::u16string> sub = SplitNames(FromWide(entry->Name));
                current.insert(current.end(), sub.begin(), sub.end());
                if (!KeyExists(current)) return STATUS_OBJECT_NAME_NOT_FOUND;
            }
            if (entry->QueryRoutine == nullptr) continue;
        }
        bool direct = (entry->Flags & RTL_QUERY_REGISTRY_DIRECT) != 0;
        NTSTATUS status;
        // A named entry without SUBKEY reads one value. An unnamed entry, or a SUBKEY entry with a
        // routine, hands every value of the current key to the routine, where DIRECT is refused.
        if (entry->Name != nullptr && !(entry->Flags & RTL_QUERY_REGISTRY_SUBKEY)) {
            if (!direct && entry->QueryRoutine == nullptr) return STATUS_INVALID_PARAMETER;
            if (direct && entry->EntryContext == nullptr) return STATUS_INVALID_PARAMETER;
            status = QueryNamedEntry(current, *entry, Context, callSite);
        } else {
            if (direct) return STATUS_INVALID_PARAMETER;
            status = QueryAllValues(current, *entry, Context);
        }
        if (!NT_SUCCESS(status)) return status;
        // DELETE removes the named value only after its query succeeded; the lookup again ignores
        // case.
        if ((entry->Flags & RTL_QUERY_REGISTRY_DELETE) && entry->Name != nullptr) {
            Registry& registry = TheRegistry();
            std::lock_guard guard(registry.lock);
            if (Key* key = FindKey(registry, current)) key->values.erase(Lower(FromWide(entry->Name)));
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType, PVOID ValueData,
                               ULONG ValueLength)
{
    CheckRegistryIrql();
    constexpr ULONG kOptional = 0x80000000;
    // Null data is allowed only with length 0, which stores an empty value.
    if ((RelativeTo & ~kOptional) != RTL_REGISTRY_ABSOLUTE || Path == nullptr) return STATUS_INVALID_PARAMETER;
    if (ValueData == nullptr && ValueLength != 0) return STATUS_INVALID_PARAMETER;
    auto parts = SplitPath(FromWide(Path));
    if (!parts) return STATUS_OBJECT_NAME_NOT_FOUND;
    Registry& registry = TheRegistry();
    std::lock_guard guard(registry.lock);
    // The key must already exist; unlike CreateRegistryKey, writing a value never creates keys.
    Key* key = FindKey(registry, *parts);
    if (key == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    Value value;
    // A null ValueName writes the default value. An existing value whose name differs only in case
    // is replaced, and the new spelling is kept.
    value.name = FromWide(ValueName);
    value.type = ValueType;
    auto* bytes = static_cast<const uint8_t*>(ValueData);
    if (ValueLength != 0) value.data.assign(bytes, bytes + ValueLength);
    key->values[Lower(value.name)] = std::move(value);
    return STATUS_SUCCESS;
}
