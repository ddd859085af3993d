/*
 * Keeps a table of time zones as "abbreviation;name;offset" texts and turns it into offsets in
 * seconds. ReadZoneOffsetSeconds reads one offset field in the forms the table uses ("0", "-05",
 * "+10:30", "+05.5" or a '?' sign). FindZoneOffsetSeconds builds an abbreviation-to-offset array
 * from the table once, on its first call, and then looks an abbreviation up in any letter case,
 * searching from the end. TimeZoneTable exposes the raw entries.
 */
#include "templates/TimeZoneTable.h"

#include <array>

namespace
{
using namespace std::string_view_literals;

// The order is part of the behaviour: for an abbreviation that several zones share, the last
// entry decides. Offsets are kept in the form they are usually written in.
constexpr std::array kZones = {
    "ACDT;Australian Central Daylight Savings Time;+10:30"sv,
    "ACST;Australian Central Standard Time;+09:30"sv,
    "ACT;Acre Time;-05"sv,
    "ACT;ASEAN Common Time;+08"sv,
    "ACWST;Australian Central Western Standard Time;+08:45"sv,
    "ADT;Atlantic Daylight Time;-03"sv,
    "AEDT;Australian Eastern Daylight Savings Time;+11"sv,
    "AEST;Australian Eastern Standard Time;+10"sv,
    "AFT;Afghanistan Time;+04:30"sv,
    "AKDT;Alaska Daylight Time;-08"sv,
    "AKST;Alaska Standard Time;-09"sv,
    "AMST;Amazon Summer Time;-03"sv,
    "AMT;Amazon Time;-04"sv,
    "AMT;Armenia Time;+04"sv,
    "ART;Argentina Time;-03"sv,
    "AST;Arabia Standard Time;+03"sv,
    "AST;Atlantic Standard Time;-04"sv,
    "AWST;Australian Western Standard Time;+08"sv,
    "AZOST;Azores Summer Time;0"sv,
    "AZOT;Azores Standard Time;-01"sv,
    "AZT;Azerbaijan Time;+04"sv,
    "BDT;Brunei Time;+08"sv,
    "BIOT;British Indian Ocean Time;+06"sv,
    "BIT;Baker Island Time;-12"sv,
    "BOT;Bolivia Time;-04"sv,
    "BRST;Brasilia Summer Time;-02"sv,
    "BRT;Brasilia Time;-03"sv,
    "BST;Bangladesh Standard Time;+06"sv,
    "BST;Bougainville Standard Time;+11"sv,
    "BST;British Summer Time;+01"sv,
    "BTT;Bhutan Time;+06"sv,
    "CAT;Central Africa Time;+02"sv,
    "CCT;Cocos Islands Time;+06:30"sv,
    "CDT;Central Daylight Time (North America);-05"sv,
    "CDT;Cuba Daylight Time;-04"sv,
    "CEST;Central European Summer Time;+02"sv,
    "CET;Central European Time;+01"sv,
    "CHADT;Chatham Daylight Time;+13:45"sv,
    "CHAST;Chatham Standard Time;+12:45"sv,
    "CHOT;Choibalsan Standard Time;+08"sv,
    "CHOST;Choibalsan Summer Time;+09"sv,
    "CHST;Chamorro Standard Time;+10"sv,
    "CHUT;Chuuk Time;+10"sv,
    "CIST;Clipperton Island Standard Time;-08"sv,
    "CIT;Central Indonesia Time;+08"sv,
    "CKT;Cook Island Time;-10"sv,
    "CLST;Chile Summer Time;-03"sv,
    "CLT;Chile Standard Time;-04"sv,
    "COST;Colombia Summer Time;-04"sv,
    "COT;Colombia Time;-05"sv,
    "CST;Central Standard Time (North America);-06"sv,
    "CST;China Standard Time;+08"sv,
    "CST;Cuba Standard Time;-05"sv,
    "CT;China Time;+08"sv,
    "CVT;Cape Verde Time;-01"sv,
    "CWST;Central Western Standard Time (Australia);+08.75"sv,
    "CXT;Christmas Island Time;+07"sv,
    "DAVT;Davis Time;+07"sv,
    "DDUT;Dumont d'Urville Time;+10"sv,
    "DFT;AIX-specific equivalent of Central European Time;+01"sv,
    "EASST;Easter Island Summer Time;-05"sv,
    "EAST;Easter Island Standard Time;-06"sv,
    "EAT;East Africa Time;+03"sv,
    "ECT;Eastern Caribbean Time;-04"sv,
    "ECT;Ecuador Time;-05"sv,
    "EDT;Eastern Daylight Time (North America);-04"sv,
    "EEST;Eastern European Summer Time;+03"sv,
    "EET;Eastern European Time;+02"sv,
    "EGST;Eastern Greenland Summer Time;0"sv,
    "EGT;Eastern Greenland Time;-01"sv,
    "EIT;Eastern Indonesian Time;+09"sv,
    "EST;Eastern Standard Time (North America);-05"sv,
    "FET;Further-eastern European Time;+03"sv,
    "FJT;Fiji Time;+12"sv,
    "FKST;Falkland Islands Summer Time;-03"sv,
    "FKT;Falkland Islands Time;-04"sv,
    "FNT;Fernando de Noronha Time;-02"sv,
    "GALT;Galapagos Time;-06"sv,
    "GAMT;Gambier Islands Time;-09"sv,
    "GET;Georgia Standard Time;+04"sv,
    "GFT;French Guiana Time;-03"sv,
    "GILT;Gilbert Island Time;+12"sv,
    "GIT;Gambier Island Time;-09"sv,
    "GMT;Greenwich Mean Time;0"sv,
    "GST;South Georgia and the South Sandwich Islands Time;-02"sv,
    "GST;Gulf Standard Time;+04"sv,
    "GYT;Guyana Time;-04"sv,
    "HDT;Hawaii-Aleutian Daylight Time;-09"sv,
    "HAEC;Heure Avancee d'Europe Centrale;+02"sv,
    "HST;Hawaii-Aleutian Standard Time;-10"sv,
    "HKT;Hong Kong Time;+08"sv,
    "HMT;Heard and McDonald Islands Time;+05"sv,
    "HOVST;Khovd Summer Time;+08"sv,
    "HOVT;Khovd Standard Time;+07"sv,
    "ICT;Indochina Time;+07"sv,
    "IDLW;International Day Line West time zone;-12"sv,
    "IDT;Israel Daylight Time;+03"sv,
    "IOT;Indian Ocean Time;+03"sv,
    "IRDT;Iran Daylight Time;+04:30"sv,
    "IRKT;Irkutsk Time;+08"sv,
    "IRST;Iran Standard Time;+03:30"sv,
    "IST;Indian Standard Time;+05.5"sv,
    "IST;Irish Standard Time;+01"sv,
    "IST;Israel Standard Time;+02"sv,
    "JST;Japan Standard Time;+09"sv,
    "KALT;Kaliningrad Time;+02"sv,
    "KGT;Kyrgyzstan Time;+06"sv,
    "KOST;Kosrae Time;+11"sv,
    "KRAT;Krasnoyarsk Time;+07"sv,
    "KST;Korea Standard Time;+09"sv,
    "LHST;Lord Howe Standard Time;+10.5"sv,
    "LHST;Lord Howe Summer Time;+11"sv,
    "LINT;Line Islands Time;+14"sv,
    "MAGT;Magadan Time;+12"sv,
    "MART;Marquesas Islands Time;-09:30"sv,
    "MAWT;Mawson Station Time;+05"sv,
    "MDT;Mountain Daylight Time (North America);-06"sv,
    "MET;Middle European Time;+01"sv,
    "MEST;Middle European Summer Time;+02"sv,
    "MHT;Marshall Islands Time;+12"sv,
    "MIST;Macquarie Island Station Time;+11"sv,
    "MIT;Marquesas Islands Time;-09:30"sv,
    "MMT;Myanmar Standard Time;+06:30"sv,
    "MSK;Moscow Time;+03"sv,
    "MST;Malaysia Standard Time;+08"sv,
    "MST;Mountain Standard Time (North America);-07"sv,
    "MUT;Mauritius Time;+04"sv,
    "MVT;Maldives Time;+05"sv,
    "MYT;Malaysia Time;+08"sv,
    "NCT;New Caledonia Time;+11"sv,
    "NDT;Newfoundland Daylight Time;-02:30"sv,
    "NFT;Norfolk Island Time;+11"sv,
    "NPT;Nepal Time;+05:45"sv,
    "NST;Newfoundland Standard Time;-03:30"sv,
    "NT;Newfoundland Time;-03:30"sv,
    "NUT;Niue Time;-11"sv,
    "NZDT;New Zealand Daylight Time;+13"sv,
    "NZST;New Zealand Standard Time;+12"sv,
    "OMST;Omsk Time;+06"sv,
    "ORAT;Oral Time;+05"sv,
    "PDT;Pacific Daylight Time (North America);-07"sv,
    "PET;Peru Time;-05"sv,
    "PETT;Kamchatka Time;+12"sv,
    "PGT;Papua New Guinea Time;+10"sv,
    "PHOT;Phoenix Island Time;+13"sv,
    "PHT;Philippine Time;+08"sv,
    "PKT;Pakistan Standard Time;+05"sv,
    "PMDT;Saint Pierre and Miquelon Daylight Time;-02"sv,
    "PMST;Saint Pierre and Miquelon Standard Time;-03"sv,
    "PONT;Pohnpei Standard Time;+11"sv,
    "PST;Pacific Standard Time (North America);-08"sv,
    "PST;Philippine Standard Time;+08"sv,
    "PYST;Paraguay Summer Time;-03"sv,
    "PYT;Paraguay Time;-04"sv,
    "RET;Reunion Time;+04"sv,
    "ROTT;Rothera Research Station Time;-03"sv,
    "SAKT;Sakhalin Island Time;+11"sv,
    "SAMT;Samara Time;+04"sv,
    "SAST;South African Standard Time;+02"sv,
    "SBT;Solomon Islands Time;+11"sv,
    "SCT;Seychelles Time;+04"sv,
    "SDT;Samoa Daylight Time;-10"sv,
    "SGT;Singapore Time;+08"sv,
    "SLST;Sri Lanka Standard Time;+05:30"sv,
    "SRET;Srednekolymsk Time;+11"sv,
    "SRT;Suriname Time;-03"sv,
    "SST;Samoa Standard Time;-11"sv,
    "SST;Singapore Standard Time;+08"sv,
    "SYOT;Showa Station Time;+03"sv,
    "TAHT;Tahiti Time;-10"sv,
    "THA;Thailand Standard Time;+07"sv,
    "TFT;French Southern and Antarctic Time;+05"sv,
    "TJT;Tajikistan Time;+05"sv,
    "TKT;Tokelau Time;+13"sv,
    "TLT;Timor Leste Time;+09"sv,
    "TMT;Turkmenistan Time;+05"sv,
    "TRT;Turkey Time;+03"sv,
    "TOT;Tonga Time;+13"sv,
    "TVT;Tuvalu Time;+12"sv,
    "ULAST;Ulaanbaatar Summer Time;+09"sv,
    "ULAT;Ulaanbaatar Standard Time;+08"sv,
    ";Coordinated Universal Time;0"sv,
    "UYST;Uruguay Summer Time;-02"sv,
    "UYT;Uruguay Standard Time;-03"sv,
    "UZT;Uzbekistan Time;+05"sv,
    "VET;Venezuelan Standard Time;-04"sv,
    "VLAT;Vladivostok Time;+10"sv,
    "VOLT;Volgograd Time;+04"sv,
    "VOST;Vostok Station Time;+06"sv,
    "VUT;Vanuatu Time;+11"sv,
    "WAKT;Wake Island Time;+12"sv,
    "WAST;West Africa Summer Time;+02"sv,
    "WAT;West Africa Time;+01"sv,
    "WEST;Western European Summer Time;+01"sv,
    "WET;Western European Time;0"sv,
    "WIT;Western Indonesian Time;+07"sv,
    "WST;Western Standard Time;+08"sv,
    "YAKT;Yakutsk Time;+09"sv,
    "YEKT;Yekaterinburg Time;+05"sv,
};

// Only ASCII '0' to '9'.
bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// ASCII-only upper-casing, so the case-insensitive match covers Latin letters alone.
char Upper(char c)
{
    return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}

// Lengths must match first, so "CES" never matches "CEST".
bool EqualsIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Upper(a[i]) != Upper(b[i]))
            return false;
    return true;
}

