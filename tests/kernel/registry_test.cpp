// The registry: REGEDIT4 load/save, case-insensitive names, writes to missing keys, and the
// query-table forms the driver uses.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "host/kernel/host_kernel.h"

using namespace nimbra::host;

namespace {

// Key path in the \Registry\MACHINE form; the tests below also reach this key through the
// HKEY_LOCAL_MACHINE form and with its letters in any case.
constexpr char16_t kVideo[] = u"\\Registry\\MACHINE\\SOFTWARE\\Korvane\\Nimbra\\SETTING\\Video";

// The registry is process-wide state reached through free functions, so each test starts and ends
// with it empty and with its own scratch file.
class RegistryTest : public testing::Test {
protected:
    void SetUp() override
    {
        ClearRegistry();
        // The process id in the name keeps test processes that run at the same time from sharing
        // one file.
        path = testing::TempDir() + "nimbra_registry_" + std::to_string(getpid()) + ".reg";
    }
    void TearDown() override
    {
        ClearRegistry();
        std::remove(path.c_str());
    }
    void WriteFile(const std::string& text)
    {
        // Binary mode writes the text unchanged, so CRLF line endings in a test's input reach the
        // loader as written.
        std::ofstream(path, std::ios::binary) << text;
    }
    std::string ReadFile()
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string path;
};

TEST_F(RegistryTest, LoadsAndSavesRegedit4RoundTrip)
{
    // The input exercises CRLF endings, a comment line, escaped quotes inside a string, and a hex
    // value continued with a trailing backslash onto an indented line; the Custom key has no
    // values at all.
    WriteFile("REGEDIT4\r\n\r\n"
              "; settings\r\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvane\\Nimbra\\SETTING\\Video]\r\n"
              "\"Brightness\"=dword:0000000f\r\n"
              "\"Label\"=\"a \\\"quoted\\\" name\"\r\n"
              "\"Blob\"=hex:01,02,\\\r\n  ff\r\n"
              "\r\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvane\\Nimbra\\SETTING\\Custom]\r\n");
    std::string error;
    ASSERT_TRUE(LoadRegistryFile(path, &error)) << error;
    // Value names match without regard to case, and dword:0000000f reads as 15.
    EXPECT_EQ(ReadRegistryDword(kVideo, u"brightness"), 15u);
    EXPECT_EQ(ReadRegistryDword(u"\\registry\\machine\\software\\KORVANE\\nimbra\\setting\\video", u"Brightness"), 15u);
    // Label is stored as a string, so a DWORD read finds nothing rather than converting it.
    EXPECT_EQ(ReadRegistryDword(kVideo, u"Label"), std::nullopt);  // not a DWORD

    ASSERT_TRUE(SaveRegistryFile(path));
    std::string saved = ReadFile();
    // The saved form uses LF endings, puts the continued hex bytes on one line and lists the
    // values in name order (Blob, Brightness, Label), not in the order the file gave them.
    EXPECT_NE(saved.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvane\\Nimbra\\SETTING\\Video]\n"
                         "\"Blob\"=hex:01,02,ff\n"
                         "\"Brightness\"=dword:0000000f\n"
                         "\"Label\"=\"a \\\"quoted\\\" name\"\n"),
              std::string::npos)
        << saved;
    // An rfind starting at position 0 is a starts-with test: the file must begin with the REGEDIT4
    // header.
    EXPECT_EQ(saved.rfind("REGEDIT4\n", 0), 0u);

    ClearRegistry();
    EXPECT_EQ(ReadRegistryDword(kVideo, u"Brightness"), std::nullopt);
    ASSERT_TRUE(LoadRegistryFile(path, &error)) << error;
    EXPECT_EQ(ReadRegistryDword(kVideo, u"Brightness"), 15u);
    ASSERT_TRUE(SaveRegistryFile(path));
    // A second save after reloading the first must match byte for byte, so a single load and save
    // already reaches a stable form.
    EXPECT_EQ(ReadFile(), saved);  // keys without values (Custom) survive too
}

TEST_F(RegistryTest, RejectsMalformedFilesNamingTheLine)
{
    const std::pair<const char*, const char*> cases[] = {
        {"[HKEY_LOCAL_MACHINE\\X]\n", ":1:"},
        {"REGEDIT4\n\n\"Orphan\"=dword:1\n", ":3:"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\X]\n\"V\"=dword:123456789\n", ":3:"},
        {"REGEDIT4\n[HKEY_NOWHERE\\X]\n", ":2:"},
    };
    for (const auto& [text, where] : cases) {
        SCOPED_TRACE(text);
        WriteFile(text);
        std::string error;
        EXPECT_FALSE(LoadRegistryFile(path, &error));
        EXPECT_NE(error.find(where), std::string::npos) << error;
    }
}

