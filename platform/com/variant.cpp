/*
 * Implements the VARIANT and SAFEARRAY operations: initialising, clearing, copying and converting
 * tagged values, and building, reading and freeing one-dimensional arrays. The two halves call
 * each other: clearing or copying a variant that holds an array goes through SafeArrayDestroy or
 * SafeArrayCopy, which come back to VariantClear or VariantCopy for variant elements. A conversion
 * first takes an owned copy without indirection, then Convert reduces the source to a Number or to
 * text and builds the target from it. Copying and converting prepare the new value before the old
 * one is released, so a failure leaves the destination as it was. Strings and arrays are
 * duplicated, interfaces are shared by reference count.
 */
#include "platform/com_variant.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "platform/com_dispatch.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Arrays: the element type is kept in a header before the SAFEARRAY, as callers only see the
// SAFEARRAY itself.
// ---------------------------------------------------------------------------------------------
struct ArrayBlock {
    // Decides how elements are copied and freed for the whole life of the array, so it must agree
    // with cbElements and fFeatures; SafeArrayCreate sets the three together.
    VARTYPE vt;
    SAFEARRAY array;
};

// Steps back from the SAFEARRAY to the block that contains it. This works only for arrays made by
// SafeArrayCreate; a SAFEARRAY built elsewhere has no header in front of it, and the read would
// hit unrelated memory.
ArrayBlock* BlockOf(SAFEARRAY* sa)
{
    return reinterpret_cast<ArrayBlock*>(reinterpret_cast<char*>(sa) - offsetof(ArrayBlock, array));
}

// Zero means the type cannot be an array element or be read through a pointer. SafeArrayCreate and
// VariantCopyInd both rely on that to reject a type, so a new entry here opens both paths; a type
// that owns memory also needs cases in FreeElement, CopyElement, VariantClear and VariantCopy.
ULONG ElementSize(VARTYPE vt)
{
    switch (vt) {
        case VT_I1:
        case VT_UI1:
            return 1;
        case VT_I2:
        case VT_UI2:
        case VT_BOOL:
            return 2;
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
        case VT_R4:
        case VT_ERROR:
            return 4;
        case VT_I8:
        case VT_UI8:
        case VT_R8:
        case VT_CY:
        case VT_DATE:
            return 8;
        case VT_BSTR:
        case VT_UNKNOWN:
        case VT_DISPATCH:
            return sizeof(void*);
        case VT_VARIANT:
            return sizeof(VARIANT);
        default:
            return 0;
    }
}

// The flags describe the elements to callers. The code here chooses by the vt in the header and
// not by these flags.
USHORT FeaturesOf(VARTYPE vt)
{
    USHORT f = FADF_HAVEVARTYPE;
    if (vt == VT_BSTR) f |= FADF_BSTR;
    if (vt == VT_UNKNOWN) f |= FADF_UNKNOWN;
    if (vt == VT_DISPATCH) f |= FADF_DISPATCH;
    if (vt == VT_VARIANT) f |= FADF_VARIANT;
    return f;
}

// Takes a zero-based offset, not a caller's index, and checks no range: Index or the loop bound
// must have done so. The index is widened before the multiplication, so on a 64-bit build
// 600,000,000 elements of 8 bytes give 4,800,000,000 and do not wrap at 32 bits.
void* ElementPtr(SAFEARRAY* sa, ULONG index)
{
    return static_cast<char*>(sa->pvData) + static_cast<std::size_t>(index) * sa->cbElements;
}

// Releases what an element owns and leaves a null or empty value in its place, so the slot never
// keeps a pointer to something already released. Plain numbers own nothing and stay as they are.
void FreeElement(VARTYPE vt, void* p)
{
    switch (vt) {
        case VT_BSTR:
            SysFreeString(*static_cast<BSTR*>(p));
            *static_cast<BSTR*>(p) = nullptr;
            break;
        case VT_UNKNOWN:
        case VT_DISPATCH:
            if (auto* u = *static_cast<IUnknown**>(p)) u->Release();
            *static_cast<IUnknown**>(p) = nullptr;
            break;
        case VT_VARIANT:
            VariantClear(static_cast<VARIANT*>(p));
            break;
        default:
            break;
    }
}