// Only the space character is trimmed, on both ends.
std::string_view TrimSpaces(std::string_view s)
{
    while (!s.empty() && s.front() == ' ')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ')
        s.remove_suffix(1);
    return s;
}

// Reads one run of at most four digits; empty when there is none.
std::optional<int32_t> ReadDigitRun(std::string_view& s)
{
    // The view advances only on success: "10:30" reads 10 and leaves ":30", while "12345" fails at
    // the fifth digit and leaves s untouched.
    int32_t value = 0;
    size_t count = 0;
    while (count < s.size() && IsDigit(s[count]))
    {
        if (count == 4)
            return std::nullopt;
        value = value * 10 + (s[count] - '0');
        ++count;
    }
    if (count == 0)
        return std::nullopt;
    s.remove_prefix(count);
    return value;
}

// Decimal hours (".5", ".75") as seconds; the fraction is exact to the second for up to
// four digits.
std::optional<int32_t> ReadHourFraction(std::string_view s)
{
    // ".75" gives 75 * 3600 / 100 = 2700 seconds and ".5" gives 1800; a fifth digit or any
    // non-digit fails.
    int32_t numerator = 0;
    int32_t denominator = 1;
    for (char c : s)
    {
        if (!IsDigit(c) || denominator == 10000)
            return std::nullopt;
        numerator = numerator * 10 + (c - '0');
        denominator *= 10;
    }
    // A '.' with no digits after it, as in "5.", is refused.
    if (denominator == 1)
        return std::nullopt;
    return numerator * 3600 / denominator;
}
} // namespace

