/*
 * Places an incoming agent file inside the agent file folder and converts file times to and from
 * text. AgentIncomingPath checks every name piece with IsPlainName, joins the pieces under the
 * folder and creates the folders. It then compares the resolved paths with Inside, so a link
 * cannot carry the result outside the folder. AgentFileTimeText writes the same day/month/year
 * hour:minute:second layout in local time that AgentParseFileTime reads.
 */
#include "agent/AgentFiles.h"

#include "platform/File.h"
#include "platform/ModulePath.h"
#include "platform/PatternMatcher.h"
#include "platform/Time.h"

#include <array>
#include <cstdio>
#include <vector>

namespace
{
// A name passes only if it can name one entry in the folder it is joined to.
bool IsPlainName(std::string_view name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    for (const char c : name)
    {
        // ':' would name a drive or an alternate data stream where the protocol comes from.
        if (IsPathSeparator(c) || c == ':' || static_cast<unsigned char>(c) < 0x20)
            return false;
    }
    return true;
}

bool Inside(const std::string& resolved, const std::string& root)
{
    if (resolved == root)
        return true;
    // The separator is appended so that a sibling sharing the prefix does not count as inside:
    // with root "/a/b", "/a/bc" fails against "/a/b/" while "/a/b/c" passes. back() needs a
    // non-empty root, which the caller checks first.
    const std::string prefix = root.back() == PATH_SEPARATOR ? root : root + PATH_SEPARATOR;
    return resolved.compare(0, prefix.size(), prefix) == 0;
}
} // namespace

bool AgentIncomingPath(const std::string& folder, std::string_view pathTo, std::string_view fileName,
                       std::string& path, std::string& reason)
{
    if (!IsPlainName(fileName))
    {
        reason = "the file name must be a plain name";
        return false;
    }
    if (!pathTo.empty() && (IsPathSeparator(pathTo.front()) || IsAbsolutePath(pathTo)))
    {
        reason = "the target folder must be relative";
        return false;
    }
    std::string target = folder;
    size_t start = 0;
    // Using <= runs one more pass after the last separator, so the final part is handled too.
    // "x//y/./z" yields x, "", y, ".", z, and the empty and "." parts are skipped.
    while (start <= pathTo.size())
    {
        size_t end = start;
        while (end < pathTo.size() && !IsPathSeparator(pathTo[end]))
            ++end;
        const std::string_view part = pathTo.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".")
            continue;
        if (!IsPlainName(part))
        {
            reason = "the target folder must stay inside the agent file folder";
            return false;
        }
        target = JoinPath(target, part);
    }
    if (!CreateFolders(folder) || !CreateFolders(target))
    {
        reason = "the target folder cannot be created";
        return false;
    }
    // The paths are resolved only after the folders exist, so a link among them is followed before
    // Inside compares.
    const std::string root = ResolvedPath(folder);
    const std::string resolved = ResolvedPath(target);
    if (root.empty() || resolved.empty() || !Inside(resolved, root))
    {
        reason = "the target folder must stay inside the agent file folder";
        return false;
    }
    path = JoinPath(resolved, fileName);
    return true;
}

std::string AgentFileTimeText(int64_t unixMs)
{
    const LocalTime t = ToLocalTime(unixMs);
    char text[40];
    std::snprintf(text, sizeof text, "%02u/%02u/%04u %02u:%02u:%02u", unsigned(t.day), unsigned(t.month),
                  unsigned(t.year), unsigned(t.hour), unsigned(t.minute), unsigned(t.second));
    return text;
}

bool AgentParseFileTime(std::string_view text, int64_t& unixMs)
{
    std::array<SPatternField, 6> fields{};
    const uint32_t limits[6] = {31, 12, 9999, 23, 59, 59};
    for (size_t i = 0; i < fields.size(); ++i)
        fields[i].max = limits[i];
    if (!CPatternMatcher::MatchWhole(text, "#/#/# #:#:#", fields))
        return false;
    LocalTime local{};
    local.day = static_cast<uint16_t>(fields[0].value);
    local.month = static_cast<uint16_t>(fields[1].value);
    local.year = static_cast<uint16_t>(fields[2].value);
    local.hour = static_cast<uint16_t>(fields[3].value);
    local.minute = static_cast<uint16_t>(fields[4].value);
    local.second = static_cast<uint16_t>(fields[5].value);
    return local.year >= 1970 && LocalTimeToUnixMs(local, unixMs);
}
