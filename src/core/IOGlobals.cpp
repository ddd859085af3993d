/*
 * Builds and tears down a driver instance's globals and finds the instance's shared thread pool.
 * Create makes the logger and keeps the host's services object. It takes the service provider that
 * object offers, or else a private one. GetThreadPool works under the globals lock: it returns the
 * cached pool, or one already registered with the provider (joining it with AddClient), or a new
 * one it registers there. It caches the pool with DetachPool, so the destructor calls RemoveClient
 * on it. The lock guards the provider and pool fields; the logger is set once in Create and read
 * without the lock.
 */
#include "core/IOGlobals.h"

#include "core/IOLogger.h"
#include "threading/ServiceProvider.h"
#include "threading/ThreadPool.h"

#include <new>

CIOGlobals* CIOGlobals::Create(IIOUnknown* services, const char* driverName)
{
    try
    {
        // Adopt takes the single reference from new; if a later allocation throws, the pointer
        // releases the half-built globals before null is returned.
        TIOPtr<CIOGlobals> globals = TIOPtr<CIOGlobals>::Adopt(new CIOGlobals());
        globals->m_services = services;
        globals->m_logger = new CIOLogger(driverName ? driverName : "");
        if (services)
        {
            IIOUnknown* provider = nullptr;
            // Only a successful query that also yields a non-null pointer is attached, and Attach
            // keeps the reference the query added.
            if (SUCCEEDED(
                    services->QueryInterface(ServiceProviderIID, reinterpret_cast<void**>(&provider))) &&
                provider)
                globals->m_provider.Attach(provider);
        }
        // Without a provider from the loading process the instance keeps a private one.
        if (!globals->m_provider)
            globals->m_provider.Attach(CIOServiceProvider::Create());
        // Detach hands the caller the one reference without releasing it.
        return globals.Detach();
    }
    catch (const std::bad_alloc&)
    {
        return nullptr;
    }
}

CIOGlobals::~CIOGlobals()
{
    // The hook runs while the cached reference is still held, so the pool is alive when
    // RemoveClient reaches it.
    if (m_threadPool && m_poolDetach)
        m_poolDetach(m_threadPool.Get());
    m_threadPool = nullptr;
    m_provider = nullptr;
    m_services = nullptr;
    if (m_logger)
        m_logger->Release();
}

IIOLogger* CIOGlobals::Logger() const
{
    return m_logger;
}

IIOUnknown* CIOGlobals::ServiceProvider() const
{
    CLockGuard guard(m_lock);
    return m_provider.Get();
}

void CIOGlobals::SetServiceProvider(IIOUnknown* provider)
{
    CLockGuard guard(m_lock);
    m_provider = provider;
}

IIOUnknown* CIOGlobals::ThreadPool() const
{
    CLockGuard guard(m_lock);
    return m_threadPool.Get();
}

IIOUnknown* CIOGlobals::SetThreadPool(IIOUnknown* pool, PoolDetach detach)
{
    CLockGuard guard(m_lock);
    // The first pool wins: a later call leaves the cache and its hook unchanged and returns the
    // earlier pool.
    if (!m_threadPool && pool)
    {
        m_threadPool = pool;
        m_poolDetach = detach;
    }
    return m_threadPool.Get();
}

HRESULT CIOGlobals::GetThreadPool(IIOThreadPool** pool)
{
    return ::GetThreadPool(this, pool);
}

namespace
{
void DetachPool(IIOUnknown* pool)
{
    static_cast<IIOThreadPool*>(pool)->RemoveClient();
}
} // namespace

HRESULT GetThreadPool(CIOGlobals* globals, IIOThreadPool** pool)
{
    if (pool == nullptr)
        return E_POINTER;
    *pool = nullptr;
    if (globals == nullptr)
        return E_UNEXPECTED;
    // Held across lookup, creation and caching so two callers cannot each register a pool; the
    // lock is recursive, so ThreadPool and SetThreadPool can take it again.
    CLockGuard guard(globals->GlobalsLock());
    IIOUnknown* cached = globals->ThreadPool();
    if (cached == nullptr)
    {
        IIOUnknown* providerObject = globals->ServiceProvider();
        TIOPtr<IIOServiceProvider> provider;
        if (providerObject == nullptr ||
            FAILED(providerObject->QueryInterface(IIOServiceProvider::IID,
                                                  reinterpret_cast<void**>(provider.Out()))))
            return E_UNEXPECTED;
        TIOPtr<IIOThreadPool> shared;
        if (SUCCEEDED(provider->QueryService(SID_IOThreadPool, IIOThreadPool::IID,
                                             reinterpret_cast<void**>(shared.Out()))) &&
            shared)
        {
            shared->AddClient();
        }
        else
        {
            shared = TIOPtr<IIOThreadPool>::Adopt(ThreadPool::CThreadPool::Create());
            if (!shared)
                return E_OUTOFMEMORY;
            const HRESULT hr = provider->RegisterService(SID_IOThreadPool, shared.Get());
            if (FAILED(hr))
            {
                shared->RemoveClient();
                return hr;
            }
        }
        cached = globals->SetThreadPool(shared.Get(), DetachPool);
    }
    // The caller gets its own reference from QueryInterface; the cache keeps another, and shared
    // drops its own on return.
    return cached->QueryInterface(IIOThreadPool::IID, reinterpret_cast<void**>(pool));
}

HRESULT EnsureServiceProvider(CIOGlobals* globals)
{
    if (globals == nullptr)
        return E_POINTER;
    CLockGuard guard(globals->GlobalsLock());
    // S_FALSE means a provider, private or from the host, was already present and is left in
    // place.
    if (globals->ServiceProvider() != nullptr)
        return S_FALSE;
    auto provider = TIOPtr<CIOServiceProvider>::Adopt(CIOServiceProvider::Create());
    if (!provider)
        return E_OUTOFMEMORY;
    globals->SetServiceProvider(provider.Get());
    return S_OK;
}