// Copies one element value from `from` (element storage) to `to` (element storage or caller slot).
HRESULT CopyElement(VARTYPE vt, const void* from, void* to, ULONG size)
{
    // The target is overwritten without being released first, so it must hold nothing that is
    // owned. On success it owns its value: a new string, one more reference, or a deep variant
    // copy. `size` matters only for the plain types.
    switch (vt) {
        case VT_BSTR: {
            BSTR src = *static_cast<const BSTR*>(from);
            BSTR copy = nullptr;
            if (src) {
                // Copying by byte length keeps embedded nulls and an odd final byte, which a copy
                // up to a terminator would lose. A null BSTR stays null.
                copy = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(src), SysStringByteLen(src));
                if (!copy) return E_OUTOFMEMORY;
            }
            *static_cast<BSTR*>(to) = copy;
            return S_OK;
        }
        case VT_UNKNOWN:
        case VT_DISPATCH: {
            IUnknown* u = *static_cast<IUnknown* const*>(from);
            if (u) u->AddRef();
            *static_cast<IUnknown**>(to) = u;
            return S_OK;
        }
        case VT_VARIANT:
            // The target may be raw memory, and VariantCopy clears its destination first; without
            // this it would try to free whatever the old bytes looked like.
            VariantInit(static_cast<VARIANT*>(to));
            return VariantCopy(static_cast<VARIANT*>(to), static_cast<const VARIANT*>(from));
        default:
            std::memcpy(to, from, size);
            return S_OK;
    }
}

