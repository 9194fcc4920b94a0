// Safe arrays of bytes: the descriptor and its bounds in one block, the data
// in another, and a lock count that keeps the array alive while accessed.
#include "platform/automation/automation.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

// Creates, lends, locks, copies and destroys arrays of bytes. An array either owns its data block,
// made by SafeArrayCreate, or borrows it through SafeArrayCreateVectorOver, and FADF_STATIC tells
// SafeArrayDestroy which of the two it has. Each SafeArrayAccessData raises the lock count and
// needs its SafeArrayUnaccessData before the array can be destroyed. Bounds are stored in reverse,
// so code that takes a dimension number or copies bounds has to turn them round.
SAFEARRAY* SafeArrayCreate(VARTYPE type, UINT dimensions, const SAFEARRAYBOUND* bounds) {
    if (type != VT_UI1 || dimensions == 0 || dimensions > 60 || bounds == nullptr) return nullptr;
    uint64_t elements = 1;
    for (UINT i = 0; i < dimensions; ++i) {
        elements *= bounds[i].cElements;
        // Checked after each factor: a product within this limit times a 32-bit count still fits
        // in 64 bits, so it cannot wrap before the test.
        if (elements > 0x7FFFFFFF) return nullptr;
    }
    // SAFEARRAY already has room for one bound, so three dimensions add two more.
    size_t size = sizeof(SAFEARRAY) + (dimensions - 1) * sizeof(SAFEARRAYBOUND);
    auto* array = static_cast<SAFEARRAY*>(std::calloc(1, size));
    if (array == nullptr) return nullptr;
    // An empty array still gets one byte, which keeps a null pvData as the sign of failed
    // allocation.
    array->pvData = std::calloc(elements == 0 ? 1 : elements, 1);
    if (array->pvData == nullptr) {
        std::free(array);
        return nullptr;
    }
    array->cDims = static_cast<USHORT>(dimensions);
    array->cbElements = 1;
    array->vt = type;
    // The platform keeps the bounds with the last dimension first.
    for (UINT i = 0; i < dimensions; ++i) array->rgsabound[i] = bounds[dimensions - 1 - i];
    return array;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE type, LONG lowerBound, ULONG elements) {
    SAFEARRAYBOUND bound{elements, lowerBound};
    return SafeArrayCreate(type, 1, &bound);
}

namespace {

// An array over borrowed storage: the descriptor first, then who gives the
// storage back.
struct BorrowedArray {
    // Must stay the first member: SafeArrayDestroy casts the SAFEARRAY pointer back to the whole
    // structure.
    SAFEARRAY array;
    void (*release)(void*);
    void* context;
};

// One freed descriptor of a borrowed array is kept for the next: a script
// that passes its buffer to every call costs no allocation per call.
std::atomic<BorrowedArray*> spareBorrowed{nullptr};

}  // namespace

SAFEARRAY* SafeArrayCreateVectorOver(void* data, LONG lowerBound, ULONG elements, void (*release)(void*),
                                     void* context) {
    if (data == nullptr || elements > 0x7FFFFFFF) return nullptr;
    // The exchange takes the spare and leaves null in one step, so two threads cannot get the same
    // descriptor.
    BorrowedArray* borrowed = spareBorrowed.exchange(nullptr);
    if (borrowed != nullptr) {
        // Wipes the previous user's locks, bounds and callback.
        std::memset(borrowed, 0, sizeof *borrowed);
    } else {
        borrowed = static_cast<BorrowedArray*>(std::calloc(1, sizeof(BorrowedArray)));
        if (borrowed == nullptr) return nullptr;
    }
    borrowed->release = release;
    borrowed->context = context;
    SAFEARRAY* array = &borrowed->array;
    array->cDims = 1;
    // Marks the data as borrowed; without this flag SafeArrayDestroy would free storage it does
    // not own.
    array->fFeatures = FADF_STATIC;
    array->cbElements = 1;
    array->vt = VT_UI1;
    array->pvData = data;
    array->rgsabound[0] = SAFEARRAYBOUND{elements, lowerBound};
    return array;
}

HRESULT SafeArrayDestroy(SAFEARRAY* array) {
    if (array == nullptr) return S_OK;
    // A locked array is left whole, and the caller may try again after the last
    // SafeArrayUnaccessData.
    if (array->cLocks != 0) return DISP_E_ARRAYISLOCKED;
    if (array->fFeatures & FADF_STATIC) {
        auto* borrowed = reinterpret_cast<BorrowedArray*>(array);
        // Gives the storage back through the callback, which gets context and not the data
        // pointer. It runs before the descriptor is offered as the spare, since another thread may
        // take and wipe it from then on.
        if (borrowed->release != nullptr) borrowed->release(borrowed->context);
        BorrowedArray* none = nullptr;
        // Kept only if the place is empty; otherwise the descriptor is freed.
        if (!spareBorrowed.compare_exchange_strong(none, borrowed)) std::free(borrowed);
        return S_OK;
    }
    std::free(array->pvData);
    std::free(array);
    return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* array) { return array == nullptr ? 0 : array->cDims; }
UINT SafeArrayGetElemsize(SAFEARRAY* array) { return array == nullptr ? 0 : array->cbElements; }

// Dimensions count from 1 in the order given at creation. With two of them, dimension 1 reads
// rgsabound[1] and dimension 2 reads rgsabound[0].
HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dimension, LONG* bound) {
    if (array == nullptr || bound == nullptr) return E_INVALIDARG;
    if (dimension < 1 || dimension > array->cDims) return DISP_E_BADINDEX;
    *bound = array->rgsabound[array->cDims - dimension].lLbound;
    return S_OK;
}

// The bound is inclusive: lower bound 1 with 5 elements gives 5, and an empty array from 0 gives
// -1.
HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dimension, LONG* bound) {
    if (array == nullptr || bound == nullptr) return E_INVALIDARG;
    if (dimension < 1 || dimension > array->cDims) return DISP_E_BADINDEX;
    const SAFEARRAYBOUND& b = array->rgsabound[array->cDims - dimension];
    *bound = b.lLbound + static_cast<LONG>(b.cElements) - 1;
    return S_OK;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* type) {
    if (array == nullptr || type == nullptr) return E_INVALIDARG;
    *type = array->vt;
    return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data) {
    if (array == nullptr || data == nullptr) return E_INVALIDARG;
    ++array->cLocks;
    *data = array->pvData;
    return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* array) {
    if (array == nullptr) return E_INVALIDARG;
    if (array->cLocks == 0) return E_UNEXPECTED;
    --array->cLocks;
    return S_OK;
}

// The copy owns its data and starts unlocked, even when the source is borrowed or locked. A null
// source succeeds with a null copy.
HRESULT SafeArrayCopy(SAFEARRAY* array, SAFEARRAY** copy) {
    if (copy == nullptr) return E_INVALIDARG;
    *copy = nullptr;
    if (array == nullptr) return S_OK;
    SAFEARRAYBOUND bounds[60] = {};
    size_t elements = 1;
    for (UINT i = 0; i < array->cDims; ++i) {
        // Back to creation order, because SafeArrayCreate reverses the bounds again.
        bounds[i] = array->rgsabound[array->cDims - 1 - i];
        elements *= bounds[i].cElements;
    }
    SAFEARRAY* result = SafeArrayCreate(array->vt, array->cDims, bounds);
    if (result == nullptr) return E_OUTOFMEMORY;
    if (elements != 0) std::memcpy(result->pvData, array->pvData, elements * array->cbElements);
    *copy = result;
    return S_OK;
}
