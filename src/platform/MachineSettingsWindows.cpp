/*
 * Backs the system store with the local-machine registry. QueryValue opens the key read-only, then
 * sizes and fetches the raw value into a wide string. The two readers check the type before
 * decoding it.
 */
#include "platform/MachineSettings.h"
#include "platform/WideText.h"
#include "platform/WindowsApi.h"

#include <cstring>
#include <stdlib.h>

namespace
{
// A value of the key under HKEY_LOCAL_MACHINE, read-only. The 32-bit view is the one this
// 32-bit library sees anyway; naming it keeps a 64-bit build reading the same values.
bool QueryValue(const std::string& key, const std::string& name, DWORD& type, std::wstring& data)
{
    HKEY opened = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, Utf8ToWide(key).c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY,
                      &opened) != ERROR_SUCCESS)
        return false;
    const std::wstring valueName = Utf8ToWide(name);
    DWORD size = 0;
    // The first query, with a null buffer, only reports the type and the byte size.
    LSTATUS status = RegQueryValueExW(opened, valueName.c_str(), nullptr, &type, nullptr, &size);
    if (status == ERROR_SUCCESS)
    {
        // Room for a terminator the stored text may lack.
        data.assign(size / sizeof(wchar_t) + 2, L'\0');
        size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
        status = RegQueryValueExW(opened, valueName.c_str(), nullptr, &type,
                                  reinterpret_cast<BYTE*>(data.data()), &size);
        // size now holds the bytes actually written, so the string shrinks to them; for example, 6
        // bytes give 3 wide characters.
        data.resize(size / sizeof(wchar_t));
    }
    RegCloseKey(opened);
    return status == ERROR_SUCCESS;
}
} // namespace

std::string MachineSettingsPath()
{
    const char* env = getenv("DRAVO_MACHINE_SETTINGS");
    return (env && *env) ? std::string(env) : std::string();
}

bool ReadSystemDword(const std::string& key, const std::string& name, uint32_t& value)
{
    DWORD type = 0;
    std::wstring data;
    // A REG_DWORD holds four raw bytes, which sit in the first two wchar_t slots of data.
    if (!QueryValue(key, name, type, data) || type != REG_DWORD ||
        data.size() * sizeof(wchar_t) < sizeof(DWORD))
        return false;
    DWORD number = 0;
    std::memcpy(&number, data.data(), sizeof number);
    value = number;
    return true;
}

bool ReadSystemText(const std::string& key, const std::string& name, std::string& value, size_t maxBytes)
{
    DWORD type = 0;
    std::wstring data;
    if (!QueryValue(key, name, type, data) || type != REG_SZ)
        return false;
    // The stored text may include its terminator, so it is cut here before conversion.
    const size_t end = data.find(L'\0');
    if (end != std::wstring::npos)
        data.resize(end);
    // maxBytes cuts UTF-8 bytes, not characters.
    value = WideToUtf8(data).substr(0, maxBytes);
    return true;
}
