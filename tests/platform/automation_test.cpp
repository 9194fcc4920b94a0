// The automation stand-in: strings, variants, byte arrays, the table-driven
// dispatcher, connection points and class factories.
#include "platform/automation/automation.h"
#include "platform/automation/class_factory.h"
#include "platform/automation/connection_point.h"
#include "platform/automation/dispatch_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

// Checks the automation layer from the bottom up: counted strings, then variants and byte arrays,
// then calls made through a member table, and last event sinks and class factories. Variant is the
// owning wrapper: it starts empty, clears itself when it goes out of scope, and cannot be copied,
// because two bitwise copies would free one string twice. Of and OfText return plain VARIANTs
// instead, so whoever takes one must clear it; the conversion loop, Put and Call do so. The
// dispatcher tests send their calls through DispatchInvoke to one Gadget per test and then look at
// its fields, the exception record and the argument index.
struct Variant : VARIANT {
    Variant() { VariantInit(this); }
    ~Variant() { VariantClear(this); }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
};

// Builds the string from the stored length, not up to the first zero, so embedded zeros would show
// in a comparison. A null BSTR reads as empty text.
std::u16string Text(BSTR text) { return text == nullptr ? u"" : std::u16string(text, SysStringLen(text)); }

TEST(AutomationStrings, LengthIsKeptBeforeTheTextAndEmbeddedZerosSurvive) {
    BSTR empty = SysAllocString(u"");
    EXPECT_EQ(SysStringLen(empty), 0u);
    EXPECT_EQ(empty[0], 0);
    SysFreeString(empty);

    // The length counts the zero in the middle: 3 units, or 6 bytes at two bytes a unit. The
    // terminator at s[3] is extra and not part of either length.
    const char16_t withZero[] = {u'a', 0, u'b'};
    BSTR s = SysAllocStringLen(withZero, 3);
    EXPECT_EQ(SysStringLen(s), 3u);
    EXPECT_EQ(SysStringByteLen(s), 6u);
    EXPECT_EQ(s[2], u'b');
    EXPECT_EQ(s[3], 0);
    SysFreeString(s);

    // A null source with a length still allocates: the string reports 4 units although no text was
    // given.
    BSTR zeros = SysAllocStringLen(nullptr, 4);
    EXPECT_EQ(SysStringLen(zeros), 4u);
    EXPECT_EQ(zeros[0], 0);
    SysFreeString(zeros);

    // Null text gives a null BSTR, while the empty text above gave a real string of length 0.
    // SysStringLen answers 0 for both, so the length alone cannot tell them apart.
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    SysFreeString(nullptr);

    // Six UTF-8 bytes become five UTF-16 units, since the two bytes of the accented letter join
    // into one. The way back must give the same bytes.
    BSTR narrow = SysAllocStringFromNarrow("h\xC3\xA9llo");  // UTF-8 é
    EXPECT_EQ(Text(narrow), u"h\u00E9llo");
    EXPECT_EQ(NarrowFromBSTR(narrow), "h\xC3\xA9llo");
    SysFreeString(narrow);
}

// One row of the conversion table. The source is a plain VARIANT, so copying rows from the
// initializer list into the vector shares any text pointer; only the vector's copy is cleared,
// once, by the test loop.
struct Conversion {
    const char* what;
    VARIANT source;
    VARTYPE target;
    HRESULT status;
    double expected;  // for numeric and boolean targets
    std::u16string text;  // for text targets
};

// Makes a variant of the given type from a double, which holds every 32-bit integer exactly, so
// 4000000000 for VT_UI4 and the negative DISP_E_PARAMNOTFOUND both arrive unchanged. A type
// without a case, such as VT_EMPTY, gets its tag and no value.
VARIANT Of(VARTYPE vt, double number) {
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    switch (vt) {
    case VT_I2: v.iVal = static_cast<SHORT>(number); break;
    case VT_I4: v.lVal = static_cast<LONG>(number); break;
    case VT_UI4: v.ulVal = static_cast<ULONG>(number); break;
    case VT_UI1: v.bVal = static_cast<BYTE>(number); break;
    case VT_R8: v.dblVal = number; break;
    case VT_BOOL: v.boolVal = number != 0 ? VARIANT_TRUE : VARIANT_FALSE; break;
    case VT_ERROR: v.scode = static_cast<SCODE>(number); break;
    default: break;
    }
    return v;
}

