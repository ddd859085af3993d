/*
 * Runs one driver instance on behalf of a host over a loaded CDriverLibrary. Open takes the
 * default instance and queries its parse, advise and import interfaces; the tag calls need these
 * and return E_UNEXPECTED or an error without them. ApplySettings hands the driver a settings
 * value that m_settings keeps alive, and DriverDialog reads the configuration back from that same
 * value. Read, Write and ReadQuietly validate an item string through the parse interface, then
 * Perform builds a TagRequest for drvIO; ReadQuietly keeps its validations in m_polled until the
 * destructor releases them. TagTreeText prints the browser import through CTreeText nodes that the
 * import calls back into.
 */
#include "lib/DriverSession.h"

#include "platform/Text.h"

#include <cstdio>
#include <vector>

namespace
{
// Both Subscribe and Perform stamp requests with this version, so the driver reads the item text
// that they pass in request.item.
constexpr uint16_t kRequestVersion = 5; // the first layout that names parameters by item text

// Prints the browser import as an indented tree. Folders and blocks hand out a child node
// one level deeper that appends to the same text.
class CTreeText : public TIOUnknown<IIOTagBrowser>
{
public:
    // Holds a reference to the caller's string, so the text must outlive this node and every child
    // it hands out; TagTreeText's text parameter satisfies this for the whole import.
    CTreeText(std::string& text, unsigned depth) : m_text(text), m_depth(depth) {}

    // Appends one line per entry at two spaces per depth. For example, an element with index 3
    // named "x" at depth 2 prints "    [3] x", and a folder "a" at depth 0 prints "a/". The return
    // value is S_OK even when no child is requested.
    HRESULT IOCALL Add(const BrowseEntry* entry, IIOTagBrowser** child, uint32_t) override
    {
        if (entry == nullptr)
            return E_POINTER;
        std::string line(2 * m_depth, ' ');
        // A null name prints as empty, so an entry without a name still yields a line and does not
        // stop the import.
        const std::string name = Utf16ToUtf8(entry->name ? entry->name : u"");
        switch (entry->kind)
        {
        case BROWSE_FOLDER:
            line += name + "/";
            break;
        case BROWSE_BLOCK:
            line += name + "  block[" + std::to_string(entry->sizeOrIndex) + "] " + Access(entry->access);
            break;
        case BROWSE_ELEMENT:
            line += "[" + std::to_string(entry->sizeOrIndex) + "] " + name;
            break;
        // Any kind other than folder, block or element (plain tags) prints its name with its
        // access text.
        default:
            line += name + "  " + Access(entry->access);
            break;
        }
        if (entry->description != nullptr && entry->description[0] != u'\0')
            line += "  -- " + Utf16ToUtf8(entry->description);
        m_text += line + "\n";
        // The child shares this node's text and goes one level deeper, so the entries below it
        // indent by two more spaces.
        if (child != nullptr)
            *child = new CTreeText(m_text, m_depth + 1);
        return S_OK;
    }

private:
    // A cleared flag means that access is allowed. For example, access 0 gives "read/write", and
    // only TAG_INFO_NOT_WRITABLE set gives "read-only".
    static std::string Access(uint32_t access)
    {
        const bool read = (access & TAG_INFO_NOT_READABLE) == 0;
        const bool write = (access & TAG_INFO_NOT_WRITABLE) == 0;
        return read && write ? "read/write" : read ? "read-only" : write ? "write-only" : "no access";
    }

    std::string& m_text;
    unsigned m_depth;
};

// Releases the tag object that validation handed out.
struct TagInfoGuard
{
    TagInfo info{};
    // The destructor runs on every return path of Validate's callers, so a tag object handed out
    // by a failed or abandoned call is still released. A caller that keeps the object sets
    // info.tagObject to null first.
    ~TagInfoGuard()
    {
        if (info.tagObject != nullptr)
            info.tagObject->Release();
    }
};
} // namespace

std::string StatusText(HRESULT status)
{
    // Sixteen bytes hold "0x" plus eight hex digits and the terminator with room to spare.
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(status));
    return text;
}

HRESULT CAdviseCallback::Notify(uint32_t callbackNumber, HVALUE value, uint32_t flags)
{
    // A throwing handler must not unwind into the driver's thread, so any exception is reported to
    // the driver as E_FAIL.
    try
    {
        m_handler(callbackNumber, value, flags);
        return S_OK;
    }
    catch (...)
    {
        return E_FAIL;
    }
}

CDriverSession::~CDriverSession()
{
    // Communication stops before the cached tag objects are released, so no read is still in
    // flight when they go.
    StopComm();
    for (auto& [item, info] : m_polled)
    {
        if (info.tagObject != nullptr)
            info.tagObject->Release();
    }
}

