// Lifetime, type, scalars, arrays, lists and properties of values.
#include "Numeric.h"
#include "ValueRecord.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>

namespace
{
// Cap on list entries and properties, the largest count their 16-bit count fields can express.
constexpr size_t kMaxCount = std::numeric_limits<uint16_t>::max();
// Variant index of the text alternative, checked against std::string below.
constexpr size_t kTextIndex = 9;

template <class Vec> using ElementOf = typename std::decay_t<Vec>::value_type;

// Builds a Payload holding exactly T, so a uint8_t argument selects the uint8_t alternative and no
// other alternative it converts to.
template <class T> Payload MakePayload(T x)
{
    return Payload(std::in_place_type<T>, std::move(x));
}

// Returns r to the state of an empty value: null payload, good quality, zero timestamp, no
// properties.
void ResetRecord(hvValueRecord& r) noexcept
{
    r.payload = Payload();
    r.quality = HV_QUALITY_GOOD;
    r.timestamp = 0.0;
    r.properties.clear();
}

// Deep-copies each entry; Clone throws bad_alloc when a text block cannot be allocated.
PropertyList CloneProperties(const hvValueRecord& r)
{
    PropertyList out;
    out.reserve(r.properties.size());
    for (const PropertyEntry& entry : r.properties)
        out.emplace_back(entry.Clone());
    return out;
}

// The payload alternatives a property entry holds in itself: the numbers I8 .. R64; and the
// text, in a block of its own.
constexpr size_t kFirstInlineIndex = 1;
// Alternatives 1 to 8 are the numbers, each small enough to keep as 64 bits inside the entry; the
// asserts tie these indices to the variant's declared order.
constexpr size_t kLastInlineIndex = 8;
static_assert(std::is_same_v<std::variant_alternative_t<kLastInlineIndex, Payload>, double>);
static_assert(std::is_same_v<std::variant_alternative_t<kTextIndex, Payload>, std::string>);

// A property text block: the length, then the characters (no terminator).
char* NewTextBlock(std::string_view text, std::nothrow_t) noexcept
{
    // The length is kept in 4 bytes, so longer texts get no block.
    if (text.size() > UINT32_MAX)
        return nullptr;
    // Nothrow allocation, so a failure comes back as null inside noexcept code.
    char* block = new (std::nothrow) char[sizeof(uint32_t) + text.size()];
    if (block == nullptr)
        return nullptr;
    const uint32_t length = static_cast<uint32_t>(text.size());
    // memcpy stores the length in host byte order and needs no alignment from the block.
    std::memcpy(block, &length, sizeof length);
    if (!text.empty())
        std::memcpy(block + sizeof length, text.data(), text.size());
    return block;
}

// Reads the layout NewTextBlock wrote; the view points into the block and is valid only while the
// block lives.
std::string_view TextOfBlock(const char* block) noexcept
{
    uint32_t length = 0;
    std::memcpy(&length, block, sizeof length);
    return std::string_view(block + sizeof length, length);
}

// ---- scalar reads -------------------------------------------------------------------------

template <class T> bool ReadNumber(const Payload& p, T& out) noexcept
{
    // Only alternatives for which kIsNumber holds go through ConvertNumber; every other
    // alternative, null included, yields false.
    return std::visit(
        [&](const auto& x) -> bool
        {
            using X = std::decay_t<decltype(x)>;
            if constexpr (kIsNumber<X>)
                return ConvertNumber(x, out);
            else
                return false;
        },
        p);
}

// Converts into a temporary, so *out is written only on success; 0 for a null value, a null out or
// a failed conversion.
template <class T> int GetNumber(HVALUE v, T* out) noexcept
{
    if (!v || !out)
        return 0;
    T x{};
    if (!ReadNumber(v->payload, x))
        return 0;
    *out = x;
    return 1;
}

// Replaces only the payload; quality, timestamp and properties stay.
template <class T> int SetScalar(HVALUE v, T x) noexcept
{
    if (!v)
        return 0;
    v->payload = MakePayload(x);
    return 1;
}

// A null pointer is accepted only with length 0, giving the empty text; the length is used as
// given, so embedded zero bytes are kept.
int SetTextPayload(hvValueRecord& r, const char* text, size_t length)
{
    if (!text && length)
        return 0;
    r.payload = MakePayload(std::string(text ? text : "", length));
    return 1;
}

// ---- arrays ------------------------------------------------------------------------------

ValueArray* ArrayOf(HVALUE v) noexcept
{
    // Null for a null value or any payload that is not an array.
    return v ? std::get_if<ValueArray>(&v->payload) : nullptr;
}

// Runs f(elements, index) on a checked element of v.
template <class F> int WithElement(HVALUE v, uint16_t index, F&& f)
{
    // Returns 0 when v is not an array or index is past the end, so f only sees a valid index into
    // the array's element vector.
    ValueArray* a = ArrayOf(v);
    if (!a)
        return 0;
    return std::visit(
        [&](auto& vec) -> int
        {
            if (index >= vec.size())
                return 0;
            return f(vec, index);
        },
        a->elements);
}

// Numeric elements convert directly and HVAL elements through their own payload; any other element
// type leaves ok false and gives 0.
template <class T> int GetElementNumber(HVALUE v, uint16_t index, T* out) noexcept
{
    if (!out)
        return 0;
    return WithElement(v, index,
                       [&](auto& vec, size_t i) -> int
                       {
                           using E = ElementOf<decltype(vec)>;
                           T x{};
                           bool ok = false;
                           if constexpr (kIsNumber<E>)
                               ok = ConvertNumber(vec[i], x);
                           else if constexpr (std::is_same_v<E, CValueRef>)
                               ok = ReadNumber(vec[i]->payload, x);
                           if (ok)
                               *out = x;
                           return ok;
                       });
}

// A failed ConvertNumber leaves the element as it was and returns 0; HVAL elements take x in its
// own type, replacing only their payload and keeping their quality, timestamp and properties.
template <class T> int SetElementNumber(HVALUE v, uint16_t index, T x) noexcept
{
    return WithElement(v, index,
                       [&](auto& vec, size_t i) -> int
                       {
                           using E = ElementOf<decltype(vec)>;
                           if constexpr (kIsNumber<E>)
                           {
                               E e{};
                               if (!ConvertNumber(x, e))
                                   return 0;
                               vec[i] = e;
                               return 1;
                           }
                           else if constexpr (std::is_same_v<E, CValueRef>)
                           {
                               vec[i]->payload = MakePayload(x);
                               return 1;
                           }
                           else
                           {
                               return 0;
                           }
                       });
}

// The element as a scalar payload; HVAL elements share the nested record.
template <class Vec> Payload ElementPayload(const Vec& vec, size_t i)
{
    return MakePayload(vec[i]);
}

// ---- conversions ------------------------------------------------------------------------

template <class T> bool FormatNumber(T x, std::string& text)
{
    char buffer[64];
    // std::to_chars without precision gives the shortest text that reads back to the same value,
    // so 1.5f becomes "1.5"; 64 characters are enough for any of the number types.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, x);
    if (result.ec != std::errc())
        return false;
    text.assign(buffer, result.ptr);
    return true;
}

bool IsBlank(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Trims blanks, then tries a whole number and then a real, each of which must consume all
// remaining text: " +42 " trims to "+42", drops the plus and parses 42; "1e3" stops the integer
// parse at 'e' and succeeds as the real 1000.
template <class T> bool ParseNumber(const std::string& text, T& out) noexcept
{
    const char* first = text.data();
    const char* last = first + text.size();
    while (first < last && IsBlank(*first))
        ++first;
    while (last > first && IsBlank(last[-1]))
        --last;
    // from_chars takes a leading '-' but not '+'.
    if (first < last && *first == '+')
    {
        ++first;
        // A lone "+", "+-1" and "++1" all fail here.
        if (first == last || *first == '-' || *first == '+')
            return false;
    }
    if (first == last)
        return false;
    int64_t whole = 0;
    // The integer attempt keeps large whole numbers exact instead of passing them through double;
    // an int64 overflow falls through to the real parse.
    auto r = std::from_chars(first, last, whole);
    if (r.ec == std::errc() && r.ptr == last)
        return ConvertNumber(whole, out);
    double real = 0;
    r = std::from_chars(first, last, real);
    if (r.ec != std::errc() || r.ptr != last)
        return false;
    return ConvertNumber(real, out);
}

// Converts a scalar payload (types 0-11) to the scalar type with the given index.
bool ConvertScalar(const Payload& src, size_t target, Payload& out)
{
    // Target 0 empties the value whatever the source holds.
    if (target == 0)
    {
        out = Payload();
        return true;
    }
    // A nested source either copies itself deeply for the nested target or converts its inner
    // payload alone, so its quality, timestamp and properties do not reach the result.
    if (const CValueRef* nested = std::get_if<CValueRef>(&src))
    {
        if (target == src.index())
        {
            out = ClonePayload(src);
            return true;
        }
        return ConvertScalar((*nested)->payload, target, out);
    }
    // Null, list and array sources cannot convert; the last two variant alternatives are the list
    // and the array.
    if (src.index() == 0 || src.index() >= std::variant_size_v<Payload> - 2)
        return false;
    return WithAlternative<Payload>(target,
                                    [&](auto tag) -> bool
                                    {
                                        using To = typename decltype(tag)::type;
                                        return std::visit(
                                            [&](const auto& x) -> bool
                                            {
                                                using From = std::decay_t<decltype(x)>;
                                                // Any scalar wraps into a new nested record holding
                                                // a deep copy of the source payload, with the new
                                                // record's default quality and timestamp.
                                                if constexpr (std::is_same_v<To, CValueRef>)
                                                {
                                                    CValueRef wrapped(new hvValueRecord);
                                                    wrapped->payload = ClonePayload(src);
                                                    out = MakePayload(std::move(wrapped));
                                                    return true;
                                                }
                                                else if constexpr (std::is_same_v<To, From>)
                                                {
                                                    out = MakePayload(x);
                                                    return true;
                                                }
                                                else if constexpr (kIsNumber<To>)
                                                {
                                                    To y{};
                                                    bool ok = false;
                                                    // Numbers convert with ConvertNumber and text with
                                                    // ParseNumber; TIME converts to floating types
                                                    // through TimeToSeconds and to integers from the
                                                    // seconds field alone, so milliseconds are dropped.
                                                    if constexpr (kIsNumber<From>)
                                                        ok = ConvertNumber(x, y);
                                                    else if constexpr (std::is_same_v<From, std::string>)
                                                        ok = ParseNumber(x, y);
                                                    else if constexpr (std::is_same_v<From, TIME>)
                                                        ok = std::is_floating_point_v<To>
                                                                 ? ConvertNumber(TimeToSeconds(x), y)
                                                                 : ConvertNumber(
                                                                       static_cast<uint32_t>(x.seconds), y);
                                                    if (ok)
                                                        out = MakePayload(y);
                                                    return ok;
                                                }
                                                else if constexpr (std::is_same_v<To, std::string>)
                                                {
                                                    std::string text;
                                                    bool ok = false;
                                                    // Numbers format with FormatNumber and TIME with
                                                    // FormatTimeText; text to text is handled by the
                                                    // same-type branch above.
                                                    if constexpr (kIsNumber<From>)
                                                        ok = FormatNumber(x, text);
                                                    else if constexpr (std::is_same_v<From, TIME>)
                                                        ok = FormatTimeText(x, text);
                                                    if (ok)
                                                        out = MakePayload(std::move(text));
                                                    return ok;
                                                }
                                                else if constexpr (std::is_same_v<To, TIME>)
                                                {
                                                    TIME t{};
                                                    bool ok = false;
                                                    // Numbers become TIME through SecondsToTime on their
                                                    // double value, text through ParseTimeText.
                                                    if constexpr (kIsNumber<From>)
                                                        ok = SecondsToTime(static_cast<double>(x), t);
                                                    else if constexpr (std::is_same_v<From, std::string>)
                                                        ok = ParseTimeText(x.data(), x.size(), t);
                                                    if (ok)
                                                        out = MakePayload(t);
                                                    return ok;
                                                }
                                                else
                                                {
                                                    return false;
                                                }
                                            },
                                            src);
                                    });
}

// Converts each element by treating it as a scalar payload; one failing element fails the whole
// array and out is left untouched, so a STR array {"1", "x"} converted to I32 fails on "x".
bool ConvertArray(const ValueArray& src, size_t elementIndex, Payload& out)
{
    ArrayElements converted;
    const bool ok = WithAlternative<ArrayElements>(
        elementIndex,
        [&](auto tag) -> bool
        {
            using To = typename decltype(tag)::type;
            To target;
            const bool all = std::visit(
                [&](const auto& vec) -> bool
                {
                    target.reserve(vec.size());
                    for (size_t i = 0; i < vec.size(); ++i)
                    {
                        Payload element;
                        // Element alternatives sit one below their payload alternatives, hence
                        // elementIndex + 1 as the scalar target.
                        if (!ConvertScalar(ElementPayload(vec, i), elementIndex + 1, element))
                            return false;
                        // On success ConvertScalar leaves exactly the target alternative in
                        // element, which std::get extracts.
                        target.push_back(std::get<ElementOf<To>>(std::move(element)));
                    }
                    return true;
                },
                src.elements);
            if (all)
                converted = std::move(target);
            return all;
        });
    if (ok)
        out = MakePayload(ValueArray{std::move(converted)});
    return ok;
}

// HV_I8 through HV_TIME are the codes an array element may have, which leaves out null, lists and
// arrays.
bool IsArrayElementType(uint8_t type) noexcept
{
    return type >= HV_I8 && type <= HV_TIME;
}

// Drops the array flag, so an I32 array reports HV_I32 and the hvIs* tests below judge arrays by
// their element type.
uint8_t ElementType(HVALUE v) noexcept
{
    return v ? static_cast<uint8_t>(PayloadType(v->payload) & 0x7F) : uint8_t{HV_NULL};
}

// ---- lists ------------------------------------------------------------------------------

HVALUE ListEntry(HVALUE list, uintptr_t* position) noexcept
{
    // *position holds the index of the next entry: a list returns that entry and advances it,
    // while a non-list is its own single entry at position 0. At the end the position is not
    // advanced, so further calls keep returning null; the pointer is borrowed without a new
    // reference.
    if (!list || !position)
        return nullptr;
    const uintptr_t index = *position;
    if (const ValueList* l = std::get_if<ValueList>(&list->payload))
    {
        if (index >= l->entries.size())
            return nullptr;
        *position = index + 1;
        return l->entries[index].get();
    }
    if (index != 0)
        return nullptr;
    *position = 1;
    return list;
}
} // namespace

// ---- internal helpers shared with the other sources ------------------------------------

uint8_t PayloadType(const Payload& p) noexcept
{
    // Arrays report HV_ARRAY combined with element alternative + 1; every other payload's type
    // code is its variant index.
    if (const ValueArray* a = std::get_if<ValueArray>(&p))
        return static_cast<uint8_t>(HV_ARRAY | (a->elements.index() + 1));
    return static_cast<uint8_t>(p.index());
}

// Nested records, list entries and HVAL array elements are cloned with their timestamps, so the
// copy shares no record with the source; all other alternatives are copied by value.
Payload ClonePayload(const Payload& p)
{
    return std::visit(
        [](const auto& x) -> Payload
        {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<X, CValueRef>)
            {
                return MakePayload(CloneRecord(*x, true));
            }
            else if constexpr (std::is_same_v<X, ValueList>)
            {
                ValueList list;
                list.entries.reserve(x.entries.size());
                for (const CValueRef& e : x.entries)
                    list.entries.push_back(CloneRecord(*e, true));
                return MakePayload(std::move(list));
            }
            else if constexpr (std::is_same_v<X, ValueArray>)
            {
                return std::visit(
                    [](const auto& vec) -> Payload
                    {
                        using Vec = std::decay_t<decltype(vec)>;
                        if constexpr (std::is_same_v<ElementOf<Vec>, CValueRef>)
                        {
                            Vec copy;
                            copy.reserve(vec.size());
                            for (const CValueRef& e : vec)
                                copy.push_back(CloneRecord(*e, true));
                            return MakePayload(ValueArray{ArrayElements(std::move(copy))});
                        }
                        else
                        {
                            return MakePayload(ValueArray{ArrayElements(vec)});
                        }
                    },
                    x.elements);
            }
            else
            {
                return MakePayload(x);
            }
        },
        p);
}

