/*
 * Implements the configuration store as a case-insensitive map from parameter name to a value
 * handle, where each entry owns one reference that Clear releases. Load reads a persisted array
 * whose element 0 is the header text, followed by name/value pairs, and Save writes the same
 * layout back. The typed setters go through FindOrCreate and write into the stored handle, while
 * Put swaps in a duplicate. ApplyParameterArray walks nested arrays of names and values. The
 * methods that touch the map take the recursive lock, so they can call one another while holding
 * it.
 */
#include "core/ConfigData.h"

#include "core/Value.h"
#include "core/ValueText.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

namespace
{
std::string Printf(const char* format, ...) DRAVO_PRINTF(1, 2);
std::string Printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    // The measuring vsnprintf consumes args, so a copy is taken first for the formatting pass.
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    // A negative n from a formatting error yields an empty string. The buffer is passed as size +
    // 1 so the terminator lands in the string's own end slot.
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}

struct SLegacyRename
{
    const char* oldName;
    const char* newName;
};

// The first rename marks a configuration written by an older version; order matters.
constexpr SLegacyRename LegacyRenames[] = {
    {"IO.msTimeout", "IO.TimeoutMs"},
    {"IO.RecoverPeriod", "IO.RecoverPeriodSec"},
    {"IO.InactivityPeriod", "IO.InactivityPeriodSec"},
    {"IO.Serial.DelayBefore", "IO.Serial.DelayBeforeMs"},
    {"IO.Serial.DelayAfter", "IO.Serial.DelayAfterMs"},
    {"IO.Serial.CTSTimeout", "IO.Serial.CTSTimeoutMs"},
    {"IO.Ethernet.PingTimeout", "IO.Ethernet.PingTimeoutMs"},
    {"IO.RAS.CommandTimeout", "IO.RAS.CommandTimeoutSec"},
};
} // namespace

CConfigData::CConfigData(CIOGlobals* globals) : TIOApi(globals) {}

CConfigData::CConfigData(const CConfigData& other) : TIOApi(other)
{
    // Only other's lock is held here, so its map cannot change mid-copy. Put duplicates each
    // value, so the two stores never share a handle.
    CLockGuard guard(other.m_lock);
    for (const auto& [name, value] : other.m_values)
    {
        if (!Put(name, value))
        {
            Clear();
            return;
        }
    }
}

CConfigData::~CConfigData()
{
    Clear();
}

// Each map entry holds one reference, released here before the entries are dropped.
void CConfigData::Clear()
{
    CLockGuard guard(m_lock);
    for (auto& entry : m_values)
        hvRelease(entry.second);
    m_values.clear();
}

bool CConfigData::Load(HVALUE settings)
{
    if (!settings)
        return false;
    CLockGuard guard(m_lock);
    // The store is emptied before any validation, so a bad header or type leaves it empty rather
    // than unchanged.
    Clear();
    const char* header = nullptr;
    // Loading needs an array of value handles with at least the header element.
    if (hvGetType(settings) != (HV_ARRAY | HV_HVAL) || hvGetCount(settings) < 1)
        return false;
    {
        const CValue first(hvGetElementValue(settings, 0));
        if (!first || !hvGetText(first.Get(), &header) || header == nullptr ||
            std::strcmp(header, ConfigDataHeader) != 0)
            return false;
    }
    const uint32_t count = hvGetCount(settings);
    // Pairs start at element 1, and i + 1 < count drops a trailing name with no value. For
    // example, count 6 reads (1,2) and (3,4) and ignores element 5. Pairs whose name is not text
    // or whose value is missing are skipped.
    for (uint32_t i = 1; i + 1 < count; i += 2)
    {
        const CValue nameValue(hvGetElementValue(settings, static_cast<uint16_t>(i)));
        const char* name = nullptr;
        if (!nameValue || !hvGetText(nameValue.Get(), &name) || name == nullptr)
            continue;
        const CValue value(hvGetElementValue(settings, static_cast<uint16_t>(i + 1)));
        if (!value)
            continue;
        // A failed Put empties the store, so Load yields either every readable pair or nothing.
        if (!Put(name, value.Get()))
        {
            Clear();
            return false;
        }
    }
    return true;
}