// Turns a caller's index into a zero-based offset. With lower bound 1 and 3 elements, index 3
// gives offset 2, while index 4 gives 3 and is refused. `out` is written only on success.
HRESULT Index(SAFEARRAY* sa, const LONG* indices, ULONG* out)
{
    if (!sa || !indices) return E_INVALIDARG;
    LONG i = indices[0];
    const SAFEARRAYBOUND& b = sa->rgsabound[0];
    // The difference of two LONGs may not fit in a LONG: 2147483647 minus a lower bound of
    // -2147483648 is 4294967295.
    long long offset = static_cast<long long>(i) - b.lLbound;
    if (offset < 0 || offset >= static_cast<long long>(b.cElements)) return DISP_E_BADINDEX;
    *out = static_cast<ULONG>(offset);
    return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Conversion
// ---------------------------------------------------------------------------------------------

bool IsKnownType(VARTYPE vt)
{
    VARTYPE base = vt & VT_TYPEMASK;
    // A flag other than array or by-reference makes the type unknown, whatever its base type is.
    if (vt & ~(VT_TYPEMASK | VT_ARRAY | VT_BYREF)) return false;
    switch (base) {
        case VT_EMPTY:
        case VT_NULL:
            // Empty and null have no storage, so an array of them or a pointer to them is refused.
            return !(vt & (VT_ARRAY | VT_BYREF));
        case VT_I2:
        case VT_I4:
        case VT_R4:
        case VT_R8:
        case VT_CY:
        case VT_DATE:
        case VT_BSTR:
        case VT_DISPATCH:
        case VT_ERROR:
        case VT_BOOL:
        case VT_VARIANT:
        case VT_UNKNOWN:
        case VT_I1:
        case VT_UI1:
        case VT_UI2:
        case VT_UI4:
        case VT_I8:
        case VT_UI8:
        case VT_INT:
        case VT_UINT:
            // A variant cannot directly hold another variant; it needs an array or a pointer in
            // between.
            return base != VT_VARIANT || (vt & (VT_ARRAY | VT_BYREF));
        default:
            return false;
    }
}

// A number taken from a VARIANT: integers exactly, everything else as a double.
struct Number {
    // Tells which one of the three value fields is valid; the others keep their defaults.
    // kUnsigned is not limited to large values, as each VT_UI8 arrives that way.
    enum Kind { kSigned, kUnsigned, kReal } kind = kSigned;
    long long s = 0;
    unsigned long long u = 0;
    double d = 0;
};

// Tries the exact forms first: signed integer, then unsigned, then double. Each attempt counts
// only if it uses up the whole text, so "1.5" stops at the point in both integer passes and ends
// as the double 1.5, and "12abc" fails in all three. Blank or empty text is a type mismatch, not
// zero.
HRESULT ParseText(std::u16string_view text, Number* n)
{
    std::string s;
    for (char16_t c : text) {
        // Narrowing would otherwise turn foreign characters into digits: U+0131 cut to one byte is
        // 0x31, the digit 1.
        if (c > 0x7F) return DISP_E_TYPEMISMATCH;
        s.push_back(static_cast<char>(c));
    }
    std::size_t b = s.find_first_not_of(" \t");
    std::size_t e = s.find_last_not_of(" \t");
    if (b == std::string::npos) return DISP_E_TYPEMISMATCH;
    s = s.substr(b, e - b + 1);
    const char* first = s.c_str();
    const char* last = first + s.size();
    // from_chars accepts a leading minus but not a plus.
    if (*first == '+') ++first;
    long long i = 0;
    auto r = std::from_chars(first, last, i);
    if (r.ec == std::errc() && r.ptr == last) {
        n->kind = Number::kSigned;
        n->s = i;
        return S_OK;
    }
    // Catches integers above the signed range. 18446744073709551615 is out of range for the first
    // pass but fits here exactly, where a double would round it.
    unsigned long long u = 0;
    r = std::from_chars(first, last, u);
    if (r.ec == std::errc() && r.ptr == last) {
        n->kind = Number::kUnsigned;
        n->u = u;
        return S_OK;
    }
    double d = 0;
    auto rd = std::from_chars(first, last, d);
    if (rd.ec == std::errc::result_out_of_range) return DISP_E_OVERFLOW;
    // from_chars also reads words such as "inf" and "nan", which are not accepted as numbers here.
    if (rd.ec != std::errc() || rd.ptr != last || !std::isfinite(d)) return DISP_E_TYPEMISMATCH;
    n->kind = Number::kReal;
    n->d = d;
    return S_OK;
}

// Unsigned types up to 32 bits fit in the signed 64-bit field, so only VT_UI8 needs kUnsigned.
// Null, errors, interfaces and arrays have no numeric value and give a type mismatch.
HRESULT ToNumber(const VARIANT& v, Number* n)
{
    switch (v.vt) {
        case VT_EMPTY:
            n->kind = Number::kSigned;
            n->s = 0;
            return S_OK;
        case VT_I1:
            n->kind = Number::kSigned;
            n->s = v.cVal;
            return S_OK;
        case VT_UI1:
            n->kind = Number::kSigned;
            n->s = v.bVal;
            return S_OK;
        case VT_I2:
            n->kind = Number::kSigned;
            n->s = v.iVal;
            return S_OK;
        case VT_UI2:
            n->kind = Number::kSigned;
            n->s = v.uiVal;
            return S_OK;
        case VT_BOOL:
            n->kind = Number::kSigned;
            // True counts as -1, which is why it fits the signed targets but overflows the
            // unsigned ones.
            n->s = v.boolVal ? -1 : 0;
            return S_OK;
        case VT_I4:
            n->kind = Number::kSigned;
            n->s = v.lVal;
            return S_OK;
        case VT_INT:
            n->kind = Number::kSigned;
            n->s = v.intVal;
            return S_OK;
        case VT_UI4:
            n->kind = Number::kSigned;
            n->s = v.ulVal;
            return S_OK;
        case VT_UINT:
            n->kind = Number::kSigned;
            n->s = v.uintVal;
            return S_OK;
        case VT_I8:
            n->kind = Number::kSigned;
            n->s = v.llVal;
            return S_OK;
        case VT_UI8:
            n->kind = Number::kUnsigned;
            n->u = v.ullVal;
            return S_OK;
        case VT_R4:
            n->kind = Number::kReal;
            n->d = v.fltVal;
            return S_OK;
        case VT_R8:
            n->kind = Number::kReal;
            n->d = v.dblVal;
            return S_OK;
        case VT_DATE:
            n->kind = Number::kReal;
            n->d = v.date;
            return S_OK;
        case VT_CY:
            // A currency value counts ten-thousandths. 20000 is the whole number 2 and stays an
            // exact integer; 25000 leaves a remainder and becomes the double 2.5.
            if (v.cyVal.int64 % 10000 == 0) {
                n->kind = Number::kSigned;
                n->s = v.cyVal.int64 / 10000;
            } else {
                n->kind = Number::kReal;
                n->d = static_cast<double>(v.cyVal.int64) / 10000.0;
            }
            return S_OK;
        case VT_BSTR:
            return ParseText(platform::com::BstrView(v.bstrVal), n);
        default:
            return DISP_E_TYPEMISMATCH;
    }
}

// Integer range check, doubles rounded half to even.
HRESULT ToInteger(const Number& n, long double lo, long double hi, long long* outS, unsigned long long* outU,
                  bool wantUnsigned)
{
    // Writes one output, chosen by wantUnsigned, and only on success. The range is tested after
    // rounding: for -128 to 127, 127.4 becomes 127 and passes, while 127.5 becomes 128 and
    // overflows. In the same way -0.5 rounds to zero and is accepted by unsigned targets.
    if (n.kind == Number::kReal) {
        if (!std::isfinite(n.d)) return DISP_E_OVERFLOW;
        double r = std::nearbyint(n.d);  // the default rounding mode is to nearest, ties to even
        if (static_cast<long double>(r) < lo || static_cast<long double>(r) > hi) return DISP_E_OVERFLOW;
        if (wantUnsigned)
            *outU = static_cast<unsigned long long>(r);
        else
            *outS = static_cast<long long>(r);
        return S_OK;
    }
    if (n.kind == Number::kUnsigned) {
        // An unsigned value cannot be negative, and the lower bounds passed in are zero or below,
        // so the upper bound is enough.
        if (static_cast<long double>(n.u) > hi) return DISP_E_OVERFLOW;
        if (wantUnsigned)
            *outU = n.u;
        else
            *outS = static_cast<long long>(n.u);
        return S_OK;
    }
    if (static_cast<long double>(n.s) < lo || static_cast<long double>(n.s) > hi) return DISP_E_OVERFLOW;
    if (wantUnsigned)
        *outU = static_cast<unsigned long long>(n.s);
    else
        *outS = n.s;
    return S_OK;
}

// Integers beyond 2 to the power 53 may be rounded: 9007199254740993 becomes 9007199254740992.
double AsDouble(const Number& n)
{
    return n.kind == Number::kReal       ? n.d
           : n.kind == Number::kUnsigned ? static_cast<double>(n.u)
                                         : static_cast<double>(n.s);
}

// Widens byte by byte, which is right only for ASCII; the callers pass formatted numbers.
std::u16string Ascii(const std::string& s)
{
    return std::u16string(s.begin(), s.end());
}

std::string FormatDouble(double d)
{
    char buf[64];
    // The fewest digits that read back to the same value, as text in the invariant form.
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    // to_chars writes no terminator, so the end comes from r.ptr. Large values use an exponent:
    // 1e100 gives "1e+100".
    return std::string(buf, r.ptr);
}

// Booleans and strings are handled before the numeric path, which would lose the True/False
// wording and would parse a string instead of copying it.
HRESULT ToText(const VARIANT& v, USHORT flags, std::u16string* out)
{
    switch (v.vt) {
        case VT_EMPTY:
            out->clear();
            return S_OK;
        case VT_BOOL:
            if (flags & VARIANT_ALPHABOOL)
                *out = v.boolVal ? u"True" : u"False";
            else
                *out = v.boolVal ? u"-1" : u"0";
            return S_OK;
        case VT_BSTR:
            *out = platform::com::BstrView(v.bstrVal);
            return S_OK;
        default:
            break;
    }
    Number n;
    if (HRESULT hr = ToNumber(v, &n); FAILED(hr)) return hr;
    if (n.kind == Number::kSigned)
        *out = Ascii(std::to_string(n.s));
    else if (n.kind == Number::kUnsigned)
        *out = Ascii(std::to_string(n.u));
    else
        *out = Ascii(FormatDouble(n.d));
    return S_OK;
}

HRESULT QueryAs(IUnknown* unk, REFIID iid, void** out)
{
    *out = nullptr;
    if (!unk) return S_OK;  // a null interface converts to a null interface
    // On success the caller owns the reference that QueryInterface added. An unsupported interface
    // is reported as a type mismatch; other failures pass through unchanged.
    HRESULT hr = unk->QueryInterface(iid, out);
    return hr == E_NOINTERFACE ? DISP_E_TYPEMISMATCH : hr;
}

// Converts `src` (no VT_BYREF) into a fresh `out`.
HRESULT Convert(const VARIANT& src, USHORT flags, VARTYPE vt, VARIANT* out)
{
    // `out` must own nothing on entry, since it is overwritten. It stays VT_EMPTY until a
    // conversion succeeds, so a caller may drop it after a failure.
    VariantInit(out);
    // This comes before the array check, so an array can be copied to its own type although it
    // converts to nothing else.
    if (src.vt == vt) return VariantCopy(out, &src);
    if ((vt & (VT_ARRAY | VT_BYREF)) || (src.vt & VT_ARRAY)) return DISP_E_TYPEMISMATCH;
    if (vt == VT_EMPTY) return S_OK;
    // By now the target is neither null nor empty, so a null source has nothing left to become.
    if (src.vt == VT_NULL) return DISP_E_TYPEMISMATCH;
    if (vt == VT_NULL) return src.vt == VT_EMPTY ? (out->vt = VT_NULL, S_OK) : DISP_E_TYPEMISMATCH;

    // The same-type case is already handled, so the target here is a plain value. VT_UNKNOWN is
    // excluded because it asks for another interface of the object, not for its value.
    if (src.vt == VT_DISPATCH && vt != VT_UNKNOWN) {
        // An object converts through its value property.
        if ((flags & VARIANT_NOVALUEPROP) || !src.pdispVal) return DISP_E_TYPEMISMATCH;
        DISPPARAMS none{nullptr, nullptr, 0, 0};
        VARIANT value;
        VariantInit(&value);
        HRESULT hr =
            src.pdispVal->Invoke(DISPID_VALUE, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &value, nullptr, nullptr);
        if (FAILED(hr)) return DISP_E_TYPEMISMATCH;
        // An object whose value is again an object is refused, so objects that return each other
        // cannot cause endless recursion.
        if (value.vt == VT_DISPATCH) {
            VariantClear(&value);
            return DISP_E_TYPEMISMATCH;
        }
        // The added flag also stops nested value lookups. `value` owns its content and is cleared
        // whether or not the conversion works.
        hr = Convert(value, flags | VARIANT_NOVALUEPROP, vt, out);
        VariantClear(&value);
        return hr;
    }
    if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
        if (src.vt != VT_UNKNOWN && src.vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
        void* p = nullptr;
        // Both interface types share one pointer slot, so punkVal serves for either source. The
        // reference obtained here passes to `out`.
        HRESULT hr = QueryAs(src.punkVal, vt == VT_UNKNOWN ? IID_IUnknown : IID_IDispatch, &p);
        if (FAILED(hr)) return hr;
        out->vt = vt;
        out->punkVal = static_cast<IUnknown*>(p);
        return S_OK;
    }
    // What remains is text or numbers, for which unknown interfaces and error codes have no
    // conversion in either direction.
    if (src.vt == VT_UNKNOWN || src.vt == VT_ERROR || vt == VT_ERROR) return DISP_E_TYPEMISMATCH;

    if (vt == VT_BSTR) {
        std::u16string text;
        if (HRESULT hr = ToText(src, flags, &text); FAILED(hr)) return hr;
        BSTR b = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        if (!b) return E_OUTOFMEMORY;
        out->vt = VT_BSTR;
        out->bstrVal = b;
        return S_OK;
    }
    // The words are tried first; other text goes on to ToNumber, so "5" is true and "0" is false.
    if (vt == VT_BOOL && src.vt == VT_BSTR) {
        std::u16string_view t = platform::com::BstrView(src.bstrVal);
        if (platform::EqualsNoCase(t, u"true") || platform::EqualsNoCase(t, u"#TRUE#")) {
            out->vt = VT_BOOL;
            out->boolVal = VARIANT_TRUE;
            return S_OK;
        }
        if (platform::EqualsNoCase(t, u"false") || platform::EqualsNoCase(t, u"#FALSE#")) {
            out->vt = VT_BOOL;
            out->boolVal = VARIANT_FALSE;
            return S_OK;
        }
    }
    Number n;
    if (HRESULT hr = ToNumber(src, &n); FAILED(hr)) return hr;
    long long s = 0;
    unsigned long long u = 0;
    HRESULT hr = S_OK;
    switch (vt) {
        case VT_BOOL:
            out->boolVal = AsDouble(n) != 0 || (n.kind == Number::kUnsigned && n.u) ? VARIANT_TRUE : VARIANT_FALSE;
            break;
        case VT_I1:
            if (SUCCEEDED(hr = ToInteger(n, -128, 127, &s, &u, false))) out->cVal = static_cast<CHAR>(s);
            break;
        case VT_UI1:
            if (SUCCEEDED(hr = ToInteger(n, 0, 255, &s, &u, false))) out->bVal = static_cast<BYTE>(s);
            break;
        case VT_I2:
            if (SUCCEEDED(hr = ToInteger(n, -32768, 32767, &s, &u, false))) out->iVal = static_cast<SHORT>(s);
            break;
        case VT_UI2:
            if (SUCCEEDED(hr = ToInteger(n, 0, 65535, &s, &u, false))) out->uiVal = static_cast<USHORT>(s);
            break;
        // INT and I4 are both 32-bit members of the same union, so writing lVal sets either one.
        // UINT and UI4 share ulVal likewise.
        case VT_I4:
        case VT_INT:
            if (SUCCEEDED(hr = ToInteger(n, INT32_MIN, INT32_MAX, &s, &u, false))) out->lVal = static_cast<LONG>(s);
            break;
        case VT_UI4:
        case VT_UINT:
            if (SUCCEEDED(hr = ToInteger(n, 0, UINT32_MAX, &s, &u, false))) out->ulVal = static_cast<ULONG>(s);
            break;
        case VT_I8:
            if (SUCCEEDED(hr = ToInteger(n, static_cast<long double>(INT64_MIN), static_cast<long double>(INT64_MAX),
                                         &s, &u, false)))
                out->llVal = s;
            break;
        // The one target that reads the unsigned output, as values above the signed 64-bit range
        // do not fit in `s`.
        case VT_UI8:
            if (SUCCEEDED(hr = ToInteger(n, 0, static_cast<long double>(UINT64_MAX), &s, &u, true))) out->ullVal = u;
            break;
        case VT_R4: {
            double d = AsDouble(n);
            // Checked before narrowing: 1e39 is above the largest float, about 3.4e38, and gives
            // an overflow instead of infinity.
            if (std::fabs(d) > std::numeric_limits<float>::max())
                hr = DISP_E_OVERFLOW;
            else
                out->fltVal = static_cast<float>(d);
            break;
        }
        case VT_R8:
            out->dblVal = AsDouble(n);
            break;
        case VT_DATE:
            out->date = AsDouble(n);
            break;
        case VT_CY: {
            // Scales to ten-thousandths before rounding, so 0.12346 becomes 1234.6, is stored as
            // 1235 and reads back as 0.1235. Integers need no rounding.
            long double scaled = n.kind == Number::kReal       ? std::nearbyint(static_cast<long double>(n.d) * 10000)
                                 : n.kind == Number::kUnsigned ? static_cast<long double>(n.u) * 10000
                                                               : static_cast<long double>(n.s) * 10000;
            if (scaled < static_cast<long double>(INT64_MIN) || scaled > static_cast<long double>(INT64_MAX))
                hr = DISP_E_OVERFLOW;
            else
                out->cyVal.int64 = static_cast<LONGLONG>(scaled);
            break;
        }
        default:
            return DISP_E_BADVARTYPE;
    }
    if (FAILED(hr)) return hr;
    // The type is set last, so a failed range check leaves `out` as VT_EMPTY.
    out->vt = vt;
    return S_OK;
}

}  // namespace