// With withTimestamp false, out keeps the new record's default timestamp, while nested content is
// still cloned with timestamps; the reference count is never copied.
CValueRef CloneRecord(const hvValueRecord& r, bool withTimestamp)
{
    CValueRef out(new hvValueRecord);
    out->quality = r.quality;
    if (withTimestamp)
        out->timestamp = r.timestamp;
    out->payload = ClonePayload(r.payload);
    out->properties = CloneProperties(r);
    return out;
}

bool PropertyEntry::HeldWithoutRecord(const hvValueRecord& value) noexcept
{
    // An entry may hold a value without a record only when Value() can rebuild it exactly: a
    // number or text, good quality, no properties and a timestamp whose bits are all zero.
    const size_t index = value.payload.index();
    // A zero timestamp bit for bit: a record made again from the entry has +0.0.
    uint64_t timestampBits = 1;
    // Comparing bits rather than values keeps -0.0, whose sign bit is set, in a record where its
    // sign survives.
    std::memcpy(&timestampBits, &value.timestamp, sizeof timestampBits);
    return ((index >= kFirstInlineIndex && index <= kLastInlineIndex) || index == kTextIndex) &&
           value.quality == HV_QUALITY_GOOD && timestampBits == 0 && value.properties.empty();
}

// Texts go into a new block; numbers have their bytes copied into the first bytes of a zeroed
// 64-bit word, the same bytes Value() copies back. Fails only when the text block cannot be
// allocated, and m_inlineIndex is set only after storage succeeds.
bool PropertyEntry::HoldPayload(const hvValueRecord& value) noexcept
{
    const size_t index = value.payload.index();
    if (index == kTextIndex)
    {
        if (!HoldText(std::get<std::string>(value.payload)))
            return false;
    }
    else
    {
        std::visit(
            [this](const auto& x)
            {
                using X = std::decay_t<decltype(x)>;
                if constexpr (std::is_arithmetic_v<X>)
                {
                    uint64_t bits = 0;
                    std::memcpy(&bits, &x, sizeof x);
                    SetBits(bits);
                }
            },
            value.payload);
    }
    // Marks which alternative the stored bits or pointer belong to; Value, Clone and Release all
    // dispatch on it.
    m_inlineIndex = static_cast<uint8_t>(index);
    return true;
}