TEST_F(RegistryTest, WritesNeedAnExistingKey)
{
    // Writing a value does not create its key; the write fails until CreateRegistryKey has made
    // it.
    ULONG value = 7;
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kVideo, u"Gamma", REG_DWORD, &value, 4),
              STATUS_OBJECT_NAME_NOT_FOUND);
    CreateRegistryKey(kVideo);
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kVideo, u"Gamma", REG_DWORD, &value, 4), STATUS_SUCCESS);
    EXPECT_EQ(ReadRegistryDword(kVideo, u"GAMMA"), 7u);
    EXPECT_EQ(ReadRegistryDword(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvane\\Nimbra\\SETTING\\Video", u"gamma"), 7u);
}

TEST_F(RegistryTest, DirectRequiredQueryReadsOnlyAPresentDword)
{
    CreateRegistryKey(kVideo);
    ULONG dword = 9;
    RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kVideo, u"Saturation", REG_DWORD, &dword, 4);
    char16_t text[] = u"nine";
    RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kVideo, u"Sharpness", REG_SZ, text, sizeof(text));

    struct Case {
        const char16_t* path;
        const char16_t* name;
        ULONG flags;
        ULONG defaultType;
        NTSTATUS status;
        ULONG result;  // 0xAAAA = untouched
    };
    constexpr ULONG kUntouched = 0xAAAA;
    // REQUIRED makes a missing value an error; TYPECHECK puts the expected type in DefaultType's
    // bits above RTL_QUERY_REGISTRY_TYPECHECK_SHIFT, while the low bits keep the default's own
    // type, REG_NONE meaning no default.
    constexpr ULONG kDirectRequired = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED;
    constexpr ULONG kDwordChecked = kDirectRequired | RTL_QUERY_REGISTRY_TYPECHECK;
    constexpr ULONG kDword = REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT;
    constexpr ULONG kString = REG_SZ << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT;
    // Reading the rows: a present DWORD is copied; a required value that is missing, or fails the
    // type check, leaves result alone; without REQUIRED a missing value takes the REG_DWORD
    // default (the 42 in fallback) but is skipped when the default type is REG_NONE; a missing key
    // fails with STATUS_OBJECT_NAME_NOT_FOUND.
    const Case cases[] = {
        {kVideo, u"saturation", kDirectRequired, REG_NONE, STATUS_SUCCESS, 9},
        {kVideo, u"Missing", kDirectRequired, REG_NONE, STATUS_OBJECT_NAME_NOT_FOUND, kUntouched},
        {kVideo, u"Sharpness", kDwordChecked, kDword | REG_NONE, STATUS_OBJECT_TYPE_MISMATCH, kUntouched},
        {kVideo, u"saturation", kDwordChecked, kDword | REG_NONE, STATUS_SUCCESS, 9},
        {kVideo, u"saturation", kDwordChecked, kString | REG_NONE, STATUS_OBJECT_TYPE_MISMATCH, kUntouched},
        {kVideo, u"Missing", kDwordChecked, kDword | REG_NONE, STATUS_OBJECT_NAME_NOT_FOUND, kUntouched},
        {kVideo, u"Missing", RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK, kDword | REG_DWORD,
         STATUS_SUCCESS, 42},
        {u"\\Registry\\MACHINE\\SOFTWARE\\Nowhere", u"Saturation", kDirectRequired, REG_NONE,
         STATUS_OBJECT_NAME_NOT_FOUND, kUntouched},
        {kVideo, u"Missing", RTL_QUERY_REGISTRY_DIRECT, REG_NONE, STATUS_SUCCESS, kUntouched},
        {kVideo, u"Missing", RTL_QUERY_REGISTRY_DIRECT, REG_DWORD, STATUS_SUCCESS, 42},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags << " default " << c.defaultType);
        // Starting at kUntouched lets any write through EntryContext show up in the check below.
        ULONG result = kUntouched;
        ULONG fallback = 42;
        // Name is a non-const pointer, so the row's literal is copied into a writable string
        // first.
        std::u16string name(c.name);
        // The zeroed second entry ends the table.
        RTL_QUERY_REGISTRY_TABLE table[2] = {};
        table[0].Flags = c.flags;
        table[0].Name = name.data();
        table[0].EntryContext = &result;
        table[0].DefaultType = c.defaultType;
        table[0].DefaultData = &fallback;
        EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, c.path, table, nullptr, nullptr), c.status);
        EXPECT_EQ(result, c.result);
    }
}

