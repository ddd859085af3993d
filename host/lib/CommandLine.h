// The command line of mqtt-host: a command and its options, and the help texts.
#pragma once
#include "lib/OutputFormat.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct SHostOptions
{
    std::string
        command; // "info", "tags", "settings", "configure", "run" or "template"; empty with --help alone
    std::string action;     // the word after "template" ("test")
    bool help = false;      // --help / -h: print the (command's) help and stop
    std::string driverPath; // --driver; empty: MQTT.so beside mqtt-host
    std::string settingsFile;
    std::vector<std::string> assignments; // --set KEY=VALUE, in order
    std::string saveFile;
    std::vector<std::string> tags;                           // --tag ITEM; callback number = index + 1
    std::vector<std::pair<std::string, std::string>> writes; // --write ITEM VALUE
    double durationSeconds = 0;                              // 0: until SIGINT/SIGTERM
    uint32_t count = 0; // --count: stop after this many values; 0: no limit
    EOutputFormat output = EOutputFormat::Text;
    std::string templateName;           // --name (template test)
    std::optional<std::string> payload; // --payload; may be empty
    std::string filter;                 // --filter: a value keyword of the template
};

// Returns false with a sentence in `error` for an unknown command, an option the command
// does not take, a missing option argument or a malformed number.
bool ParseCommandLine(int argc, const char* const* argv, SHostOptions& options, std::string& error);

// The general help (empty command) or the help of one command.
std::string UsageText(std::string_view command);