bool PropertyEntry::HoldText(std::string_view text) noexcept
{
    char* block = NewTextBlock(text, std::nothrow);
    if (block == nullptr)
        return false;
    SetPointer(block);
    return true;
}

std::string_view PropertyEntry::Text() const noexcept
{
    return TextOfBlock(static_cast<const char*>(Pointer()));
}

// Holds the value inline when allowed; otherwise, including when the text block cannot be
// allocated, the entry takes over value's reference through release(). When held inline, value's
// reference is given up as value goes out of scope.
PropertyEntry::PropertyEntry(uint16_t id_, CValueRef value) noexcept : id(id_)
{
    if (value && HeldWithoutRecord(*value) && HoldPayload(*value))
        return;
    SetPointer(value.release());
}

// Copies rather than adopts: inline when allowed, otherwise a deep clone with timestamp; a failed
// text allocation throws bad_alloc instead of falling back to a record.
PropertyEntry PropertyEntry::CopyOf(uint16_t id, const hvValueRecord& value)
{
    PropertyEntry copy;
    copy.id = id;
    if (HeldWithoutRecord(value))
    {
        if (!copy.HoldPayload(value))
            throw std::bad_alloc();
        return copy;
    }
    copy.SetPointer(CloneRecord(value, true).release());
    return copy;
}

