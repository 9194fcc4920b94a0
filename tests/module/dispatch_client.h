// Drives any object by member name through IDispatch, as a script host does.
#pragma once

#include "platform/automation/automation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// A variant that releases what it holds.
struct Variant : VARIANT {
    Variant() { VariantInit(this); }
    explicit Variant(const std::string& text) : Variant() {
        vt = VT_BSTR;
        bstrVal = SysAllocStringFromNarrow(text.c_str());
    }
    explicit Variant(int32_t number) : Variant() {
        vt = VT_I4;
        lVal = number;
    }
    explicit Variant(int16_t number) : Variant() {
        vt = VT_I2;
        iVal = number;
    }
    // The delegated constructor makes this an empty variant first, because VariantCopy clears its
    // destination before writing. A string is duplicated, so each destructor frees its own.
    Variant(const Variant& other) : Variant() { VariantCopy(this, &other); }
    Variant& operator=(const Variant&) = delete;
    ~Variant() { VariantClear(this); }
    std::string Text() const {
        // The conversion goes into a second variant, so this one keeps its type and value.
        Variant text;
        if (FAILED(VariantChangeType(&text, this, 0, VT_BSTR))) return "<no text>";
        return NarrowFromBSTR(text.bstrVal);
    }
};

class DispatchClient {
public:
    explicit DispatchClient(IDispatch* object) : object_(object) {}

    DISPID IdOf(const std::string& name) {
        BSTR wide = SysAllocStringFromNarrow(name.c_str());
        DISPID id = DISPID_UNKNOWN;
        EXPECT_EQ(object_->GetIDsOfNames(IID_NULL, &wide, 1, 0, &id), S_OK) << name;
        SysFreeString(wide);
        return id;
    }
    HRESULT Put(const std::string& name, const Variant& value) {
        Variant copy(value);
        // Automation expects the new value of a property put as a named argument with this id;
        // without it Invoke can refuse the call.
        DISPID named = DISPID_PROPERTYPUT;
        DISPPARAMS params{&copy, &named, 1, 1};
        return Invoke(IdOf(name), DISPATCH_PROPERTYPUT, params, nullptr);
    }
    std::string Get(const std::string& name) {
        DISPPARAMS none{nullptr, nullptr, 0, 0};
        Variant result;
        EXPECT_EQ(Invoke(IdOf(name), DISPATCH_PROPERTYGET, none, &result), S_OK) << name;
        return result.Text();
    }
    // The method's result as text.
    std::string Call(const std::string& name, std::vector<Variant> arguments = {}) {
        // IDispatch takes arguments last first, so ("a", 2) is passed as {2, "a"}. These are plain
        // VARIANT copies whose strings still belong to arguments, so they must not be cleared
        // here.
        std::vector<VARIANT> reversed(arguments.rbegin(), arguments.rend());
        DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
        Variant result;
        EXPECT_EQ(Invoke(IdOf(name), DISPATCH_METHOD, params, &result), S_OK) << name;
        return result.Text();
    }

private:
    HRESULT Invoke(DISPID id, WORD flags, DISPPARAMS& params, VARIANT* result) {
        EXCEPINFO exception{};
        HRESULT status = object_->Invoke(id, IID_NULL, 0, flags, &params, result, &exception, nullptr);
        // The structure starts zeroed and SysFreeString ignores null, so this also holds when no
        // exception was filled in.
        SysFreeString(exception.bstrSource);
        SysFreeString(exception.bstrDescription);
        SysFreeString(exception.bstrHelpFile);
        return status;
    }
    // Borrowed: no reference is added or released, so the object must outlive this client.
    IDispatch* object_;
};
