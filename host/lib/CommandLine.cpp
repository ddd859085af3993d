/*
 * Turns mqtt-host's arguments into an SHostOptions and builds the help texts. The kCommands table
 * gives each command the bit set of options it accepts and its help, and kOptions maps each option
 * spelling to its bit and to how many arguments it consumes. ParseCommandLine reads the arguments
 * once from left to right and stores each option through Apply. An option that follows the command
 * is checked against it at once; options given before the command are checked at the end, from the
 * SHostOptions fields they set. UsageText uses the same command table for the help of one command.
 */
#include "lib/CommandLine.h"

#include <charconv>
#include <cmath>

namespace
{
// Which options each command takes (bit set of EOption).
enum EOption : unsigned
{
    // Each value is its own bit, so a command's accepted options OR together into one unsigned and
    // are tested with &. A new option needs a bit here, an entry in kOptions, a case in Apply and
    // a term in the `given` mask of ParseCommandLine.
    OPT_DRIVER = 1,
    OPT_SETTINGS = 2,
    OPT_SET = 4,
    OPT_SAVE = 8,
    OPT_TAG = 16,
    OPT_WRITE = 32,
    OPT_DURATION = 64,
    OPT_OUTPUT = 128,
    OPT_COUNT = 256,
    OPT_NAME = 512,
    OPT_PAYLOAD = 1024,
    OPT_FILTER = 2048,
};

// One row per command: its name as typed, the EOption bits it accepts and the help text UsageText
// prints for it.
struct SCommand
{
    const char* name;
    unsigned options;
    const char* help;
};

// The command list in the unknown-command error of ParseCommandLine and the general help in
// UsageText are written out separately from this table, so a new row here needs both of them
// changed too.
const SCommand kCommands[] = {
    {"info", OPT_DRIVER,
     "usage: mqtt-host info [--driver PATH]\n"
     "\n"
     "Prints the driver name, the capability word and the version words.\n"},
    {"tags", OPT_DRIVER,
     "usage: mqtt-host tags [--driver PATH]\n"
     "\n"
     "Prints the driver's built-in tag tree as the tag browser import delivers it: folders,\n"
     "tags with their access, the event block with its elements, and their help texts.\n"
     "Every built-in tag is addressed by its name as item string (e.g. IO.PhysicalLayerStatus).\n"},
    {"settings", OPT_DRIVER | OPT_SETTINGS | OPT_SET | OPT_SAVE,
     "usage: mqtt-host settings [--settings FILE] [--set KEY=VALUE]... [--save FILE] [--driver PATH]\n"
     "\n"
     "Builds the driver configuration the way `run` does (the driver's defaults, then the\n"
     "settings file, then each --set), hands it to the driver, and prints the configuration\n"
     "the driver ended up with (defaults and renamed legacy keys included) as a settings file.\n"},
    {"run", OPT_DRIVER | OPT_SETTINGS | OPT_SET | OPT_TAG | OPT_WRITE | OPT_DURATION | OPT_OUTPUT | OPT_COUNT,
     "usage: mqtt-host run [--settings FILE] [--set KEY=VALUE]... [--tag ITEM]...\n"
     "                     [--write ITEM VALUE]... [--duration SECONDS] [--count N]\n"
     "                     [--output text|jsonl] [--driver PATH]\n"
     "\n"
     "Starts communication, subscribes every --tag (callback numbers 1, 2, ... in order) and\n"
     "prints every notification on standard output until SIGINT or SIGTERM (or --duration,\n"
     "or --count values).\n"
     "Built-in tags (items beginning with \"IO.\") cannot be subscribed; they are read every\n"
     "second and printed when their value changes. The driver's events (IO.DravoEvent) are\n"
     "printed as they arrive. Once the broker link is up, each --write is performed once.\n"
     "\n"
     "While running, each line on standard input that is a JSON object is a command:\n"
     "  {\"write\": ITEM, \"value\": V}   writes V (a number, a string or true/false) to ITEM\n"
     "  {\"read\": ITEM}                reads a built-in tag (IO.*) through drvIO; the driver's own\n"
     "                                tags deliver their values only as notifications\n"
     "  {\"status\": NAME}              answers drvGetStatus (NAME: LOG or LOGFILE)\n"
     "Their results, and the host's own notices, go to standard error.\n"
     "\n"
     "Unknown settings keys are warned about (with the nearest known key); ports outside\n"
     "1-65535 and an Ethernet client without IO.Ethernet.MainIP stop the start.\n"
     "\n"
     "The exit code is 0 unless start-up failed (unreadable or invalid settings, invalid tag,\n"
     "driver that cannot start).\n"},
    {"configure", OPT_DRIVER | OPT_SETTINGS | OPT_SET | OPT_SAVE,
     "usage: mqtt-host configure [--settings FILE] [--set KEY=VALUE]... [--save FILE] [--driver PATH]\n"
     "\n"
     "Builds the driver configuration as `settings` does (the driver's defaults, then the\n"
     "settings file, then each --set), opens the driver's configuration dialog on it, and on\n"
     "OK prints the configuration the dialog stored as a settings file (or saves it with\n"
     "--save). Cancel writes nothing.\n"
     "\n"
     "The dialog needs a display (DISPLAY or WAYLAND_DISPLAY) and the dialog module\n"
     "MQTTConfig.so beside the driver. The exit code is 0 after OK, 1 when the dialog was\n"
     "cancelled or could not be shown.\n"},
    {"template", OPT_DRIVER | OPT_SETTINGS | OPT_SET | OPT_NAME | OPT_PAYLOAD | OPT_FILTER | OPT_OUTPUT,
     "usage: mqtt-host template test --settings FILE --name TEMPLATE --payload TEXT\n"
     "                              [--filter KEYWORD] [--set KEY=VALUE]... [--output text|jsonl]\n"
     "                              [--driver PATH]\n"
     "\n"
     "Decodes one payload through a template of the settings, offline, and prints what a tag\n"
     "TOPIC;TEMPLATE[;KEYWORD] would receive: its values, timestamp and quality, one line per\n"
     "record of a repeat template. The driver runs as it does in production, connected to a\n"
     "broker inside mqtt-host on the loopback interface that publishes the payload once; the\n"
     "settings' broker, TLS, backup, agent and dynamic-security keys are not used. The driver's\n"
     "log lines about the decode follow on standard error.\n"
     "\n"
     "The exit code is 0 when the tag received a value of good or uncertain quality, 1 when the\n"
     "decode failed or delivered nothing, 2 for a wrong command line.\n"},
};

// Printed after every help text, both the general help and the help of one command.
const char* const kOptionsHelp =
    "options:\n"
    "  --driver PATH        driver library to load (default: MQTT.so beside mqtt-host)\n"
    "  --settings FILE      JSON settings file: an object of key -> value, e.g.\n"
    "                       {\"IO.Ethernet.MainIP\": \"127.0.0.1\", \"IO.Ethernet.MainPort\": 1883}\n"
    "                       whole numbers become I32 (U32 above 2147483647), other numbers\n"
    "                       R64, strings STR, true/false I32 1/0; null removes a key\n"
    "  --set KEY=VALUE      sets one key after the file (repeatable). A key that holds a text\n"
    "                       stays a text; otherwise a JSON number, true/false or \"quoted\"\n"
    "                       string takes that meaning and anything else is a text\n"
    "  --save FILE          (settings, configure) writes the resulting settings file instead of\n"
    "                       printing it\n"
    "  --tag ITEM           (run) subscribes the item string ITEM (repeatable), e.g.\n"
    "                       plant/temp   plant/data;J1;V2   plant/temp (Deadband:5%)\n"
    "  --write ITEM VALUE   (run) writes VALUE to ITEM once connected (repeatable); a VALUE\n"
    "                       that reads as a JSON number is written as a number, else as text\n"
    "  --duration SECONDS   (run) stops after this many seconds (default: until a signal)\n"
    "  --count N            (run) stops with exit code 0 after N values were printed\n"
    "  --name TEMPLATE      (template test) the template to decode with\n"
    "  --payload TEXT       (template test) the payload, as a device would publish it\n"
    "  --filter KEYWORD     (template test) a value keyword (V1, V2, ...): only its value\n"
    "  --output text|jsonl  (run, template test) text: a readable live view; jsonl: one\n"
    "                       JSON object per notification with \"tag\", \"callback\", \"value\", \"type\",\n"
    "                       \"quality\" and \"time\" (ISO 8601 UTC), \"topic\" and \"retain\"\n"
    "                       when the message carries them, and per driver event\n"
    "  --help, -h           this help; `mqtt-host COMMAND --help` for one command\n";

// Linear scan with an exact, case-sensitive comparison. It returns nullptr for an unknown name or
// an empty one, since no row has an empty name, and UsageText relies on that to fall back to the
// general help.
const SCommand* FindCommand(std::string_view name)
{
    for (const SCommand& c : kCommands)
    {
        if (name == c.name)
            return &c;
    }
    return nullptr;
}

// arguments is how many of the following argv entries the option consumes: 1 for every option here
// except --write, which takes 2.
struct SOptionName
{
    const char* name;
    EOption option;
    int arguments;
};

// Options match only their exact spelling; there is no --key=value form, so "--set=A=1" starts
// with "-", matches nothing and ends in the unexpected-argument error.
const SOptionName kOptions[] = {
    {"--driver", OPT_DRIVER, 1},     {"--settings", OPT_SETTINGS, 1}, {"--set", OPT_SET, 1},
    {"--save", OPT_SAVE, 1},         {"--tag", OPT_TAG, 1},           {"--write", OPT_WRITE, 2},
    {"--duration", OPT_DURATION, 1}, {"--output", OPT_OUTPUT, 1},     {"--count", OPT_COUNT, 1},
    {"--name", OPT_NAME, 1},         {"--payload", OPT_PAYLOAD, 1},   {"--filter", OPT_FILTER, 1},
};

// from_chars must consume the whole text, so "5s" or " 5" fail, and a leading "+" is not accepted.
// The "inf" and "nan" that from_chars can read are refused by isfinite, and zero or negative
// values by the last test: "0.5" gives half a second, while "-1" fails.
bool ParseSeconds(std::string_view text, double& seconds)
{
    const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    return err == std::errc() && end == text.data() + text.size() && std::isfinite(seconds) && seconds > 0;
}

// from_chars into uint32_t refuses a sign and anything above 4294967295 (result_out_of_range).
// Zero is refused as well, because a count of 0 is what means "no limit".
bool ParseCount(std::string_view text, uint32_t& count)
{
    const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), count);
    return err == std::errc() && end == text.data() + text.size() && count > 0;
}