// A text block is deleted; otherwise the record reference is given up by wrapping it. The entry is
// then set to index 0 with zero bits.
void PropertyEntry::Release() noexcept
{
    if (m_inlineIndex == kTextIndex)
        delete[] static_cast<char*>(Pointer());
    else
        CValueRef dropped(Record());
    m_inlineIndex = 0;
    SetBits(0);
}

// Record entries hand out the stored record itself with one more reference, so changes through the
// result reach the property; inline entries build a fresh record on each call.
CValueRef PropertyEntry::Value() const
{
    if (m_inlineIndex == 0)
    {
        hvValueRecord* record = Record();
        if (record)
            record->refs.fetch_add(1, std::memory_order_relaxed);
        return CValueRef(record);
    }
    CValueRef made(new hvValueRecord);
    if (m_inlineIndex == kTextIndex)
    {
        // Text entries rebuild a std::string from the block, so the result owns its characters.
        made->payload.emplace<std::string>(Text());
        return made;
    }
    // Rebuilds the number from the bits HoldPayload stored, copying back only sizeof(X) bytes.
    WithAlternative<Payload>(m_inlineIndex,
                             [&](auto tag)
                             {
                                 using X = typename decltype(tag)::type;
                                 if constexpr (std::is_arithmetic_v<X>)
                                 {
                                     X x{};
                                     const uint64_t bits = Bits();
                                     std::memcpy(&x, &bits, sizeof x);
                                     made->payload.emplace<X>(x);
                                 }
                                 return true;
                             });
    return made;
}

// Deep copy: a new text block, the same bits, or a cloned record; throws bad_alloc when the text
// block cannot be allocated.
PropertyEntry PropertyEntry::Clone() const
{
    PropertyEntry copy;
    copy.id = id;
    if (m_inlineIndex == kTextIndex)
    {
        if (!copy.HoldText(Text()))
            throw std::bad_alloc();
    }
    else if (m_inlineIndex != 0)
        copy.SetBits(Bits());
    else if (const hvValueRecord* record = Record())
        copy.SetPointer(CloneRecord(*record, true).release());
    copy.m_inlineIndex = m_inlineIndex;
    return copy;
}