// =============================================================================================
// VARIANT
// =============================================================================================

void VariantInit(VARIANTARG* v)
{
    // Releases nothing. It is for fresh storage, or for a variant whose content has been freed or
    // handed on.
    if (!v) return;
    std::memset(v, 0, sizeof *v);
    v->vt = VT_EMPTY;
}

// Needs an initialised variant, as the type tag decides what is freed. An unknown type is refused
// and left alone, because its content cannot be interpreted.
HRESULT VariantClear(VARIANTARG* v)
{
    if (!v) return E_INVALIDARG;
    if (!IsKnownType(v->vt) && v->vt != VT_EMPTY) return DISP_E_BADVARTYPE;
    // A by-reference variant only borrows its target, so the variant is reset and the target is
    // untouched.
    if (!(v->vt & VT_BYREF)) {
        if (v->vt & VT_ARRAY) {
            if (v->parray) {
                // A locked array cannot be destroyed. The error returns before the reset, so the
                // variant still owns the array and can be cleared after the unlock.
                if (HRESULT hr = SafeArrayDestroy(v->parray); FAILED(hr)) return hr;
            }
        } else {
            switch (v->vt) {
                case VT_BSTR:
                    SysFreeString(v->bstrVal);
                    break;
                case VT_UNKNOWN:
                case VT_DISPATCH:
                    if (v->punkVal) v->punkVal->Release();
                    break;
                default:
                    break;
            }
        }
    }
    VariantInit(v);
    return S_OK;
}