TEST_F(RegistryTest, KeysNestNoDeeperThanThePlatformAllows)
{
    // 511 names below the hive (512 with it) load, save and load again; one more is refused
    // with one line naming the file and the line, and a 20,000-level key neither loads nor
    // overflows anything while the registry is saved or cleared.
    auto nested = [](size_t levels) {
        std::string key = "HKEY_LOCAL_MACHINE";
        for (size_t i = 0; i < levels; ++i) key += "\\k";
        return key;
    };
    // 511 "\k" steps plus the hive make 512 names, the deepest the loader accepts.
    WriteFile("REGEDIT4\n\n[" + nested(511) + "]\n\"V\"=dword:00000001\n");
    std::string error;
    ASSERT_TRUE(LoadRegistryFile(path, &error)) << error;
    ASSERT_TRUE(SaveRegistryFile(path));
    ClearRegistry();
    ASSERT_TRUE(LoadRegistryFile(path, &error)) << error;
    std::u16string deepest(u"HKEY_LOCAL_MACHINE");
    for (int i = 0; i < 511; ++i) deepest += u"\\k";
    EXPECT_EQ(ReadRegistryDword(deepest, u"V"), 1u);
    // One level further is refused, yet asking again for the existing deepest key succeeds.
    EXPECT_FALSE(CreateRegistryKey(deepest + u"\\k"));
    EXPECT_TRUE(CreateRegistryKey(deepest));

    for (size_t levels : {size_t{512}, size_t{20000}}) {
        WriteFile("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kept]\n\n[" + nested(levels) + "]\n");
        EXPECT_FALSE(LoadRegistryFile(path, &error));
        EXPECT_NE(error.find(":5: key nested " + std::to_string(levels + 1) + " levels deep; the registry allows 512"),
                  std::string::npos)
            << error.substr(0, 200);
        // The whole error, even for a 20,000-level key, is one line.
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
    // Kept appears only in the refused files, so a failed load keeps the keys read before the bad
    // line.
    EXPECT_TRUE(SaveRegistryFile(path));
    EXPECT_NE(ReadFile().find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kept]"), std::string::npos);
}

NTSTATUS CollectValue(PWSTR name, ULONG type, PVOID data, ULONG length, PVOID context, PVOID entryContext)
{
    // "name:type:length;", one character at a time (type and length are single digits here).
    auto* seen = static_cast<std::u16string*>(context);
    // Type and length are pushed as one digit each, which holds for REG_DWORD (4) and a 4-byte
    // length.
    seen->append(name);
    seen->push_back(u':');
    seen->push_back(static_cast<char16_t>(u'0' + type));
    seen->push_back(u':');
    seen->push_back(static_cast<char16_t>(u'0' + length));
    seen->push_back(u';');
    // Only DWORD data is copied out, so `last` ends holding the last DWORD the routine was given.
    if (type == REG_DWORD) *static_cast<ULONG*>(entryContext) = *static_cast<ULONG*>(data);
    return STATUS_SUCCESS;
}

TEST_F(RegistryTest, QueryRoutineSeesNamedAndAllValues)
{
    CreateRegistryKey(kVideo);
    ULONG a = 1;
    ULONG b = 2;
    RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kVideo, u"Alpha", REG_DWORD, &a, 4);
    RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kVideo, u"Beta", REG_DWORD, &b, 4);
    std::u16string seen;
    ULONG last = 0;
    char16_t beta[] = u"beta";
    RTL_QUERY_REGISTRY_TABLE table[3] = {};
    table[0].QueryRoutine = CollectValue;
    // The lower-case name still finds Beta, and the routine is given the stored spelling.
    table[0].Name = beta;
    table[0].EntryContext = &last;
    table[1].QueryRoutine = CollectValue;  // no name: every value
    table[1].EntryContext = &last;
    // The context argument reaches every routine call as `context`, so both entries append to
    // `seen`.
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kVideo, table, &seen, nullptr), STATUS_SUCCESS);
    // The named entry gives "Beta:4:4;" (REG_DWORD is 4, 4 bytes); the unnamed entry then walks
    // all values, here Alpha before Beta.
    EXPECT_EQ(seen, u"Beta:4:4;Alpha:4:4;Beta:4:4;");
    EXPECT_EQ(last, 2u);
}

}  // namespace