// args points at the option's own arguments, the argv entries just after its name, and the caller
// has already checked that option.arguments of them exist. Repeatable options append in order,
// while single-value options overwrite, so a second --driver replaces the first. On a malformed
// number or format, error is set and false stops the parse.
bool Apply(const SOptionName& option, const char* const* args, SHostOptions& options, std::string& error)
{
    switch (option.option)
    {
    case OPT_DRIVER:
        options.driverPath = args[0];
        break;
    case OPT_SETTINGS:
        options.settingsFile = args[0];
        break;
    case OPT_SET:
        options.assignments.emplace_back(args[0]);
        break;
    case OPT_SAVE:
        options.saveFile = args[0];
        break;
    case OPT_TAG:
        options.tags.emplace_back(args[0]);
        break;
    case OPT_WRITE:
        options.writes.emplace_back(args[0], args[1]);
        break;
    case OPT_DURATION:
        if (!ParseSeconds(args[0], options.durationSeconds))
        {
            error = "--duration expects a positive number of seconds, got \"" + std::string(args[0]) + "\"";
            return false;
        }
        break;
    case OPT_COUNT:
        if (!ParseCount(args[0], options.count))
        {
            error = "--count expects a positive whole number of values, got \"" + std::string(args[0]) + "\"";
            return false;
        }
        break;
    case OPT_NAME:
        options.templateName = args[0];
        break;
    case OPT_PAYLOAD:
        // Assigning to the optional engages it even for an empty text, so --payload "" still
        // counts as given, both to TemplateCommand and to the `given` mask below.
        options.payload = args[0];
        break;
    case OPT_FILTER:
        options.filter = args[0];
        break;
    case OPT_OUTPUT:
        if (!ParseOutputFormat(args[0], options.output))
        {
            error = "--output expects text or jsonl, got \"" + std::string(args[0]) + "\"";
            return false;
        }
        break;
    }
    return true;
}
} // namespace