bool CDriverSession::Open(std::string& error)
{
    // The driver service reports success as 1; a non-1 result or a null instance both count as
    // failure.
    if (m_library.GetDriverObject(m_instance.Out()) != 1 || !m_instance)
    {
        error = "the driver could not create its instance";
        return false;
    }
    // The three queries short-circuit, so a missing interface leaves the ones after it null, and
    // the tag calls then return E_UNEXPECTED.
    if (FAILED(m_instance->QueryInterface(IIOParseTag::IID, reinterpret_cast<void**>(m_parse.Out()))) ||
        FAILED(m_instance->QueryInterface(IIOAdviseTag::IID, reinterpret_cast<void**>(m_advise.Out()))) ||
        FAILED(m_instance->QueryInterface(IIOImportTags::IID, reinterpret_cast<void**>(m_import.Out()))))
    {
        error = "the driver instance lacks the tag interfaces";
        return false;
    }
    return true;
}

bool CDriverSession::ApplySettings(CHostSettings& settings, std::string& error)
{
    // An empty value makes the driver write its defaults into it; the settings then go
    // on top and are handed over again, which applies the key migrations.
    CHostValue defaults;
    if (!defaults)
    {
        error = "out of memory";
        return false;
    }
    // First hand-over: the empty value comes back filled with the driver's defaults, which
    // FromStored reads as the base layer.
    m_library.SetSettingsHandle(defaults.Get());
    CHostSettings merged;
    if (!merged.FromStored(defaults.Get(), error))
        return false;
    for (const CHostSettings::Parameter& p : settings.Parameters())
    {
        // Set matches names case-insensitively, so a user key that differs from a default only in
        // case replaces it rather than adding a duplicate.
        if (!merged.Set(p.name, p.value.Get()))
        {
            error = "out of memory";
            return false;
        }
    }
    // In the store's own order, so what the driver holds reads the same whether or not it
    // saved the configuration back.
    merged.SortByName();
    CHostValue stored;
    if (!stored || !merged.ToStored(stored.Get()))
    {
        error = "out of memory while building the settings value";
        return false;
    }
    // Second hand-over, with defaults plus user settings. Storing the value in m_settings keeps it
    // alive while the driver holds it, and DriverDialog later reads the dialog's result from it.
    m_library.SetSettingsHandle(stored.Get());
    m_settings = std::move(stored);
    // Reads back what the driver now holds, so the caller sees its defaults and migrated keys.
    return settings.FromStored(m_settings.Get(), error);
}

bool CDriverSession::DriverDialog(CHostSettings& settings, std::string& error)
{
    if (m_library.DriverDialog(nullptr) != 1)
    {
        error = "the configuration dialog was cancelled or could not be shown; nothing was written";
        return false;
    }
    // The dialog writes into the value handed over by ApplySettings, so ApplySettings must run
    // first; before it, m_settings is null and FromStored reports that no stored configuration
    // exists.
    return settings.FromStored(m_settings.Get(), error);
}

bool CDriverSession::StartComm(std::string& error)
{
    // Stopping first makes a second StartComm a restart rather than a double start.
    StopComm();
    if (m_library.StartComm() != 1)
    {
        error = "the driver could not start communication: check \"IO.Type\" (\"Ethernet\") and the "
                "Ethernet and TLS settings; with \"IO.Log.Enable\" = 1 the driver log says why";
        // Called directly on the library because m_started is still false, so StopComm() here
        // would not undo a partial start.
        m_library.StopComm();
        return false;
    }
    m_started = true;
    return true;
}

void CDriverSession::StopComm()
{
    // The driver's stop is only called after a successful start, so the destructor and repeated
    // calls do not stop a driver that never ran.
    if (m_started)
        m_library.StopComm();
    m_started = false;
}

HRESULT CDriverSession::Validate(std::string_view item, TagInfo& info) const
{
    if (!m_parse)
        return E_UNEXPECTED;
    const std::u16string wide = Utf8ToUtf16(item);
    // The type is set before validation, asking for results as HVALUEs; the device is always the
    // empty string.
    info.type = HV_HVAL;
    return m_parse->Validate(u"", wide.c_str(), &info);
}

HRESULT CDriverSession::Subscribe(std::string_view item, IIOAdviseCallback* callback, uint32_t number,
                                  uint32_t scanMs)
{
    if (!m_advise)
        return E_UNEXPECTED;
    // The guard releases the validated tag object once Start returns; the subscription gets it
    // through request.tagObject.
    TagInfoGuard guard;
    const HRESULT valid = Validate(item, guard.info);
    if (FAILED(valid))
        return valid;
    const std::u16string wide = Utf8ToUtf16(item);
    TagRequest request{};
    request.version = kRequestVersion;
    // Any positive size subscribes a block of that many elements; size 0 subscribes a single value
    // with count 1.
    request.operation = guard.info.size > 0 ? IO_OP_READ_BLOCK : IO_OP_READ_VALUE;
    request.size = guard.info.size;
    request.count = guard.info.size > 0 ? guard.info.size : 1;
    request.n1 = guard.info.n1;
    request.n2 = guard.info.n2;
    request.n3 = guard.info.n3;
    request.n4 = guard.info.n4;
    request.scan = scanMs;
    request.flags = TAG_REQUEST_VALIDATED;
    request.tagObject = guard.info.tagObject;
    request.device = u"";
    // The pointer refers to wide, which outlives the Start call because both live until this
    // function returns.
    request.item = wide.c_str();
    return m_advise->Start(&request, callback, number);
}