HRESULT VariantCopy(VARIANTARG* dest, const VARIANTARG* src)
{
    if (!dest || !src) return E_INVALIDARG;
    // Clearing the destination would otherwise destroy the source.
    if (dest == src) return S_OK;
    if (!IsKnownType(src->vt)) return DISP_E_BADVARTYPE;
    // Starts as a bitwise copy, which is complete for numbers and by-reference values. The
    // branches below replace or add a reference to what the copy would otherwise share without
    // owning.
    VARIANT copy = *src;
    if (!(src->vt & VT_BYREF)) {
        if (src->vt & VT_ARRAY) {
            // Drops the borrowed pointer, so a null source array yields a null copy.
            copy.parray = nullptr;
            if (src->parray) {
                if (HRESULT hr = SafeArrayCopy(src->parray, &copy.parray); FAILED(hr)) return hr;
            }
        } else if (src->vt == VT_BSTR) {
            if (src->bstrVal) {
                copy.bstrVal =
                    SysAllocStringByteLen(reinterpret_cast<LPCSTR>(src->bstrVal), SysStringByteLen(src->bstrVal));
                if (!copy.bstrVal) return E_OUTOFMEMORY;
            }
        } else if ((src->vt == VT_UNKNOWN || src->vt == VT_DISPATCH) && src->punkVal) {
            src->punkVal->AddRef();
        }
    }
    // The destination is cleared only once the copy exists, because it may hold the last reference
    // to something the source depends on. If clearing fails, for example on a locked array, the
    // new copy is released and the destination keeps its value.
    if (HRESULT hr = VariantClear(dest); FAILED(hr)) {
        VARIANT undo = copy;
        if (!(undo.vt & VT_BYREF)) VariantClear(&undo);
        return hr;
    }
    *dest = copy;
    return S_OK;
}