VARIANT OfText(const char16_t* text) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(text);
    return v;
}

// Reads the number back without any conversion, so a true boolean comes out as -1, the value of
// VARIANT_TRUE. The -9999 for other types matches no expected value in the table, so an unexpected
// type fails the comparison.
double NumberIn(const VARIANT& v) {
    switch (v.vt) {
    case VT_I2: return v.iVal;
    case VT_I4: return v.lVal;
    case VT_UI4: return v.ulVal;
    case VT_UI1: return v.bVal;
    case VT_R8: return v.dblVal;
    case VT_BOOL: return v.boolVal;
    default: return -9999;
    }
}

TEST(Variants, ChangeTypeConvertsOrRefusesWithThePlatformStatus) {
    std::vector<Conversion> cases = {
        {"I4 fits I2", Of(VT_I4, 32767), VT_I2, S_OK, 32767, u""},
        {"I4 too big for I2", Of(VT_I4, 32768), VT_I2, DISP_E_OVERFLOW, 0, u""},
        {"negative into UI4", Of(VT_I2, -1), VT_UI4, DISP_E_OVERFLOW, 0, u""},
        {"UI4 above I4", Of(VT_UI4, 4000000000.0), VT_I4, DISP_E_OVERFLOW, 0, u""},
        {"halves round to even", Of(VT_R8, 2.5), VT_I2, S_OK, 2, u""},
        {"fraction rounds", Of(VT_R8, -3.6), VT_I4, S_OK, -4, u""},
        {"text number", OfText(u" -42 "), VT_I2, S_OK, -42, u""},
        {"text not a number", OfText(u"12abc"), VT_I4, DISP_E_TYPEMISMATCH, 0, u""},
        {"empty text not a number", OfText(u""), VT_I2, DISP_E_TYPEMISMATCH, 0, u""},
        {"text too big", OfText(u"70000"), VT_I2, DISP_E_OVERFLOW, 0, u""},
        {"true is -1", Of(VT_BOOL, 1), VT_I2, S_OK, -1, u""},
        {"non-zero is true", Of(VT_I4, 7), VT_BOOL, S_OK, VARIANT_TRUE, u""},
        {"zero is false", Of(VT_UI1, 0), VT_BOOL, S_OK, VARIANT_FALSE, u""},
        {"text True", OfText(u"true"), VT_BOOL, S_OK, VARIANT_TRUE, u""},
        {"text False", OfText(u"False"), VT_BOOL, S_OK, VARIANT_FALSE, u""},
        {"text yes", OfText(u"yes"), VT_BOOL, DISP_E_TYPEMISMATCH, 0, u""},
        {"empty is zero", Of(VT_EMPTY, 0), VT_I4, S_OK, 0, u""},
        {"an omitted argument is no number", Of(VT_ERROR, DISP_E_PARAMNOTFOUND), VT_I2, DISP_E_TYPEMISMATCH, 0, u""},
        {"number as text", Of(VT_I4, -120), VT_BSTR, S_OK, 0, u"-120"},
        {"boolean as text", Of(VT_BOOL, 1), VT_BSTR, S_OK, 0, u"True"},
        {"empty as text", Of(VT_EMPTY, 0), VT_BSTR, S_OK, 0, u""},
        {"UI1 range", Of(VT_I4, 256), VT_UI1, DISP_E_OVERFLOW, 0, u""},
    };
    // By reference, because the loop clears each row's source in place. Out is new for every row
    // and starts as VT_EMPTY, which is what lets the failure branch prove that a refused
    // conversion did not touch its target.
    for (Conversion& c : cases) {
        Variant out;
        HRESULT status = VariantChangeType(&out, &c.source, 0, c.target);
        EXPECT_EQ(status, c.status) << c.what;
        if (status == S_OK) {
            EXPECT_EQ(out.vt, c.target) << c.what;
            if (c.target == VT_BSTR) {
                EXPECT_EQ(Text(out.bstrVal), c.text) << c.what;
            } else {
                EXPECT_EQ(NumberIn(out), c.expected) << c.what;
            }
        } else {
            EXPECT_EQ(out.vt, VT_EMPTY) << c.what << ": the target is left as it was";
        }
        // Runs for refused conversions too; the rows made by OfText own a string whatever the
        // status was.
        VariantClear(&c.source);
    }
}

