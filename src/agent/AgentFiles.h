// Where transferred files live on this machine: the checked place of an incoming file inside
// the agent file folder, and the text form of file times on the wire.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// The path inside `folder` of an incoming file called `fileName` under the agent's relative
// folder `pathTo` (may be empty). `fileName` must be a plain name (no folder separator, no
// drive, not "." or ".."); `pathTo` must be relative without ".." parts. The folders are
// created, and the resolved result must still lie inside `folder` (a link inside it cannot
// lead out). False with `reason` otherwise.
bool AgentIncomingPath(const std::string& folder, std::string_view pathTo, std::string_view fileName,
                       std::string& path, std::string& reason);

// "%d/%m/%Y %H:%M:%S" of the local time at `unixMs`, e.g. "07/03/2024 09:05:00".
std::string AgentFileTimeText(int64_t unixMs);
// Reads "day/month/year hour:minute:second" in local time; false when it names no time.
bool AgentParseFileTime(std::string_view text, int64_t& unixMs);
