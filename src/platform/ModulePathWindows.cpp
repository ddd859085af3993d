#include "platform/ModulePath.h"
#include "platform/WideText.h"
#include "platform/WindowsApi.h"

namespace
{
// Any address inside this library identifies it to GetModuleHandleEx.
void Anchor() {}
} // namespace

std::string ModuleFilePath()
{
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&Anchor), &module))
        return {};
    // The name may be longer than MAX_PATH; a full buffer means it was cut.
    std::wstring name(MAX_PATH, L'\0');
    for (;;)
    {
        const DWORD length = GetModuleFileNameW(module, name.data(), static_cast<DWORD>(name.size()));
        if (length == 0)
            return {};
        if (length < name.size())
        {
            name.resize(length);
            break;
        }
        if (name.size() >= 32768)
            return {};
        name.resize(name.size() * 2);
    }
    constexpr std::wstring_view kLongPrefix = L"\\\\?\\";
    if (name.starts_with(kLongPrefix) && name.size() > kLongPrefix.size() + 1 &&
        name[kLongPrefix.size() + 1] == L':')
        name.erase(0, kLongPrefix.size());
    return WideToUtf8(name);
}