HRESULT CDriverSession::Unsubscribe(uint32_t number)
{
    return m_advise ? m_advise->Stop(number) : E_UNEXPECTED;
}

bool CDriverSession::Read(std::string_view item, HVALUE value, std::string& error)
{
    return Transfer(item, value, false, error);
}

bool CDriverSession::Write(std::string_view item, HVALUE value, std::string& error)
{
    return Transfer(item, value, true, error);
}

bool CDriverSession::Transfer(std::string_view item, HVALUE value, bool write, std::string& error)
{
    TagInfoGuard guard;
    const HRESULT valid = Validate(item, guard.info);
    if (FAILED(valid))
    {
        error = "\"" + std::string(item) + "\" is not a valid item (" + StatusText(valid) + ")";
        return false;
    }
    // Flags 0: a plain read or write is logged by the driver, unlike ReadQuietly's reads.
    return Perform(item, guard.info, value, write, 0, error);
}

bool CDriverSession::ReadQuietly(std::string_view item, HVALUE value, std::string& error)
{
    // The map's transparent comparator lets it be searched with the string_view without building a
    // std::string.
    auto polled = m_polled.find(item);
    if (polled == m_polled.end())
    {
        TagInfoGuard guard;
        const HRESULT valid = Validate(item, guard.info);
        // A failed validation is not cached, so the next poll of the same item validates again.
        if (FAILED(valid))
        {
            error = "\"" + std::string(item) + "\" is not a valid item (" + StatusText(valid) + ")";
            return false;
        }
        polled = m_polled.emplace(std::string(item), guard.info).first;
        // Nulling the guard's copy hands the reference to the map entry, so the guard does not
        // release it and the destructor does.
        guard.info.tagObject = nullptr; // now the map's
    }
    return Perform(item, polled->second, value, false, TAG_REQUEST_QUIET, error);
}

bool CDriverSession::Perform(std::string_view item, const TagInfo& info, HVALUE value, bool write,
                             uint32_t flags, std::string& error)
{
    // The driver can put a status text into this value; it is read after the call on both success
    // and failure.
    CHostValue status;
    const std::u16string wide = Utf8ToUtf16(item);
    // Framework tags take single values as blocks of one; the event block is read whole.
    const uint16_t size = info.size > 0 ? info.size : 1;
    TagRequest request{};
    request.version = kRequestVersion;
    if (write)
        request.operation = info.size > 1 ? IO_OP_WRITE_BLOCK : IO_OP_WRITE_VALUE;
    else
        request.operation = info.size > 1 ? IO_OP_READ_BLOCK : IO_OP_READ_VALUE;
    request.size = size;
    request.count = size;
    request.n1 = info.n1;
    request.n2 = info.n2;
    request.n3 = info.n3;
    request.n4 = info.n4;
    request.value = value;
    request.status = status.Get();
    request.flags = TAG_REQUEST_VALIDATED | flags;
    request.tagObject = info.tagObject;
    request.device = u"";
    request.item = wide.c_str();
    const char* text = nullptr;
    // drvIO reports success as 1, like the other driver services.
    if (m_library.IO(&request, value) == 1)
    {
        // A success may still say something (a write held back by a deadband).
        error.clear();
        // On success, error holds the driver's text when it gave one, and stays empty otherwise;
        // the return value is true either way.
        if (hvGetText(status.Get(), &text) && text != nullptr)
            error = text;
        return true;
    }
    error = std::string(write ? "writing " : "reading ") + "\"" + std::string(item) + "\" failed";
    // An empty status text is skipped, so the message falls back to the note about communication
    // when that applies.
    if (hvGetText(status.Get(), &text) && text != nullptr && text[0] != '\0')
        error += std::string(": ") + text;
    else if (!m_started)
        error += ": communication is not started";
    return false;
}

bool CDriverSession::GetStatus(const std::string& name, HVALUE value)
{
    // The driver reports success as 1; any other result is false, with no error text.
    return m_library.GetStatus(name.c_str(), value) == 1;
}

bool CDriverSession::SetStatus(const std::string& name, HVALUE value)
{
    return m_library.SetStatus(name.c_str(), value) == 1;
}

bool CDriverSession::TagTreeText(std::string& text, std::string& error)
{
    if (!m_import)
    {
        error = "the driver instance offers no tag browser import";
        return false;
    }
    // Text is cleared first, so the tree starts empty even when the import then fails part way.
    text.clear();
    // The root node starts at depth 0 and writes straight into the caller's string.
    TIOPtr<CTreeText> root = TIOPtr<CTreeText>::Adopt(new CTreeText(text, 0));
    const HRESULT hr = m_import->ImportTags(root.Get());
    if (FAILED(hr))
    {
        error = "the tag browser import failed (" + StatusText(hr) + ")";
        return false;
    }
    return true;
}