// Payload and properties are cloned into locals before anything is assigned, so a throw while
// cloning leaves dst unchanged.
void AssignRecord(hvValueRecord& dst, const hvValueRecord& src)
{
    if (&dst == &src)
        return;
    // src may live inside dst's payload: take everything before dst lets go of it.
    Payload payload = ClonePayload(src.payload);
    auto properties = CloneProperties(src);
    const uint8_t quality = src.quality;
    const double timestamp = src.timestamp;
    dst.payload = std::move(payload);
    dst.properties = std::move(properties);
    dst.quality = quality;
    dst.timestamp = timestamp;
}

// ---- lifetime ----------------------------------------------------------------------------

HVALUE hvCreate(void)
{
    // Returns null instead of throwing when allocation fails.
    return new (std::nothrow) hvValueRecord;
}

HVALUE hvAddRef(HVALUE v)
{
    // Relaxed ordering suffices for taking a reference, since the caller already holds one.
    if (v)
        v->refs.fetch_add(1, std::memory_order_relaxed);
    return v;
}

void hvRelease(HVALUE v)
{
    // Wrapping v without adding a reference means the wrapper's destruction gives up the caller's
    // reference.
    CValueRef dropped(v);
}

HVALUE hvDuplicate(HVALUE v)
{
    if (!v)
        return nullptr;
    // The duplicate's own timestamp is not copied, while nested content keeps its timestamps.
    return Guarded<HVALUE>(nullptr, [&] { return CloneRecord(*v, false).release(); });
}

int hvCopy(HVALUE dst, HVALUE src)
{
    if (!dst || !src)
        return 0;
    return Guarded(0,
                   [&]
                   {
                       // Copies payload, properties, quality and timestamp; dst keeps its own
                       // reference count.
                       AssignRecord(*dst, *src);
                       return 1;
                   });
}

void hvClear(HVALUE v)
{
    // Only the payload is emptied; quality, timestamp and properties stay.
    if (v)
        v->payload = Payload();
}

uint8_t hvGetQuality(HVALUE v)
{
    // A null value reports bad quality.
    return v ? v->quality : static_cast<uint8_t>(HV_QUALITY_BAD);
}

void hvSetQuality(HVALUE v, uint8_t quality)
{
    if (v)
        v->quality = quality;
}

// ---- type --------------------------------------------------------------------------------

uint8_t hvGetType(HVALUE v)
{
    return v ? PayloadType(v->payload) : static_cast<uint8_t>(HV_NULL);
}

uint16_t hvGetCount(HVALUE v)
{
    // Arrays and lists report their size; every other value, null included, reports 0.
    if (const ValueArray* a = ArrayOf(v))
        return static_cast<uint16_t>(std::visit([](const auto& vec) { return vec.size(); }, a->elements));
    if (const ValueList* l = v ? std::get_if<ValueList>(&v->payload) : nullptr)
        return static_cast<uint16_t>(l->entries.size());
    return 0;
}

int hvIsArray(HVALUE v)
{
    return ArrayOf(v) != nullptr;
}

int hvIsNumeric(HVALUE v)
{
    const uint8_t t = ElementType(v);
    return t >= HV_I8 && t <= HV_R64;
}

int hvIsInteger(HVALUE v)
{
    const uint8_t t = ElementType(v);
    return t >= HV_I8 && t <= HV_U32;
}

int hvIsSigned(HVALUE v)
{
    const uint8_t t = ElementType(v);
    // Reals count as signed; unsigned integers, text and TIME do not.
    return t == HV_I8 || t == HV_I16 || t == HV_I32 || t == HV_R32 || t == HV_R64;
}

int hvIsReal(HVALUE v)
{
    const uint8_t t = ElementType(v);
    return t == HV_R32 || t == HV_R64;
}

int hvIsText(HVALUE v)
{
    return ElementType(v) == HV_STR;
}

// ---- scalars -----------------------------------------------------------------------------

int hvSetI8(HVALUE v, int8_t x)
{
    // Each setter stores the argument type unchanged, so hvSetU16(v, 17) makes v a U16 value
    // whatever it held.
    return SetScalar(v, x);
}
int hvSetU8(HVALUE v, uint8_t x)
{
    return SetScalar(v, x);
}
int hvSetI16(HVALUE v, int16_t x)
{
    return SetScalar(v, x);
}
int hvSetU16(HVALUE v, uint16_t x)
{
    return SetScalar(v, x);
}
int hvSetI32(HVALUE v, int32_t x)
{
    return SetScalar(v, x);
}
int hvSetU32(HVALUE v, uint32_t x)
{
    return SetScalar(v, x);
}
int hvSetR32(HVALUE v, float x)
{
    return SetScalar(v, x);
}
int hvSetR64(HVALUE v, double x)
{
    return SetScalar(v, x);
}
int hvGetI32(HVALUE v, int32_t* x)
{
    // Each getter converts from whatever number is stored through ConvertNumber; text is not
    // parsed here, hvChangeType does that.
    return GetNumber(v, x);
}
int hvGetU32(HVALUE v, uint32_t* x)
{
    return GetNumber(v, x);
}
int hvGetR64(HVALUE v, double* x)
{
    return GetNumber(v, x);
}
int hvGetU8(HVALUE v, uint8_t* x)
{
    return GetNumber(v, x);
}
int hvGetI8(HVALUE v, int8_t* x)
{
    return GetNumber(v, x);
}
int hvGetI16(HVALUE v, int16_t* x)
{
    return GetNumber(v, x);
}
int hvGetU16(HVALUE v, uint16_t* x)
{
    return GetNumber(v, x);
}
int hvGetR32(HVALUE v, float* x)
{
    return GetNumber(v, x);
}