HRESULT VariantCopyInd(VARIANT* dest, const VARIANTARG* src)
{
    if (!dest || !src) return E_INVALIDARG;
    if (!(src->vt & VT_BYREF)) return VariantCopy(dest, src);
    if (!src->byref) return E_INVALIDARG;
    VARTYPE vt = src->vt & ~VT_BYREF;
    VARIANT direct;
    VariantInit(&direct);
    // The target variant may itself be by reference, so the call repeats until a direct value is
    // reached.
    if (vt == VT_VARIANT) {
        return VariantCopyInd(dest, src->pvarVal);
    }
    if (vt & VT_ARRAY) {
        direct.parray = *src->pparray;
    } else {
        ULONG size = ElementSize(vt);
        if (!size) return DISP_E_BADVARTYPE;
        // The union members start at the same address, so copying the element's bytes into llVal
        // fills whichever member the type selects. Four bytes for VT_I4 land in lVal.
        std::memcpy(&direct.llVal, src->byref, size);
    }
    // `direct` is now a borrowed view of the caller's data. It must not be cleared, since that
    // would free what the source still owns; VariantCopy makes the owned result.
    direct.vt = vt;
    VARIANT result;
    VariantInit(&result);
    if (HRESULT hr = VariantCopy(&result, &direct); FAILED(hr)) return hr;
    if (HRESULT hr = VariantClear(dest); FAILED(hr)) {
        VariantClear(&result);
        return hr;
    }
    *dest = result;
    return S_OK;
}

