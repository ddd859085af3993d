// MQTT 3.1.1 topic rules: which texts are valid topic filters and topic names, how a topic name
// matches a filter, and the payload text of a written real value. Pure functions of their
// arguments, safe to call from any thread.
#pragma once
#include <string>
#include <string_view>

// Why `filter` is not a valid topic filter, or nullptr when it is valid. The reason completes
// "invalid topic filter '...': <reason>" and is a static text.
// Rules: not empty; at most 65535 bytes; valid UTF-8 (no overlong forms, no surrogates
// U+D800-DFFF, nothing above U+10FFFF); no U+0000; '#' only as the whole last level;
// '+' only as a whole level.
const char* MQTTCheckTopicFilter(std::string_view filter);

// Why `topic` is not a valid topic name to publish to, or nullptr: the rules of a filter, and
// no '+' or '#' at all.
const char* MQTTCheckTopicName(std::string_view topic);

// True when `filter` holds a wildcard level ("+" or "#").
bool MQTTHasWildcard(std::string_view filter);

// Whether `topic` matches the valid filter `filter`: "+" matches exactly one level (also an
// empty one); "#" matches the parent level and any number of levels below it ("a/#" matches
// "a", "a/" and "a/b/c"); other levels compare byte for byte. A topic that begins with '$'
// is never matched by a filter whose first level is a wildcard.
bool MQTTTopicMatches(std::string_view filter, std::string_view topic);

// The payload text of a written real: "%f" (six decimals) unless that would print zero for a
// non-zero value or more than 16 digits before the point; then the shortest text that reads
// back exactly ("1e-07", "1e+20"). NaN and infinities give "nan", "inf" and "-inf". The
// decimal point is always '.', whatever the locale.
std::string MQTTFormatReal(double value);