TEST(Variants, ChangeTypeReadsThroughReferencesAndWorksInPlace) {
    SHORT number = 300;
    Variant ref;
    // With VT_BYREF the variant only points at the local number. Clearing it at the end of the
    // test must leave that number alone.
    ref.vt = VT_I2 | VT_BYREF;
    ref.piVal = &number;
    Variant out;
    ASSERT_EQ(VariantChangeType(&out, &ref, 0, VT_BSTR), S_OK);
    EXPECT_EQ(Text(out.bstrVal), u"300");

    Variant inner;
    inner.vt = VT_BSTR;
    inner.bstrVal = SysAllocString(u"17");
    Variant viaVariant;
    // Two steps to the value: viaVariant points at inner, and inner holds the text "17". The
    // conversion has to follow the pointer first and then parse the text.
    viaVariant.vt = VT_VARIANT | VT_BYREF;
    viaVariant.pvarVal = &inner;
    Variant number17;
    ASSERT_EQ(VariantChangeType(&number17, &viaVariant, 0, VT_I4), S_OK);
    EXPECT_EQ(number17.lVal, 17);

    // In place: the text is released and the number takes its place.
    ASSERT_EQ(VariantChangeType(&inner, &inner, 0, VT_I2), S_OK);
    EXPECT_EQ(inner.vt, VT_I2);
    EXPECT_EQ(inner.iVal, 17);

    Variant bad;
    bad.vt = 0x0FFE;
    EXPECT_EQ(VariantChangeType(&out, &bad, 0, VT_I2), DISP_E_BADVARTYPE);
    EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
    // VariantClear has just refused the unknown tag, and the destructor will call it again.
    // Setting the tag to empty gives that call a type it accepts; the variant never owned
    // anything.
    bad.vt = VT_EMPTY;
}

TEST(Variants, CopyIsDeepForTextsAndArraysAndShallowForReferences) {
    Variant text;
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocString(u"abc");
    Variant copy;
    ASSERT_EQ(VariantCopy(&copy, &text), S_OK);
    // Both variants free their string when they go out of scope, so a shared pointer would be
    // freed twice.
    EXPECT_NE(copy.bstrVal, text.bstrVal);
    EXPECT_EQ(Text(copy.bstrVal), u"abc");

    Variant bytes;
    bytes.vt = VT_ARRAY | VT_UI1;
    bytes.parray = SafeArrayCreateVector(VT_UI1, 0, 3);
    // A marker in the middle byte, to show later that the copy took the elements and not just the
    // bounds.
    static_cast<BYTE*>(bytes.parray->pvData)[1] = 9;
    Variant bytesCopy;
    ASSERT_EQ(VariantCopy(&bytesCopy, &bytes), S_OK);
    ASSERT_NE(bytesCopy.parray, bytes.parray);
    EXPECT_EQ(static_cast<BYTE*>(bytesCopy.parray->pvData)[1], 9);

    // Copying over a variant releases what it held.
    ASSERT_EQ(VariantCopy(&copy, &bytes), S_OK);
    EXPECT_EQ(copy.vt, VT_ARRAY | VT_UI1);

    BSTR shared = SysAllocString(u"x");
    Variant ref;
    ref.vt = VT_BSTR | VT_BYREF;
    ref.pbstrVal = &shared;
    Variant refCopy;
    ASSERT_EQ(VariantCopy(&refCopy, &ref), S_OK);
    // Copying a reference copies the pointer to the caller's variable, not the string behind it.
    // The string therefore still belongs to the test, which frees it itself.
    EXPECT_EQ(refCopy.pbstrVal, &shared);
    VariantClear(&refCopy);  // owns nothing
    EXPECT_EQ(Text(shared), u"x");
    SysFreeString(shared);
}

