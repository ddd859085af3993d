/*
 * Reads and writes whole files on top of OpenFile and RenameFile; a write lands in a sibling
 * ".tmp" file that replaces the target only after every step has succeeded.
 */
#include "platform/File.h"

bool ReadWholeFile(const std::string& path, std::string& content)
{
    content.clear();
    FILE* f = OpenFile(path, "rb");
    if (f == nullptr)
        return false;
    char chunk[8192];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0)
        content.append(chunk, n);
    // A zero from fread means either end of file or an error, and ferror tells the two apart.
    const bool ok = ferror(f) == 0;
    fclose(f);
    return ok;
}

bool WriteWholeFile(const std::string& path, std::string_view content)
{
    const std::string temp = path + ".tmp";
    FILE* f = OpenFile(temp, "wb");
    if (f == nullptr)
        return false;
    bool ok = fwrite(content.data(), 1, content.size(), f) == content.size();
    // Flush and close still run after a short write, so the handle is released in every case.
    ok = fflush(f) == 0 && ok;
    ok = fclose(f) == 0 && ok;
    if (ok && RenameFile(temp, path))
        return true;
    DeleteFileAt(temp);
    return false;
}
