/*
 * Writes a whole text file on Windows. When owner-only access is requested, that access is built
 * from a descriptor string, attached at creation, and reapplied to the open handle, so a replaced
 * file loses its old rules too.
 */
#include "platform/ModulePath.h"
#include "platform/PrivateFile.h"
#include "platform/Text.h"

#include <aclapi.h>
#include <algorithm>
#include <sddl.h>
#include <windows.h>

namespace
{
// Full access for the file's owner only, not inherited from the folder.
constexpr const wchar_t* kOwnerOnlyAccess = L"D:P(A;;FA;;;OW)";

// Replaces the access rules of an open file (an existing file keeps its own through
// CREATE_ALWAYS).
bool RestrictToOwner(HANDLE file, PSECURITY_DESCRIPTOR descriptor)
{
    // Takes the access list out of the parsed descriptor. Protected information blocks rules
    // inherited from the folder.
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL acl = nullptr;
    if (!GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted) || !present)
        return false;
    return SetSecurityInfo(file, SE_FILE_OBJECT,
                           DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                           acl, nullptr) == ERROR_SUCCESS;
}
} // namespace

bool ReplaceFileText(const std::string& path, std::string_view text, bool ownerOnly)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The descriptor is built only for owner-only files. It stays null otherwise and is released
    // at the end.
    if (ownerOnly && !ConvertStringSecurityDescriptorToSecurityDescriptorW(kOwnerOnlyAccess, SDDL_REVISION_1,
                                                                           &descriptor, nullptr))
        return false;
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    const std::u16string wide = Utf8ToUtf16(NormalizePath(path));
    // Share mode 0 keeps others from opening the file while it is written. WRITE_DAC is needed for
    // SetSecurityInfo in RestrictToOwner.
    const HANDLE file =
        CreateFileW(reinterpret_cast<const wchar_t*>(wide.c_str()), GENERIC_WRITE | WRITE_DAC, 0,
                    ownerOnly ? &attributes : nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Creation or restriction failure skips the writes but still reaches the cleanup below.
    bool ok = file != INVALID_HANDLE_VALUE && (!ownerOnly || RestrictToOwner(file, descriptor));
    size_t written = 0;
    while (ok && written < text.size())
    {
        DWORD n = 0;
        // Writes in chunks of at most 1 << 20 (1048576) bytes, so every chunk fits the DWORD
        // length.
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - written, 1u << 20));
        ok = WriteFile(file, text.data() + written, chunk, &n, nullptr) && n > 0;
        written += n;
    }
    // A failed close also fails the call, because buffered data may not have reached the file.
    if (file != INVALID_HANDLE_VALUE && !CloseHandle(file))
        ok = false;
    LocalFree(descriptor);
    return ok;
}