HRESULT VariantChangeType(VARIANTARG* dest, const VARIANTARG* src, USHORT flags, VARTYPE vt)
{
    if (!dest || !src) return E_INVALIDARG;
    if (!IsKnownType(vt) && vt != VT_EMPTY) return DISP_E_BADVARTYPE;
    VARIANT direct;
    VariantInit(&direct);
    // Works on an owned copy, so `dest` and `src` may be the same variant and by-reference sources
    // are resolved before converting.
    if (HRESULT hr = VariantCopyInd(&direct, src); FAILED(hr)) return hr;
    VARIANT result;
    HRESULT hr;
    // Building text can throw on allocation failure; callers expect an HRESULT, so the exception
    // stops here.
    try {
        hr = Convert(direct, flags, vt, &result);
    } catch (const std::bad_alloc&) {
        hr = E_OUTOFMEMORY;
    }
    VariantClear(&direct);
    if (FAILED(hr)) return hr;
    // The old value goes only after a successful conversion. The assignment below then moves
    // ownership out of `result`, which must not be cleared as well.
    if (HRESULT cleared = VariantClear(dest); FAILED(cleared)) {
        VariantClear(&result);
        return cleared;
    }
    *dest = result;
    return S_OK;
}

// The locale is ignored: numbers are read and written in the same form for each LCID.
HRESULT VariantChangeTypeEx(VARIANTARG* dest, const VARIANTARG* src, LCID, USHORT flags, VARTYPE vt)
{
    return VariantChangeType(dest, src, flags, vt);
}

// =============================================================================================
// SAFEARRAY
// =============================================================================================

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, SAFEARRAYBOUND* bounds)
{
    // One dimension only. Unsupported types and failed allocations also return null, so the caller
    // cannot tell the causes apart.
    if (dims != 1 || !bounds) return nullptr;
    ULONG size = ElementSize(vt);
    if (!size) return nullptr;
    std::size_t bytes = static_cast<std::size_t>(bounds[0].cElements) * size;
    auto* block = static_cast<ArrayBlock*>(std::calloc(1, sizeof(ArrayBlock)));
    if (!block) return nullptr;
    // Zeroed storage makes each string and interface element a valid null, which FreeElement
    // relies on when a partly filled array is destroyed. With no elements pvData stays null.
    void* data = bytes ? std::calloc(bounds[0].cElements, size) : nullptr;
    if (bytes && !data) {
        std::free(block);
        return nullptr;
    }
    block->vt = vt;
    SAFEARRAY* sa = &block->array;
    sa->cDims = 1;
    sa->fFeatures = FeaturesOf(vt);
    sa->cbElements = size;
    sa->cLocks = 0;
    sa->pvData = data;
    sa->rgsabound[0] = bounds[0];
    if (vt == VT_VARIANT) {
        for (ULONG i = 0; i < bounds[0].cElements; ++i) VariantInit(static_cast<VARIANT*>(ElementPtr(sa, i)));
    }
    return sa;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG elements)
{
    SAFEARRAYBOUND bound{elements, lowerBound};
    return SafeArrayCreate(vt, 1, &bound);
}

HRESULT SafeArrayDestroy(SAFEARRAY* sa)
{
    if (!sa) return S_OK;
    // Someone may still hold the pointer from SafeArrayAccessData, so nothing is freed while the
    // lock count is above zero.
    if (sa->cLocks) return DISP_E_ARRAYISLOCKED;
    VARTYPE vt = BlockOf(sa)->vt;
    // Elements are released before their storage, and the header last, since it holds the type,
    // the bounds and the data pointer.
    for (ULONG i = 0; i < sa->rgsabound[0].cElements; ++i) FreeElement(vt, ElementPtr(sa, i));
    std::free(sa->pvData);
    std::free(BlockOf(sa));
    return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* sa)
{
    return sa ? sa->cDims : 0;
}
UINT SafeArrayGetElemsize(SAFEARRAY* sa)
{
    return sa ? sa->cbElements : 0;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* sa, VARTYPE* vt)
{
    if (!sa || !vt) return E_INVALIDARG;
    *vt = BlockOf(sa)->vt;
    return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* sa, UINT dim, LONG* bound)
{
    if (!sa || !bound) return E_INVALIDARG;
    if (dim != 1) return DISP_E_BADINDEX;
    *bound = sa->rgsabound[0].lLbound;
    return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* sa, UINT dim, LONG* bound)
{
    if (!sa || !bound) return E_INVALIDARG;
    // Dimensions are counted from 1, unlike the zero-based rgsabound.
    if (dim != 1) return DISP_E_BADINDEX;
    *bound = static_cast<LONG>(static_cast<long long>(sa->rgsabound[0].lLbound) + sa->rgsabound[0].cElements - 1);
    return S_OK;
}