TEST(SafeArrays, BoundsDimensionsAccessAndDestroy) {
    // Each bound is a count followed by a lower index. {3, 1} runs from 1 to 3, and {4, -2} runs
    // from -2 to 1, because -2 + 4 - 1 = 1.
    SAFEARRAYBOUND bounds[2] = {{3, 1}, {4, -2}};
    SAFEARRAY* grid = SafeArrayCreate(VT_UI1, 2, bounds);
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(SafeArrayGetDim(grid), 2u);
    EXPECT_EQ(SafeArrayGetElemsize(grid), 1u);
    LONG low = 0, high = 0;
    ASSERT_EQ(SafeArrayGetLBound(grid, 1, &low), S_OK);
    ASSERT_EQ(SafeArrayGetUBound(grid, 1, &high), S_OK);
    EXPECT_EQ(low, 1);
    EXPECT_EQ(high, 3);
    ASSERT_EQ(SafeArrayGetLBound(grid, 2, &low), S_OK);
    ASSERT_EQ(SafeArrayGetUBound(grid, 2, &high), S_OK);
    EXPECT_EQ(low, -2);
    EXPECT_EQ(high, 1);
    // Dimensions are numbered from 1, so in a two-dimensional array both 3 and 0 are out of range.
    EXPECT_EQ(SafeArrayGetLBound(grid, 3, &low), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayGetLBound(grid, 0, &low), DISP_E_BADINDEX);

    void* data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(grid, &data), S_OK);
    // The whole block: 3 x 4 elements of one byte each.
    std::memset(data, 0xAB, 12);
    // Access holds a lock, and a refused destroy must leave the array usable, as the next calls
    // still work on it. After the one matching release, a second has no lock to give back and
    // fails.
    EXPECT_EQ(SafeArrayDestroy(grid), DISP_E_ARRAYISLOCKED);
    ASSERT_EQ(SafeArrayUnaccessData(grid), S_OK);
    EXPECT_EQ(SafeArrayUnaccessData(grid), E_UNEXPECTED);
    EXPECT_EQ(SafeArrayDestroy(grid), S_OK);

    // An empty vector is a valid array, not a null pointer. Its upper bound is 0 + 0 - 1 = -1, so
    // a loop from lower to upper bound runs zero times.
    SAFEARRAY* empty = SafeArrayCreateVector(VT_UI1, 0, 0);
    ASSERT_NE(empty, nullptr);
    ASSERT_EQ(SafeArrayGetUBound(empty, 1, &high), S_OK);
    EXPECT_EQ(high, -1);
    SafeArrayDestroy(empty);
    EXPECT_EQ(SafeArrayCreateVector(VT_I4, 0, 3), nullptr);
}

TEST(SafeArrays, AVectorOverBorrowedStorageLendsItAndGivesItBackOnce) {
    unsigned char storage[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    int released = 0;
    // The context pointer is the address of released, so the counter shows how many times the
    // storage was handed back.
    auto release = [](void* context) { ++*static_cast<int*>(context); };
    SAFEARRAY* lent = SafeArrayCreateVectorOver(storage, 1, sizeof storage, release, &released);
    ASSERT_NE(lent, nullptr);
    LONG low = 0, high = 0;
    ASSERT_EQ(SafeArrayGetLBound(lent, 1, &low), S_OK);
    ASSERT_EQ(SafeArrayGetUBound(lent, 1, &high), S_OK);
    EXPECT_EQ(low, 1);
    EXPECT_EQ(high, 8);
    void* data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(lent, &data), S_OK);
    EXPECT_EQ(data, storage);  // the caller's own elements, not a copy
    static_cast<unsigned char*>(data)[0] = 9;
    EXPECT_EQ(SafeArrayDestroy(lent), DISP_E_ARRAYISLOCKED);
    SafeArrayUnaccessData(lent);
    EXPECT_EQ(storage[0], 9);
    // A copy owns its elements and outlives the loan.
    SAFEARRAY* copy = nullptr;
    ASSERT_EQ(SafeArrayCopy(lent, &copy), S_OK);
    // Still zero after both the refused destroy and the copy: only a destroy that succeeds gives
    // the storage back.
    EXPECT_EQ(released, 0);
    EXPECT_EQ(SafeArrayDestroy(lent), S_OK);
    EXPECT_EQ(released, 1);
    ASSERT_EQ(SafeArrayAccessData(copy, &data), S_OK);
    EXPECT_NE(data, storage);
    EXPECT_EQ(static_cast<unsigned char*>(data)[0], 9);
    EXPECT_EQ(static_cast<unsigned char*>(data)[7], 8);
    SafeArrayUnaccessData(copy);
    EXPECT_EQ(SafeArrayDestroy(copy), S_OK);
    EXPECT_EQ(released, 1);
    EXPECT_EQ(SafeArrayCreateVectorOver(nullptr, 0, 4, release, &released), nullptr);
}

