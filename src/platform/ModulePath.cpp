/*
 * Path-shape helpers that work only on strings, plus ModuleFolder, which strips the last component
 * from the platform's ModuleFilePath. Input may use either separator, and every path these
 * functions build uses the native one.
 */
#include "platform/ModulePath.h"

std::string ModuleFolder()
{
    return FolderOf(ModuleFilePath());
}

std::string NormalizePath(std::string_view path)
{
    std::string out(path);
    for (char& c : out)
    {
        if (IsPathSeparator(c))
            c = PATH_SEPARATOR;
    }
    return out;
}

bool IsAbsolutePath(std::string_view path)
{
    // A leading separator, as in "/usr" or a "\\server" share, makes a path absolute.
    if (!path.empty() && IsPathSeparator(path[0]))
        return true;
    // A drive letter ("C:\...") is absolute too, so Windows-shaped settings are not taken
    // as relative to the module folder.
    return path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
           path[1] == ':' && IsPathSeparator(path[2]);
}

std::string JoinPath(std::string_view folder, std::string_view name)
{
    // Example on Linux: folder "/opt/x//" and name "conf/a.ini" lose the trailing separators, gain
    // exactly one, and give "/opt/x/conf/a.ini".
    if (IsAbsolutePath(name) || folder.empty())
        return NormalizePath(name);
    std::string out = NormalizePath(folder);
    // The size bound keeps a root "/" whole, so JoinPath("/", "a") gives "/a" and not "a" or
    // "//a".
    while (!out.empty() && out.back() == PATH_SEPARATOR && out.size() > 1)
        out.pop_back();
    size_t skip = 0;
    while (skip < name.size() && IsPathSeparator(name[skip]))
        ++skip;
    if (out.back() != PATH_SEPARATOR)
        out.push_back(PATH_SEPARATOR);
    out += NormalizePath(name.substr(skip));
    return out;
}

std::string FolderOf(std::string_view path)
{
    const size_t pos = path.find_last_of("/\\");
    if (pos == std::string_view::npos)
        return {};
    // "/file" gets the root as its folder rather than an empty string.
    if (pos == 0)
        return std::string(1, PATH_SEPARATOR);
    return NormalizePath(path.substr(0, pos));
}

std::string FileNameOf(std::string_view path)
{
    const size_t pos = path.find_last_of("/\\");
    return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}