bool ParseCommandLine(int argc, const char* const* argv, SHostOptions& options, std::string& error)
{
    // options is reset first, so nothing from an earlier parse survives, including after an error
    // return.
    options = SHostOptions{};
    const SCommand* command = nullptr;
    for (int i = 1; i < argc; ++i)
    {
        const std::string_view arg = argv[i];
        // A help flag can appear anywhere; it does not stop the parse, so a command after it is
        // still read and UsageText can show that command's help.
        if (arg == "--help" || arg == "-h")
        {
            options.help = true;
            continue;
        }
        const SOptionName* option = nullptr;
        // There is no break, so the scan runs through the whole table; the spellings are unique,
        // so at most one entry matches.
        for (const SOptionName& o : kOptions)
        {
            if (arg == o.name)
                option = &o;
        }
        if (option != nullptr)
        {
            // Once the command is known, each later option is checked at once: "run --save x"
            // fails here with "--save is not an option of "run"".
            if (command != nullptr && (command->options & option->option) == 0)
            {
                error = std::string(arg) + " is not an option of \"" + command->name + "\"";
                return false;
            }
            // The option needs arguments at indices i+1 up to i+arguments, all below argc. For
            // "mqtt-host run --write plant/x", argc is 4 and --write sits at i = 2; 2 + 2 >= 4, so
            // it reports that an item and a value are needed.
            if (i + option->arguments >= argc)
            {
                error = std::string(arg) +
                        (option->arguments == 1 ? " needs a value" : " needs an item and a value");
                return false;
            }
            // The option's arguments are taken verbatim even when they begin with "-", so
            // "--payload --x" stores "--x" as the payload.
            if (!Apply(*option, argv + i + 1, options, error))
                return false;
            // Skips the consumed arguments so they are not read again as commands or options.
            i += option->arguments;
            continue;
        }
        // Only the first word not starting with "-" can be the command; words that start with "-"
        // but are no known option fall through to the unexpected-argument error.
        if (command == nullptr && !arg.starts_with("-"))
        {
            command = FindCommand(arg);
            if (command == nullptr)
            {
                error = "unknown command \"" + std::string(arg) +
                        "\" (commands: info, tags, settings, configure, run, template)";
                return false;
            }
            options.command = command->name;
            continue;
        }
        // "template" takes one action word.
        if (command != nullptr && options.command == "template" && options.action.empty() &&
            !arg.starts_with("-"))
        {
            // The action word is stored without checking it; TemplateCommand rejects anything but
            // "test". Only one word is taken, so in "template test extra" the word "extra" reaches
            // the error below.
            options.action = arg;
            continue;
        }
        error = "unexpected argument \"" + std::string(arg) + "\"";
        return false;
    }
    // --help alone is accepted with an empty command, so that the general help can be printed.
    if (command == nullptr && !options.help)
    {
        error = "no command given";
        return false;
    }
    // Options given before the command are checked against it now.
    if (command != nullptr)
    {
        // Options placed before the command were stored unchecked, so the mask rebuilds which
        // options were given from the resulting fields. An option counts only if it moved its
        // field from the default, so "--driver ''" is not counted. For "mqtt-host --tag x info",
        // the mask holds OPT_TAG while info accepts only OPT_DRIVER, so the parse fails.
        const unsigned given =
            (options.driverPath.empty() ? 0u : OPT_DRIVER) |
            (options.settingsFile.empty() ? 0u : OPT_SETTINGS) |
            (options.assignments.empty() ? 0u : OPT_SET) | (options.saveFile.empty() ? 0u : OPT_SAVE) |
            (options.tags.empty() ? 0u : OPT_TAG) | (options.writes.empty() ? 0u : OPT_WRITE) |
            (options.durationSeconds > 0 ? OPT_DURATION : 0u) | (options.count > 0 ? OPT_COUNT : 0u) |
            (options.templateName.empty() ? 0u : OPT_NAME) | (options.payload ? OPT_PAYLOAD : 0u) |
            (options.filter.empty() ? 0u : OPT_FILTER);
        // The option reported is the first offending one in kOptions order, not the first on the
        // command line.
        for (const SOptionName& o : kOptions)
        {
            if ((given & o.option) != 0 && (command->options & o.option) == 0)
            {
                error = std::string(o.name) + " is not an option of \"" + command->name + "\"";
                return false;
            }
        }
    }
    return true;
}

std::string UsageText(std::string_view command)
{
    // Per-command help first, then the shared option help; an unknown or empty command falls
    // through to the general help.
    if (const SCommand* c = FindCommand(command))
        return std::string(c->help) + "\n" + kOptionsHelp;
    std::string text = "usage: mqtt-host COMMAND [options]\n"
                       "\n"
                       "The reference SCADA host of the MQTT driver: loads MQTT.so the way a SCADA host\n"
                       "does and drives it through its services.\n"
                       "\n"
                       "commands:\n"
                       "  info      driver name, capability word and version words\n"
                       "  tags      the built-in tag tree of the tag browser\n"
                       "  settings  build, check and save a driver configuration\n"
                       "  configure edit a driver configuration in the driver's own dialog\n"
                       "  run       connect, subscribe tags, print values, write values\n"
                       "  template  test a payload template offline (template test --help)\n"
                       "\n";
    return text + kOptionsHelp;
}