int hvSetText(HVALUE v, const char* text)
{
    // A null text is refused here, while hvSetTextN takes null with length 0 as the empty text.
    if (!v || !text)
        return 0;
    return hvSetTextN(v, text, std::strlen(text));
}

int hvSetTextN(HVALUE v, const char* text, size_t length)
{
    if (!v)
        return 0;
    return Guarded(0, [&] { return SetTextPayload(*v, text, length); });
}

int hvGetTextN(HVALUE v, const char** text, size_t* length)
{
    // Only a stored text qualifies; numbers are not formatted here, hvGetTextAs does that. The
    // pointer is valid until the payload changes.
    const std::string* s = v ? std::get_if<std::string>(&v->payload) : nullptr;
    if (!s || !text)
        return 0;
    *text = s->c_str();
    if (length)
        *length = s->size();
    return 1;
}

int hvGetText(HVALUE v, const char** text)
{
    return hvGetTextN(v, text, nullptr);
}

int hvSetTimeValue(HVALUE v, const TIME* t)
{
    // An invalid time is refused before the payload is touched.
    if (!t || !IsValidTime(*t))
        return 0;
    return SetScalar(v, *t);
}

int hvGetTimeValue(HVALUE v, TIME* t)
{
    const TIME* stored = v ? std::get_if<TIME>(&v->payload) : nullptr;
    if (!stored || !t)
        return 0;
    *t = *stored;
    return 1;
}

// Stores a deep copy with timestamps; the copy is made before the assignment, so item may be v
// itself.
int hvSetNestedValue(HVALUE v, HVALUE item)
{
    if (!v || !item)
        return 0;
    return Guarded(0,
                   [&]
                   {
                       v->payload = MakePayload(CloneRecord(*item, true));
                       return 1;
                   });
}

HVALUE hvGetNestedValue(HVALUE v)
{
    const CValueRef* nested = v ? std::get_if<CValueRef>(&v->payload) : nullptr;
    // Shares the nested record with one more reference, which the caller gives up with hvRelease.
    return nested ? hvAddRef(nested->get()) : nullptr;
}

// ---- conversions -------------------------------------------------------------------------

int hvChangeType(HVALUE v, uint8_t type)
{
    if (!v)
        return 0;
    const uint8_t current = PayloadType(v->payload);
    // The same type succeeds at once, without copying.
    if (type == current)
        return 1;
    return Guarded(0,
                   [&]
                   {
                       Payload converted;
                       bool ok = false;
                       // Allowed: anything to null, array to array of a valid element type, and
                       // scalar to scalar below HV_LIST. Scalar to array, array to scalar and
                       // anything involving lists give 0 and leave the value unchanged.
                       if (type == HV_NULL)
                           ok = true;
                       else if ((type & HV_ARRAY) && (current & HV_ARRAY) && IsArrayElementType(type & 0x7F))
                           ok = ConvertArray(std::get<ValueArray>(v->payload), (type & 0x7F) - 1u, converted);
                       else if (!(type & HV_ARRAY) && type < HV_LIST && current < HV_LIST)
                           ok = ConvertScalar(v->payload, type, converted);
                       if (ok)
                           v->payload = std::move(converted);
                       return ok ? 1 : 0;
                   });
}

int hvGetTextAs(HVALUE v, char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return 0;
    // After this point buffer holds an empty string whenever 0 is returned.
    buffer[0] = '\0';
    if (!v || PayloadType(v->payload) >= HV_LIST)
        return 0;
    return Guarded(0,
                   [&]
                   {
                       Payload text;
                       if (!ConvertScalar(v->payload, kTextIndex, text))
                           return 0;
                       const std::string& s = std::get<std::string>(text);
                       // The text and its terminator must both fit: "1.5" needs a size of at least
                       // 4.
                       if (s.size() >= size)
                           return 0;
                       std::memcpy(buffer, s.c_str(), s.size() + 1);
                       return 1;
                   });
}

// ---- arrays ------------------------------------------------------------------------------

int hvMakeArray(HVALUE v, uint8_t elementType, uint16_t count)
{
    // The array flag in elementType is ignored, so an array type code works as well.
    const uint8_t type = elementType & 0x7F;
    if (!v || !IsArrayElementType(type))
        return 0;
    return Guarded(0,
                   [&]
                   {
                       ArrayElements elements;
                       WithAlternative<ArrayElements>(
                           type - 1u,
                           [&](auto tag)
                           {
                               using Vec = typename decltype(tag)::type;
                               // count default-constructed elements: zeros, empty texts or default
                               // TIME values.
                               Vec vec(count);
                               if constexpr (std::is_same_v<ElementOf<Vec>, CValueRef>)
                               {
                                   // Each HVAL element starts as its own empty record, so element
                                   // accessors find a record at every index.
                                   for (CValueRef& e : vec)
                                       e = CValueRef(new hvValueRecord);
                               }
                               elements = std::move(vec);
                               return true;
                           });
                       v->payload = MakePayload(ValueArray{std::move(elements)});
                       return 1;
                   });
}