// The caller receives its own copy and must release it. The slot behind `value` is overwritten
// without being released.
HRESULT SafeArrayGetElement(SAFEARRAY* sa, LONG* indices, void* value)
{
    if (!value) return E_INVALIDARG;
    ULONG i;
    if (HRESULT hr = Index(sa, indices, &i); FAILED(hr)) return hr;
    return CopyElement(BlockOf(sa)->vt, ElementPtr(sa, i), value, sa->cbElements);
}

HRESULT SafeArrayPutElement(SAFEARRAY* sa, LONG* indices, void* value)
{
    ULONG i;
    if (HRESULT hr = Index(sa, indices, &i); FAILED(hr)) return hr;
    VARTYPE vt = BlockOf(sa)->vt;
    // For strings and interfaces null is a value to store; for other types it would be a missing
    // address.
    if (!value && vt != VT_BSTR && vt != VT_UNKNOWN && vt != VT_DISPATCH) return E_INVALIDARG;
    // BSTRs and interfaces are passed as themselves, everything else by address.
    alignas(VARIANT) unsigned char fresh[sizeof(VARIANT)];
    // For these types the parameter is the element itself, so its own address serves as the
    // element storage that CopyElement reads from.
    void* source = (vt == VT_BSTR || vt == VT_UNKNOWN || vt == VT_DISPATCH) ? static_cast<void*>(&value) : value;
    // The copy is made before the old element is freed. This keeps the slot intact on failure and
    // allows storing the very string or object that the slot already holds.
    if (HRESULT hr = CopyElement(vt, source, fresh, sa->cbElements); FAILED(hr)) return hr;
    void* slot = ElementPtr(sa, i);
    FreeElement(vt, slot);
    // A bytewise move: the slot takes over what `fresh` owns, so `fresh` is not released.
    std::memcpy(slot, fresh, sa->cbElements);
    return S_OK;
}

HRESULT SafeArrayLock(SAFEARRAY* sa)
{
    if (!sa) return E_INVALIDARG;
    // Locks nest, and the count stops at 65535; the next request fails and changes nothing.
    if (sa->cLocks == 0xFFFF) return E_UNEXPECTED;
    ++sa->cLocks;
    return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* sa)
{
    if (!sa) return E_INVALIDARG;
    // A stray unlock must not move the count away from zero, or SafeArrayDestroy would refuse an
    // array that nobody holds.
    if (sa->cLocks == 0) return E_UNEXPECTED;
    --sa->cLocks;
    return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* sa, void** data)
{
    if (!sa || !data) return E_INVALIDARG;
    // Success takes a lock that SafeArrayUnaccessData must give back, otherwise the array can
    // never be destroyed. The pointer is null for an array without elements.
    if (HRESULT hr = SafeArrayLock(sa); FAILED(hr)) return hr;
    *data = sa->pvData;
    return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* sa)
{
    return SafeArrayUnlock(sa);
}

// Returns the slot itself, not a copy, and takes no lock; the pointer is valid until the array is
// destroyed.
HRESULT SafeArrayPtrOfIndex(SAFEARRAY* sa, LONG* indices, void** element)
{
    if (!element) return E_INVALIDARG;
    ULONG i;
    if (HRESULT hr = Index(sa, indices, &i); FAILED(hr)) return hr;
    *element = ElementPtr(sa, i);
    return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* sa, SAFEARRAY** copy)
{
    if (!copy) return E_INVALIDARG;
    *copy = nullptr;
    if (!sa) return S_OK;
    VARTYPE vt = BlockOf(sa)->vt;
    SAFEARRAY* out = SafeArrayCreate(vt, 1, sa->rgsabound);
    if (!out) return E_OUTOFMEMORY;
    // The new array keeps the bounds but starts unlocked. If an element fails, the later ones are
    // still zero or empty, so destroying the partial array releases just what was copied.
    for (ULONG i = 0; i < sa->rgsabound[0].cElements; ++i) {
        if (HRESULT hr = CopyElement(vt, ElementPtr(sa, i), ElementPtr(out, i), sa->cbElements); FAILED(hr)) {
            SafeArrayDestroy(out);
            return hr;
        }
    }
    *copy = out;
    return S_OK;
}