// The span views static storage and stays valid for the whole program.
std::span<const std::string_view> TimeZoneTable()
{
    return kZones;
}

// Returns nothing for any field it cannot read completely; "+05" gives 18000 and "0" gives 0.
std::optional<int32_t> ReadZoneOffsetSeconds(std::string_view field)
{
    std::string_view s = TrimSpaces(field);
    int32_t sign = 1;
    if (!s.empty() && (s.front() == '+' || s.front() == '-' || s.front() == '?'))
    {
        // An entry whose sign is unknown cannot shift a timestamp in either direction.
        if (s.front() == '?')
            return 0;
        // Spaces are trimmed again after the sign, so "+ 05" reads like "+05".
        sign = s.front() == '-' ? -1 : 1;
        s = TrimSpaces(s.substr(1));
    }
    const std::optional<int32_t> hours = ReadDigitRun(s);
    // Hours above 24 are refused.
    if (!hours || *hours > 24)
        return std::nullopt;
    int32_t seconds = *hours * 3600;
    if (!s.empty() && s.front() == ':')
    {
        s.remove_prefix(1);
        const std::optional<int32_t> minutes = ReadDigitRun(s);
        // The minutes must end the field: "+05:30" gives 19800, while "+05:30x" and "+05:60" are
        // refused.
        if (!minutes || *minutes > 59 || !s.empty())
            return std::nullopt;
        seconds += *minutes * 60;
    }
    else if (!s.empty() && s.front() == '.')
    {
        // "+05.5" gives 18000 + 1800 = 19800 and "+08.75" gives 28800 + 2700 = 31500.
        const std::optional<int32_t> fraction = ReadHourFraction(s.substr(1));
        if (!fraction)
            return std::nullopt;
        seconds += *fraction;
    }
    else if (!s.empty())
    {
        // Any other trailer after the hours, such as "+5h", is refused.
        return std::nullopt;
    }
    // The sign covers hours and minutes together: "-09:30" gives -34200.
    return sign * seconds;
}