int hvSetElementI32(HVALUE v, uint16_t index, int32_t x)
{
    // The typed element accessors all go through SetElementNumber and GetElementNumber, which
    // decide which element types accept numbers.
    return SetElementNumber(v, index, x);
}
int hvGetElementI32(HVALUE v, uint16_t index, int32_t* x)
{
    return GetElementNumber(v, index, x);
}
int hvSetElementU32(HVALUE v, uint16_t index, uint32_t x)
{
    return SetElementNumber(v, index, x);
}
int hvGetElementU32(HVALUE v, uint16_t index, uint32_t* x)
{
    return GetElementNumber(v, index, x);
}
int hvSetElementR32(HVALUE v, uint16_t index, float x)
{
    return SetElementNumber(v, index, x);
}
int hvGetElementR32(HVALUE v, uint16_t index, float* x)
{
    return GetElementNumber(v, index, x);
}
int hvSetElementR64(HVALUE v, uint16_t index, double x)
{
    return SetElementNumber(v, index, x);
}
int hvGetElementR64(HVALUE v, uint16_t index, double* x)
{
    return GetElementNumber(v, index, x);
}
int hvSetElementU8(HVALUE v, uint16_t index, uint8_t x)
{
    return SetElementNumber(v, index, x);
}
int hvGetElementU8(HVALUE v, uint16_t index, uint8_t* x)
{
    return GetElementNumber(v, index, x);
}
int hvSetElementI8(HVALUE v, uint16_t index, int8_t x)
{
    return SetElementNumber(v, index, x);
}
int hvGetElementI8(HVALUE v, uint16_t index, int8_t* x)
{
    return GetElementNumber(v, index, x);
}
int hvSetElementI16(HVALUE v, uint16_t index, int16_t x)
{
    return SetElementNumber(v, index, x);
}
int hvGetElementI16(HVALUE v, uint16_t index, int16_t* x)
{
    return GetElementNumber(v, index, x);
}
int hvSetElementU16(HVALUE v, uint16_t index, uint16_t x)
{
    return SetElementNumber(v, index, x);
}
int hvGetElementU16(HVALUE v, uint16_t index, uint16_t* x)
{
    return GetElementNumber(v, index, x);
}

int hvSetElementText(HVALUE v, uint16_t index, const char* text)
{
    // Text arrays store a copy of text and HVAL elements take it as their payload; other element
    // types refuse.
    if (!text)
        return 0;
    return Guarded(0,
                   [&]
                   {
                       return WithElement(v, index,
                                          [&](auto& vec, size_t i) -> int
                                          {
                                              using E = ElementOf<decltype(vec)>;
                                              if constexpr (std::is_same_v<E, std::string>)
                                              {
                                                  vec[i] = std::string(text);
                                                  return 1;
                                              }
                                              else if constexpr (std::is_same_v<E, CValueRef>)
                                              {
                                                  return SetTextPayload(*vec[i], text, std::strlen(text));
                                              }
                                              else
                                              {
                                                  return 0;
                                              }
                                          });
                   });
}

int hvGetElementText(HVALUE v, uint16_t index, const char** text)
{
    if (!text)
        return 0;
    // For text arrays the pointer refers to the stored element and is valid until that element
    // changes.
    return WithElement(v, index,
                       [&](auto& vec, size_t i) -> int
                       {
                           using E = ElementOf<decltype(vec)>;
                           if constexpr (std::is_same_v<E, std::string>)
                           {
                               *text = vec[i].c_str();
                               return 1;
                           }
                           else if constexpr (std::is_same_v<E, CValueRef>)
                           {
                               return hvGetText(vec[i].get(), text);
                           }
                           else
                           {
                               return 0;
                           }
                       });
}

int hvSetElementTime(HVALUE v, uint16_t index, const TIME* t)
{
    // The time is validated once here, for both TIME and HVAL elements.
    if (!t || !IsValidTime(*t))
        return 0;
    return WithElement(v, index,
                       [&](auto& vec, size_t i) -> int
                       {
                           using E = ElementOf<decltype(vec)>;
                           if constexpr (std::is_same_v<E, TIME>)
                           {
                               vec[i] = *t;
                               return 1;
                           }
                           else if constexpr (std::is_same_v<E, CValueRef>)
                           {
                               return hvSetTimeValue(vec[i].get(), t);
                           }
                           else
                           {
                               return 0;
                           }
                       });
}

int hvGetElementTime(HVALUE v, uint16_t index, TIME* t)
{
    if (!t)
        return 0;
    return WithElement(v, index,
                       [&](auto& vec, size_t i) -> int
                       {
                           using E = ElementOf<decltype(vec)>;
                           if constexpr (std::is_same_v<E, TIME>)
                           {
                               *t = vec[i];
                               return 1;
                           }
                           else if constexpr (std::is_same_v<E, CValueRef>)
                           {
                               return hvGetTimeValue(vec[i].get(), t);
                           }
                           else
                           {
                               return 0;
                           }
                       });
}

int hvSetElementEmpty(HVALUE v, uint16_t index)
{
    // HVAL elements are reset to an empty record, properties included; other elements take their
    // default value.
    return WithElement(v, index,
                       [&](auto& vec, size_t i) -> int
                       {
                           using E = ElementOf<decltype(vec)>;
                           if constexpr (std::is_same_v<E, CValueRef>)
                               ResetRecord(*vec[i]);
                           else
                               vec[i] = E{};
                           return 1;
                       });
}