// A small class described by one table, called only through the dispatcher.
class Gadget {
public:
    short GetLevel() { return level; }
    // Throws before the assignment, so a refused value leaves the old level in place. The
    // dispatcher turns the exception into DISP_E_EXCEPTION and copies the code, text and help
    // number into the caller's record.
    void SetLevel(short value) {
        if (value < 0) throw DispatchException{static_cast<SCODE>(0x800A017C), "below zero", 380};
        level = value;
    }
    std::string GetLabel() { return label; }
    void SetLabel(std::string value) { label = value; }
    bool GetReadOnlyFlag() { return true; }
    void SetWriteOnly(int32_t value) { writeOnly = value; }
    // Writes down what arrived after conversion, so the tests can see it. An omitted third
    // argument is logged as "none", distinct from false: 3, "x" and false give "3|x|F" and return
    // 30.
    int32_t Combine(short first, std::string second, std::optional<bool> third) {
        calls.push_back(std::to_string(first) + "|" + second + "|" + (third ? (*third ? "T" : "F") : "none"));
        return first * 10;
    }
    // Takes the caller's string by address, frees it and stores a new one. The caller's variable
    // owns the replacement and must free it.
    void Rename(BSTR* name) {
        SysFreeString(*name);
        *name = SysAllocString(u"renamed");
    }
    // Returns the type tag as received, plus 1000 when the second argument was given, so one
    // number reports both facts.
    short Inspect(VARIANT* value, OptionalVariant length) {
        return static_cast<short>(value->vt + (length.Present() ? 1000 : 0));
    }

    short level = 1;
    std::string label;
    int32_t writeOnly = 0;
    std::vector<std::string> calls;
};

// A nullptr in place of a getter or setter makes the property write-only or read-only. The numbers
// are the ids the tests call by, and the parameter names are listed in declaration order.
const DispatchEntry kGadgetMembers[] = {
    DispatchProperty<&Gadget::GetLevel, &Gadget::SetLevel>("Level", 1),
    DispatchProperty<&Gadget::GetLabel, &Gadget::SetLabel>("Label", 2),
    DispatchProperty<&Gadget::GetReadOnlyFlag, nullptr>("ReadOnlyFlag", 3),
    DispatchProperty<nullptr, &Gadget::SetWriteOnly>("WriteOnly", 4),
    DispatchMethod<&Gadget::Combine>("Combine", 10, {"First", "Second", "Third"}),
    DispatchMethod<&Gadget::Rename>("Rename", 11, {"Name"}),
    DispatchMethod<&Gadget::Inspect>("Inspect", 12, {"Value", "Length"}),
};
const DispatchTable kGadget = {"Gadget", kGadgetMembers, std::size(kGadgetMembers), nullptr, nullptr};

class Dispatcher : public ::testing::Test {
protected:
    HRESULT Get(DISPID id, VARIANT* result) {
        return DispatchInvoke(kGadget, &gadget, id, DISPATCH_PROPERTYGET, nullptr, result, &exception, &argError);
    }
    // Put and Call take over the values they are given, as a host's own.
    HRESULT Put(DISPID id, VARIANT value) {
        // A property write must name its value with DISPID_PROPERTYPUT; a later test sends the
        // same shape of call without the name and is refused.
        DISPID named = DISPID_PROPERTYPUT;
        DISPPARAMS params{&value, &named, 1, 1};
        HRESULT status =
            DispatchInvoke(kGadget, &gadget, id, DISPATCH_PROPERTYPUT, &params, nullptr, &exception, &argError);
        VariantClear(&value);
        return status;
    }
    // Callers list arguments in reading order, and the dispatcher expects them last first, so {a,
    // b, c} is sent as c, b, a. Both vectors hold the same pointers, so only the reversed one is
    // cleared.
    HRESULT Call(DISPID id, std::vector<VARIANT> forward, VARIANT* result) {
        std::vector<VARIANT> reversed(forward.rbegin(), forward.rend());
        DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
        HRESULT status = DispatchInvoke(kGadget, &gadget, id, DISPATCH_METHOD, &params, result, &exception, &argError);
        for (VARIANT& v : reversed) VariantClear(&v);
        return status;
    }
    // Strings placed in the exception record belong to the caller. In tests where nothing was
    // raised they are null, which SysFreeString accepts.
    void TearDown() override {
        SysFreeString(exception.bstrSource);
        SysFreeString(exception.bstrDescription);
    }

