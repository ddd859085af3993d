#include "mqtt/MQTTTopic.h"

#include "platform/Text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>

namespace
{
const char* const kEmpty = "is empty";
const char* const kTooLong = "is longer than 65535 bytes";
const char* const kNotUtf8 = "is not valid UTF-8";
const char* const kHoldsNul = "holds a NUL character";
const char* const kMisplacedHash = "'#' must be the whole last level";
const char* const kMisplacedPlus = "'+' must be a whole level";
const char* const kWildcardInName = "a topic name to publish to must not hold '+' or '#'";

constexpr size_t kMaxTopicBytes = 65535;
constexpr std::string_view kMultiLevel = "#";
constexpr std::string_view kSingleLevel = "+";

// Walks the '/'-separated levels of a topic or filter. A text always has at least one level,
// and a trailing '/' is followed by one more, empty level.
class CTopicLevels
{
public:
    explicit CTopicLevels(std::string_view text) : m_rest(text) {}

    bool AtEnd() const { return m_atEnd; }

    // Must not be called once AtEnd() is true.
    std::string_view Next()
    {
        const size_t slash = m_rest.find('/');
        if (slash == std::string_view::npos)
        {
            m_atEnd = true;
            return m_rest;
        }
        const std::string_view level = m_rest.substr(0, slash);
        m_rest.remove_prefix(slash + 1);
        return level;
    }

private:
    std::string_view m_rest;
    bool m_atEnd = false;
};

// Why `text` is not well-formed UTF-8 free of U+0000, or nullptr.
const char* CheckCharacters(std::string_view text)
{
    if (text.find('\0') != std::string_view::npos)
        return kHoldsNul;
    return IsValidUtf8(text) ? nullptr : kNotUtf8;
}

// The rules that topic filters and topic names share.
const char* CheckTopicText(std::string_view text)
{
    if (text.empty())
        return kEmpty;
    if (text.size() > kMaxTopicBytes)
        return kTooLong;
    return CheckCharacters(text);
}

bool IsWildcardLevel(std::string_view level)
{
    return level == kMultiLevel || level == kSingleLevel;
}
} // namespace

const char* MQTTCheckTopicFilter(std::string_view filter)
{
    if (const char* reason = CheckTopicText(filter))
        return reason;
    CTopicLevels levels(filter);
    while (!levels.AtEnd())
    {
        const std::string_view level = levels.Next();
        if (level.find('#') != std::string_view::npos && (level != kMultiLevel || !levels.AtEnd()))
            return kMisplacedHash;
        if (level.find('+') != std::string_view::npos && level != kSingleLevel)
            return kMisplacedPlus;
    }
    return nullptr;
}

const char* MQTTCheckTopicName(std::string_view topic)
{
    if (const char* reason = CheckTopicText(topic))
        return reason;
    if (topic.find_first_of("+#") != std::string_view::npos)
        return kWildcardInName;
    return nullptr;
}

bool MQTTHasWildcard(std::string_view filter)
{
    CTopicLevels levels(filter);
    while (!levels.AtEnd())
    {
        if (IsWildcardLevel(levels.Next()))
            return true;
    }
    return false;
}

bool MQTTTopicMatches(std::string_view filter, std::string_view topic)
{
    CTopicLevels filterLevels(filter);
    CTopicLevels topicLevels(topic);
    if (topic.starts_with('$') && IsWildcardLevel(CTopicLevels(filter).Next()))
        return false;
    while (!filterLevels.AtEnd())
    {
        const std::string_view filterLevel = filterLevels.Next();
        // '#' is the last level of a valid filter and also covers its parent level, so it
        // matches whatever is left of the topic, even nothing.
        if (filterLevel == kMultiLevel)
            return true;
        if (topicLevels.AtEnd())
            return false;
        const std::string_view topicLevel = topicLevels.Next();
        if (filterLevel != kSingleLevel && filterLevel != topicLevel)
            return false;
    }
    return topicLevels.AtEnd();
}

std::string MQTTFormatReal(double value)
{
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";

    // The largest finite double needs 309 digits before the point, plus sign, point and
    // six decimals.
    std::array<char, 320> text{};
    const auto fixed =
        std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed, 6);
    const std::string_view fixedText(text.data(), static_cast<size_t>(fixed.ptr - text.data()));

    const size_t signLength = fixedText.starts_with('-') ? 1 : 0;
    const size_t integerDigits = fixedText.find('.') - signLength;
    const bool printsZero = fixedText.find_first_of("123456789") == std::string_view::npos;
    // A double carries about 16 significant digits; past that the fixed text shows digits
    // that only come from the binary expansion.
    constexpr size_t kMaxIntegerDigits = 16;
    if ((printsZero && value != 0) || integerDigits > kMaxIntegerDigits)
    {
        const auto shortest = std::to_chars(text.data(), text.data() + text.size(), value);
        return std::string(text.data(), shortest.ptr);
    }
    return std::string(fixedText);
}
