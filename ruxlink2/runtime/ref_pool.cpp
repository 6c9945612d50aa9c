#include "ref_pool.h"

#include <string.h>

namespace RUX2 {

void RuxReportLine(const char *file, int line)
{
    const char *base = strrchr(file, '/');
    printf("file: %s line: %d\n", base != nullptr ? base + 1 : file, line);
    fflush(stdout);
}

long CRef::Release()
{
    if (count_.GetT() < 1) RUX_REPORT();
    long n = count_.Decrease();
    if (n > 0) return n;
    if (n < 0) return 0;  // a release too many: reported above, nothing left to free
    Reset();
    FinalRelease();
    if (pool_ != nullptr) {
        pool_->ReleaseRef(this);
    } else {
        delete this;
    }
    return 0;
}

void CRef::Delete()
{
    if (count_.GetT() != 0) RUX_REPORT();
    delete this;
}

CRef *CRefPool::GetNewRef()
{
    CRef *obj = nullptr;
    Lock();
    if (!free_.empty()) {
        obj = free_.front();
        free_.pop_front();
        --freeCount_;
    }
    Unlock();
    if (obj == nullptr) {
        obj = creator_ != nullptr ? creator_->CreateInstance() : new CRef();
        obj->SetPool(this);
    }
    obj->Reset();
    obj->AddRef();
    return obj;
}

void CRefPool::ReleaseRef(CRef *obj)
{
    if (proxy_ != nullptr) {
        proxy_->ReleaseRef(obj);
    } else {
        InternalReleaseRef(obj);
    }
}

void CRefPool::InternalReleaseRef(CRef *obj)
{
    Lock();
    if (freeCount_ >= kMaxFree) {
        Unlock();
        obj->Delete();
        return;
    }
    free_.push_back(obj);
    ++freeCount_;
    Unlock();
}

void CRefPool::CheckPool()
{
    std::list<CRef *> out;
    Lock();
    for (int i = 0; i < kTrimStep && !free_.empty(); ++i) {
        out.push_back(free_.front());
        free_.pop_front();
        --freeCount_;
    }
    Unlock();
    for (CRef *o : out) o->Delete();
}

void CRefPool::Clear()
{
    std::list<CRef *> out;
    Lock();
    out.swap(free_);
    freeCount_ = 0;
    Unlock();
    for (CRef *o : out) o->Delete();
}

int CRefPool::FreeCount()
{
    Lock();
    int n = freeCount_;
    Unlock();
    return n;
}

}  // namespace RUX2
