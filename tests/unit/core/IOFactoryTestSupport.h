// A driver instance over a stand-in driver: a factory whose host records every request it
// is handed and owns one cache section, and whose driver slots are steered by the test.
#pragma once
#include "LoggerTestSupport.h"
#include "core/IOCache.h"
#include "core/IOCacheSectionEventSink.h"
#include "core/IOFactory.h"
#include "core/IOHost.h"
#include "core/IOPropertyPage.h"
#include "dravo/hvalue.h"
#include "platform/Text.h"

#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace factory_test
{
using Value = std::unique_ptr<hvValueRecord, decltype(&hvRelease)>;

// Test doubles for driver-factory tests. SProbe is the one record shared by the test, a
// CTestFactory and every CTestHost that factory makes. It counts the hosts and pages made, alive
// and stopped, and collects each read or write a host receives. Each new host gets the factory's
// config and cache, opens its cache section when it is built and lets the section go in Stop. The
// validation, page and dialog slots keep what they were given in public fields and answer from
// fields the test sets beforehand. FactoryTest builds the log capture, the probe and the factory,
// in that order.
inline Value NewValue()
{
    // The pointer owns the handle from hvCreate and hands it to hvRelease when it dies, so a Value
    // must not be released by hand.
    return Value(hvCreate(), &hvRelease);
}

// Returns a fresh owned value that already holds the integer, e.g. I32(5), ready to pass as a
// write value.
inline Value I32(int32_t x)
{
    Value v = NewValue();
    hvSetI32(v.get(), x);
    return v;
}

// What the host received of one request.
struct SSeenRequest
{
    uint16_t version = 0;
    uint16_t operation = 0;
    uint16_t size = 0;
    uint16_t n1 = 0, n2 = 0, n3 = 0, n4 = 0;
    uint32_t andMask = 0, orMask = 0;
    uint8_t carried28 = 0, carried29 = 0;
    // Both handles are stored as the host received them; Record makes no copy of what they point
    // to.
    HVALUE value = nullptr;
    HVALUE status = nullptr;
    // 0xFF marks a request that came without a status value; otherwise this is the status value's
    // type as hvGetType reports it.
    uint8_t statusType = 0xFF;
    IIOUnknown* tagObject = nullptr;
    // Empty when the request had no item text; otherwise the UTF-16 item converted to UTF-8.
    std::string item;
};

// Shared by the test, its factory and the factory's hosts.
struct SProbe
{
    // Guards only requests; the counters are atomics and need no lock.
    std::mutex lock;
    std::vector<SSeenRequest> requests;
    std::atomic<int> hostsMade{0};
    std::atomic<int> hostsAlive{0};
    std::atomic<int> hostsStopped{0};
    std::atomic<int> pagesAlive{0};
    std::atomic<bool> failCreateHost{false};
    // Every ReadTag and WriteTag of every host returns this, so one setting makes all driver I/O
    // answer with the same code.
    HRESULT hostResult = S_OK;

    // Returns a copy taken under the lock, so a test can inspect it while hosts keep appending.
    std::vector<SSeenRequest> Requests()
    {
        std::lock_guard guard(lock);
        return requests;
    }
};

// The tag object a driver's validation attaches to a tag.
class CTagObject : public TIOUnknown<IIOUnknown>
{
};

// A host whose reads and writes are recorded and answered with the probe's result. While
// it lives it owns the section "TestCache", which keys every subscription by its item text.
class CTestHost : public CIOHost
{
public:
    // Counts itself as made and alive, then opens the section only when the factory has a cache;
    // with none, Section() stays null. The sink is built in the initializer with this host as its
    // owner, before the section is opened with it.
    CTestHost(CIOGlobals* globals, const CConfigData& config, CIOCache* cache, SProbe& probe)
        : CIOHost(globals, config), m_probe(probe), m_sink(TIOPtr<CSink>::Adopt(new CSink(this)))
    {
        ++m_probe.hostsMade;
        ++m_probe.hostsAlive;
        if (cache)
            cache->OpenSection("TestCache", m_sink.Get(), m_section.Out());
    }

    HRESULT IOCALL ReadPacket(CBuffer*, CBuffer*) override { return E_NOTIMPL; }
    HRESULT IOCALL ReadTag(TagRequest* request, HVALUE value) override { return Record(request, value); }
    HRESULT IOCALL WriteTag(TagRequest* request, HVALUE value) override { return Record(request, value); }

    // Counts the stop, detaches the sink and drops the section before the base stop runs.
    void IOCALL Stop() override
    {
        ++m_probe.hostsStopped;
        m_sink->Detach();
        m_section = nullptr;
        CIOHost::Stop();
    }

    IIOCacheSection* Section() const { return m_section.Get(); }

    // The sink's owner side.
    HRESULT MakeKey(const SCacheTagAddress& address, std::string& key)
    {
        // Keys depend on the item text alone, so two addresses with the same item share one key
        // whatever their numbers.
        key = address.item;
        return S_OK;
    }
    void OnTagActivated(IIOCacheTag*) {}
    void OnTagDeactivated(IIOCacheTag*, int&) {}

protected:
    // Detaches again so that a host destroyed without Stop still detaches its sink. hostsAlive
    // falls only here, so hostsMade minus hostsAlive is the number of hosts already destroyed.
    ~CTestHost() override
    {
        m_sink->Detach();
        --m_probe.hostsAlive;
    }

private:
    using CSink = TIOCacheSectionEventSink<CTestHost>;

    // Fills the record outside the lock and takes the lock only for the push, then answers with
    // the probe's result.
    HRESULT Record(TagRequest* r, HVALUE value)
    {
        SSeenRequest seen;
        seen.version = r->version;
        seen.operation = r->operation;
        seen.size = r->size;
        seen.n1 = r->n1;
        seen.n2 = r->n2;
        seen.n3 = r->n3;
        seen.n4 = r->n4;
        seen.andMask = r->andMask;
        seen.orMask = r->orMask;
        seen.carried28 = r->carried28;
        seen.carried29 = r->carried29;
        seen.value = value;
        seen.status = r->status;
        seen.statusType = r->status ? hvGetType(r->status) : 0xFF;
        seen.tagObject = r->tagObject;
        seen.item = r->item ? Utf16ToUtf8(r->item) : "";
        std::lock_guard guard(m_probe.lock);
        m_probe.requests.push_back(seen);
        return m_probe.hostResult;
    }

    SProbe& m_probe;
    TIOPtr<CSink> m_sink;
    TIOPtr<IIOCacheSection> m_section;
};

class CTestPage : public CIOPropertyPage
{
public:
    // pagesAlive rises here and falls in the destructor, so it shows how many pages still exist.
    CTestPage(CIOGlobals* globals, CConfigData& store, uint32_t index, SProbe& probe)
        : CIOPropertyPage(globals, store), index(index), m_probe(probe)
    {
        ++m_probe.pagesAlive;
    }
    ~CTestPage() override { --m_probe.pagesAlive; }

    // The index CreatePage was called with; ShowDialog reads it to record the page order.
    const uint32_t index;

private:
    SProbe& m_probe;
};

// The driver slots: items "good..." validate (numbers 1.2.3.4 and a tag object), every
// other driver item fails; numbers validate with N2 raised by 100 when N1 is 7. Tags whose
// item starts with "IO." are the framework's.
class CTestFactory : public CIOFactory
{
public:
    CTestFactory(CIOGlobals* globals, SProbe& probe) : CIOFactory(globals), m_probe(probe) {}

    // A null item reads as empty and so counts as a driver tag.
    int IOCALL IsDriverTag(const TagRequest* request) override
    {
        const std::string item = request->item ? Utf16ToUtf8(request->item) : "";
        return item.starts_with("IO.") ? 0 : 1;
    }

    // Ignores the four numbers. With failCreateHost set it returns null and leaves the counters
    // alone; otherwise the new host shares this factory's config, cache and probe.
    CIOHost* IOCALL CreateHost(uint16_t, uint16_t, uint16_t, uint16_t) override
    {
        if (m_probe.failCreateHost)
            return nullptr;
        return new CTestHost(Globals(), Config(), Cache(), m_probe);
    }

    void IOCALL WriteDefaults(CConfigData* store) override
    {
        store->SetI32("IO.TimeoutMs", 1000);
        store->SetText("Test.Driver", "defaults");
    }

    // Pages exist only for indexes below pageCount, so with the default 0 every call returns null;
    // with pageCount 2, indexes 0 and 1 give pages and 2 gives null.
    CIOPropertyPage* IOCALL CreatePage(CConfigData* store, uint32_t index) override
    {
        return index < pageCount ? new CTestPage(Globals(), *store, index, m_probe) : nullptr;
    }

    HRESULT IOCALL ValidateItem(const char16_t* device, const char16_t* item, TagInfo* info) override
    {
        // Each call is recorded as "device|item" before the check, so failing items are recorded
        // too; an empty device gives "|goodA".
        itemsValidated.push_back(Utf16ToUtf8(device) + "|" + Utf16ToUtf8(item));
        if (!Utf16ToUtf8(item).starts_with("good"))
            return IO_E_INVALID_ITEM;
        info->type = HV_R64;
        info->n1 = 1;
        info->n2 = 2;
        info->n3 = 3;
        info->n4 = 4;
        info->tagObject = new CTagObject();
        return S_OK;
    }

    HRESULT IOCALL ValidateNumbers(TagInfo* info) override
    {
        // The copy is taken before any change, so numbersValidated shows the numbers as they were
        // passed in.
        numbersValidated.push_back(*info);
        if (info->n1 == 7)
            info->n2 = static_cast<uint16_t>(info->n2 + 100);
        if (info->n1 == 8)
            info->tagObject = new CTagObject();
        // N1 9 fails after being recorded and N1 8 gets a fresh tag object; every other N1 passes.
        return info->n1 == 9 ? E_FAIL : S_OK;
    }

    void IOCALL ImportDriverTags(IIOTagBrowser* browser) override
    {
        BrowseEntry entry{};
        entry.recordSize = BROWSE_ENTRY_SIZE;
        entry.kind = BROWSE_TAG;
        entry.name = u"DriverTag";
        entry.item = u"DriverTag";
        browser->Add(&entry, nullptr, 0);
    }

    // Every page must be a CTestPage, as CreatePage makes them, because each one is cast to read
    // its index. When onDialog is set, it may edit the factory's config before dialogResult is
    // returned.
    HRESULT ShowDialog(void* parentWindow, const std::string& title,
                       const std::vector<CIOPropertyPage*>& pages) override
    {
        dialogTitle = title;
        dialogParent = parentWindow;
        for (CIOPropertyPage* page : pages)
            dialogPages.push_back(static_cast<CTestPage*>(page)->index);
        if (onDialog)
            onDialog(Config());
        return dialogResult;
    }

    uint32_t pageCount = 0;
    HRESULT dialogResult = E_FAIL;
    std::function<void(CConfigData&)> onDialog;
    std::string dialogTitle;
    void* dialogParent = nullptr;
    std::vector<uint32_t> dialogPages;
    std::vector<std::string> itemsValidated;
    std::vector<TagInfo> numbersValidated;

protected:
    ~CTestFactory() override = default;

private:
    SProbe& m_probe;
};

// The instance over a log that tests read back. Hosts reopen the log from the store, so
// the store names the capture's file.
class FactoryTest : public testing::Test
{
protected:
    // Hosts take their log settings from the factory config they are given, so these keys make
    // every host log into the capture file.
    FactoryTest()
    {
        factory->Config().SetI32("IO.Log.Enable", 1);
        factory->Config().SetText("IO.Log.Filename", log.Path().string().c_str());
    }

    // Drops the fixture's reference to the factory before probe and log, which its hosts refer to,
    // are destroyed.
    ~FactoryTest() override { factory = nullptr; }

    // Returns null when the factory has no host; the cast holds because this factory makes only
    // CTestHost.
    CTestHost* RunningHost() const { return static_cast<CTestHost*>(factory->Host().Get()); }

    std::vector<std::string> Lines(const char* category) const { return log.Messages(category); }

    // Matches whole lines only; a line that merely contains the text does not count.
    static bool Contains(const std::vector<std::string>& lines, const std::string& line)
    {
        for (const std::string& l : lines)
            if (l == line)
                return true;
        return false;
    }

    CLogCapture log;
    SProbe probe;
    // Declared after log and probe because its initializer uses both, so this member order must
    // stay.
    TIOPtr<CTestFactory> factory = TIOPtr<CTestFactory>::Adopt(new CTestFactory(log.Globals(), probe));
};
} // namespace factory_test