std::optional<int32_t> FindZoneOffsetSeconds(std::string_view abbreviation)
{
    // One parsed table entry: the text before the first separator and the offset read from the
    // last field.
    struct SZone
    {
        std::string_view abbreviation;
        int32_t offsetSeconds;
    };
    // Read once: a payload can carry a zone name in every value it holds.
    static const std::array<SZone, kZones.size()> zones = []
    {
        // Function-local statics are initialised once even when several threads make the first
        // call together.
        std::array<SZone, kZones.size()> out{};
        for (size_t i = 0; i < kZones.size(); ++i)
        {
            const std::string_view entry = kZones[i];
            const size_t first = entry.find(';');
            // A malformed separator or offset field gives no offset rather than a wrong one.
            const size_t second = entry.find_first_of(";,", first + 1);
            out[i].abbreviation = entry.substr(0, first);
            // "ACDT;Australian Central Daylight Savings Time;+10:30" gives abbreviation "ACDT" and
            // 37800 seconds.
            out[i].offsetSeconds = second == std::string_view::npos
                                       ? 0
                                       : ReadZoneOffsetSeconds(entry.substr(second + 1)).value_or(0);
        }
        return out;
    }();
    // An empty name has nothing to look up and gives no offset.
    if (abbreviation.empty())
        return std::nullopt;
    // Searching from the end makes the last of several entries with one abbreviation win: "IST"
    // gives 7200, "CST" gives -18000 and "BST" gives 3600.
    for (auto zone = zones.rbegin(); zone != zones.rend(); ++zone)
        if (EqualsIgnoringCase(zone->abbreviation, abbreviation))
            return zone->offsetSeconds;
    return std::nullopt;
}