bool CConfigData::Save(HVALUE settings) const
{
    if (!settings)
        return false;
    CLockGuard guard(m_lock);
    // The header plus two elements per parameter: 3 parameters need 7 elements. Element counts are
    // 16-bit, hence the UINT16_MAX limit.
    const size_t elements = 2 * m_values.size() + 1;
    if (elements > UINT16_MAX || !hvMakeArray(settings, HV_HVAL, static_cast<uint16_t>(elements)))
        return false;
    bool ok = true;
    {
        const CValue header(hvCreate());
        ok = header && hvSetText(header.Get(), ConfigDataHeader) &&
             hvSetElementValue(settings, 0, header.Get());
    }
    uint16_t index = 1;
    // Pairs are written in map order, sorted without regard to letter case, with index advancing
    // two per parameter.
    for (auto it = m_values.begin(); ok && it != m_values.end(); ++it, index += 2)
    {
        const CValue name(hvCreate());
        ok = name && hvSetText(name.Get(), it->first.c_str()) &&
             hvSetElementValue(settings, index, name.Get()) &&
             hvSetElementValue(settings, static_cast<uint16_t>(index + 1), it->second);
    }
    if (!ok)
        hvClear(settings);
    return ok;
}

// The returned handle is borrowed: it stays valid only while the entry is neither replaced by Put
// nor removed.
HVALUE CConfigData::Find(std::string_view name) const
{
    CLockGuard guard(m_lock);
    auto it = m_values.find(name);
    return it == m_values.end() ? nullptr : it->second;
}

HVALUE CConfigData::FindOrCreate(std::string_view name)
{
    CLockGuard guard(m_lock);
    // Find takes the same recursive lock again.
    if (HVALUE found = Find(name))
        return found;
    HVALUE created = hvCreate();
    if (!created)
        return nullptr;
    // If emplace throws, the new handle is released, so nothing leaks and the map is unchanged.
    try
    {
        m_values.emplace(std::string(name), created);
    }
    catch (...)
    {
        hvRelease(created);
        return nullptr;
    }
    return created;
}

// The suffix comparison ignores letter case: "Db.PASSWORD" matches, while a name shorter than
// eight characters never does.
bool IsSecretConfigKey(std::string_view name)
{
    constexpr std::string_view suffix = "password";
    return name.size() >= suffix.size() && EqualsNoCase(name.substr(name.size() - suffix.size()), suffix);
}

int32_t CConfigData::GetInteger(std::string_view name) const
{
    CLockGuard guard(m_lock);
    HVALUE found = Find(name);
    int32_t value = 0;
    // An absent name and a directly readable integer both return here.
    if (!found || hvGetI32(found, &value))
        return value;
    // Settings written by hand or by a bulk change often carry numbers as texts ("1").
    const CValue converted(hvDuplicate(found));
    if (!converted || !hvChangeType(converted.Get(), HV_I32) || !hvGetI32(converted.Get(), &value))
        return 0;
    return value;
}

bool CConfigData::SetI32(std::string_view name, int32_t value)
{
    CLockGuard guard(m_lock);
    HVALUE target = FindOrCreate(name);
    return target && hvSetI32(target, value);
}

bool CConfigData::SetU32(std::string_view name, uint32_t value)
{
    CLockGuard guard(m_lock);
    HVALUE target = FindOrCreate(name);
    return target && hvSetU32(target, value);
}

bool CConfigData::SetText(std::string_view name, const char* text)
{
    CLockGuard guard(m_lock);
    HVALUE target = FindOrCreate(name);
    // A null text is stored as an empty text.
    return target && hvSetText(target, text ? text : "");
}

bool CConfigData::SetValue(std::string_view name, HVALUE value)
{
    if (!value)
        return false;
    CLockGuard guard(m_lock);
    HVALUE target = FindOrCreate(name);
    // Unlike Put, this copies into the existing handle, so a handle obtained earlier from Find
    // still refers to this parameter.
    return target && hvCopy(target, value);
}

bool CConfigData::Put(std::string_view name, HVALUE value)
{
    if (!value)
        return false;
    // The duplicate is made before taking the lock; if it fails, the map is untouched.
    HVALUE copy = hvDuplicate(value);
    if (!copy)
        return false;
    CLockGuard guard(m_lock);
    auto it = m_values.find(name);
    if (it != m_values.end())
    {
        // The old handle is released, so any handle Find returned for this name is no longer
        // usable.
        hvRelease(it->second);
        it->second = copy;
        return true;
    }
    try
    {
        m_values.emplace(std::string(name), copy);
    }
    catch (...)
    {
        hvRelease(copy);
        return false;
    }
    return true;
}

bool CConfigData::Rename(std::string_view oldName, std::string_view newName)
{
    CLockGuard guard(m_lock);
    auto it = m_values.find(oldName);
    if (it == m_values.end())
        return false;
    // Extracting first means a rename that only changes letter case (e.g. "io.x" to "IO.X") finds
    // no clash and just respells the key.
    auto moved = m_values.extract(it);

    const std::string target(newName);
    auto existing = m_values.find(target);
    if (existing != m_values.end())
    {
        // An existing parameter under the new name is discarded, and the moved value takes its
        // place.
        hvRelease(existing->second);
        m_values.erase(existing);
        Log(this, LOG_DRIVER, "DELETE_PARAMETER:  %s (success)", target.c_str());
    }
    else
    {
        Log(this, LOG_DRIVER, "DELETE_PARAMETER:  %s (failed, does not exist)", target.c_str());
    }
    moved.key() = target;
    m_values.insert(std::move(moved));
    Log(this, LOG_DRIVER, "RENAME_PARAMETER:  %s to %s", std::string(oldName).c_str(), target.c_str());
    return true;
}