int hvSetElementValue(HVALUE v, uint16_t index, HVALUE item)
{
    // HVAL elements receive a full copy of item; other elements accept only a plain scalar item,
    // converted for number arrays and of exactly the element type for text and TIME arrays,
    // dropping item's quality, timestamp and properties.
    if (!item)
        return 0;
    return Guarded(0,
                   [&]
                   {
                       return WithElement(v, index,
                                          [&](auto& vec, size_t i) -> int
                                          {
                                              using E = ElementOf<decltype(vec)>;
                                              if constexpr (std::is_same_v<E, CValueRef>)
                                              {
                                                  AssignRecord(*vec[i], *item);
                                                  return 1;
                                              }
                                              else
                                              {
                                                  // Nested, list and array items cannot fit a plain
                                                  // element.
                                                  if (std::holds_alternative<CValueRef>(item->payload) ||
                                                      PayloadType(item->payload) >= HV_LIST)
                                                      return 0;
                                                  Payload element;
                                                  if constexpr (kIsNumber<E>)
                                                  {
                                                      E x{};
                                                      if (!ReadNumber(item->payload, x))
                                                          return 0;
                                                      element = MakePayload(x);
                                                  }
                                                  else
                                                  {
                                                      if (!std::holds_alternative<E>(item->payload))
                                                          return 0;
                                                      element = item->payload;
                                                  }
                                                  vec[i] = std::get<E>(std::move(element));
                                                  return 1;
                                              }
                                          });
                   });
}

// HVAL elements come back shared with an added reference; other elements come back as a new record
// holding a copy of the element plus the array's quality and timestamp. Null when v is not an
// array or index is out of range.
HVALUE hvGetElementValue(HVALUE v, uint16_t index)
{
    HVALUE result = nullptr;
    Guarded(0,
            [&]
            {
                return WithElement(v, index,
                                   [&](auto& vec, size_t i) -> int
                                   {
                                       using E = ElementOf<decltype(vec)>;
                                       if constexpr (std::is_same_v<E, CValueRef>)
                                       {
                                           result = hvAddRef(vec[i].get());
                                       }
                                       else
                                       {
                                           CValueRef element(new hvValueRecord);
                                           element->payload = MakePayload(vec[i]);
                                           element->quality = v->quality;
                                           element->timestamp = v->timestamp;
                                           result = element.release();
                                       }
                                       return 1;
                                   });
            });
    return result;
}

// ---- lists -------------------------------------------------------------------------------

int hvMakeList(HVALUE v, uint16_t reserve)
{
    if (!v)
        return 0;
    return Guarded(0,
                   [&]
                   {
                       ValueList list;
                       // reserve is only a capacity hint; the list starts empty.
                       list.entries.reserve(reserve);
                       v->payload = MakePayload(std::move(list));
                       return 1;
                   });
}

uint16_t hvGetListCount(HVALUE v)
{
    if (!v)
        return 0;
    if (const ValueList* l = std::get_if<ValueList>(&v->payload))
        return static_cast<uint16_t>(l->entries.size());
    // Any non-null value that is not a list counts as a one-entry list of itself.
    return 1;
}

HVALUE hvListFirst(HVALUE list, uintptr_t* position)
{
    if (!position)
        return nullptr;
    *position = 0;
    // Position 0 selects the first entry regardless of earlier iteration.
    return ListEntry(list, position);
}

HVALUE hvListNext(HVALUE list, uintptr_t* position)
{
    return ListEntry(list, position);
}

int hvListAppend(HVALUE list, HVALUE item)
{
    ValueList* l = list ? std::get_if<ValueList>(&list->payload) : nullptr;
    // The cap is checked before cloning, so a full list refuses without copying.
    if (!l || !item || l->entries.size() >= kMaxCount)
        return 0;
    return Guarded(0,
                   [&]
                   {
                       // The clone is made before push_back grows the vector, so appending a list
                       // to itself stores its earlier contents.
                       CValueRef copy = CloneRecord(*item, true);
                       l->entries.push_back(std::move(copy));
                       return 1;
                   });
}

// ---- properties --------------------------------------------------------------------------

int hvSetProperty(HVALUE v, uint16_t id, HVALUE value)
{
    if (!v)
        return 0;
    auto& props = v->properties;
    // Properties stay sorted by id; lower_bound finds either the entry to replace or the insertion
    // point, so setting 138 then 5 leaves [5, 138].
    auto it = std::lower_bound(props.begin(), props.end(), id,
                               [](const PropertyEntry& p, uint16_t key) { return p.id < key; });
    const bool found = it != props.end() && it->id == id;
    // A null value removes the entry and succeeds whether or not it existed.
    if (!value)
    {
        if (found)
            props.erase(it);
        return 1;
    }
    // The cap applies only to new ids, so a full list can still replace an existing one.
    if (!found && props.size() >= kMaxCount)
        return 0;
    return Guarded(0,
                   [&]
                   {
                       // The copy is complete before the list changes, so a failed copy leaves the
                       // properties as they were.
                       PropertyEntry copy = PropertyEntry::CopyOf(id, *value);
                       if (found)
                           *it = std::move(copy);
                       else
                           props.emplace(it, std::move(copy));
                       return 1;
                   });
}

HVALUE hvGetProperty(HVALUE v, uint16_t id)
{
    if (!v)
        return nullptr;
    // A linear scan; the result carries a new reference for the caller, on a fresh record for
    // inline entries or on the stored record for record entries.
    for (const PropertyEntry& entry : v->properties)
    {
        if (entry.id == id)
            return Guarded<HVALUE>(nullptr, [&] { return entry.Value().release(); });
    }
    return nullptr;
}

uint16_t hvGetPropertyCount(HVALUE v)
{
    return v ? static_cast<uint16_t>(v->properties.size()) : 0;
}

int hvGetPropertyId(HVALUE v, uint16_t n, uint16_t* id)
{
    // n indexes the id-sorted order, so n = 0 gives the smallest id.
    if (!v || !id || n >= v->properties.size())
        return 0;
    *id = v->properties[n].id;
    return 1;
}