    Gadget gadget;
    EXCEPINFO exception{};
    // Starts at a value no test expects, so a call that fails to report the argument's position is
    // noticed.
    UINT argError = 99;
};

TEST_F(Dispatcher, NamesAreFoundWithoutRegardToCase) {
    OLECHAR* names[] = {const_cast<OLECHAR*>(u"cOMBINE"), const_cast<OLECHAR*>(u"third"),
                        const_cast<OLECHAR*>(u"Fourth")};
    DISPID ids[3] = {};
    EXPECT_EQ(DispatchGetIDsOfNames(kGadget, names, 2, ids), S_OK);
    EXPECT_EQ(ids[0], 10);
    // Parameter names resolve to their position counted from 0, so "Third" is 2, while the member
    // name before it resolves to its table id.
    EXPECT_EQ(ids[1], 2);
    EXPECT_EQ(DispatchGetIDsOfNames(kGadget, names, 3, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[2], DISPID_UNKNOWN);
    OLECHAR* unknown[] = {const_cast<OLECHAR*>(u"Levels")};
    EXPECT_EQ(DispatchGetIDsOfNames(kGadget, unknown, 1, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[0], DISPID_UNKNOWN);
}

TEST_F(Dispatcher, PropertiesConvertTheirValueAndNeedTheNamedArgument) {
    ASSERT_EQ(Put(1, OfText(u"12")), S_OK);  // the text is converted to a 16-bit value
    EXPECT_EQ(gadget.level, 12);
    Variant result;
    ASSERT_EQ(Get(1, &result), S_OK);
    EXPECT_EQ(result.vt, VT_I2);
    EXPECT_EQ(result.iVal, 12);

    // 40000 is above 32767, the largest 16-bit value. The write has a single argument, so the
    // reported index is 0.
    EXPECT_EQ(Put(1, Of(VT_I4, 40000)), DISP_E_OVERFLOW);
    EXPECT_EQ(argError, 0u);
    EXPECT_EQ(Put(1, OfText(u"ten")), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(gadget.level, 12);

    ASSERT_EQ(Put(2, Of(VT_BOOL, 1)), S_OK);
    EXPECT_EQ(gadget.label, "True");

    VARIANT value = Of(VT_I2, 5);
    DISPPARAMS unnamed{&value, nullptr, 1, 0};
    EXPECT_EQ(DispatchInvoke(kGadget, &gadget, 1, DISPATCH_PROPERTYPUT, &unnamed, nullptr, nullptr, nullptr),
              DISP_E_PARAMNOTFOUND);
    EXPECT_EQ(gadget.level, 12);

    EXPECT_EQ(Put(3, Of(VT_BOOL, 0)), DISP_E_MEMBERNOTFOUND) << "read-only";
    EXPECT_EQ(Get(4, &result), DISP_E_MEMBERNOTFOUND) << "write-only";
    ASSERT_EQ(Put(4, Of(VT_I2, -7)), S_OK);
    EXPECT_EQ(gadget.writeOnly, -7);
    EXPECT_EQ(Get(77, &result), DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(Put(10, Of(VT_I2, 1)), DISP_E_MEMBERNOTFOUND) << "a method cannot be written";
}

TEST_F(Dispatcher, AMemberThatRaisesFillsTheExceptionRecord) {
    // -1 fits in 16 bits, so the conversion succeeds and the failure comes from the setter itself.
    // The source text checked below is the name given in the table.
    EXPECT_EQ(Put(1, Of(VT_I2, -1)), DISP_E_EXCEPTION);
    EXPECT_EQ(static_cast<uint32_t>(exception.scode), 0x800A017Cu);
    EXPECT_EQ(Text(exception.bstrDescription), u"below zero");
    EXPECT_EQ(Text(exception.bstrSource), u"Gadget");
    EXPECT_EQ(exception.dwHelpContext, 380u);
    EXPECT_EQ(gadget.level, 1);
}

TEST_F(Dispatcher, MethodArgumentsComeLastFirstAndOptionalOnesMayBeOmitted) {
    Variant result;
    ASSERT_EQ(Call(10, {Of(VT_I4, 3), OfText(u"x"), Of(VT_I2, 0)}, &result), S_OK);
    EXPECT_EQ(result.vt, VT_I4);
    EXPECT_EQ(result.lVal, 30);
    // Also shows conversion towards text: the number 5 reaches the string parameter as "5".
    ASSERT_EQ(Call(10, {Of(VT_I2, 4), Of(VT_I2, 5)}, &result), S_OK);  // trailing optional left out
    ASSERT_EQ(Call(10, {Of(VT_I2, 6), OfText(u"y"), Of(VT_ERROR, DISP_E_PARAMNOTFOUND)}, &result), S_OK);
    EXPECT_EQ(gadget.calls, (std::vector<std::string>{"3|x|F", "4|5|none", "6|y|none"}));

    EXPECT_EQ(Call(10, {Of(VT_I2, 1)}, &result), DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(Call(10, {Of(VT_I2, 1), Of(VT_I2, 1), Of(VT_I2, 1), Of(VT_I2, 1)}, &result), DISP_E_BADPARAMCOUNT);
    // The omitted marker is accepted only for an optional parameter. First is required, and in the
    // reversed array of two it has index 1.
    EXPECT_EQ(Call(10, {Of(VT_ERROR, DISP_E_PARAMNOTFOUND), Of(VT_I2, 1)}, &result), DISP_E_PARAMNOTFOUND);
    EXPECT_EQ(argError, 1u) << "the first argument sits last";
    EXPECT_EQ(Call(10, {OfText(u"many"), Of(VT_I2, 1)}, &result), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(argError, 1u);
    // Only the three successful calls were logged, so each refused one stopped before Combine ran.
    EXPECT_EQ(gadget.calls.size(), 3u);

    // One argument alone would be a bad count, as shown above, yet the result names the other
    // problem: a method call with named arguments is refused as such.
    VARIANT args[1] = {Of(VT_I2, 1)};
    DISPID named = 0;
    DISPPARAMS withNames{args, &named, 1, 1};
    EXPECT_EQ(DispatchInvoke(kGadget, &gadget, 10, DISPATCH_METHOD, &withNames, nullptr, nullptr, nullptr),
              DISP_E_NONAMEDARGS);
}

TEST_F(Dispatcher, ByReferenceArgumentsAreWrittenThroughAndVariantsPassAsTheyCame) {
    BSTR name = SysAllocString(u"old");
    Variant ref;
    ref.vt = VT_BSTR | VT_BYREF;
    ref.pbstrVal = &name;
    Variant result;
    // The vector receives a plain copy of ref, which Call clears afterwards. As it is a reference,
    // that leaves name alone, now holding the string Rename stored.
    ASSERT_EQ(Call(11, {ref}, &result), S_OK);
    EXPECT_EQ(Text(name), u"renamed");

    // A host that passes a reference to a variant holding the text.
    Variant holder;
    holder.vt = VT_BSTR;
    holder.bstrVal = SysAllocString(u"old");
    Variant viaVariant;
    viaVariant.vt = VT_VARIANT | VT_BYREF;
    viaVariant.pvarVal = &holder;
    ASSERT_EQ(Call(11, {viaVariant}, &result), S_OK);
    EXPECT_EQ(Text(holder.bstrVal), u"renamed");

    EXPECT_EQ(Call(11, {OfText(u"plain")}, &result), DISP_E_TYPEMISMATCH)
        << "a by-reference parameter needs a reference";
    SysFreeString(name);

    // Each call makes a new one-byte array and gives it to Call, which destroys it by clearing the
    // variant.
    auto bytes = [] {
        VARIANT array;
        VariantInit(&array);
        array.vt = VT_ARRAY | VT_UI1;
        array.parray = SafeArrayCreateVector(VT_UI1, 0, 1);
        return array;
    };
    ASSERT_EQ(Call(12, {bytes()}, &result), S_OK);
    EXPECT_EQ(result.iVal, VT_ARRAY | VT_UI1);
    ASSERT_EQ(Call(12, {bytes(), Of(VT_I2, 3)}, &result), S_OK);
    EXPECT_EQ(result.iVal, (VT_ARRAY | VT_UI1) + 1000);
}

// An event sink that records the calls and changes a by-reference argument.
class RecordingSink : public IDispatch {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (iid == IID_IUnknown || iid == IID_IDispatch) {
            *object = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++references; }
    // Counts but never deletes, because the sinks here are local or static objects. The count
    // starts at 1 for the test's own hold.
    ULONG Release() override { return --references; }
    HRESULT GetTypeInfoCount(UINT* count) override { *count = 0; return S_OK; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, OLECHAR**, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    // Records the id, then writes 0 through a 16-bit reference if the first array slot holds one,
    // and runs onEvent last, so a handler can change the connections while the event is still
    // being delivered.
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
        ids.push_back(id);
        if (params->cArgs > 0 && params->rgvarg[0].vt == (VT_I2 | VT_BYREF)) *params->rgvarg[0].piVal = 0;
        if (onEvent) onEvent();
        return S_OK;
    }
    ULONG references = 1;
    std::vector<DISPID> ids;
    std::function<void()> onEvent;
};

// The minimum a connection point needs as its owner. It answers no interface at all, which also
// makes it a fitting object for the refused Advise, and its fixed counts suit an object on the
// stack.
class Owner : public IUnknown {
public:
    HRESULT QueryInterface(REFIID, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
};

const IID kEventsIid = {0x12345678, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};

TEST(ConnectionPoints, SinksAdviseReceiveAndUnadviseEvenFromTheirHandler) {
    Owner owner;
    CConnectionPoint point(&owner, kEventsIid);
    RecordingSink first, second;
    DWORD firstCookie = 0, secondCookie = 0;
    ASSERT_EQ(point.Advise(&first, &firstCookie), S_OK);
    ASSERT_EQ(point.Advise(&second, &secondCookie), S_OK);
    EXPECT_NE(firstCookie, secondCookie);
    // Its own 1 plus the one the connection point holds while the sink is connected.
    EXPECT_EQ(first.references, 2u);

    SHORT response = 1;
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_I2 | VT_BYREF;
    arg.piVal = &response;
    DISPPARAMS params{&arg, nullptr, 1, 0};
    first.onEvent = [&] { point.Unadvise(secondCookie); };  // the second is not called any more
    point.Invoke(3, &params);
    EXPECT_EQ(response, 0) << "the sink wrote through the reference";
    EXPECT_EQ(first.ids, std::vector<DISPID>{3});
    EXPECT_TRUE(second.ids.empty());
    // Unadvising in the middle of the event still gives back the reference, and nothing keeps it
    // once Invoke has returned.
    EXPECT_EQ(second.references, 1u);

    EXPECT_EQ(point.Unadvise(secondCookie), CONNECT_E_NOCONNECTION);
    Owner notASink;
    DWORD cookie = 0;
    EXPECT_EQ(point.Advise(&notASink, &cookie), CONNECT_E_CANNOTCONNECT);
    IID iid{};
    ASSERT_EQ(point.GetConnectionInterface(&iid), S_OK);
    EXPECT_TRUE(IsEqualGUID(iid, kEventsIid));
    // The sinks are declared after the point and so are destroyed before it; dropping the
    // connections here leaves it no pointers to them.
    point.UnadviseAll();
    EXPECT_EQ(first.references, 1u);
}

// The sink is static because the reference handed out must stay valid after the function returns.
HRESULT CreateSink(REFIID iid, void** object) {
    static RecordingSink sink;
    return sink.QueryInterface(iid, object);
}

TEST(ClassFactories, CreateAnswersTheInterfaceAndRefusesAggregation) {
    const CLSID clsid = {0xabcdef01, 0x2, 0x3, {0, 1, 2, 3, 4, 5, 6, 7}};
    CObjectFactory factory(clsid, &CreateSink);
    IClassFactory* asFactory = nullptr;
    ASSERT_EQ(factory.QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&asFactory)), S_OK);
    void* object = nullptr;
    EXPECT_EQ(asFactory->CreateInstance(nullptr, IID_IDispatch, &object), S_OK);
    EXPECT_NE(object, nullptr);
    Owner outer;
    EXPECT_EQ(asFactory->CreateInstance(&outer, IID_IDispatch, &object), CLASS_E_NOAGGREGATION);
    // The pointer still held the object from the first call, so null here shows that a refused
    // creation clears the caller's result.
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(asFactory->CreateInstance(nullptr, IID_IClassFactory, &object), E_NOINTERFACE);
    // The lock count is read through a free function, not from the factory, so the test ends with
    // a balanced unlock.
    asFactory->LockServer(TRUE);
    EXPECT_EQ(ClassFactoryLockCount(), 1);
    asFactory->LockServer(FALSE);
    EXPECT_EQ(ClassFactoryLockCount(), 0);
}

}  // namespace