bool CConfigData::ApplyParameterArray(HVALUE array, std::string& error, std::vector<std::string>& changed)
{
    error.clear();
    CLockGuard guard(m_lock);
    try
    {
        // Nested calls to SetValue and Log run under this lock. A std::bad_alloc from string or
        // vector growth ends the walk with false.
        return ApplyLocked(array, error, changed);
    }
    catch (const std::bad_alloc&)
    {
        // What was applied stays applied, as after any other failure.
        return false;
    }
}

// Walks the elements in order. A nested array recurses, a text is a name whose value is the next
// element, a null element is skipped, and any other type aborts.
bool CConfigData::ApplyLocked(HVALUE array, std::string& error, std::vector<std::string>& changed)
{
    if (!array)
    {
        error = "NULL HVALUE passed";
        return false;
    }
    const uint32_t type = hvGetType(array);
    if (type != (HV_ARRAY | HV_HVAL) && type != (HV_ARRAY | HV_STR))
    {
        error = Printf("HVALUE is not a valid array (type is %u)", type);
        return false;
    }
    const uint32_t count = hvGetCount(array);
    for (uint32_t i = 0; i < count; ++i)
    {
        const CValue element(hvGetElementValue(array, static_cast<uint16_t>(i)));
        if (!element)
        {
            error = Printf("Failed acessing array element %u", i);
            return false;
        }
        const uint32_t elementType = hvGetType(element.Get());
        if (elementType & HV_ARRAY)
        {
            if (!ApplyLocked(element.Get(), error, changed))
            {
                // Errors gain one prefix per nesting level, e.g. "[element 2] [element 0] Failed
                // setting property 'X'".
                error = Printf("[element %u] %s", i, error.c_str());
                return false;
            }
        }
        else if (elementType == HV_STR)
        {
            const char* text = nullptr;
            if (!hvGetText(element.Get(), &text) || text == nullptr)
            {
                error = Printf("Error getting string at element %u", i);
                return false;
            }
            const std::string name = text;
            if (i + 1 >= count)
            {
                error = Printf("Array ended after string '%s' (element %u)", name.c_str(), i);
                return false;
            }
            const CValue value(hvGetElementValue(array, static_cast<uint16_t>(i + 1)));
            if (!value)
            {
                error = Printf("Failed getting value of parameter '%s' (element %u)", name.c_str(), i + 1);
                return false;
            }
            if (!SetValue(name, value.Get()))
            {
                error = Printf("Failed setting property '%s'", name.c_str());
                return false;
            }
            Log(this, LOG_DRIVER, "SET_PARAMETER: %s = %s", name.c_str(),
                ValueText(value.Get(), VALUE_TEXT_PLAIN).c_str());
            changed.push_back(name);
            // Skips the value element, so with the loop's own increment the walk moves past the
            // whole pair.
            ++i;
        }
        else if (elementType != HV_NULL)
        {
            // Any scalar other than a text or a null, found where a name is expected, ends the
            // walk.
            error = Printf("Element %u type is %u", i, elementType);
            return false;
        }
    }
    return true;
}

bool CConfigData::MigrateLegacyKeys()
{
    CLockGuard guard(m_lock);
    // Only the first legacy name is checked as the marker that the other old names may be present.
    if (!Find(LegacyRenames[0].oldName))
        return false;
    for (const SLegacyRename& rename : LegacyRenames)
        Rename(rename.oldName, rename.newName); // an absent old name is skipped silently
    return true;
}

void CConfigData::SetFrameworkDefaults()
{
    CLockGuard guard(m_lock);
    // These setters overwrite any value already stored under these names.
    SetU32("IO.TimeoutMs", 2000);
    SetI32("IO.RecoverEnable", 1);
    SetU32("IO.RecoverPeriodSec", 20);
    SetU32("IO.Serial.Port", 1);
    SetU32("IO.Serial.Baudrate", 9600);
    SetU32("IO.Serial.DataBits", 8);
    SetU32("IO.Serial.Parity", 0);
    SetU32("IO.Serial.StopBits", 0);
}

size_t CConfigData::Count() const
{
    CLockGuard guard(m_lock);
    return m_values.size();
}

void CConfigData::ForEach(const std::function<void(const std::string& name, HVALUE value)>& visit) const
{
    // visit runs with the lock held, so it may call back into this store but should stay short.
    CLockGuard guard(m_lock);
    for (const auto& [name, value] : m_values)
        visit(name, value);
}
